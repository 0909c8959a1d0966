// A test-only fault layer under the file classes. Every positioned write,
// size change and data sync the file classes make (buffered, direct and
// write-through alike) passes the installed layer. It counts them, may hand
// each to an operation hook (a test may end the process there), and, when
// recording, keeps per file the pre-images of the writes made since that
// file's last durable point: a completed fdatasync, or the write's own
// completion on a write-through (O_DSYNC) descriptor.
//
// cutPower simulates a power loss: further I/O blocks for ever, each pending
// write keeps or loses (restores the pre-image of) each of its sectors at
// random, pending size changes are kept or undone, and the process ends.
// Directory entries are not modelled: created, renamed and deleted names
// stay as they are.
//
// Installed only by test programs through install(); the library reads no
// environment for it. Without a layer each hook is one atomic load.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kos_export.h"

class KOS_EXPORT KosFileFaults {
public:
    enum Operation { OpWrite = 1, OpResize = 2, OpSync = 3 };
    // Called before each operation (without the layer's lock) with the
    // operation's running number from 1. May call cutPower or end the process.
    using OperationHook = void (*)(Operation op, uint64_t number, void* context);

    KosFileFaults();
    ~KosFileFaults();
    KosFileFaults(const KosFileFaults&) = delete;
    KosFileFaults& operator=(const KosFileFaults&) = delete;

    // Installs the process-wide layer (nullptr removes it; not owned).
    static void install(KosFileFaults* layer);
    static KosFileFaults* current() { return active.load(std::memory_order_acquire); }

    // Records pre-images only for files whose path starts with one of the
    // prefixes (none: no recording, only counting and the hook).
    void addRecordedPrefix(const std::string& prefix);
    void setOperationHook(OperationHook hook, void* context);
    uint64_t operationCount() const { return _operations.load(); }
    // Bytes of pre-images held (pending writes of recorded files).
    uint64_t pendingBytes();

    // How cutPower treats each pending write: at random (kept, dropped or
    // torn), or every one dropped.
    enum CutChoice { CutRandom = 0, CutDropAll = 1 };
    void setCutChoice(CutChoice choice) { _choice = choice; }

    // Drops or tears the pending writes at sectorSize granularity, chosen
    // by seed, then ends the process with exitCode without exit processing.
    [[noreturn]] void cutPower(uint32_t sectorSize, uint64_t seed, int exitCode);

    // ---- Called by the file classes
    // offset -1: the descriptor's position. Returns a token for afterWrite.
    uint64_t beforeWrite(int fd, int64_t offset, size_t length);
    void afterWrite(uint64_t token, size_t done);
    void beforeResize(int fd, uint64_t size);
    void afterResize(int fd);
    // Returns a token for afterSync; ok: the sync succeeded.
    uint64_t beforeSync(int fd);
    void afterSync(int fd, uint64_t token, bool ok);

private:
    struct Pending {
        uint64_t id = 0;
        uint64_t completed = 0; // completion sequence; 0 while in flight
        bool resize = false;
        uint64_t offset = 0;    // write: where; resize: the new size
        uint64_t oldSize = 0;   // resize: the size before
        std::vector<uint8_t> before; // write: pre-image; shrink: the bytes cut off
    };
    struct FileState {
        int fd = -1; // the layer's own buffered descriptor
        uint64_t durableSize = 0; // at the last sync (or first sight)
        bool recorded = false;
        std::string path;
        std::vector<Pending> pending;
    };
    // The file's state (made at first sight); nullptr when unrecorded.
    FileState* fileOf(int fd);
    void operation(Operation op);
    void blockForEver();

    static std::atomic<KosFileFaults*> active;

    std::mutex _lock;
    std::map<std::pair<uint64_t, uint64_t>, FileState> _files; // by device and inode
    std::map<uint64_t, std::pair<FileState*, size_t>> _inFlight; // token: file, id
    std::vector<std::string> _prefixes;
    std::atomic<uint64_t> _operations{0};
    uint64_t _nextId = 0;
    uint64_t _sequence = 0;
    bool _cut = false;
    CutChoice _choice = CutRandom;
    OperationHook _hook = nullptr;
    void* _hookContext = nullptr;
};
