#include "base/db_msg_log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "db_errors.h"
#include "kos_assert.h"
#include "message_text.h"
#include "oid_formatter.h"
#include "xheap.h"

namespace zev {

namespace {

constexpr const char* FormatFailureText =
    "\nDbMsgLog: *** message format error or truncation ***: fmt = ";

// The process-wide slot index: -1 until allocateTLSForLog. The slot itself
// is a C++ thread-local pointer, so allocation cannot fail on this platform;
// the index only tells whether the slot may be used yet.
std::atomic<int32_t> tlsLogIndex{-1};
thread_local DbMsgLog* threadLogSlot = nullptr;

// The static logs live in static storage, built in place (the engine's heap
// may not be constructed yet while the library loads) and never destroyed:
// threads may still log while the process exits.
template <int N> DbMsgLog& makeLog(const char* module) {
    alignas(DbMsgLog) static unsigned char storage[sizeof(DbMsgLog)];
    return *::new (static_cast<void*>(storage)) DbMsgLog(module);
}

void failureText(char (&text)[KomMessageTextSize], int error) {
    komGetMessageText(error, text, sizeof text);
}

} // namespace

DbMsgLog& ZevLog = makeLog<0>("ZEV");
DbMsgLog& DbLog = makeLog<1>("db");
DbMsgLog& SdsLog = makeLog<2>("SDS");
DbMsgLog& SdsWorkLog = makeLog<3>("SDS");

DbMsgLog::DbMsgLog() : KomLog() {
    construct();
}

DbMsgLog::DbMsgLog(const char* name) : KomLog(name, nullptr, true, true) {
    construct();
}

DbMsgLog::DbMsgLog(const char* name, const char* fileName, bool fullHeader)
    : KomLog(name, fileName, fullHeader, true) {
    construct();
}

void DbMsgLog::construct() {
    setBufferSize(DefaultBufferSize);
}

DbMsgLog::~DbMsgLog() {
    if (threadLogSlot == this) threadLogSlot = nullptr;
    if (_buffer) kosFreePageAlignedBuffer(_buffer);
    _buffer = nullptr;
    _bufferSize = 0;
}

void DbMsgLog::allocateTLSForLog() {
    int32_t unallocated = -1;
    tlsLogIndex.compare_exchange_strong(unallocated, 0, std::memory_order_acq_rel);
}

bool DbMsgLog::setThreadLog() {
    if (tlsLogIndex.load(std::memory_order_acquire) < 0) {
        // No slot yet: the store fails as an unallocated index would.
        DbLog.logFailure("DbMsgLog::setThreadLog", "kosSetThreadLocalValue", EINVAL);
        DbLog.infoMessage("DbMsgLog::setThreadLog: _tlsLogIndex = %x",
                          unsigned(tlsLogIndex.load(std::memory_order_acquire)));
        return false;
    }
    bool held = threadLogSlot != nullptr;
    threadLogSlot = this;
    return held;
}

void DbMsgLog::clearThreadLog() {
    threadLogSlot = nullptr;
}

DbMsgLog* DbMsgLog::getThreadLog() {
    if (threadLogSlot) return threadLogSlot;
    DbLog.infoMessage("getThreadLog() error: NO DbMsglog ->> using DbLog");
    return &DbLog;
}

void DbMsgLog::setBufferSize(uint32_t size) {
    if (_buffer) kosFreePageAlignedBuffer(_buffer);
    _buffer = nullptr;
    _bufferSize = 0;
    if (size == 0) return;
    _buffer = static_cast<char*>(kosAllocatePageAlignedBuffer(size));
    if (_buffer) _bufferSize = size;
}

void DbMsgLog::format(const char* fmt, va_list args, KelpTextString& text) {
    if (!_buffer) setBufferSize(DefaultBufferSize);
    if (!_buffer) {
        formatUnbuffered(fmt, args, text);
        return;
    }
    _buffer[0] = '\0';
    int n = std::vsnprintf(_buffer, _bufferSize, fmt ? fmt : "", args);
    if (n >= 0 && uint32_t(n) <= _bufferSize - 1) {
        text.setValue(_buffer, uint32_t(n));
        return;
    }
    text = FormatFailureText;
    text += fmt ? fmt : "";
    KomLog::log(text);
}

void DbMsgLog::formatUnbuffered(const char* fmt, va_list args, KelpTextString& text) {
    // Tags on either side of the buffer catch a formatter that writes past it.
    struct {
        char tagA[7];
        char buffer[DefaultBufferSize];
        char tagB[7];
    } local;
    std::memcpy(local.tagA, "BADBAD", 7);
    std::memcpy(local.tagB, "BADBAD", 7);
    local.buffer[0] = '\0';
    int n = std::vsnprintf(local.buffer, sizeof local.buffer, fmt ? fmt : "", args);
    bool tagsIntact = std::memcmp(local.tagA, local.tagB, sizeof local.tagA) == 0;
    KOS_ASSERT_AT(tagsIntact, "tagA == tagB", __FILE__);
    if (n < 0) n = 0;
    if (uint32_t(n) > sizeof local.buffer - 1) n = int(sizeof local.buffer - 1);
    text.setValue(local.buffer, uint32_t(n));
}

void DbMsgLog::formatLocked(const char* fmt, va_list args, KelpTextString& text) {
    KosLockGuard<ThreadMutex__> hold(_mutex);
    format(fmt, args, text);
}

void DbMsgLog::echo(const KelpTextString& text, bool infoLevel) {
    DbMsgLog* threadLog = threadLogSlot;
    if (threadLog) {
        if (infoLevel)
            threadLog->infoLocal("%s", text.c_string());
        else
            threadLog->logLocal("%s", text.c_string());
    }
    if (_chainedLog) _chainedLog->logLocal("%s", text.c_string());
}

int DbMsgLog::logLocal(const char* fmt, ...) {
    KelpTextString text;
    va_list args;
    va_start(args, fmt);
    formatLocked(fmt, args, text);
    va_end(args);
    return KomLog::log(text);
}

int DbMsgLog::infoLocal(const char* fmt, ...) {
    KelpTextString text;
    va_list args;
    va_start(args, fmt);
    formatLocked(fmt, args, text);
    va_end(args);
    return KomLog::info(text);
}

int DbMsgLog::logMessageArgs(const char* fmt, va_list args) {
    KelpTextString text;
    formatLocked(fmt, args, text);
    int result = KomLog::log(text);
    echo(text, false);
    return result;
}

int DbMsgLog::infoMessageArgs(const char* fmt, va_list args) {
    KelpTextString text;
    formatLocked(fmt, args, text);
    int result = KomLog::info(text);
    echo(text, true);
    return result;
}

int DbMsgLog::logMessage(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int result = logMessageArgs(fmt, args);
    va_end(args);
    return result;
}

int DbMsgLog::infoMessage(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int result = infoMessageArgs(fmt, args);
    va_end(args);
    return result;
}

int DbMsgLog::logFailureLocal(const char* operation, const char* object, int error) {
    char text[KomMessageTextSize];
    failureText(text, error);
    return logLocal("%s %s failed due to error: %s (%d)", operation, object, text, error);
}

int DbMsgLog::logFailure(const char* operation, const char* object, int error) {
    char text[KomMessageTextSize];
    failureText(text, error);
    return logMessage("%s %s failed due to error: %s (%d)", operation, object, text, error);
}

int DbMsgLog::logFailureAt(const char* operation, const char* object, int error, const char* source,
                           int line) {
    char text[KomMessageTextSize];
    failureText(text, error);
    return logMessage("%s %s failed due to error: %s (%d) %s(%d)", operation, object, text, error,
                      source, line);
}

int DbMsgLog::logObjectError(const char* prefix, const DskObjectId& oid, int error, int line) {
    if (error == 4 || error == DB_ERR_BUFFER_TOO_SMALL) return 0;
    OidFormatter formatter;
    const char* oidText = formatter.formatOid(oid);
    char text[KomMessageTextSize];
    failureText(text, error);
    return logMessage("*** %s%s error: %s(%d) @(%d)", prefix, oidText, text, error, line);
}

} // namespace zev
