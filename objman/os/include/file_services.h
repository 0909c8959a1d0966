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
KOS_EXTERN_C int kosDeleteDirectory(const char* path);
KOS_EXTERN_C int kosGetCurrentDirectory(char* buffer, uint32_t size);
KOS_EXTERN_C int kosSetCurrentDirectory(const char* path);

// Access flag 0x2: the file must be writable. A file counts as read-only
// when no write permission bit is set or the caller may not write it.
KOS_EXTERN_C int kosFileAccess(const char* path, uint32_t accessFlags, bool logErrors);
KOS_EXTERN_C int kosFileDelete(const char* path);
// Moves a file or directory; an existing target is not replaced.
KOS_EXTERN_C int kosFileRename(const char* from, const char* to);
