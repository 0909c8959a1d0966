// The test-only file fault layer (see kos_file_faults.h).
#include "kos_file_faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

std::atomic<KosFileFaults*> KosFileFaults::active{nullptr};

KosFileFaults::KosFileFaults() = default;

KosFileFaults::~KosFileFaults() {
    if (current() == this) install(nullptr);
    for (auto& [key, file] : _files)
        if (file.fd >= 0) ::close(file.fd);
}

void KosFileFaults::install(KosFileFaults* layer) {
    active.store(layer, std::memory_order_release);
}

void KosFileFaults::addRecordedPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(_lock);
    _prefixes.push_back(prefix);
}

void KosFileFaults::setOperationHook(OperationHook hook, void* context) {
    std::lock_guard<std::mutex> hold(_lock);
    _hook = hook;
    _hookContext = context;
}

uint64_t KosFileFaults::pendingBytes() {
    std::lock_guard<std::mutex> hold(_lock);
    uint64_t bytes = 0;
    for (auto& [key, file] : _files)
        for (const Pending& p : file.pending) bytes += p.before.size();
    return bytes;
}

void KosFileFaults::blockForEver() {
    for (;;) ::pause();
}

void KosFileFaults::operation(Operation op) {
    uint64_t number = _operations.fetch_add(1) + 1;
    OperationHook hook;
    void* context;
    {
        std::lock_guard<std::mutex> hold(_lock);
        if (_cut) {
            _lock.unlock();
            blockForEver();
        }
        hook = _hook;
        context = _hookContext;
    }
    if (hook) hook(op, number, context);
}

KosFileFaults::FileState* KosFileFaults::fileOf(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto key = std::make_pair(uint64_t(st.st_dev), uint64_t(st.st_ino));
    auto it = _files.find(key);
    if (it == _files.end()) {
        FileState state;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char path[4096];
        ssize_t n = ::readlink(link, path, sizeof path - 1);
        if (n > 0) {
            state.path.assign(path, size_t(n));
            for (const std::string& prefix : _prefixes)
                if (state.path.compare(0, prefix.size(), prefix) == 0) state.recorded = true;
        }
        // A buffered descriptor of its own: reads and restores need no
        // alignment, and outlive the file's own descriptors.
        if (state.recorded) state.fd = ::open(link, O_RDWR | O_CLOEXEC);
        if (state.fd < 0) state.recorded = false;
        state.durableSize = uint64_t(st.st_size);
        it = _files.emplace(key, std::move(state)).first;
    }
    return it->second.recorded ? &it->second : nullptr;
}

uint64_t KosFileFaults::beforeWrite(int fd, int64_t offset, size_t length) {
    operation(OpWrite);
    std::lock_guard<std::mutex> hold(_lock);
    if (_cut) {
        _lock.unlock();
        blockForEver();
    }
    FileState* file = fileOf(fd);
    if (!file || length == 0) return 0;
    if (offset < 0) offset = int64_t(::lseek(fd, 0, SEEK_CUR));
    if (offset < 0) return 0;
    Pending p;
    p.id = ++_nextId;
    p.offset = uint64_t(offset);
    p.before.assign(length, 0);
    size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(file->fd, p.before.data() + got, length - got, offset + int64_t(got));
        if (n <= 0) break; // beyond the end: zeros
        got += size_t(n);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    const bool writeThrough = flags >= 0 && (flags & O_DSYNC) == O_DSYNC;
    file->pending.push_back(std::move(p));
    _inFlight[_nextId] = {file, writeThrough ? 1u : 0u};
    return _nextId;
}

void KosFileFaults::afterWrite(uint64_t token, size_t done) {
    std::lock_guard<std::mutex> hold(_lock);
    if (_cut) {
        _lock.unlock();
        blockForEver();
    }
    if (token == 0) return;
    auto it = _inFlight.find(token);
    if (it == _inFlight.end()) return;
    FileState* file = it->second.first;
    const bool writeThrough = it->second.second != 0;
    _inFlight.erase(it);
    auto p = std::find_if(file->pending.begin(), file->pending.end(),
                          [&](const Pending& e) { return e.id == token; });
    if (p == file->pending.end()) return;
    if (writeThrough || done == 0) {
        // Durable on completion (data and the size to read it), or nothing
        // written.
        if (writeThrough) file->durableSize = std::max(file->durableSize, p->offset + done);
        file->pending.erase(p);
        return;
    }
    if (done < p->before.size()) p->before.resize(done);
    p->completed = ++_sequence;
}

void KosFileFaults::beforeResize(int fd, uint64_t size) {
    operation(OpResize);
    std::lock_guard<std::mutex> hold(_lock);
    if (_cut) {
        _lock.unlock();
        blockForEver();
    }
    FileState* file = fileOf(fd);
    if (!file) return;
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    Pending p;
    p.id = ++_nextId;
    p.resize = true;
    p.offset = size;
    p.oldSize = uint64_t(st.st_size);
    if (size < p.oldSize) {
        p.before.assign(size_t(p.oldSize - size), 0);
        size_t got = 0;
        while (got < p.before.size()) {
            ssize_t n = ::pread(file->fd, p.before.data() + got, p.before.size() - got,
                                off_t(size + got));
            if (n <= 0) break;
            got += size_t(n);
        }
    }
    file->pending.push_back(std::move(p));
}

void KosFileFaults::afterResize(int fd) {
    std::lock_guard<std::mutex> hold(_lock);
    if (_cut) {
        _lock.unlock();
        blockForEver();
    }
    FileState* file = fileOf(fd);
    if (!file) return;
    for (auto p = file->pending.rbegin(); p != file->pending.rend(); ++p)
        if (p->resize && p->completed == 0) {
            p->completed = ++_sequence;
            break;
        }
}

uint64_t KosFileFaults::beforeSync(int) {
    operation(OpSync);
    std::lock_guard<std::mutex> hold(_lock);
    if (_cut) {
        _lock.unlock();
        blockForEver();
    }
    return _sequence;
}

void KosFileFaults::afterSync(int fd, uint64_t token, bool ok) {
    std::lock_guard<std::mutex> hold(_lock);
    // A sync the cut overtook never reports its success.
    if (_cut) {
        _lock.unlock();
        blockForEver();
    }
    if (!ok) return;
    FileState* file = fileOf(fd);
    if (!file) return;
    // What completed before the sync began is durable now.
    std::erase_if(file->pending,
                  [&](const Pending& p) { return p.completed != 0 && p.completed <= token; });
    struct stat st;
    if (::fstat(fd, &st) == 0) file->durableSize = uint64_t(st.st_size);
}

void KosFileFaults::cutPower(uint32_t sectorSize, uint64_t seed, int exitCode) {
    _lock.lock();
    _cut = true;
    if (sectorSize == 0) sectorSize = 512;
    std::mt19937_64 random(seed);
    for (auto& [key, file] : _files) {
        if (!file.recorded) continue;
        // The end of what survives past the durable size.
        uint64_t keptEnd = file.durableSize;
        // Newest first, so a dropped change shows what was there before it.
        for (auto p = file.pending.rbegin(); p != file.pending.rend(); ++p) {
            if (p->resize) {
                if (_choice == CutRandom && random() % 2 == 0) {
                    keptEnd = std::max(keptEnd, p->offset); // the size change stays
                    continue;
                }
                if (!p->before.empty()) {
                    size_t put = 0;
                    while (put < p->before.size()) {
                        ssize_t n = ::pwrite(file.fd, p->before.data() + put,
                                             p->before.size() - put, off_t(p->offset + put));
                        if (n <= 0) break;
                        put += size_t(n);
                    }
                    keptEnd = std::max(keptEnd, p->oldSize);
                } else if (::ftruncate(file.fd,
                                       off_t(std::max(p->oldSize, file.durableSize))) != 0) {
                    // nothing more to undo
                }
                continue;
            }
            // Kept whole, dropped whole, or torn sector by sector.
            const unsigned mode = _choice == CutDropAll ? 1 : unsigned(random() % 3);
            uint64_t at = p->offset;
            const uint64_t end = p->offset + p->before.size();
            if (mode == 0) {
                keptEnd = std::max(keptEnd, end);
                continue;
            }
            while (at < end) {
                uint64_t next = std::min(end, (at / sectorSize + 1) * sectorSize);
                if (mode == 2 && random() % 2 == 0) {
                    keptEnd = std::max(keptEnd, next);
                } else {
                    const uint8_t* from = p->before.data() + (at - p->offset);
                    size_t length = size_t(next - at), put = 0;
                    while (put < length) {
                        ssize_t n = ::pwrite(file.fd, from + put, length - put, off_t(at + put));
                        if (n <= 0) break;
                        put += size_t(n);
                    }
                }
                at = next;
            }
        }
        // Dropped appends leave the file no longer than what was kept.
        struct stat st;
        if (::fstat(file.fd, &st) == 0 && uint64_t(st.st_size) > keptEnd &&
            ::ftruncate(file.fd, off_t(keptEnd)) != 0) {
            // the zeros of the dropped sectors stay
        }
    }
    ::_exit(exitCode);
}
