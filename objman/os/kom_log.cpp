// The log writer: KomLog, the registry of logs and files, the write path,
// the start-up and termination lines and the flat entry points.
#include "kom_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <syslog.h>

#include "file_services.h"
#include "intl_text.h"
#include "kelp_string.h"
#include "kos_config.h"
#include "kos_services.h"
#include "log_internal.h"

namespace {

// The process log. Built once in static storage and never destroyed, so
// that a message logged late in the process's exit finds it; a message
// logged while it is being built finds it through the pointer.
std::atomic<KomLog*> processLogInstance{nullptr};
bool buildingProcessLog = false;

// Closes the files when the process ends; the registry itself stays, so a
// late message finds logging disabled instead of freed memory.
struct KomLogFinaliser {
    ~KomLogFinaliser() { KomLogRegistry::instance().finalise(); }
};

void putLE32(unsigned char* out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(v >> (8 * i));
}

void putLE64(unsigned char* out, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<unsigned char>(v >> (8 * i));
}

void copyCut(char* buffer, uint32_t size, const char* text) {
    if (!buffer || size == 0) return;
    size_t n = std::strlen(text);
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

void slashes(KelpTextString& text) {
    for (char* p = text.data(); *p; ++p)
        if (*p == '\\') *p = '/';
}

// Formats into a text of at most MessageBufferSize - 1 characters.
KelpTextString formatText(const char* format, ...) KOM_PRINTF(1, 2);
KelpTextString formatText(const char* format, ...) {
    KelpTextString text;
    text.reSize(KomLog::MessageBufferSize);
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text.data(), KomLog::MessageBufferSize, format, args);
    va_end(args);
    if (n < 0) n = 0;
    if (n > int(KomLog::MessageBufferSize) - 1) n = KomLog::MessageBufferSize - 1;
    text.reSize(uint32_t(n));
    return text;
}

bool containsNoCase(const char* text, size_t length, const char* word) {
    size_t w = std::strlen(word);
    for (size_t i = 0; i + w <= length; ++i)
        if (intlStrnicmpFixed(text + i, word, unsigned(w)) == 0) return true;
    return false;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

// ---------------------------------------------------------------------------
// Helpers shared by the log's files

namespace komlog {

KelpTextString mutexName(const char* baseName) {
    uint32_t h = 0;
    for (const char* p = baseName; *p; ++p)
        h = (h << 1) ^ uint32_t(int32_t(static_cast<signed char>(*p)));
    if (int32_t(h) < 0) h = 0u - h;
    char name[32];
    std::snprintf(name, sizeof name, "KomLog%x", h);
    return KelpTextString(name);
}

void lowerFileName(KelpTextString& path) {
    int slash = path.findLast('/');
    for (char* p = path.data() + (slash + 1); *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = char(*p - 'A' + 'a');
}

KelpTextString maskCommandLine(const char* commandLine, bool suppressLongKeys) {
    static const char* const secretWords[] = {"password", "pwd", "secret", "key"};
    const char* text = commandLine ? commandLine : "";
    size_t length = std::strlen(text);
    KelpTextString out;
    size_t copied = 0;
    char quote = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            continue;
        }
        if (c != '=') continue;
        // The key is the word before the equals sign (blanks may stand
        // between them).
        size_t keyEnd = i;
        while (keyEnd > 0 && isBlank(text[keyEnd - 1]))
            --keyEnd;
        size_t keyStart = keyEnd;
        while (keyStart > 0 && !isBlank(text[keyStart - 1]) && text[keyStart - 1] != ',' &&
               text[keyStart - 1] != '=')
            --keyStart;
        bool secret = false;
        for (const char* word : secretWords)
            secret = secret || containsNoCase(text + keyStart, keyEnd - keyStart, word);
        if (!secret) continue;
        // The value runs to the closing quote, or to the next unquoted blank
        // or comma.
        size_t start = i + 1;
        while (start < length && isBlank(text[start]))
            ++start;
        size_t end = start;
        if (start < length && (text[start] == '"' || text[start] == '\'')) {
            char q = text[start++];
            end = start;
            while (end < length && text[end] != q)
                ++end;
        } else {
            char inner = 0;
            while (end < length) {
                char v = text[end];
                if (inner) {
                    if (v == inner) inner = 0;
                } else if (v == '"' || v == '\'') {
                    inner = v;
                } else if (isBlank(v) || v == ',') {
                    break;
                }
                ++end;
            }
        }
        out.append(text + copied, uint32_t(start - copied));
        out += "********";
        copied = end;
        i = end > i ? end - 1 : i;
    }
    out.append(text + copied, uint32_t(length - copied));

    if (suppressLongKeys) {
        char* p = out.data();
        uint32_t n = out.length();
        uint32_t run = 0;
        for (uint32_t i = 0; i <= n; ++i) {
            char c = i < n ? p[i] : '\0';
            bool member = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                          (c >= 'A' && c <= 'F') || c == '-';
            if (member) {
                ++run;
                continue;
            }
            if (run >= 32) std::memset(p + i - run, '*', run);
            run = 0;
        }
    }
    return out;
}

void toCrLf(const char* text, uint32_t length, KelpTextString& out) {
    out.clear();
    out.allocate(length + length / 8 + 2);
    uint32_t from = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) continue;
        out.append(text + from, i - from);
        out += '\r';
        from = i;
    }
    out.append(text + from, length - from);
    if (length == 0 || text[length - 1] != '\n') out += "\r\n";
}

void linePrefix(uint32_t options, const KomLogMessageHeader& header, char* out, size_t size) {
    out[0] = '\0';
    bool dateTime = (options & (KomLog::FullHeader | KomLog::DateTimePrefix)) != 0;
    bool timeOnly = !dateTime && (options & KomLog::TimePrefix) != 0;
    struct tm local = {};
    unsigned milliseconds = 0;
    if (dateTime || timeOnly) {
        // 100-ns units since 1601 to seconds since 1970.
        constexpr uint64_t EpochDifference = 11644473600ull;
        uint64_t seconds = header.time / 10000000ull;
        milliseconds = unsigned((header.time / 10000ull) % 1000ull);
        time_t t = time_t(seconds >= EpochDifference ? seconds - EpochDifference : 0);
        localtime_r(&t, &local);
    }
    // At most 79 characters.
    char text[160] = {};
    int n = 0;
    if (options & KomLog::FullHeader) {
        n = std::snprintf(text, sizeof text, "%04u/%02u/%02u %02u:%02u:%02u.%03u %05x-%04x %s:",
                          unsigned(local.tm_year + 1900), unsigned(local.tm_mon + 1),
                          unsigned(local.tm_mday), unsigned(local.tm_hour), unsigned(local.tm_min),
                          unsigned(local.tm_sec), milliseconds, header.processId, header.threadId,
                          header.module);
    } else {
        if (dateTime)
            n = std::snprintf(text, sizeof text, "%04u/%02u/%02u %02u:%02u:%02u.%03u",
                              unsigned(local.tm_year + 1900), unsigned(local.tm_mon + 1),
                              unsigned(local.tm_mday), unsigned(local.tm_hour),
                              unsigned(local.tm_min), unsigned(local.tm_sec), milliseconds);
        else if (timeOnly)
            n = std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03u", unsigned(local.tm_hour),
                              unsigned(local.tm_min), unsigned(local.tm_sec), milliseconds);
        if (options & KomLog::ThreadPrefix)
            std::snprintf(text + n, sizeof text - n, "(%04x)", header.threadId);
    }
    text[79] = '\0';
    copyCut(out, uint32_t(size), text);
}

} // namespace komlog

// ---------------------------------------------------------------------------
// Message header

void KomLogMessageHeader::serialise(unsigned char out[WireSize]) const {
    putLE32(out, type);
    putLE64(out + 4, time);
    putLE32(out + 12, processId);
    putLE32(out + 16, threadId);
    std::memset(out + 20, 0, sizeof module);
    size_t n = strnlen(module, sizeof module - 1);
    std::memcpy(out + 20, module, n);
}

// ---------------------------------------------------------------------------
// Registry and settings

KomLogRegistry& KomLogRegistry::instance() {
    static KomLogRegistry* registry = new KomLogRegistry;
    static KomLogFinaliser finaliser;
    return *registry;
}

void KomLogRegistry::finalise() {
    KosLockGuard<ThreadMutex__> hold(lock);
    // The process log ends here, at the library's unload: its termination
    // line, when this process read the settings.
    if (KomLog* processLog = processLogInstance.load(std::memory_order_acquire);
        processLog && settingsRead && enabled) {
        const char* program = kosGetExecutableName();
        if (terminateMessage[0])
            processLog->log("(%s) Finished: %s", program, terminateMessage);
        else
            processLog->log("(%s) Finished", program);
        processLog->releaseFile();
    }
    enabled = false;
    pipe.close();
    while (KomLogFile* file = files.pop())
        delete file;
    for (uint32_t i = 0; i < logs.size(); ++i)
        logs[i]->file_ = nullptr;
}

void KomLogRegistry::ensureSettings(bool startupLines) {
    if (settingsRead || readingSettings) return;
    readingSettings = true;
    readSettings();
    settingsRead = true;
    readingSettings = false;
    if (startupLines) writeStartupLines();
    while (Pending* p = pending.removeFirst()) {
        p->log->writeText(p->type, p->text.c_string(), p->text.length());
        delete p;
    }
}

void KomLogRegistry::readSettings() {
    static const char* const Section = "KelpLog";
    const char* ini = getIniFileName();
    KomLogSettings& s = settings;
    s.maxLogFileSize = getIniFileMetricUnitsParam64(ini, Section, "MaxLogFileSize", 1000000, false,
                                                    1000, ~uint64_t(0));
    s.sizeCheckPeriod =
        getIniFileUIntegerParam(ini, Section, "LogFileSizeCheckPeriod", 60, false, 1, 0xFFFFFFFFu);

    char buffer[1024];
    getIniFileStringParam(ini, Section, "LogDirectory", "logs", false, buffer, sizeof buffer);
    KelpTextString directory(buffer[0] ? buffer : "logs");
    slashes(directory);
    if (!kosIsAbsolutePath(directory.c_string())) {
        char install[1024];
        install[0] = '\0';
        kosGetInstallDirectory(install, sizeof install);
        KelpTextString joined(install);
        joined += "/../";
        joined += directory;
        directory = joined;
    }
    kosNormaliseDirectory(directory);
    if (directory.isEmpty() || directory.tail() != '/') directory += '/';
    if (kosCreateDirectory(directory.c_string()) != 0) directory.clear();
    s.logDirectory = directory;

    getIniFileStringParam(ini, Section, "LogFile", "kommsg.log", false, buffer, sizeof buffer);
    s.logFile = buffer[0] ? buffer : "kommsg.log";
    slashes(s.logFile);

    s.useConsole = s.usePipe = false;
    if (getIniFileBooleanParam(ini, Section, "UseLogServer", false, false)) {
        getIniFileStringParam(ini, Section, "LogServer", "Window", false, buffer, sizeof buffer);
        if (intlStricmpFixed(buffer, "Console") == 0) {
            s.useConsole = true;
        } else {
            char host[256];
            char pipeName[256];
            getIniFileStringParam(ini, Section, "LogHost", ".", false, host, sizeof host);
            getIniFileStringParam(ini, Section, "LogPipeName", "", false, pipeName,
                                  sizeof pipeName);
            s.usePipe = pipe.connect(host[0] ? host : ".", pipeName);
        }
        if (s.useConsole || s.usePipe)
            s.displayApplicationMessages =
                getIniFileBooleanParam(ini, Section, "DisplayApplicationMessages", true, false);
    }
    s.debugLogMessages = getIniFileBooleanParam(ini, Section, "DebugLogMessages", false, false);
}

void KomLogRegistry::writeStartupLines() {
    char computer[256];
    uint32_t size = sizeof computer;
    if (!kosGetComputerName(computer, size)) computer[0] = '\0';
    computer[31] = '\0';
    KelpTextString os;
    kosGetOSVersionString(os);
    const char* program = kosGetExecutableName();
    KomLog& log = kosProcessLog();
    KelpTextString line = formatText("(%s) %s - %s, OS Version: %s", program ? program : "",
                                     "Version 6.1.13", "ANSI", os.c_string());
    log.writeText(KomLogLog, line.c_string(), line.length(), computer);
    KelpTextString invocation =
        komlog::maskCommandLine(kosGetCommandLine(), suppressCommandLineKey);
    line = "Invocation: ";
    line += invocation;
    log.writeText(KomLogLog, line.c_string(), line.length(), computer);
}

// ---------------------------------------------------------------------------
// KomLog

KomLog::KomLog() : self_(this) {
    construct("", CommitEachLog);
}

KomLog::KomLog(const char* moduleName, const char* fileName, bool fullHeader, bool traceConnection)
    : self_(this) {
    uint32_t options = CommitEachLog;
    if (fullHeader) options |= FullHeader;
    if (traceConnection) options |= TraceConnection;
    if (!fileName) options |= NumberedFiles;
    if (fileName) {
        fileName_ = fileName;
        slashes(fileName_);
    }
    construct(moduleName, options);
    traceMask_ = readTraceMask();
    if (traceMask_ && isFlagSet(TraceConnection))
        trace("%s: - module %s connected, bits=0x%x", "KomLog", module_, traceMask_);
}

KomLog::KomLog(const char* moduleName, const char* directory, const char* fileName,
               const char* extension, uint64_t maxFileSize, bool noCommit, bool fullHeader,
               bool numberedFiles)
    : self_(this) {
    uint32_t options = 0;
    if (fullHeader) options |= FullHeader;
    if (numberedFiles) options |= NumberedFiles;
    if (!noCommit) options |= CommitEachLog;
    construct(moduleName, options);
    resetOptions(moduleName, directory, fileName, extension, maxFileSize);
}

void KomLog::construct(const char* moduleName, uint32_t options) {
    options_ = options;
    setModule(moduleName);
    if (buildingProcessLog) {
        buildingProcessLog = false;
        processLogInstance.store(this, std::memory_order_release);
    }
    KomLogRegistry& registry = KomLogRegistry::instance();
    KosLockGuard<ThreadMutex__> hold(registry.lock);
    registry.logs.add(this);
}

KomLog::~KomLog() {
    KomLogRegistry& registry = KomLogRegistry::instance();
    if (traceMask_ && isFlagSet(TraceConnection))
        trace("%s: - module %s disconnected", "~KomLog", module_);
    KosLockGuard<ThreadMutex__> hold(registry.lock);
    releaseFile();
    registry.logs.remove(this);
    self_ = nullptr;
}

void KomLog::setModule(const char* moduleName) {
    std::memset(module_, 0, sizeof module_);
    if (moduleName) std::strncpy(module_, moduleName, sizeof module_ - 1);
}

uint32_t KomLog::readTraceMask() const {
    if (!module_[0]) return 0;
    char value[64];
    getIniFileStringParam(getIniFileName(), "KelpLog", module_, "0x0", false, value, sizeof value);
    return uint32_t(std::strtoul(value, nullptr, 0));
}

uint32_t KomLog::setLogMask(uint32_t mask) {
    uint32_t old = traceMask_;
    traceMask_ = mask;
    return old;
}

void KomLog::setMaxFileSize(uint64_t size) {
    maxFileSize_ = (!isFlagSet(NumberedFiles) || size == 0) ? Unlimited : size;
}

void KomLog::reinitialise() {
    traceMask_ = readTraceMask();
    if (traceMask_ && isFlagSet(TraceConnection))
        trace("reinitialise: - module %s reset, bits=0x%x", module_, traceMask_);
}

void KomLog::resetOptions(const char* moduleName, const char* directory, const char* fileName,
                          const char* extension, uint64_t maxFileSize) {
    KomLogRegistry& registry = KomLogRegistry::instance();
    KosLockGuard<ThreadMutex__> hold(registry.lock);
    releaseFile();
    // The names change before the connection trace, so that the trace
    // opens the new file and not the old one again.
    fileName_.clear();
    if (fileName && *fileName) {
        if (directory && *directory) {
            fileName_ = directory;
            kosNormaliseDirectory(fileName_);
            slashes(fileName_);
            if (fileName_.tail() != '/') fileName_ += '/';
        }
        fileName_ += fileName;
        slashes(fileName_);
    }
    extension_.clear();
    if (extension && *extension) {
        if (*extension != '.') extension_ = ".";
        extension_ += extension;
    }
    maxFileSize_ = maxFileSize;
    uint32_t old = traceMask_;
    setModule(moduleName);
    traceMask_ = readTraceMask();
    if (old == 0 && traceMask_ && isFlagSet(TraceConnection))
        trace("resetOptions: - module %s connected, bits=0x%x", module_, traceMask_);
}

// --- writing

int KomLog::write(KomLogMessageType type, const char* prefix, const char* format, va_list args) {
    KomLogRegistry& registry = KomLogRegistry::instance();
    if (!registry.enabled) return 0;
    if (!format) format = "";
    if (!prefix) prefix = "";
    KelpTextString text;
    if (std::strlen(format) > MessageBufferSize) {
        text = "KomLog: *** message too long *** - ";
        text += prefix;
        text += ": ";
        text += format;
    } else {
        text.reSize(MessageBufferSize);
        int n = std::snprintf(text.data(), MessageBufferSize, "%s", prefix);
        if (n < 0) n = 0;
        if (n > int(MessageBufferSize) - 1) n = MessageBufferSize - 1;
        int m = std::vsnprintf(text.data() + n, MessageBufferSize - n, format, args);
        if (m < 0) m = 0;
        int total = n + m;
        if (total > int(MessageBufferSize) - 1) total = MessageBufferSize - 1;
        text.reSize(uint32_t(total));
    }
    return writeText(type, text.c_string(), text.length());
}

int KomLog::writeText(KomLogMessageType type, const char* text, uint32_t length,
                      const char* module) {
    KomLogRegistry& registry = KomLogRegistry::instance();
    if (!registry.enabled) return 0;

    KomLogMessageHeader header;
    header.type = type;
    header.time = kosGetSystemTimeAsFileTime();
    header.processId = kosGetCurrentProcessId();
    header.threadId = kosGetCurrentThreadId();
    std::memset(header.module, 0, sizeof header.module);
    kosCopyText(header.module, sizeof header.module, module ? module : module_);

    KelpTextString converted;
    komlog::toCrLf(text, length, converted);

    KosLockGuard<ThreadMutex__> hold(registry.lock);
    if (!registry.settingsRead) {
        if (registry.readingSettings) {
            // Logged by the settings readers themselves: written once the
            // settings are known.
            auto* pending = new KomLogRegistry::Pending{this, type, KelpTextString(text, length)};
            registry.pending.add(pending);
            return 0;
        }
        registry.ensureSettings(true);
    }
    const KomLogSettings& settings = registry.settings;
    if (settings.debugLogMessages) syslog(LOG_USER | LOG_DEBUG, "%s", text);
    if ((settings.useConsole || registry.pipe.isOpen()) &&
        (fileName_.isEmpty() || settings.displayApplicationMessages)) {
        if (settings.useConsole) {
            int shown = length > MessageBufferSize - 1 ? int(MessageBufferSize - 1) : int(length);
            std::fprintf(stderr, "%.*s\n", shown, text);
        } else {
            registry.pipe.send(header, isFlagSet(FullHeader), converted.c_string(),
                               converted.length());
        }
    }

    char prefix[96];
    komlog::linePrefix(options_, header, prefix, sizeof prefix);
    KelpTextString line;
    if (prefix[0]) {
        line = prefix;
        line += ' ';
        line += converted;
    } else {
        line = converted;
    }

    if (!file_) openFile();
    KomLogFile* file = file_;
    if (!file || !file->isOpen()) return NoLogFile;
    if (file->busy_) return 0;
    // Busy from here until the mutex is released again, so that whatever the
    // file layer or the mutex logs on failure is dropped, not written through
    // this path again.
    file->busy_ = true;
    if (!file->mutex_.acquire()) {
        file->busy_ = false;
        return NoLogFile;
    }
    if (file->maxSize_ != Unlimited) {
        uint64_t now = kosGetSystemTimeAsFileTime();
        uint64_t period = uint64_t(settings.sizeCheckPeriod) * 10000000ull;
        if (type == KomLogLog || now - file->lastCheck_ > period) file->checkSize(this, now);
    }
    int result = file->isOpen() ? file->append(line.c_string(), line.length()) : NoLogFile;
    if (result == 0 && type == KomLogLog && isFlagSet(CommitEachLog)) file->commit();
    file->mutex_.relinquish();
    file->busy_ = false;
    return result;
}

int KomLog::openFile() {
    KomLogRegistry& registry = KomLogRegistry::instance();
    if (registry.opening) return NoLogFile;
    const KomLogSettings& settings = registry.settings;
    if (maxFileSize_ == 0)
        maxFileSize_ = (isFlagSet(NumberedFiles) && settings.maxLogFileSize)
                           ? settings.maxLogFileSize
                           : Unlimited;

    // The name: the log's own, or the process log file in the log
    // directory. Only the file-name part is lower-cased: directories on
    // this platform are case-sensitive.
    KelpTextString name(fileName_.isEmpty() ? settings.logFile : fileName_);
    slashes(name);
    if (name.find('/') < 0) {
        KelpTextString joined(settings.logDirectory);
        joined += name;
        name = joined;
    }
    komlog::lowerFileName(name);
    int slash = name.findLast('/');
    KelpTextString extension;
    if (extension_.isEmpty()) {
        int point = name.findLast('.');
        if (point > slash) {
            extension.setValue(name.c_string() + point, name.length() - uint32_t(point));
            name.reSize(uint32_t(point));
        } else {
            extension = ".log";
        }
    } else {
        extension = extension_;
        uint32_t n = extension.length();
        if (name.length() > n &&
            intlStricmpFixed(name.c_string() + name.length() - n, extension.c_string()) == 0)
            name.reSize(name.length() - n);
    }
    bool numbered = isFlagSet(NumberedFiles);

    for (uint32_t i = 0; i < registry.files.size(); ++i) {
        KomLogFile* file = registry.files[i];
        // Files of one base name with other extensions are other files.
        if (file->numbered_ != numbered || std::strcmp(file->baseName_, name) != 0 ||
            std::strcmp(file->extension_, extension) != 0)
            continue;
        ++file->refCount_;
        if (maxFileSize_ > file->maxSize_) file->maxSize_ = maxFileSize_;
        file_ = file;
        if (file->isOpen() && !file->busy_) {
            file->mutex_.acquire();
            file->checkSize(this, kosGetSystemTimeAsFileTime());
            file->mutex_.relinquish();
        }
        return 0;
    }

    registry.opening = true;
    uint32_t number = numbered ? KomLogFile::highestNumber(name, extension) : 0;
    auto* file = new KomLogFile(name, extension, number, numbered, maxFileSize_);
    int result = file->open();
    if (result != 0 && numbered) {
        ++file->number_;
        result = file->open();
    }
    if (!file->isOpen() && fileName_.isEmpty())
        kosMessageBoxEx(KOS_MB_OK | KOS_MB_ICONSTOP, "KomLog Error",
                        "Unable to open default log file %s - no output will be produced",
                        file->currentName().c_string());
    registry.files.add(file);
    file->refCount_ = 1;
    file_ = file;
    registry.opening = false;
    if (file->isOpen()) {
        file->mutex_.acquire();
        file->checkSize(this, kosGetSystemTimeAsFileTime());
        file->mutex_.relinquish();
    }
    return result;
}

int KomLog::releaseFile() {
    KomLogFile* file = file_;
    if (!file) return 0;
    file_ = nullptr;
    file->commit();
    if (--file->refCount_ > 0) return 0;
    int result = file->close();
    KomLogRegistry::instance().files.remove(file);
    delete file;
    return result;
}

int KomLog::dump(KomLogMessageType type, const void* block, uint32_t length) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    bool offsets = length > 1024;
    int result = 0;
    for (uint32_t offset = 0; offset < length; offset += 16) {
        char line[128];
        int n = 0;
        if (offsets) n += std::snprintf(line, sizeof line, "%06d  ", int(offset));
        char chars[17];
        for (uint32_t i = 0; i < 16; ++i) {
            if (offset + i < length) {
                unsigned char c = bytes[offset + i];
                n += std::snprintf(line + n, sizeof line - n, "%02x ", c);
                chars[i] = (c >= 32 && c <= 126) ? char(c) : '.';
            } else {
                n += std::snprintf(line + n, sizeof line - n, "   ");
                chars[i] = ' ';
            }
        }
        chars[16] = '\0';
        n += std::snprintf(line + n, sizeof line - n, " >%s<", chars);
        int r = writeText(type, line, uint32_t(n));
        if (r && !result) result = r;
    }
    return result;
}

// --- the writing interface

#define KOMLOG_FORWARD(type, prefix)                                                               \
    va_list args;                                                                                  \
    va_start(args, format);                                                                        \
    int result = write(type, prefix, format, args);                                                \
    va_end(args);                                                                                  \
    return result

int KomLog::log(const char* format, ...) {
    KOMLOG_FORWARD(KomLogLog, "");
}
int KomLog::info(const char* format, ...) {
    KOMLOG_FORWARD(KomLogInfo, "");
}

int KomLog::trace(const char* format, ...) {
    if (!traceMask_) return 0;
    KOMLOG_FORWARD(KomLogTrace, "");
}

int KomLog::traceIn(const char* format, ...) {
    if (!(traceMask_ & 0x1)) return 0;
    KOMLOG_FORWARD(KomLogTrace, "in: ");
}

int KomLog::traceOut(const char* format, ...) {
    if (!(traceMask_ & 0x2)) return 0;
    KOMLOG_FORWARD(KomLogTrace, "out: ");
}

int KomLog::traceItem(uint32_t bit, const char* format, ...) {
    if (!traceMask_ || (bit != 0 && !(bit & traceMask_))) return 0;
    KOMLOG_FORWARD(KomLogTrace, "");
}

#undef KOMLOG_FORWARD

int KomLog::logArgs(const char* format, va_list args) {
    return write(KomLogLog, "", format, args);
}

int KomLog::infoArgs(const char* format, va_list args) {
    return write(KomLogInfo, "", format, args);
}

int KomLog::traceArgs(const char* format, va_list args) {
    if (!traceMask_) return 0;
    return write(KomLogTrace, "", format, args);
}

int KomLog::traceItemArgs(uint32_t bit, const char* format, va_list args) {
    if (!traceMask_ || (bit != 0 && !(bit & traceMask_))) return 0;
    return write(KomLogTrace, "", format, args);
}

int KomLog::log(const KelpTextString& text) {
    return log("%s", text.c_string());
}
int KomLog::info(const KelpTextString& text) {
    return info("%s", text.c_string());
}
int KomLog::trace(const KelpTextString& text) {
    return trace("%s", text.c_string());
}

int KomLog::traceItem(uint32_t bit, const KelpTextString& text) {
    return traceItem(bit, "%s", text.c_string());
}

int KomLog::logDump(const void* block, uint32_t length) {
    return dump(KomLogInfo, block, length);
}

int KomLog::infoDump(const void* block, uint32_t length) {
    return dump(KomLogInfo, block, length);
}

int KomLog::traceDump(const void* block, uint32_t length) {
    return traceMask_ ? dump(KomLogTrace, block, length) : 0;
}

int KomLog::traceDump(uint32_t bit, const void* block, uint32_t length) {
    return traceItemDump(bit, block, length);
}

int KomLog::traceItemDump(uint32_t bit, const void* block, uint32_t length) {
    if (!traceMask_ || (bit != 0 && !(bit & traceMask_))) return 0;
    return dump(KomLogTrace, block, length);
}

// --- the file

int KomLog::commitLog() {
    KosLockGuard<ThreadMutex__> hold(KomLogRegistry::instance().lock);
    return file_ ? file_->commit() : 0;
}

int KomLog::closeLog() {
    KosLockGuard<ThreadMutex__> hold(KomLogRegistry::instance().lock);
    return releaseFile();
}

int KomLog::rollOverLog() {
    KomLogRegistry& registry = KomLogRegistry::instance();
    KosLockGuard<ThreadMutex__> hold(registry.lock);
    registry.ensureSettings(true);
    if (!file_) openFile();
    KomLogFile* file = file_;
    if (!file || !file->isOpen()) return NoLogFile;
    file->mutex_.acquire();
    int result = file->rollOver(this);
    file->mutex_.relinquish();
    return result;
}

char* KomLog::getLogFileName(char* buffer, uint32_t size) {
    KomLogRegistry& registry = KomLogRegistry::instance();
    KosLockGuard<ThreadMutex__> hold(registry.lock);
    registry.ensureSettings(true);
    if (!file_) openFile();
    copyCut(buffer, size, file_ && file_->isOpen() ? file_->currentName().c_string() : "");
    return buffer;
}

const char* KomLog::getLogDirectory() {
    return KomLogRegistry::instance().settings.logDirectory.c_string();
}

// ---------------------------------------------------------------------------
// The process log and the flat entry points

KomLog& kosProcessLog() {
    if (KomLog* log = processLogInstance.load(std::memory_order_acquire)) return *log;
    static KomLog* const created = [] {
        alignas(KomLog) static unsigned char storage[sizeof(KomLog)];
        buildingProcessLog = true;
        return new (storage) KomLog("KomLog", nullptr, true, true);
    }();
    return *created;
}

// The process log exists from the library's load (after the command line
// and the ini file name, which are set up with a higher priority), so that
// komLogSetAll and komLogReinitialiseAll reach it before its first message.
[[maybe_unused]] static const KomLog& processLogAtLoad = kosProcessLog();

KOS_EXTERN_C int komLogArgs(const char* format, va_list args) {
    return kosProcessLog().logArgs(format, args);
}

KOS_EXTERN_C int komLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = kosProcessLog().logArgs(format, args);
    va_end(args);
    return result;
}

KOS_EXTERN_C int komLogDump(const void* block, uint32_t length) {
    return kosProcessLog().logDump(block, length);
}

KOS_EXTERN_C int komInfoArgs(const char* format, va_list args) {
    return kosProcessLog().infoArgs(format, args);
}

KOS_EXTERN_C int komInfo(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = kosProcessLog().infoArgs(format, args);
    va_end(args);
    return result;
}

KOS_EXTERN_C int komInfoDump(const void* block, uint32_t length) {
    return kosProcessLog().infoDump(block, length);
}

KOS_EXTERN_C char* komLogFileName(char* buffer, uint32_t size) {
    return kosProcessLog().getLogFileName(buffer, size);
}

KOS_EXTERN_C void komLogEnable(bool enable) {
    KomLogRegistry::instance().enabled = enable;
}

KOS_EXTERN_C void komLogReinitialiseAll() {
    KomLogRegistry& registry = KomLogRegistry::instance();
    KosLockGuard<ThreadMutex__> hold(registry.lock);
    // By index: a trace line may construct the process log, which joins
    // the registry at its end.
    for (uint32_t i = 0; i < registry.logs.size(); ++i)
        registry.logs[i]->reinitialise();
}

KOS_EXTERN_C void komLogSetAll(uint32_t mask) {
    KomLogRegistry& registry = KomLogRegistry::instance();
    KosLockGuard<ThreadMutex__> hold(registry.lock);
    for (uint32_t i = 0; i < registry.logs.size(); ++i)
        registry.logs[i]->setLogMask(mask);
}

KOS_EXTERN_C void komLogTerminateMessage(const char* format, ...) {
    KomLogRegistry& registry = KomLogRegistry::instance();
    char text[sizeof registry.terminateMessage];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    va_end(args);
    KosLockGuard<ThreadMutex__> hold(registry.lock);
    std::memcpy(registry.terminateMessage, text, sizeof text);
}

KOS_EXTERN_C void komLogSuppressCommandLineKey() {
    KomLogRegistry& registry = KomLogRegistry::instance();
    KosLockGuard<ThreadMutex__> hold(registry.lock);
    registry.suppressCommandLineKey = true;
}

KOS_EXTERN_C int kosGetKelpLogDir(char* buffer, uint32_t size) {
    KomLogRegistry& registry = KomLogRegistry::instance();
    KosLockGuard<ThreadMutex__> hold(registry.lock);
    registry.ensureSettings(false);
    copyCut(buffer, size, registry.settings.logDirectory.c_string());
    return 0;
}
