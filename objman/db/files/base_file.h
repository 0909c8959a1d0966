// The base class of the database's files: one operating-system file of the
// file layer's random-access class (or its diagnostic variant, which reports
// every operation to a callback), opened, closed, removed, committed, read
// and written at 64-bit offsets, with file-layer errors mapped to the
// database's numbers. The control file is a BaseFile; IndexedFile and
// DbFile build the files of records on it.
//
// Open flags of open (the low byte picks the mode):
//   1   read, others may read and write; the file is read-only
//   2   read-write, exclusive
//   16  read with others reading when the file exists and is read-only
//       (no write permission), else read-write shared; 32 as 16 and always
//       read-only
//   any other low byte: read-write, others may read
//   0x100 no interactive prompts; 0x200 create the file (create new, or
//   replace an existing one when 0x100 is set too)
// Share modes are open-file-description locks of the file layer, so two
// conflicting opens refuse each other (3028) also within one process.
//
// Settings: the file-layer keys of [PersistentDb] (retries of out-of-
// resource errors, asynchronous I/O, checksums) are read once per process,
// when the first database file object is made; choose the ini file first.
//
// Thread safety: open, close, remove and the header work of the subclasses
// run under the file mutex ("File Lock"); read and write do not take it and
// may run from several threads at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "kelp_string.h"
#include "komdb_heap.h"
#include "kos_diag_file.h"
#include "kos_export.h"
#include "synch.h"

namespace zev {

// The file-layer settings of section [PersistentDb].
struct DbFileSettings {
    bool retryResourceErrors = true; // RetryResourceErrors
    uint32_t retryDelay = 1000;      // ResourceErrorRetryDelay, 10 to 1800000 ms
    uint32_t retryLimit = 0;         // ResourceErrorRetryLimit, 0 = no limit
    bool asyncIO = true;             // DbFileAsyncIO
    bool disableChecksums = false;   // DisableChecksums
};

class KOS_EXPORT BaseFile {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    using DiagnosticCallback = KOSDiagFile::Callback;

    // Open states.
    enum : uint32_t {
        OpenStateClosed = 1,
        OpenStateOpened = 2, // opened by the base, not yet ready
        OpenStateReady = 3,
        OpenStateRemoved = 4,
        OpenStateFailed = 5,
    };
    // Write states: nothing written since the last commit, or written.
    enum : uint8_t { WriteStateClean = 1, WriteStateWritten = 3 };
    // Bits of the open flags.
    enum : uint32_t {
        OpenReadShared = 0x01,
        OpenExclusive = 0x02,
        OpenReadOnlyIfMarked = 0x10,
        OpenAlwaysReadOnly = 0x20,
        OpenNoPrompts = 0x100,
        OpenCreateFile = 0x200,
    };
    // Access 4 opens a temporary file (created anew, deleted when closed).
    enum : uint32_t { AccessTemporary = 4 };

    BaseFile();
    // Files own OS objects: never copied.
    BaseFile(const BaseFile&) = delete;
    BaseFile& operator=(const BaseFile&) = delete;

    // The full path as opened ("" before the first open).
    virtual const char* name() const;
    // The OS file's length; all ones when it can't be read.
    virtual uint64_t getFileLength();
    // Closes an open file.
    virtual ~BaseFile();
    virtual uint16_t fileNumber() const { return 0; }
    // openFile, then open state 3 (ready) on success.
    virtual int open(const char* directory, const char* name, uint32_t access, uint32_t openFlags,
                     DiagnosticCallback diagnostic = nullptr);
    // Closes the OS file if open; open state 1, write state 1.
    virtual int close();

    // Maps a file-layer error number (5000s) to the database's: 5001 3021,
    // 5002 3020, 5003 3036, 5008 3071, 5009 3060, 5024 3074, 5027 3045,
    // 5029 3053, 5030 3028, 5031 3033, 5032 3056, 5033 3062, 5040 to 5044
    // 3111; every other value (0 included) is returned unchanged.
    static int mapIOError(int error);

    // Under the file mutex: makes the OS file object on first use (the
    // diagnostic variant, reporting with the file number, when a callback
    // is given; 3018 without memory), joins the normalised directory and
    // the name, and opens. Open state 2 on success; on failure the file
    // object is deleted and the open state is 5. Mapped error.
    int openFile(const char* directory, const char* name, uint32_t access, uint32_t openFlags,
                 DiagnosticCallback diagnostic);
    // Closes the file if open (an error is returned at once), open state
    // 4, deletes the OS file.
    int remove();
    // Flushes the OS file when it was written since the last commit. A
    // failed flush is never retried and reported as done: every later
    // commit returns the same error until the file is opened again.
    int commit();
    // Raw transfers at an offset: no end-of-file check, no cache, no
    // journal. write marks the file written.
    int read(void* buffer, uint64_t offset, uint32_t length);
    int write(const void* buffer, uint64_t offset, uint32_t length);

    bool isOpen() const;
    uint32_t getOpenState() const { return _openState; }
    uint8_t getWriteState() const { return _writeState.load(std::memory_order_relaxed); }
    bool isReadOnly() const { return _readOnly; }
    void setReadOnly(bool readOnly) { _readOnly = readOnly; }
    // The OS file object; null before the first open and after a failed one.
    KOSRandomFile* getOSFile() const { return _osFile; }
    ThreadMutex__& getFileMutex() { return _fileMutex; }

    // The settings, read from the current ini file on first use.
    static const DbFileSettings& settings();
    // Reads the settings again (tests and tools; no file operation may run
    // meanwhile).
    static void reloadSettings();

protected:
    KOSRandomFile* _osFile = nullptr;
    // Written by record writes of any thread: atomic.
    std::atomic<uint8_t> _writeState{WriteStateClean};
    // The error of a failed flush, 0 while none failed since the open.
    std::atomic<int> _commitError{0};
    ThreadMutex__ _fileMutex{"File Lock"};
    uint32_t _openState = OpenStateClosed;
    bool _readOnly = false;
    KelpTextString _path;
};

} // namespace zev
