// The log writer of every library and program. Each KomLog has a module
// name (its selector) and a trace mask from [KelpLog]; logs share open files
// through reference-counted KomLogFile objects, and a named inter-process
// mutex serialises the writers of one file across processes, so lines of
// several processes never interleave. Files roll over into numbered
// successors at their maximum size. Lines end in CR LF.
//
// Every write returns 0 or an error number (1436: the log has no open file).
// A KomLog is registered in the library's log registry from construction to
// destruction; it may be used from any thread. The process log
// (kosProcessLog) lives from komos's load to its unload. Settings are read
// from [KelpLog] of the current ini file at the first message of the
// process; trace masks whenever a log is built, reset or reinitialised.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "kelp_string.h"
#include "kos_export.h"

class KomLogFile;

enum KomLogMessageType : uint32_t { KomLogTrace = 1, KomLogLog = 2, KomLogInfo = 3 };

// Record header of a log line, also the record header on the log server pipe.
// 52 bytes, little-endian; serialised field by field.
struct KomLogMessageHeader {
    uint32_t type;
    uint64_t time; // 100-ns units since 1601-01-01 UTC
    uint32_t processId;
    uint32_t threadId;
    char module[32];
    static constexpr unsigned WireSize = 52;
    // Little-endian, field by field; the module bytes after the terminator
    // are zero.
    void serialise(unsigned char out[WireSize]) const;
};

#define KOM_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

class KOS_EXPORT KomLog {
public:
    // LogFlags option bits.
    enum : uint32_t {
        FullHeader = 0x02,
        TraceConnection = 0x04,
        CommitEachLog = 0x08,
        NumberedFiles = 0x10,
        DateTimePrefix = 0x20,
        TimePrefix = 0x40,
        ThreadPrefix = 0x80,
    };
    static constexpr uint64_t Unlimited = ~uint64_t(0);
    static constexpr unsigned MessageBufferSize = 10240;
    static constexpr int NoLogFile = 1436;

    KomLog();
    KomLog(const char* moduleName, const char* fileName, bool fullHeader, bool traceConnection);
    KomLog(const char* moduleName, const char* directory, const char* fileName,
           const char* extension, uint64_t maxFileSize, bool noCommit, bool fullHeader,
           bool numberedFiles);
    virtual ~KomLog();
    // A copy would share the open file without counting it.
    KomLog(const KomLog&) = delete;
    KomLog& operator=(const KomLog&) = delete;

    bool isValid() const { return self_ == this; }
    const KomLog* getSelf() const { return self_; }

    int log(const char* format, ...) KOM_PRINTF(2, 3);
    int log(const KelpTextString& text);
    int logArgs(const char* format, va_list args);
    int info(const char* format, ...) KOM_PRINTF(2, 3);
    int info(const KelpTextString& text);
    int infoArgs(const char* format, va_list args);
    int trace(const char* format, ...) KOM_PRINTF(2, 3);
    int trace(const KelpTextString& text);
    int traceArgs(const char* format, va_list args);
    int traceIn(const char* format, ...) KOM_PRINTF(2, 3);
    int traceOut(const char* format, ...) KOM_PRINTF(2, 3);
    int traceItem(uint32_t bit, const char* format, ...) KOM_PRINTF(3, 4);
    int traceItem(uint32_t bit, const KelpTextString& text);
    int traceItemArgs(uint32_t bit, const char* format, va_list args);
    int logDump(const void* block, uint32_t length);
    int infoDump(const void* block, uint32_t length);
    int traceDump(const void* block, uint32_t length);
    int traceDump(uint32_t bit, const void* block, uint32_t length);
    int traceItemDump(uint32_t bit, const void* block, uint32_t length);

    void setFlag(uint32_t bits) { options_ |= bits; }
    void resetFlag(uint32_t bits) { options_ &= ~bits; }
    bool isFlagSet(uint32_t bits) const { return (options_ & bits) != 0; }
    uint32_t getLogMask() const { return traceMask_; }
    uint32_t setLogMask(uint32_t mask);
    bool isBitSet(uint32_t bits) const { return (traceMask_ & bits) != 0; }
    const char* getSelector() const { return module_; }
    void setMaxFileSize(uint64_t size);
    uint64_t getMaxFileSize() const { return maxFileSize_; }
    bool isFileOpen() const { return file_ != nullptr; }
    void reinitialise();
    int commitLog();
    int closeLog();
    int rollOverLog();
    void resetOptions(const char* moduleName, const char* directory, const char* fileName,
                      const char* extension, uint64_t maxFileSize);
    char* getLogFileName(char* buffer, uint32_t size);
    KelpTextString& getMessageBuffer() { return messageBuffer_; }
    static const char* getLogDirectory();

private:
    friend class KomLogFile;
    friend struct KomLogRegistry;
    void construct(const char* moduleName, uint32_t options);
    void setModule(const char* moduleName);
    uint32_t readTraceMask() const;
    int write(KomLogMessageType type, const char* prefix, const char* format, va_list args);
    // Writes one formatted message; module overrides the selector in the
    // header and the line prefix when given.
    int writeText(KomLogMessageType type, const char* text, uint32_t length,
                  const char* module = nullptr);
    int dump(KomLogMessageType type, const void* block, uint32_t length);
    // Called with the log lock held.
    int openFile();
    int releaseFile();

    const KomLog* self_;
    KomLogFile* file_ = nullptr;
    // 0 until set: a numbered log then takes MaxLogFileSize when it opens.
    uint64_t maxFileSize_ = 0;
    uint32_t traceMask_ = 0;
    uint32_t options_ = 0;
    KelpTextString fileName_;
    KelpTextString extension_;
    KelpTextString messageBuffer_;
    KelpTextString spare_;
    char module_[32] = {};
};

// The process log: module "KomLog", full header, numbered files of the
// process log file.
KOS_EXPORT KomLog& kosProcessLog();

KOS_EXTERN_C int komLog(const char* format, ...) KOM_PRINTF(1, 2);
KOS_EXTERN_C int komLogArgs(const char* format, va_list args);
KOS_EXTERN_C int komLogDump(const void* block, uint32_t length);
KOS_EXTERN_C int komInfo(const char* format, ...) KOM_PRINTF(1, 2);
KOS_EXTERN_C int komInfoArgs(const char* format, va_list args);
KOS_EXTERN_C int komInfoDump(const void* block, uint32_t length);
KOS_EXTERN_C char* komLogFileName(char* buffer, uint32_t size);
KOS_EXTERN_C void komLogEnable(bool enable);
KOS_EXTERN_C void komLogReinitialiseAll();
KOS_EXTERN_C void komLogSetAll(uint32_t mask);
KOS_EXTERN_C void komLogTerminateMessage(const char* format, ...) KOM_PRINTF(1, 2);
KOS_EXTERN_C void komLogSuppressCommandLineKey();
KOS_EXTERN_C int kosGetKelpLogDir(char* buffer, uint32_t size);
