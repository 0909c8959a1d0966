// Private parts of the log writer: the shared open file, the settings read
// from [KelpLog], the log server connection and the registry that holds them.
#pragma once

#include <atomic>
#include <cstdint>

#include "containers.h"
#include "kelp_string.h"
#include "kom_log.h"
#include "kos_file.h"
#include "process_mutex.h"
#include "synch.h"
#include "xheap.h"

// One open log file shared by every log with the same base name. Guarded by
// the registry's lock; the inter-process mutex serialises the writers of all
// processes. The file name is base name, number (numbered files only) and
// extension.
class KomLogFile {
public:
    KOS_HEAP_OPERATORS(kosHeap())

    KomLogFile(const KelpTextString& baseName, const KelpTextString& extension, uint32_t number,
               bool numbered, uint64_t maxSize);
    ~KomLogFile();
    KomLogFile(const KomLogFile&) = delete;
    KomLogFile& operator=(const KomLogFile&) = delete;

    // Opens the file with the current number; 0 or a file error.
    int open();
    bool isOpen() const { return file_ != nullptr && file_->isOpen(); }
    // Appends text at the current end of the file.
    int append(const char* text, uint32_t length);
    int commit() { return isOpen() ? file_->commit() : 0; }
    int close();
    // Rolls over when the file has reached its maximum; a roll-over note is
    // written through via (dropped while the file is busy).
    void checkSize(KomLog* via, uint64_t now);
    int rollOver(KomLog* via);
    // The full name of the current file.
    KelpTextString currentName() const;
    // The largest number of the files base name, number, extension in the
    // base name's directory; at least 1.
    static uint32_t highestNumber(const KelpTextString& baseName, const KelpTextString& extension);

    KOSBasicFile* file_ = nullptr;
    uint32_t refCount_ = 0;
    uint64_t maxSize_;
    KelpTextString baseName_;
    KelpTextString extension_;
    uint32_t number_;
    ProcessMutex mutex_;
    uint64_t lastCheck_ = 0;
    bool numbered_;
    bool busy_ = false;
};

// The [KelpLog] settings, read once per process.
struct KomLogSettings {
    uint64_t maxLogFileSize = 1000000;
    uint32_t sizeCheckPeriod = 60; // seconds
    KelpTextString logDirectory;   // with a final "/", or empty
    KelpTextString logFile;
    bool useConsole = false;
    bool usePipe = false;
    bool displayApplicationMessages = true;
    bool debugLogMessages = false;
};

// The connection to the log server: a Unix-domain stream socket in the
// user's private runtime directory, named after the pipe name + "v02".
class KomLogServerPipe {
public:
    // Connects, starting the server program when it is not listening; a
    // failure is shown in a message box and leaves the pipe closed.
    bool connect(const char* host, const char* pipeName);
    // Sends one record: the header and the text with its nul terminator.
    void send(const KomLogMessageHeader& header, bool fullHeader, const char* text,
              uint32_t length);
    void close();
    bool isOpen() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The library's log state. Created on first use and never destroyed, so
// that logs written while the process exits find it; the files are closed
// at exit by a static finaliser.
struct KomLogRegistry {
    KOS_HEAP_OPERATORS(kosHeap())

    static KomLogRegistry& instance();

    // Reads the settings once; with startupLines the start-up lines go to
    // the process log. Called with the lock held.
    void ensureSettings(bool startupLines);
    void readSettings();
    void writeStartupLines();
    // Closes every file and the pipe and disables logging.
    void finalise();

    ThreadMutex__ lock{"KomLogLock"};
    Array<KomLog> logs;
    Array<KomLogFile> files;
    KomLogSettings settings;
    KomLogServerPipe pipe;
    std::atomic<bool> enabled{true};
    bool settingsRead = false;
    bool readingSettings = false;
    bool opening = false;
    bool suppressCommandLineKey = false;
    bool startupWritten = false;
    char terminateMessage[64] = {};
    // Messages logged while the settings were being read; written after.
    struct Pending {
        KOS_HEAP_OPERATORS(kosHeap())
        KomLog* log;
        KomLogMessageType type;
        KelpTextString text;
    };
    Array<Pending> pending;
};

namespace komlog {
// "KomLog%x" of the base name's hash.
KelpTextString mutexName(const char* baseName);
// Lower-cases the file-name part of a path (the directory keeps its case).
void lowerFileName(KelpTextString& path);
// The invocation line as logged: secret values masked, and with
// suppressLongKeys every run of 32 or more hex digits and hyphens too.
KelpTextString maskCommandLine(const char* commandLine, bool suppressLongKeys);
// Ends every line feed with CR LF and the text with a line end.
void toCrLf(const char* text, uint32_t length, KelpTextString& out);
// The line prefix of the options for the header's time; empty without one.
void linePrefix(uint32_t options, const KomLogMessageHeader& header, char* out, size_t size);
} // namespace komlog
