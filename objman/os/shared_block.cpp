// Named shared-memory blocks counted by open-file-description locks.
#include "shared_block.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kos_shared {

namespace {

constexpr off_t GuardByte = 0; // held exclusively to initialise or remove
constexpr off_t UserByte = 1;  // held shared by every open block

// An open-file-description lock on one byte; waits unless noWait.
int lockByte(int fd, off_t byte, short type, bool noWait) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, noWait ? F_OFD_SETLK : F_OFD_SETLKW, &fl) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// With the guard held: whether another open block holds the user byte.
bool inUse(int fd) {
    if (lockByte(fd, UserByte, F_WRLCK, true) != 0) return true;
    lockByte(fd, UserByte, F_UNLCK, true);
    return false;
}

} // namespace

int openBlock(const char* osName, size_t size, OpenMode mode, PrepareBlock prepare, void* context,
              SharedBlock& block) {
    int flags = O_RDWR | O_CLOEXEC | (mode == OpenMode::OpenExisting ? 0 : O_CREAT);
    // Another process may remove the name between our open and our guard
    // lock; the object we then hold is orphaned and we start again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = shm_open(osName, flags, 0600);
        if (fd < 0) return errno;
        int rc = lockByte(fd, GuardByte, F_WRLCK, false);
        struct stat st;
        if (!rc && fstat(fd, &st) != 0) rc = errno;
        if (!rc && st.st_nlink == 0) {
            close(fd);
            continue;
        }
        bool fresh = false;
        if (!rc && mode != OpenMode::OpenOrCreate && !inUse(fd)) {
            if (mode == OpenMode::OpenExisting) {
                // Left behind by users that all died: it does not exist.
                shm_unlink(osName);
                rc = ENOENT;
            } else {
                fresh = true;
            }
        } else if (!rc && mode == OpenMode::CreateNew) {
            rc = EEXIST;
        }
        size_t length = size;
        if (!rc && length == 0 && (length = size_t(st.st_size)) == 0) rc = EINVAL;
        if (!rc && st.st_size < off_t(length) && ftruncate(fd, off_t(length)) != 0) rc = errno;
        void* map = MAP_FAILED;
        if (!rc) {
            map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map == MAP_FAILED) rc = errno;
        }
        if (!rc && fresh) std::memset(map, 0, length);
        if (!rc) rc = prepare(map, fresh, context);
        // Cannot conflict: a remover holds the guard byte, which we hold.
        if (!rc) rc = lockByte(fd, UserByte, F_RDLCK, false);
        if (!rc) {
            lockByte(fd, GuardByte, F_UNLCK, false);
            block.fd = fd;
            block.address = map;
            block.size = length;
            return 0;
        }
        if (map != MAP_FAILED) munmap(map, length);
        close(fd);
        return rc;
    }
    return EAGAIN;
}

int closeBlock(const char* osName, size_t size, SharedBlock& block) {
    if (block.fd < 0) return 0;
    if (block.address) munmap(block.address, size);
    block.address = nullptr;
    // The last user removes the name: with the guard held nobody is opening,
    // and the user byte can be taken exclusively only when no other open
    // block holds it.
    if (lockByte(block.fd, GuardByte, F_WRLCK, false) == 0 &&
        lockByte(block.fd, UserByte, F_WRLCK, true) == 0) {
        struct stat st;
        if (fstat(block.fd, &st) == 0 && st.st_nlink > 0) shm_unlink(osName);
    }
    int fd = block.fd;
    block.fd = -1;
    return close(fd) == 0 ? 0 : errno;
}

bool osNameFor(const char* prefix, const char* name, char (&out)[256]) {
    int used = std::snprintf(out, sizeof out, "/%s-%u-", prefix, unsigned(getuid()));
    if (used < 0 || used >= NAME_MAX) return false;
    size_t n = size_t(used);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                     (*p >= '0' && *p <= '9') || *p == '.' || *p == '_' || *p == '-';
        if (n + (plain ? 1 : 3) >= NAME_MAX) return false;
        if (plain) {
            out[n++] = char(*p);
        } else {
            std::snprintf(out + n, 4, "%%%02X", unsigned(*p));
            n += 3;
        }
    }
    out[n] = '\0';
    return true;
}

} // namespace kos_shared
