// Path names, directories and whole-file operations on POSIX.
#include "file_services.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kom_log.h"
#include "kos_services.h"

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
