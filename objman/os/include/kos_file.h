// The file layer of the OS library: KOSFile (the base: open, sizing, commit,
// close, error mapping, retry dialogs, file times, process-wide settings),
// KOSBasicFile (a positioned file with a current offset, one thread at a
// time) and KOSRandomFile (positioned transfers shared by many threads).
//
// Every operation that can fail returns 0 or a file error number (KOS_FE_*,
// file_services.h); a failed OS call is mapped by kosMapFileError, which logs
// it once as "%s error - %s, file: %.300s".
//
// Linux mapping:
// - The OS handle is a file descriptor (-1 when closed). Files are created
//   with mode 0644 (less the umask), like any ordinary file of the user.
// - Share modes are open-file-description (OFD) locks, so that they conflict
//   between two opens in one process as well as between processes. Every
//   open description holds shared locks on marker bytes far beyond any data:
//   ShareMarkerBase + 0 "has read", +1 "has write", +2 "denies read",
//   +3 "denies write". After taking its own markers an open asks with
//   F_OFD_GETLK whether another description holds a conflicting one (denies
//   what this open accesses, or accesses what it denies) and then fails with
//   KOS_FE_SHARING. Two racing opens may both refuse; never both succeed.
//   A write-only open uses a read-write descriptor where permissions allow,
//   because a shared lock needs read access; without read permission the
//   markers are exclusive locks, so two such writers refuse each other.
//   Create-always truncates only after the sharing check passed.
// - Sequential access and the cache hints become posix_fadvise advice; a
//   temporary file (access 4) is unlinked when closed.
// - Unbuffered (0x40) is O_DIRECT; where the file system refuses it the file
//   stays buffered (isDirectIO() tells which). Write-through (0x200) is
//   O_DSYNC. commit is fdatasync: data and the metadata needed to read it
//   back (the size), not the times.
// - Durability: a completed write is on stable storage when the file was
//   opened write-through (O_DSYNC, direct or buffered alike); otherwise only
//   once a later commit returned 0 (without O_DSYNC a direct write may still
//   sit in the device's volatile cache).
#pragma once

#include <cstdint>
#include <ctime>

#include "dsk_types.h"
#include "kelp_string.h"
#include "kos_export.h"
#include "kos_services.h"
#include "synch.h"
#include "xheap.h"

// Base file object. Not copyable; allocated from the komos heap. A file is
// closed after construction, open after a successful open, closed by close
// (or by the destructor, which closes an open file).
class KOS_EXPORT KOSFile {
public:
    KOS_HEAP_OPERATORS(kosHeap())

    // Modes of open: 1 read an existing file; 2 write a new file (replace it
    // with OpenReplace); 3 write an existing file (OpenAlways creates it);
    // any other value reads and writes.
    enum FileMode : int {
        ModeRead = 1,
        ModeWriteNew = 2,
        ModeWriteExisting = 3,
        ModeReadWrite = 4
    };
    // What other opens may do: 1 write, 2 read, 3 nothing, any other both.
    enum ShareMode : int { ShareAll = 0, ShareWrite = 1, ShareRead = 2, ShareExclusive = 3 };
    // 2 sequential scan; 4 temporary (deleted at close); any other normal.
    enum FileAccess : int { AccessNormal = 0, AccessSequential = 2, AccessTemporary = 4 };
    enum CacheHint : int { CacheHintNone = 0, CacheHintSequential = 1, CacheHintRandom = 2 };
    // Operation codes reported by the diagnostic files before each operation.
    enum FileOp : int {
        FileOpReset = 0,
        FileOpDelete = 1,
        FileOpChangeSize = 2,
        FileOpOpen = 3,
        FileOpClose = 4,
        FileOpCommit = 5,
        FileOpRead = 6,
        FileOpWrite = 7,
        FileOpAllocate = 9
    };

    // Bits of the last argument of open.
    enum OpenFlag : unsigned {
        OpenCreate = 0x01,           // read-write mode: create new (create always with 0x04)
        OpenAlways = 0x02,           // create a missing file instead of failing
        OpenReplace = 0x04,          // create always instead of create new
        OpenInteractive = 0x08,      // offer the missing-file and replace dialogs
        OpenDatabase = 0x10,         // passed by the database files; no effect here
        OpenUnbuffered = 0x40,       // O_DIRECT; measure the sector size
        OpenQuiet = 0x80,            // missing file and sharing violation are not logged
        OpenNoDiskSpaceWait = 0x100, // a full disk fails a write at once
        OpenWriteThrough = 0x200,    // O_DSYNC
    };

    // desiredAccess bits.
    enum : uint32_t { AccessReadBit = 0x1, AccessWriteBit = 0x2 };
    // creationDisposition values.
    enum : uint32_t {
        CreateNew = 1,
        CreateAlways = 2,
        OpenExisting = 3,
        OpenAlwaysDisposition = 4
    };
    // shareMode bits: what others may do.
    enum : uint32_t { SharesRead = 0x1, SharesWrite = 0x2 };
    // flagsAndAttributes bits of this build.
    enum : uint32_t {
        FlagSequential = 0x1,
        FlagRandom = 0x2,
        FlagTemporary = 0x4,
        FlagDeleteOnClose = 0x8,
        FlagOverlapped = 0x10,
        FlagNoBuffering = 0x20,
        FlagWriteThrough = 0x40,
    };
    // First of the four share marker bytes (see the header comment).
    static constexpr uint64_t ShareMarkerBase = 0x7FFFFFFF00000000ull;

    KOSFile();
    virtual ~KOSFile();
    KOSFile(const KOSFile&) = delete;
    KOSFile& operator=(const KOSFile&) = delete;

    virtual int open(const char* name, FileMode mode, ShareMode share, FileAccess access,
                     unsigned flags);
    virtual int read(void* buffer, uint64_t offset, unsigned length) = 0;
    virtual int write(const void* buffer, uint64_t offset, unsigned length) = 0;
    virtual int close();
    virtual int commit();
    virtual int reset();  // truncate to 0 bytes
    virtual int remove(); // delete the file by name
    // Grows the file to size rounded up to the page size; shrinks only after
    // setResizing.
    virtual int changeSize(uint64_t size);
    virtual void init();
    // Stores errno in lastError and maps it with the file's name.
    virtual int ioError(const char* operation, int defaultError);

    // Grows the file to size rounded up to a multiple of extent.
    int extendTo(uint64_t size, uint64_t extent);
    // Null arguments are skipped (get) or kept (set). The creation time is
    // the birth time where the file system records one, else the last write
    // time; it cannot be set on Linux and is ignored by setFileTimes.
    int getFileTimes(DskTimeStamp* creation, DskTimeStamp* lastAccess, DskTimeStamp* lastWrite);
    int setFileTimes(DskTimeStamp* creation, DskTimeStamp* lastAccess, DskTimeStamp* lastWrite);

    // Class operations. initialise reads [PersistentDb] AsyncIO (false turns
    // overlapped transfers off for every file made afterwards); it runs once
    // per process, by itself when the first random-access or direct file is
    // made, so the ini file must be chosen before that (programs choose it on
    // their command line). Safe to call from any thread.
    static void initialise();
    static void suppressDialogs() { noDialogs = true; }
    static void enableDialogs() { noDialogs = false; }
    static bool dialogsSuppressed() { return noDialogs; }
    static void setFileCacheHint(CacheHint hint) { fileCacheHint = hint; }
    static void setTempFileCacheHint(CacheHint hint) { tempFileCacheHint = hint; }
    static CacheHint getFileCacheHint() { return fileCacheHint; }
    static CacheHint getTempFileCacheHint() { return tempFileCacheHint; }
    static CacheHint cacheHintNameToValue(const char* name);
    static const char* cacheHintValueToName(CacheHint hint);
    static bool getSupportsAsyncIO(); // initialises the file layer first
    static bool getSupportsNullExtents() { return supportsNullExtents; }
    static bool getSparseFileByDefault() { return sparseFileByDefault; }

    // Test hook: replaces the 30-second wait of a full disk while dialogs
    // are suppressed. The hook gets the wait's count (1, 2, ...) and answers
    // whether to retry. Null restores the wait. Returns the previous hook.
    using DiskFullWait = bool (*)(unsigned attempt);
    static DiskFullWait setDiskFullWaitForTests(DiskFullWait hook);
    // Test hook: unbuffered opens behave as on a file system that refuses
    // direct I/O (the buffered fallback).
    static void refuseDirectIOForTests(bool refuse) { directIORefused = refuse; }

    // Accessors.
    const char* name() const { return fileName.c_string(); }
    void setFileName(const char* name) { fileName = name; }
    int getLastError() const { return lastError; }
    int getFileHandle() const { return fileHandle; }
    uint32_t getReads() const { return reads; }
    uint32_t getWrites() const { return writes; }
    uint64_t getBytesRead() const { return bytesRead; }
    uint64_t getBytesWritten() const { return bytesWritten; }
    bool isOpen() const { return opened != 0; }
    bool isWriteable() const { return (desiredAccess & AccessWriteBit) != 0; }
    bool commitOnClose() const { return isWriteable() && !deleteOnClose; }
    bool isBuffered() const { return buffered != 0; }
    bool isDirectIO() const { return directIO; }
    uint64_t getFileSize() const { return fileSize; }
    uint64_t refreshFileSize();
    // The length from the open descriptor, or from the directory entry of a
    // closed file; all ones when it can't be read.
    uint64_t getFileLength();
    void setResizing() { resizing = 1; }
    void disableAsyncIO() { asyncIO = 0; }
    bool isAsyncIO() const { return asyncIO != 0; }
    uint32_t getBufferAlignment() const { return bufferAlignment; }
    uint32_t getSectorBytes() const { return sectorBytes; }

protected:
    // Waits for space after a failed write of length bytes at offset;
    // counter counts the calls of one write. True: retry the write.
    bool handleOutOfDiskSpace(uint64_t offset, unsigned length, unsigned& counter);
    bool askForFile();
    bool confirmReplace();
    bool askForDiskSpace(unsigned bytes);
    // Positions at size and sets the end of the file there.
    int setFileSize(uint64_t size);
    static bool fileTimeToLocalDateTime(const struct timespec& time, DskTimeStamp& stamp);
    static bool localDateTimeToFileTime(const DskTimeStamp& stamp, struct timespec& time);

    KelpTextString fileName;
    int32_t lastError = 0;
    int fileHandle = -1;
    uint32_t desiredAccess = 0;
    uint32_t creationDisposition = 0;
    uint32_t flagsAndAttributes = 0;
    uint32_t shareMode = 0;
    ThreadMutex__ fileLock{"KOSFile_lock"};
    uint32_t reads = 0;
    uint32_t writes = 0;
    uint64_t bytesRead = 0;
    uint64_t bytesWritten = 0;
    uint8_t asyncIO = 0;
    uint8_t buffered = 1;
    uint8_t noDiskSpaceWait = 0;
    uint8_t opened = 0;
    uint8_t deleteOnClose = 0;
    uint8_t resizing = 0;
    uint64_t fileSize = 0;
    uint32_t bufferAlignment = 0;
    uint32_t sectorBytes = 512;
    // Set by files whose read and write take no single bytes (direct files):
    // sizing then always sets the end of the file directly.
    bool sizeWithoutWrites = false;

    static bool noDialogs;
    static CacheHint fileCacheHint;
    static CacheHint tempFileCacheHint;
    static bool supportsAsyncIO;
    static bool supportsNullExtents;
    static bool sparseFileByDefault;
    static bool initialised;
    static OSVersionInfo osVersionInfo;
    static uint32_t systemPageSize;

private:
    int openDescriptor();
    int checkSharing();
    void measureSectorSize();
    // Sets the end of the file at size: truncation, or one zero byte
    // written at size - 1 through the virtual write.
    int setEnd(uint64_t size, bool grow);
    int statTimes(struct timespec times[3]);

    bool directIO = false;
    static DiskFullWait diskFullWait;
    static bool directIORefused;
};

// A positioned file with a current offset, used by one thread at a time.
// Positioned transfers hold fileLock so that positioning and transfer stay
// together; sequential transfers use the descriptor's own position.
// Offsets keep 60 bits (the high word is masked to 28 bits).
class KOS_EXPORT KOSBasicFile : public KOSFile {
public:
    KOSBasicFile() = default;
    ~KOSBasicFile() override = default;

    // As KOSFile::open; mode 3 then positions at the end of the file.
    int open(const char* name, FileMode mode, ShareMode share, FileAccess access,
             unsigned flags) override;
    // KOS_FE_EOF when fewer than length bytes were there; transferred tells
    // how many.
    int read(void* buffer, uint64_t offset, unsigned length, unsigned& transferred);
    int read(void* buffer, uint64_t offset, unsigned length) override;
    int write(const void* buffer, uint64_t offset, unsigned length) override;
    int seek(uint64_t offset);
    int readSequential(void* buffer, unsigned length);
    int writeSequential(const void* buffer, unsigned length); // never waits for disk space
    uint64_t getFileOffset() const { return fileOffset; }

protected:
    uint64_t fileOffset = 0;
};

// The random-access file of the databases, shared by many threads. Every
// transfer is a positioned pread/pwrite on the shared descriptor, so no
// shared file position and no per-thread request block are needed; only the
// statistics are taken under fileLock. asyncIO is recorded (set from the
// class setting, cleared by disableAsyncIO) and selects the resize form.
class KOS_EXPORT KOSRandomFile : public KOSFile {
public:
    KOSRandomFile();
    ~KOSRandomFile() override = default;

    // Called once by KOSFile::initialise, and at unload; nothing to set up
    // here (transfers need no per-thread request blocks).
    static void classInitialise() {}
    static void classFinalise() {}

    // The count moved is returned through length; KOS_FE_EOF when short.
    // The form with a length calls this one, so overriding it covers both.
    virtual int read(void* buffer, uint64_t offset, unsigned* length);
    int read(void* buffer, uint64_t offset, unsigned length) override;
    int write(const void* buffer, uint64_t offset, unsigned length) override;
    // Maps errno with the file's name without storing it in lastError.
    int ioError(const char* operation, int defaultError) override;

private:
    int _write(const void* buffer, uint64_t offset, unsigned length, unsigned& transferred);
};
