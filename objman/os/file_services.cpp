// Path names, directories and whole-file operations on POSIX.
#include "file_services.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "kom_log.h"
#include "kos_file.h"
#include "kos_services.h"
#include "md5.h"

namespace {

inline bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// The path as the OS takes it: every backslash a slash.
std::string osPath(const char* path) {
    std::string p = path ? path : "";
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory part of a path up to and including its last separator;
// empty for a bare name.
std::string directoryPart(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

} // namespace

KOS_EXTERN_C int kosMapFileError(const char* path, const char* operation, int osError,
                                 int defaultError) {
    int mapped = defaultError;
    bool logged = true;
    switch (osError) {
    case ENOENT:
        mapped = KOS_FE_NOT_FOUND;
        break;
    case ENOTDIR:
        mapped = KOS_FE_PATH_NOT_FOUND;
        break;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        mapped = KOS_FE_ACCESS_DENIED;
        break;
    case ELOOP:
    case ENODEV:
    case ENXIO:
        mapped = KOS_FE_BAD_PATH;
        break;
    case EXDEV:
        mapped = KOS_FE_NOT_SAME_DEVICE;
        break;
    case EBUSY:
    case ETXTBSY:
        mapped = KOS_FE_SHARING;
        break;
    case EEXIST:
        mapped = KOS_FE_EXISTS;
        break;
    case ENAMETOOLONG:
    case EILSEQ:
        mapped = KOS_FE_INVALID_NAME;
        break;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
        mapped = KOS_FE_NO_RESOURCES;
        break;
    case ENOSPC:
    case EDQUOT:
        mapped = KOS_FE_DISK_FULL;
        logged = false;
        break;
    default:
        break;
    }
    if (logged) {
        KelpTextString text = kosGetSystemErrorText(osError);
        komLog("%s error - %s, file: %.300s", operation ? operation : "", text.c_string(),
               path ? path : "");
    }
    return mapped;
}

KOS_EXTERN_C bool kosIsAbsolutePath(const char* path) {
    return path && isSeparator(path[0]);
}

KOS_EXTERN_C void kosNormaliseDirectory(char* buffer, uint32_t size) {
    if (!buffer) return;
    size_t length = std::strlen(buffer);
    for (size_t i = 0; i < length; ++i)
        if (buffer[i] == '\\') buffer[i] = '/';
    if (length > 0 && buffer[length - 1] != '/' && length + 1 < size) {
        buffer[length] = '/';
        buffer[length + 1] = '\0';
    }
}

bool kosNormaliseDirectory(KelpTextString& text) {
    if (!text.isEmpty()) {
        char* p = text.data();
        for (uint32_t i = 0; i < text.length(); ++i)
            if (p[i] == '\\') p[i] = '/';
        if (text.tail() != '/') text += '/';
    }
    return kosIsAbsolutePath(text.c_string());
}

int kosNormaliseDirectoryAbs(KelpTextString& text) {
    if (!kosIsAbsolutePath(text.c_string())) {
        char home[4096];
        home[0] = '\0';
        kosGetHomeDirectory(home, sizeof home);
        KelpTextString full(home);
        if (full.isEmpty() || !isSeparator(full.tail())) full += '/';
        full += text;
        text = full;
    }
    kosNormaliseDirectory(text);
    return kosValidateDirectory(text.c_string());
}

int kosNormaliseFilenameAbs(KelpTextString& text) {
    std::string path = text.c_string();
    size_t slash = path.find_last_of("/\\");
    KelpTextString directory;
    std::string name = path;
    if (slash != std::string::npos) {
        directory = path.substr(0, slash + 1).c_str();
        name = path.substr(slash + 1);
    }
    int result = kosNormaliseDirectoryAbs(directory);
    directory += name.c_str();
    text = directory;
    return result ? result : kosFileAccess(text.c_string(), 0, false);
}

// File names on Linux are case-sensitive: two names differing only in case
// are two files, so the comparison is exact after normalisation.
KOS_EXTERN_C bool kosComparePathNames(const char* first, const char* second) {
    KelpTextString a(first ? first : ""), b(second ? second : "");
    kosNormaliseDirectory(a);
    kosNormaliseDirectory(b);
    return std::strcmp(a.c_string(), b.c_string()) == 0;
}

KOS_EXTERN_C int kosValidateDirectory(const char* path) {
    struct stat st;
    std::string p = osPath(path);
    if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : KOS_FE_NO_DIRECTORY;
    return errno == ENOENT || errno == ENOTDIR ? KOS_FE_NO_DIRECTORY : KOS_FE_BAD_PATH;
}

KOS_EXTERN_C int kosCreateDirectory(const char* path) {
    int check = kosValidateDirectory(path);
    if (check != KOS_FE_NO_DIRECTORY) return check;
    std::string p = osPath(path);
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] != '/' || p[i - 1] == '/') continue;
        std::string prefix = p.substr(0, i);
        check = kosValidateDirectory(prefix.c_str());
        if (check == 0) continue;
        if (check != KOS_FE_NO_DIRECTORY) return check;
        if (::mkdir(prefix.c_str(), 0777) != 0) {
            int error = errno;
            if (error == EEXIST && isDirectory(prefix)) continue; // made meanwhile
            if (error == ENOENT || error == ENOTDIR) return KOS_FE_BAD_PATH;
            return kosMapFileError(prefix.c_str(), "Create Directory", error,
                                   KOS_FE_CREATE_DIRECTORY);
        }
    }
    return 0;
}

int kosCreateDirectory(const char* path, unsigned) {
    return kosCreateDirectory(path);
}

KOS_EXTERN_C int kosDeleteDirectory(const char* path) {
    std::string p = osPath(path);
    if (::rmdir(p.c_str()) == 0) return 0;
    return kosMapFileError(p.c_str(), "Delete Directory", errno, KOS_FE_DELETE_DIRECTORY);
}

KOS_EXTERN_C int kosGetCurrentDirectory(char* buffer, uint32_t size) {
    if (buffer && size && ::getcwd(buffer, size)) return 0;
    int error = buffer && size ? errno : EINVAL;
    return kosMapFileError("", "Get Directory", error, KOS_FE_DELETE_DIRECTORY);
}

KOS_EXTERN_C int kosSetCurrentDirectory(const char* path) {
    std::string p = osPath(path);
    if (::chdir(p.c_str()) == 0) return 0;
    return kosMapFileError(p.c_str(), "Change Directory", errno, KOS_FE_BAD_PATH);
}

KOS_EXTERN_C int kosFileAccess(const char* path, uint32_t accessFlags, bool logErrors) {
    std::string p = osPath(path);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
        int error = errno;
        switch (error) {
        case ENOENT: {
            // A missing parent is a missing path, as distinct from a missing file.
            std::string directory = directoryPart(p);
            return directory.empty() || isDirectory(directory) ? KOS_FE_NOT_FOUND
                                                               : KOS_FE_PATH_NOT_FOUND;
        }
        case ENOTDIR:
            return KOS_FE_PATH_NOT_FOUND;
        case ELOOP:
        case ENODEV:
        case ENXIO:
            return logErrors
                       ? kosMapFileError(p.c_str(), "GetFileAttributes", error, KOS_FE_BAD_PATH)
                       : KOS_FE_BAD_PATH;
        case ENAMETOOLONG:
        case EILSEQ:
            return logErrors
                       ? kosMapFileError(p.c_str(), "GetFileAttributes", error, KOS_FE_INVALID_NAME)
                       : KOS_FE_INVALID_NAME;
        default:
            return kosMapFileError(p.c_str(), "GetFileAttributes", error, KOS_FE_ACCESS_DENIED);
        }
    }
    if (S_ISDIR(st.st_mode)) return KOS_FE_NOT_FOUND;
    if (accessFlags & 0x2) {
        // The mode bits stand for the read-only attribute, which holds even
        // for a caller (root) whom the permission check would let write.
        if ((st.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) != 0)
            return KOS_FE_ACCESS_DENIED;
    }
    return 0;
}

KOS_EXTERN_C int kosFileDelete(const char* path) {
    std::string p = osPath(path);
    if (::unlink(p.c_str()) == 0) return 0;
    return kosMapFileError(p.c_str(), "Delete file", errno, KOS_FE_DELETE);
}

KOS_EXTERN_C int kosSyncDirectory(const char* path) {
    std::string p = osPath(path && *path ? path : ".");
    // The directory part: everything up to the last separator (the path
    // itself when it ends in one or has none that leaves a name).
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::string::size_type slash = p.find_last_of('/');
        if (slash == std::string::npos)
            p = ".";
        else
            p.erase(slash == 0 ? 1 : slash);
    }
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return kosMapFileError(p.c_str(), "Sync directory", errno, KOS_FE_IO);
    int result = 0;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        result = kosMapFileError(p.c_str(), "Sync directory", errno, KOS_FE_IO);
    ::close(fd);
    return result;
}

KOS_EXTERN_C int kosFileRename(const char* from, const char* to) {
    std::string a = osPath(from), b = osPath(to);
    int result = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // The file system cannot refuse the replacement itself.
        struct stat st;
        if (::lstat(b.c_str(), &st) == 0) {
            errno = EEXIST;
        } else {
            result = ::rename(a.c_str(), b.c_str());
        }
    }
    if (result == 0) return 0;
    KelpTextString text = kosGetSystemErrorText(errno);
    komLog("Rename file error - %s, while renaming file: %s to %s", text.c_string(), a.c_str(),
           b.c_str());
    return KOS_FE_RENAME;
}

// ---------------------------------------------------------------------------
// Copy

namespace {

constexpr size_t CopyBufferSize = 64 * 1024;

// Copies from one descriptor to the other; 0 or the errno of the failure.
int copyContent(int in, int out, char* buffer) {
    for (;;) {
        ssize_t got = ::read(in, buffer, CopyBufferSize);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return 0;
        const char* p = buffer;
        size_t left = size_t(got);
        while (left) {
            ssize_t put = ::write(out, p, left);
            if (put < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (put == 0) return ENOSPC;
            p += put;
            left -= size_t(put);
        }
    }
}

// Copies a file; 0 or the errno of the failure. The target is opened
// without truncation so that it is checked (not the source itself, not
// read-only) before anything in it is lost.
int copyFile(const std::string& from, const std::string& to, bool failIfExists) {
    // Non-blocking opens: a pipe or device in the way fails instead of
    // hanging; for regular files the flag changes nothing.
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return errno;
    struct stat source;
    int error = ::fstat(in, &source) != 0  ? errno
                : S_ISDIR(source.st_mode)  ? EISDIR
                : !S_ISREG(source.st_mode) ? EINVAL
                                           : 0;
    if (error) {
        ::close(in);
        return error;
    }
    struct stat before;
    bool existed = !failIfExists && ::stat(to.c_str(), &before) == 0;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (failIfExists ? O_EXCL : 0);
    int out = ::open(to.c_str(), flags, source.st_mode & 0777);
    if (out < 0) {
        error = errno;
        ::close(in);
        return error;
    }
    struct stat target;
    if (::fstat(out, &target) != 0) {
        error = errno;
    } else if (!S_ISREG(target.st_mode)) {
        error = EINVAL;
    } else if (target.st_dev == source.st_dev && target.st_ino == source.st_ino) {
        error = EINVAL; // copying a file onto itself would destroy it
    } else if (existed && (target.st_mode & 0222) == 0) {
        error = EACCES; // a read-only target stays as it is, even for root
    }
    if (error) {
        ::close(in);
        ::close(out);
        return error;
    }
    // What this copy made (a new file, or an emptied one) is removed again
    // on failure; an existing target not yet touched stays.
    bool remove = !existed;
    char* buffer = static_cast<char*>(kosHeap().alloc(CopyBufferSize));
    if (!buffer) error = ENOMEM;
    if (!error && existed) {
        if (::ftruncate(out, 0) == 0)
            remove = true;
        else
            error = errno;
    }
    if (!error) error = copyContent(in, out, buffer);
    if (buffer) kosHeap().free(buffer);
    if (!error) {
        const timespec times[2] = {{0, UTIME_OMIT}, source.st_mtim};
        ::futimens(out, times);
    }
    ::close(in);
    if (::close(out) != 0 && !error && errno != EINTR) error = errno;
    if (error && remove) ::unlink(to.c_str()); // no partial copy left behind
    return error;
}

} // namespace

KOS_EXTERN_C int kosFileCopy(const char* from, const char* to, bool failIfExists) {
    std::string a = osPath(from), b = osPath(to);
    int error = copyFile(a, b, failIfExists);
    if (error == 0) return 0;
    KelpTextString text = kosGetSystemErrorText(error);
    komLog("Copy file error - %s, while copying file: %s to %s", text.c_string(), a.c_str(),
           b.c_str());
    errno = error;
    return KOS_FE_COPY;
}

KOS_EXTERN_C int kosCopyACLs(const char*, const char*) {
    return 0;
}

// ---------------------------------------------------------------------------
// Opened through the file layer: executables and digests

namespace {

constexpr unsigned ReadFlags = KOSFile::OpenQuiet | KOSFile::OpenNoDiskSpaceWait;

int openForReading(KOSBasicFile& file, const char* path) {
    std::string p = osPath(path);
    return file.open(p.c_str(), KOSFile::ModeRead, KOSFile::ShareAll, KOSFile::AccessSequential,
                     ReadFlags);
}

} // namespace

KOS_EXTERN_C bool kosFileImageLooksExecutable(const char* path) {
    KOSBasicFile file;
    if (openForReading(file, path) != 0) return false;
    unsigned char head[64];
    unsigned got = 0;
    file.read(head, 0, sizeof head, got);
    file.close();
    if (got >= 2 && head[0] == '#' && head[1] == '!') return true;
    if (got >= 18 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
        // The object type at offset 16 in the file's own byte order
        // (offset 5: 1 little-endian, 2 big-endian).
        unsigned type = head[5] == 2 ? (unsigned(head[16]) << 8) | head[17]
                                     : unsigned(head[16]) | (unsigned(head[17]) << 8);
        return type == 2 || type == 3;
    }
    return false;
}

KOS_EXTERN_C int kosMD5File(const char* path, unsigned char digest[16]) {
    constexpr unsigned BufferSize = 16384;
    std::memset(digest, 0, 4);
    KOSBasicFile file;
    int result = openForReading(file, path);
    if (result != 0) return result;
    MD5Context context;
    MD5Init(&context);
    auto* buffer = static_cast<unsigned char*>(kosHeap().alloc(BufferSize));
    if (!buffer) {
        result = -100;
    } else {
        uint64_t remaining = file.getFileSize();
        uint64_t offset = 0;
        while (remaining) {
            unsigned n = remaining < BufferSize ? unsigned(remaining) : BufferSize;
            unsigned got = 0;
            result = file.read(buffer, offset, n, got);
            if (got) MD5Update(&context, buffer, got);
            if (result != 0) break;
            offset += n;
            remaining -= n;
        }
        kosHeap().free(buffer);
    }
    MD5Final(digest, &context);
    file.close();
    return result;
}

// ---------------------------------------------------------------------------
// Attributes, owner and group

namespace {

// The last component of a path begins with "." and is not "." or "..".
bool nameIsHidden(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    size_t slash = path.rfind('/', end ? end - 1 : 0);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (start >= end) return false;
    std::string name = path.substr(start, end - start);
    return name[0] == '.' && name != "." && name != "..";
}

bool attributeHasNoBit(FileAttribute attribute) {
    return attribute >= FileAttributeSystem && attribute <= 13;
}

} // namespace

KOS_EXTERN_C int kosGetFileAttribute(const char* path, FileAttribute attribute, bool& value) {
    std::string p = osPath(path);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0)
        return kosMapFileError(p.c_str(), "getFileAttribute", errno, KOS_FE_NOT_FOUND);
    bool readOnly = (st.st_mode & 0222) == 0;
    if (attribute == FileAttributeReadOnly)
        value = readOnly;
    else if (attribute == FileAttributeHidden)
        value = nameIsHidden(p);
    else if (attributeHasNoBit(attribute))
        value = false;
    else
        value = !S_ISDIR(st.st_mode) && !readOnly && !nameIsHidden(p);
    return 0;
}

KOS_EXTERN_C int kosSetFileAttribute(const char* path, FileAttribute attribute, bool set) {
    std::string p = osPath(path);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0)
        return kosMapFileError(p.c_str(), "setFileAttribute", errno, KOS_FE_NOT_FOUND);
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = mode;
    bool readOnly = (mode & 0222) == 0;
    bool normal = attribute != FileAttributeReadOnly && attribute != FileAttributeHidden &&
                  !attributeHasNoBit(attribute);
    if (attribute == FileAttributeReadOnly && set)
        wanted = mode & ~mode_t(0222);
    else if ((attribute == FileAttributeReadOnly || normal) && readOnly && (normal ? set : !set))
        wanted = mode | S_IWUSR;
    if (wanted != mode && ::chmod(p.c_str(), wanted) != 0)
        return kosMapFileError(p.c_str(), "setFileAttribute", errno, KOS_FE_ACCESS_DENIED);
    return 0;
}

int kosGetFileOwnerGroup(const char*, KelpTextString& owner, KelpTextString& group) {
    char name[16];
    uint32_t size = sizeof name;
    if (kosGetUserName(name, size))
        owner = name;
    else
        owner.clear();
    group = "anonymous_group";
    return 0;
}

KOS_EXTERN_C int kosSetFileOwner(const char*, const char*) {
    return KOS_ERROR_NOT_AVAILABLE;
}

KOS_EXTERN_C int kosSetFileGroup(const char*, const char*) {
    return KOS_ERROR_NOT_AVAILABLE;
}

// ---------------------------------------------------------------------------
// Directory search

namespace {

// The state behind a search handle; its storage comes from the komos heap.
struct FileSearch {
    DIR* dir;
    char pattern[NAME_MAX + 1];
};

// "*" any run of characters, "?" exactly one.
bool wildcardMatch(const char* pattern, const char* name) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || *pattern == *name) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

// A final ".*" may also match the end of a name without a point.
bool patternMatches(const char* pattern, const char* name) {
    if (wildcardMatch(pattern, name)) return true;
    size_t length = std::strlen(pattern);
    if (length < 2 || pattern[length - 2] != '.' || pattern[length - 1] != '*') return false;
    char stem[NAME_MAX + 1];
    std::memcpy(stem, pattern, length - 2);
    stem[length - 2] = '\0';
    return wildcardMatch(stem, name);
}

// Reads entries until one matches and fills the record with it.
bool nextMatch(FileSearch& search, KosFileSearchInfo& info) {
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(search.dir);
        if (!entry) {
            if (errno == 0) errno = ENOENT;
            return false;
        }
        if (!patternMatches(search.pattern, entry->d_name)) continue;
        bool directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat st;
            directory =
                ::fstatat(::dirfd(search.dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        info.fileName = entry->d_name;
        info.isDirectory = directory;
        return true;
    }
}

void endSearch(FileSearch* search) {
    search->~FileSearch();
    kosHeap().free(search);
}

} // namespace

KosFileSearchInfo::~KosFileSearchInfo() {
    if (handle) kosFileFindClose(*this);
}

bool kosFileFindFirst(const char* pattern, KosFileSearchInfo& info) {
    if (info.handle) kosFileFindClose(info);
    std::string p = osPath(pattern);
    size_t slash = p.find_last_of('/');
    std::string directory = slash == std::string::npos ? "." : p.substr(0, slash + 1);
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    if (last.empty() || last.size() > NAME_MAX) {
        errno = ENOENT;
        return false;
    }
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return false;
    void* storage = kosHeap().alloc(sizeof(FileSearch));
    if (!storage) {
        ::closedir(dir);
        errno = ENOMEM;
        return false;
    }
    auto* search = new (storage) FileSearch;
    search->dir = dir;
    std::memcpy(search->pattern, last.c_str(), last.size() + 1);
    if (nextMatch(*search, info)) {
        info.handle = search;
        return true;
    }
    int error = errno;
    ::closedir(dir);
    endSearch(search);
    errno = error;
    return false;
}

bool kosFileFindNext(KosFileSearchInfo& info) {
    auto* search = static_cast<FileSearch*>(info.handle);
    if (!search) {
        errno = EBADF;
        return false;
    }
    return nextMatch(*search, info);
}

int kosFileFindClose(KosFileSearchInfo& info) {
    auto* search = static_cast<FileSearch*>(info.handle);
    if (!search) return 0;
    info.handle = nullptr;
    int result = ::closedir(search->dir);
    int error = errno;
    endSearch(search);
    if (result == 0) return 0;
    return kosMapFileError("", "FindClose", error, KOS_FE_IO);
}

// ---------------------------------------------------------------------------
// Drives

namespace {

// Remote file system types as /proc/self/mountinfo names them.
bool isRemoteType(const std::string& type) {
    static const char* const Remote[] = {
        "nfs",          "nfs4",       "cifs",        "smb3",      "smbfs",          "ncpfs",
        "afs",          "coda",       "9p",          "ceph",      "lustre",         "gpfs",
        "glusterfs",    "davfs",      "fuse.sshfs",  "fuse.s3fs", "fuse.glusterfs", "fuse.rclone",
        "fuse.gcsfuse", "fuse.davfs", "fuse.cephfs",
    };
    for (const char* remote : Remote)
        if (type == remote) return true;
    return false;
}

// A mount point of mountinfo with its octal escapes (\040 for a blank) undone.
std::string unescapeMountPoint(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        auto octal = [&](size_t at) { return text[at] >= '0' && text[at] <= '7'; };
        if (text[i] == '\\' && i + 3 < text.size() && octal(i + 1) && octal(i + 2) &&
            octal(i + 3)) {
            out +=
                char(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The type of the file system mounted at the longest mount point holding
// the (resolved) path; a later mount over the same point wins.
std::string fileSystemType(const std::string& resolved) {
    FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
    if (!mounts) return std::string();
    std::string best, bestType;
    char* line = nullptr;
    size_t capacity = 0;
    while (::getline(&line, &capacity, mounts) > 0) {
        std::string text(line);
        // id parent major:minor root mount-point options [optional...] - type source ...
        char root[4096], point[4096];
        if (std::sscanf(line, "%*s %*s %*s %4095s %4095s", root, point) != 2) continue;
        size_t dash = text.find(" - ");
        if (dash == std::string::npos) continue;
        size_t typeStart = dash + 3;
        size_t typeEnd = text.find(' ', typeStart);
        std::string type = text.substr(
            typeStart, typeEnd == std::string::npos ? std::string::npos : typeEnd - typeStart);
        std::string mountPoint = unescapeMountPoint(point);
        bool holds = resolved == mountPoint || mountPoint == "/" ||
                     (resolved.compare(0, mountPoint.size(), mountPoint) == 0 &&
                      resolved.size() > mountPoint.size() && resolved[mountPoint.size()] == '/');
        if (holds && mountPoint.size() >= best.size()) {
            best = mountPoint;
            bestType = type;
        }
    }
    std::free(line);
    std::fclose(mounts);
    return bestType;
}

// The resolved path of the path or of its nearest existing parent.
std::string resolveExisting(std::string path) {
    char resolved[PATH_MAX];
    for (;;) {
        if (::realpath(path.empty() ? "." : path.c_str(), resolved)) return resolved;
        size_t end = path.size();
        while (end > 1 && path[end - 1] == '/')
            --end;
        size_t slash = end ? path.rfind('/', end - 1) : std::string::npos;
        if (slash == std::string::npos) {
            if (path == "." || path.empty()) return std::string();
            path = "."; // a relative name: its parent is the current directory
            continue;
        }
        if (end == 1) return std::string(); // "/" itself could not be resolved
        path = path.substr(0, slash == 0 ? 1 : slash);
    }
}

} // namespace

KOS_EXTERN_C bool kosDriveMounted(const char* rootPath) {
    struct statvfs info;
    std::string p = osPath(rootPath);
    return !p.empty() && ::statvfs(p.c_str(), &info) == 0;
}

KOS_EXTERN_C uint32_t kosGetLogicalDriveMask() {
    return 0;
}

KOS_EXTERN_C bool kosIsNetworkDrive(const char* path) {
    std::string resolved = resolveExisting(osPath(path));
    return !resolved.empty() && isRemoteType(fileSystemType(resolved));
}

KOS_EXTERN_C uint64_t kosGetDeviceNumber(const char* path) {
    std::string p = osPath(path);
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    struct stat st;
    if (p.empty() || ::stat(p.c_str(), &st) != 0) return 0;
    return uint64_t(st.st_dev);
}
