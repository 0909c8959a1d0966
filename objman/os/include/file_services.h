// Path names and whole-file operations. Paths use "/" as separator; a
// backslash given by a caller is taken as one too. Every function returns 0
// or a file error number (5000s) unless it says otherwise.
//
// Linux forms: there are no drives or network shares. A path is absolute
// when it begins with "/" (or "\", taken as "/"); directory normalisation
// turns every backslash into a slash; a relative directory is placed below
// the installation's home directory.
#pragma once

#include <cstdint>

#include "kelp_string.h"
#include "kos_export.h"

// File error numbers of the file layer and the file services.
enum KosFileError : int {
    KOS_FE_SET_TIMES = 5001,
    KOS_FE_ACCESS_DENIED = 5002,
    KOS_FE_NOT_FOUND = 5003,
    KOS_FE_READ_ABORTED = 5004,
    KOS_FE_WRITE_ABORTED = 5005,
    KOS_FE_SEEK = 5006,
    KOS_FE_NOT_OPEN = 5007,
    KOS_FE_EXISTS = 5008,
    KOS_FE_EOF = 5009,
    KOS_FE_NOT_SAME_DEVICE = 5014,
    KOS_FE_RENAME = 5015,
    KOS_FE_DELETE = 5016,
    KOS_FE_CREATE_DIRECTORY = 5023,
    KOS_FE_NO_DIRECTORY = 5024,
    KOS_FE_DELETE_DIRECTORY = 5025,
    KOS_FE_BAD_PATH = 5027,
    KOS_FE_PATH_NOT_FOUND = 5028,
    KOS_FE_INVALID_NAME = 5029,
    KOS_FE_SHARING = 5030,
    KOS_FE_DISK_FULL = 5031,
    KOS_FE_CLOSE = 5032,
    KOS_FE_IO = 5033,
    KOS_FE_COPY = 5034,
    KOS_FE_NO_RESOURCES = 5040,
    KOS_FE_NONPAGED = 5041,
    KOS_FE_PAGED = 5042,
    KOS_FE_QUOTA = 5043,
    KOS_FE_COMMIT_LIMIT = 5044,
};

// Maps an OS error (errno) to a file error number and logs
// "%s error - %s, file: %.300s"; a disk-full error (ENOSPC, EDQUOT) is
// returned without logging. An errno without a mapping gives defaultError.
//   ENOENT 5003; ENOTDIR 5028; EACCES, EPERM, EROFS, EISDIR 5002;
//   ELOOP, ENODEV, ENXIO 5027; EXDEV 5014; EBUSY, ETXTBSY 5030;
//   EEXIST 5008; ENAMETOOLONG, EILSEQ 5029;
//   ENOMEM, ENOBUFS, EMFILE, ENFILE 5040.
KOS_EXTERN_C int kosMapFileError(const char* path, const char* operation, int osError,
                                 int defaultError);

KOS_EXTERN_C bool kosIsAbsolutePath(const char* path);
// Backslashes become slashes; a final slash is appended when it fits
// (length + 1 below size).
KOS_EXTERN_C void kosNormaliseDirectory(char* buffer, uint32_t size);
// As above without a size limit; an empty text stays empty. Returns
// kosIsAbsolutePath of the result.
KOS_EXPORT bool kosNormaliseDirectory(KelpTextString& text);
// Places a relative directory below kosGetHomeDirectory, normalises it and
// returns kosValidateDirectory of the result.
KOS_EXPORT int kosNormaliseDirectoryAbs(KelpTextString& text);
// Normalises the directory part as above and returns kosFileAccess of the
// result (or the directory's error).
KOS_EXPORT int kosNormaliseFilenameAbs(KelpTextString& text);
KOS_EXTERN_C bool kosComparePathNames(const char* first, const char* second);

// 0 for an existing directory, 5024 when it (or a parent) is missing or is
// not a directory, 5027 for other failures.
KOS_EXTERN_C int kosValidateDirectory(const char* path);
// Creates every missing directory followed by a separator (a last component
// without a final separator is left alone).
KOS_EXTERN_C int kosCreateDirectory(const char* path);
// The same; the flags (KOSFile open flags) are not used.
KOS_EXPORT int kosCreateDirectory(const char* path, unsigned flags);
KOS_EXTERN_C int kosDeleteDirectory(const char* path);
KOS_EXTERN_C int kosGetCurrentDirectory(char* buffer, uint32_t size);
KOS_EXTERN_C int kosSetCurrentDirectory(const char* path);

// Access flag 0x2: the file must be writable. A file counts as read-only
// when no write permission bit is set or the caller may not write it.
KOS_EXTERN_C int kosFileAccess(const char* path, uint32_t accessFlags, bool logErrors);
KOS_EXTERN_C int kosFileDelete(const char* path);
// Moves a file or directory; an existing target is not replaced.
KOS_EXTERN_C int kosFileRename(const char* from, const char* to);
// Makes a directory's entries durable (fsync of the directory), so that
// files created, renamed or deleted in it keep their names after a crash.
// path names the directory, or a file in it (the part up to the last "/").
// A file system that cannot sync a directory (EINVAL, EROFS) counts as
// done. 0 or the mapped error (default 5033).
KOS_EXTERN_C int kosSyncDirectory(const char* path);
// Copies the content of a file. A new target gets the source's permission
// bits (less the umask); the target gets the source's modification time. A
// read-only target (no write bit) is not overwritten, nor is the source
// itself; a failed copy leaves no partial target behind. Failure: logs
// "Copy file error - ..." and returns 5034; errno tells why.
KOS_EXTERN_C int kosFileCopy(const char* from, const char* to, bool failIfExists);
// No access lists are kept beside the permission bits here: nothing to do;
// returns 0.
KOS_EXTERN_C int kosCopyACLs(const char* from, const char* to);
// True for a script ("#!") and for an ELF executable or shared object.
KOS_EXTERN_C bool kosFileImageLooksExecutable(const char* path);

// Attributes handed to kosGetFileAttribute and kosSetFileAttribute. Linux
// has no attribute bits; they are mapped as follows:
//   read-only: no write permission bit is set. Setting it clears every write
//     bit; clearing it gives the owner write permission.
//   hidden: the file's name begins with "." (not "." or ".."). A name is not
//     changed under its callers, so setting or clearing it changes nothing.
//   system, archive and 4 to 13: no bit; reading gives false, setting
//     changes nothing.
//   normal (any other value): a file (not a directory) that is neither
//     read-only nor hidden. Setting it clears read-only; clearing it
//     changes nothing.
enum FileAttribute : int {
    FileAttributeReadOnly = 0,
    FileAttributeHidden = 1,
    FileAttributeSystem = 2,
    FileAttributeArchive = 3,
    FileAttributeNormal = 14,
};
KOS_EXTERN_C int kosSetFileAttribute(const char* path, FileAttribute attribute, bool set);
// The value is left as it was when the file can't be examined.
KOS_EXTERN_C int kosGetFileAttribute(const char* path, FileAttribute attribute, bool& value);
// The path is not consulted: the owner is the current user's name (empty
// when it has 16 characters or more or can't be read), the group
// "anonymous_group". Returns 0.
KOS_EXPORT int kosGetFileOwnerGroup(const char* path, KelpTextString& owner, KelpTextString& group);
// Not available on this platform: 1068, nothing changed.
KOS_EXTERN_C int kosSetFileOwner(const char* path, const char* owner);
KOS_EXTERN_C int kosSetFileGroup(const char* path, const char* group);
constexpr int KOS_ERROR_NOT_AVAILABLE = 1068;
// The MD5 digest of a whole file. A failed open returns its error and
// leaves the digest's first 4 bytes cleared; a read error is returned with
// the digest of the bytes read before it. -100 when no buffer can be had.
KOS_EXTERN_C int kosMD5File(const char* path, unsigned char digest[16]);

// Directory search. The pattern is a directory path and a last component
// that may hold "*" (any run of characters) and "?" (one character); as the
// OS search elsewhere does, a final ".*" also matches a name without a
// point, so "*.*" matches every entry. Names match with their case. The
// entries come in the file system's order, "." and ".." included; an entry
// is a directory when it is one or a symbolic link to one.
// The record owns its search: not copyable, and an open search is closed
// when the record goes (or when kosFileFindFirst starts another).
struct KOS_EXPORT KosFileSearchInfo {
    KosFileSearchInfo() = default;
    ~KosFileSearchInfo();
    KosFileSearchInfo(const KosFileSearchInfo&) = delete;
    KosFileSearchInfo& operator=(const KosFileSearchInfo&) = delete;

    KelpTextString fileName;  // the found entry's name
    void* handle = nullptr;   // the search; null is the invalid handle
    bool isDirectory = false; // the found entry is a directory
};
// True with the first matching entry in the record; false (errno ENOENT
// when the directory exists but nothing matches) with the invalid handle.
KOS_EXPORT bool kosFileFindFirst(const char* pattern, KosFileSearchInfo& info);
KOS_EXPORT bool kosFileFindNext(KosFileSearchInfo& info);
// 0 for the invalid handle or a successful close, else the mapped error
// (operation "FindClose", default 5033). The handle becomes invalid.
KOS_EXPORT int kosFileFindClose(KosFileSearchInfo& info);

// Drives. Linux has no drive letters: a "drive" is the mounted file system
// that holds a path.
// Whether the file system holding the path reports its free space.
KOS_EXTERN_C bool kosDriveMounted(const char* rootPath);
// No drive letters: always 0.
KOS_EXTERN_C uint32_t kosGetLogicalDriveMask();
// Whether the path (or its nearest existing parent) lies on a remote file
// system (NFS, SMB/CIFS, AFS, Ceph, 9P, sshfs and other network types).
KOS_EXTERN_C bool kosIsNetworkDrive(const char* path);
// The device number (st_dev) of the file system holding the path, with one
// final separator removed; 0 when it can't be read. Equal numbers mean the
// same file system.
KOS_EXTERN_C uint64_t kosGetDeviceNumber(const char* path);
