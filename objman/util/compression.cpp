// Compression front ends, the zlib binding, the CRC-32 and base64.
#include "compression.h"

#include <climits>
#include <cstring>

#include "implode.h"
#include "kom_exception.h"
#include "kom_log.h"
#include "komutil_alloc.h"
#include "kos_assert.h"
#include "kos_direct_file.h"
#include "kos_services.h"

namespace {

constexpr unsigned WorkSize = implode_format::WorkBufferSize;
// zlib output goes through a buffer of this size, flushed whenever it fills.
constexpr unsigned ZlibBufferSize = 36312;
// The version text given to the stream initialisers (zlib checks its first
// character only).
constexpr const char* ZlibStreamVersion = "1.2.2";
// Dictionary sizes of doCompress: the small one below this input length.
constexpr unsigned LargeDictionaryFrom = 16385;

// Entry names in the order of ZLibDesc::Entry.
constexpr const char* EntryNames[ZLibDesc::EntryCount] = {
    "uncompress", "deflate",    "inflate",    "inflateInit_", "deflateInit_",
    "compress2",  "inflateEnd", "deflateEnd", "zlibVersion"};

char* copyText(const char* text) {
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(komutilAllocate(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

template <class F> F entryAs(void* p) {
    return reinterpret_cast<F>(p);
}

int entryMissing() {
    kosSetLastError(KOS_ERR_ENTRY_NOT_FOUND);
    return -1;
}

} // namespace

// ---------------------------------------------------------------------------
// ZLibDesc

ZLibDesc::ZLibDesc(bool logMissing, const char* libraryName)
    : DllDesc(libraryName, false), bindLock_("ZLibDesc"), logMissing_(logMissing) {}

ZLibDesc::ZLibDesc(const ZLibDesc& other) : DllDesc(other), bindLock_("ZLibDesc") {
    copyFrom(other);
}

ZLibDesc& ZLibDesc::operator=(const ZLibDesc& other) {
    if (this != &other) {
        DllDesc::operator=(other);
        copyFrom(other);
    }
    return *this;
}

ZLibDesc::~ZLibDesc() {
    komutilFree(version_.exchange(nullptr));
    for (auto& e : entries_)
        e.store(nullptr);
}

void ZLibDesc::copyFrom(const ZLibDesc& other) {
    loadResult_.store(other.loadResult_.load());
    logMissing_.store(other.logMissing_.load());
    loadAttempted_.store(other.loadAttempted_.load());
    for (int i = 0; i < EntryCount; ++i)
        entries_[i].store(other.entries_[i].load());
    setVersion(other.version_.load());
}

void ZLibDesc::setVersion(const char* text) {
    komutilFree(version_.exchange(copyText(text)));
}

bool ZLibDesc::isProcLoaded() {
    if (!loadAttempted_.load(std::memory_order_acquire)) {
        KosLockGuard<ThreadMutex__> guard(bindLock_);
        if (!loadAttempted_.load(std::memory_order_acquire)) {
            int result = 0;
            if (!isLoaded()) loadLibrary();
            if (!isLoaded()) {
                result = KOS_ERR_LIBRARY_NOT_LOADED;
            } else {
                for (int i = 0; i < EntryCount; ++i) {
                    void* address = getMethod(EntryNames[i], true);
                    entries_[i].store(address, std::memory_order_release);
                    if (address) continue;
                    if (logMissing_.load())
                        komLog("ZLibDesc: Unable to get address of '%s' in '%s', O/S Error %d.",
                               EntryNames[i], getLibraryName(), kosGetLastError());
                    result = KOS_ERR_ENTRY_NOT_FOUND;
                }
                // Kept from an earlier binding: callers may still hold it.
                if (void* version = entry(ZlibVersion); version && !version_.load()) {
                    const char* text = entryAs<const char* (*)()>(version)();
                    setVersion(text ? text : "");
                }
            }
            loadResult_.store(result, std::memory_order_release);
            loadAttempted_.store(true, std::memory_order_release);
        }
    }
    int result = loadResult_.load(std::memory_order_acquire);
    if (result) kosSetLastError(result);
    return result == 0;
}

void ZLibDesc::allowLibReload() {
    KosLockGuard<ThreadMutex__> guard(bindLock_);
    loadAttempted_.store(false, std::memory_order_release);
}

int ZLibDesc::uncompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen) {
    auto f = entryAs<int (*)(Bytef*, uLongf*, const Bytef*, uLong)>(entry(Uncompress));
    return f ? f(dest, destLen, source, sourceLen) : entryMissing();
}

int ZLibDesc::deflate(z_streamp stream, int flush) {
    auto f = entryAs<int (*)(z_streamp, int)>(entry(Deflate));
    return f ? f(stream, flush) : entryMissing();
}

int ZLibDesc::inflate(z_streamp stream, int flush) {
    auto f = entryAs<int (*)(z_streamp, int)>(entry(Inflate));
    return f ? f(stream, flush) : entryMissing();
}

int ZLibDesc::inflateInit_(z_streamp stream, const char* version, int streamSize) {
    auto f = entryAs<int (*)(z_streamp, const char*, int)>(entry(InflateInit));
    return f ? f(stream, version, streamSize) : entryMissing();
}

int ZLibDesc::deflateInit_(z_streamp stream, int level, const char* version, int streamSize) {
    auto f = entryAs<int (*)(z_streamp, int, const char*, int)>(entry(DeflateInit));
    return f ? f(stream, level, version, streamSize) : entryMissing();
}

int ZLibDesc::compress2(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen,
                        int level) {
    auto f = entryAs<int (*)(Bytef*, uLongf*, const Bytef*, uLong, int)>(entry(Compress2));
    return f ? f(dest, destLen, source, sourceLen, level) : entryMissing();
}

int ZLibDesc::inflateEnd(z_streamp stream) {
    auto f = entryAs<int (*)(z_streamp)>(entry(InflateEnd));
    return f ? f(stream) : entryMissing();
}

int ZLibDesc::deflateEnd(z_streamp stream) {
    auto f = entryAs<int (*)(z_streamp)>(entry(DeflateEnd));
    return f ? f(stream) : entryMissing();
}

const char* ZLibDesc::zlibVersion() {
    if (!entry(ZlibVersion)) {
        entryMissing();
        return nullptr;
    }
    const char* text = version_.load(std::memory_order_acquire);
    return text ? text : "";
}

ZLibDesc& komutilZLib() {
    // Made on first use (the library's heaps may not exist yet while it
    // loads) and never destroyed: front ends may run while it unloads.
    static ZLibDesc* desc = new ZLibDesc(true);
    return *desc;
}

namespace {

// 0 when zlib is bound, else its load error (also left as the last error).
int zlibReady() {
    ZLibDesc& z = komutilZLib();
    return z.isProcLoaded() ? 0 : z.getLoadResult();
}

// ---------------------------------------------------------------------------
// Result cells

bool isAppendable(const DskParam* cell) {
    if (!cell) return false;
    PFormat f = cell->header.format;
    return (f == DSKANY || f == DSKKELPSTRING || f == DSKKELPBINARY) &&
           cell->body.kelpValue.handler != nullptr;
}

int appendTo(DskParam* cell, int operation, const void* data, unsigned length) {
    if (!length) return 0;
    void* p = const_cast<void*>(data);
    uint32_t n = length;
    DskParam* owner = cell->body.kelpValue.owner ? cell->body.kelpValue.owner : cell;
    return cell->body.kelpValue.handler(operation, owner, &p, &n);
}

// An input held in memory, handed out in chunks, and the cell receiving the
// output.
struct CellTransfer {
    const unsigned char* input;
    unsigned length;
    unsigned position;
    DskParam* result;
    int operation;
    uint64_t produced;
    int error; // the cell's refusal, if any
};

unsigned readPiece(char* buffer, unsigned* size, void* user) {
    CellTransfer& t = *static_cast<CellTransfer*>(user);
    unsigned n = t.length - t.position;
    if (n > *size) n = *size;
    if (n) std::memcpy(buffer, t.input + t.position, n);
    t.position += n;
    return n;
}

unsigned writePiece(char* buffer, unsigned* size, void* user) {
    CellTransfer& t = *static_cast<CellTransfer*>(user);
    t.error = appendTo(t.result, t.operation, buffer, *size);
    if (t.error) return 1;
    t.produced += *size;
    return 0;
}

// ---------------------------------------------------------------------------
// zlib into cells

// The whole input as one zlib stream appended to the cell.
int zlibCompressToCell(const unsigned char* bytes, unsigned length, int level, DskParam* result) {
    ZLibDesc& z = komutilZLib();
    z_stream zs{};
    int r = z.deflateInit_(&zs, level, ZlibStreamVersion, int(sizeof(z_stream)));
    if (r != Z_OK) {
        komLog("ZlibCompress: deflateInit failed - %d", r);
        return KOM_ERR_COMPRESS_FAILED;
    }
    unsigned char out[ZlibBufferSize];
    zs.next_in = const_cast<Bytef*>(bytes);
    zs.avail_in = length;
    zs.next_out = out;
    zs.avail_out = sizeof out;
    int error = 0;
    int flush = Z_NO_FLUSH;
    for (;;) {
        if (flush == Z_NO_FLUSH && zs.avail_in == 0) flush = Z_FINISH;
        r = z.deflate(&zs, flush);
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
            komLog("ZlibCompress: deflate failed - %d", r);
            error = KOM_ERR_COMPRESS_FAILED;
            break;
        }
        if (zs.avail_out == 0) {
            if ((error = appendTo(result, DSKOP_BYTES_APPEND, out, sizeof out)) != 0) break;
            zs.next_out = out;
            zs.avail_out = sizeof out;
        }
        if (r == Z_STREAM_END) {
            error = appendTo(result, DSKOP_BYTES_APPEND, out, unsigned(sizeof out - zs.avail_out));
            break;
        }
    }
    r = z.deflateEnd(&zs);
    if (!error && r != Z_OK) {
        komLog("ZlibCompress: deflateEnd failed - %d", r);
        error = KOM_ERR_COMPRESS_FAILED;
    }
    return error;
}

// One zlib stream expanded into the cell. Input that ends before the stream
// does is damaged, not a shorter result.
int zlibExpandToCell(const unsigned char* bytes, unsigned length, int operation, DskParam* result) {
    ZLibDesc& z = komutilZLib();
    z_stream zs{};
    int r = z.inflateInit_(&zs, ZlibStreamVersion, int(sizeof(z_stream)));
    if (r != Z_OK) {
        komLog("ZlibUncompress: inflateInit failed - %d", r);
        return KOM_ERR_EXPAND_FAILED;
    }
    unsigned char out[ZlibBufferSize];
    zs.next_in = const_cast<Bytef*>(bytes);
    zs.avail_in = length;
    zs.next_out = out;
    zs.avail_out = sizeof out;
    int error = 0;
    for (;;) {
        r = z.inflate(&zs, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            error = appendTo(result, operation, out, unsigned(sizeof out - zs.avail_out));
            break;
        }
        if (r == Z_OK && zs.avail_out == 0) {
            if ((error = appendTo(result, operation, out, sizeof out)) != 0) break;
            zs.next_out = out;
            zs.avail_out = sizeof out;
            continue;
        }
        // An error, or room left but no input: the stream is damaged or cut.
        komLog("ZlibUncompress: inflate failed - %d", r == Z_OK ? Z_BUF_ERROR : r);
        error = KOM_ERR_EXPAND_FAILED;
        break;
    }
    r = z.inflateEnd(&zs);
    if (!error && r != Z_OK) {
        komLog("ZlibUncompress: inflateEnd failed - %d", r);
        error = KOM_ERR_EXPAND_FAILED;
    }
    return error;
}

int zlibLevelOf(CompressionLevel level) {
    switch (level) {
    case CompressionLevel::Maximum:
        return 9;
    case CompressionLevel::Normal:
        return 5;
    default:
        return 1;
    }
}

const Bytef* chunkData(DirectBuffer* buffer) {
    return buffer ? static_cast<const Bytef*>(buffer->getData()) : nullptr;
}

// Internal result of a stream whose first chunk is empty.
constexpr int EmptyInput = 99;

} // namespace

// ---------------------------------------------------------------------------
// Cell front ends

namespace {

// doCompress, optionally behind a header byte that is appended only once
// the work buffer is there.
int implodeToCell(bool text, const unsigned char* bytes, unsigned length, DskParam* result,
                  const unsigned char* header) {
    if (!isAppendable(result)) return KOS_ERR_PARAM_NOT_SUPPORTED;
    if (!bytes) length = 0;
    char* work = static_cast<char*>(komutilAllocate(WorkSize));
    if (!work) return KOS_ERR_NO_MEMORY;
    CellTransfer t{bytes, length, 0, result, DSKOP_BYTES_APPEND, 0, 0};
    unsigned r = 0;
    if (header) t.error = appendTo(result, DSKOP_BYTES_APPEND, header, 1);
    if (!t.error) {
        unsigned type = text ? implode_format::Ascii : implode_format::Binary;
        unsigned dictSize = length < LargeDictionaryFrom ? 1024 : 4096;
        r = implode_format::implode(readPiece, writePiece, work, &t, &type, &dictSize);
    }
    komutilFree(work);
    if (r == 0 && t.error == 0) return 0;
    komLog("doCompress: implode failed - %u", r);
    return t.error ? t.error : KOM_ERR_COMPRESS_FAILED;
}

} // namespace

int doCompress(bool text, const unsigned char* bytes, unsigned length, DskParam* result) {
    return implodeToCell(text, bytes, length, result, nullptr);
}

int doUncompress(bool text, const unsigned char* bytes, unsigned length, DskParam* result,
                 unsigned* produced) {
    if (produced) *produced = 0;
    if (!isAppendable(result)) return KOS_ERR_PARAM_NOT_SUPPORTED;
    if (!bytes) length = 0;
    char* work = static_cast<char*>(komutilAllocate(WorkSize));
    if (!work) return KOS_ERR_NO_MEMORY;
    CellTransfer t{bytes, length, 0, result, text ? DSKOP_TEXT_APPEND : DSKOP_BYTES_APPEND, 0, 0};
    unsigned r = implode_format::explode(readPiece, writePiece, work, &t);
    komutilFree(work);
    if (produced) *produced = unsigned(t.produced);
    if (r == 0) return 0;
    komLog("doUncompress: explode failed - %u", r);
    return t.error ? t.error : KOM_ERR_EXPAND_FAILED;
}

int doAltCompress(bool text, const unsigned char* bytes, unsigned length, int method,
                  DskParam* result) {
    unsigned char header;
    switch (method & 0xFF) {
    case KOM_CMP_METHOD_ZLIB:
        if (int e = zlibReady()) return e;
        header = KOM_CMP_HEADER_ZLIB;
        break;
    case KOM_CMP_METHOD_IMPLODE:
        header = KOM_CMP_HEADER_IMPLODE;
        break;
    default:
        return KOM_ERR_UNKNOWN_METHOD;
    }
    if (header == KOM_CMP_HEADER_IMPLODE)
        return implodeToCell(text, bytes, length, result, &header);
    if (!isAppendable(result)) return KOS_ERR_PARAM_NOT_SUPPORTED;
    if (!bytes) length = 0;
    if (int e = appendTo(result, DSKOP_BYTES_APPEND, &header, 1)) return e;
    return zlibCompressToCell(bytes, length, (method >> 8) & 0xFF, result);
}

int doAltUncompress(bool text, const unsigned char* bytes, unsigned length, DskParam* result) {
    // Not even a header byte: nothing that could be expanded.
    if (!bytes || length == 0) return KOM_ERR_EXPAND_FAILED;
    switch (bytes[0] & 0x07) {
    case 1:
        if (int e = zlibReady()) return e;
        if (!isAppendable(result)) return KOS_ERR_PARAM_NOT_SUPPORTED;
        return zlibExpandToCell(bytes + 1, length - 1,
                                text ? DSKOP_TEXT_APPEND : DSKOP_BYTES_APPEND, result);
    case 2:
        return doUncompress(text, bytes + 1, length - 1, result, nullptr);
    default:
        return KOM_ERR_UNKNOWN_METHOD;
    }
}

// ---------------------------------------------------------------------------
// Stream front end

int cmpCompressBinary(CmpReadCallback read, CmpWriteCallback write, CompressionLevel level,
                      void* user) {
    if (int e = zlibReady()) return e;
    ZLibDesc& z = komutilZLib();
    DirectBuffer* buffer = nullptr;
    bool end = false;
    unsigned chunk = read(&buffer, user, &end);
    int internal = 0;
    if (chunk == 0 || !chunkData(buffer)) {
        internal = EmptyInput;
    } else {
        z_stream zs{};
        internal =
            z.deflateInit_(&zs, zlibLevelOf(level), ZlibStreamVersion, int(sizeof(z_stream)));
        if (internal == Z_OK) {
            unsigned char out[ZlibBufferSize];
            zs.next_in = const_cast<Bytef*>(chunkData(buffer));
            zs.avail_in = chunk;
            zs.next_out = out;
            zs.avail_out = sizeof out;
            int flush = Z_NO_FLUSH;
            for (;;) {
                if (flush == Z_NO_FLUSH && zs.avail_in == 0) {
                    // An empty chunk also ends the input.
                    chunk = end ? 0 : read(&buffer, user, &end);
                    if (chunk && chunkData(buffer)) {
                        zs.next_in = const_cast<Bytef*>(chunkData(buffer));
                        zs.avail_in = chunk;
                    } else {
                        flush = Z_FINISH;
                    }
                }
                int r = z.deflate(&zs, flush);
                if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
                    internal = r;
                    break;
                }
                if (zs.avail_out == 0 || r == Z_STREAM_END) {
                    unsigned n = unsigned(sizeof out - zs.avail_out);
                    if (n && (internal = int(write(reinterpret_cast<char*>(out), &n, user))) != 0)
                        break;
                    zs.next_out = out;
                    zs.avail_out = sizeof out;
                }
                if (r == Z_STREAM_END) break;
            }
            int r = z.deflateEnd(&zs);
            if (!internal && r != Z_OK) internal = r;
        }
    }
    bool release = true;
    read(&buffer, user, &release);
    if (!internal) return 0;
    komLog("cmpCompressBinary: implode failed - %d", internal);
    return KOM_ERR_COMPRESS_FAILED;
}

int cmpExpandBinary(CmpReadCallback read, CmpWriteCallback write, void* user) {
    if (int e = zlibReady()) return e;
    ZLibDesc& z = komutilZLib();
    DirectBuffer* buffer = nullptr;
    bool end = false;
    unsigned chunk = read(&buffer, user, &end);
    z_stream zs{};
    int internal = z.inflateInit_(&zs, ZlibStreamVersion, int(sizeof(z_stream)));
    if (internal == Z_OK) {
        unsigned char out[ZlibBufferSize];
        if (chunk && chunkData(buffer)) {
            zs.next_in = const_cast<Bytef*>(chunkData(buffer));
            zs.avail_in = chunk;
        } else {
            chunk = 0;
        }
        zs.next_out = out;
        zs.avail_out = sizeof out;
        for (;;) {
            int r = z.inflate(&zs, Z_NO_FLUSH);
            if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
                internal = r;
                break;
            }
            if (zs.avail_out == 0 || r == Z_STREAM_END) {
                unsigned n = unsigned(sizeof out - zs.avail_out);
                if (n && write(reinterpret_cast<char*>(out), &n, user) != 0) {
                    internal = Z_ERRNO; // the writer refused
                    break;
                }
                zs.next_out = out;
                zs.avail_out = sizeof out;
            }
            if (r == Z_STREAM_END) break;
            if (zs.avail_in == 0 && zs.avail_out != 0) {
                // inflate wants input: the stream is cut short when none follows.
                chunk = (end || chunk == 0) ? 0 : read(&buffer, user, &end);
                if (!chunk || !chunkData(buffer)) {
                    internal = Z_BUF_ERROR;
                    break;
                }
                zs.next_in = const_cast<Bytef*>(chunkData(buffer));
                zs.avail_in = chunk;
            }
        }
        int r = z.inflateEnd(&zs);
        if (!internal && r != Z_OK) internal = r;
    }
    bool release = true;
    read(&buffer, user, &release);
    if (!internal) return 0;
    komLog("cmpExpandBinary: explode failed - %d", internal);
    return KOM_ERR_EXPAND_FAILED;
}

// ---------------------------------------------------------------------------
// CRC-32 and one-shot zlib calls

namespace {

struct CrcTable {
    uint32_t entry[256];
    constexpr CrcTable() : entry() {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[n] = c;
        }
    }
};

constexpr CrcTable Crc;

} // namespace

unsigned cmpCRC32(const void* data, unsigned* length, unsigned* crc) {
    uint32_t c = *crc;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (unsigned i = 0; i < *length; ++i)
        c = (c >> 8) ^ Crc.entry[(c ^ p[i]) & 0xFF];
    *crc = c;
    return c;
}

int doZlibCompress(unsigned char* destination, unsigned long* destinationLength,
                   const unsigned char* source, unsigned long sourceLength, int level) {
    if (int e = zlibReady()) return e;
    return komutilZLib().compress2(destination, destinationLength, source, sourceLength, level);
}

int doZlibUncompress(unsigned char* destination, unsigned long* destinationLength,
                     const unsigned char* source, unsigned long sourceLength) {
    if (int e = zlibReady()) return e;
    return komutilZLib().uncompress(destination, destinationLength, source, sourceLength);
}

int doZlibInit() {
    return zlibReady();
}

// ---------------------------------------------------------------------------
// Base64

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned LineLength = 76;

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

int base64Encode(const unsigned char* bytes, unsigned length, char** text, int* textLength,
                 bool oneLine) {
    *text = nullptr;
    *textLength = 0;
    if (!bytes) length = 0;
    uint64_t groups = (uint64_t(length) + 2) / 3;
    uint64_t breaks = (oneLine || groups == 0) ? 0 : (groups - 1) / (LineLength / 4);
    uint64_t total = groups * 4 + breaks * 2;
    if (total > uint64_t(INT_MAX)) return KOS_ERR_NO_MEMORY;
    char* out = static_cast<char*>(komutilAllocate(size_t(total) + 1));
    if (!out) return KOS_ERR_NO_MEMORY;
    char* p = out;
    unsigned onLine = 0;
    for (unsigned i = 0; i < length; i += 3) {
        if (!oneLine && onLine == LineLength) {
            *p++ = '\r';
            *p++ = '\n';
            onLine = 0;
        }
        unsigned left = length - i;
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (left > 1) v |= uint32_t(bytes[i + 1]) << 8;
        if (left > 2) v |= bytes[i + 2];
        *p++ = Alphabet[(v >> 18) & 63];
        *p++ = Alphabet[(v >> 12) & 63];
        *p++ = left > 1 ? Alphabet[(v >> 6) & 63] : '=';
        *p++ = left > 2 ? Alphabet[v & 63] : '=';
        onLine += 4;
    }
    *p = 0;
    KOS_ASSERT(uint64_t(p - out) == total);
    *text = out;
    *textLength = int(total);
    return 0;
}

int base64Decode(const char* text, unsigned char** bytes, int* byteLength) {
    *bytes = nullptr;
    *byteLength = 0;
    if (!text || !*text) return 0;
    size_t size = std::strlen(text);
    if (size > size_t(INT_MAX)) return KOS_ERR_NO_MEMORY;
    unsigned char* out = static_cast<unsigned char*>(komutilAllocate(size));
    if (!out) return KOS_ERR_NO_MEMORY;
    *bytes = out;
    unsigned char* o = out;
    const char* p = text;
    int result = 0;
    for (;;) {
        uint32_t v = 0;
        int count = 0;
        while (count < 4 && *p && *p != '=') {
            int value = base64Value(static_cast<unsigned char>(*p++));
            if (value >= 0) {
                v = (v << 6) | uint32_t(value);
                ++count;
            }
        }
        if (count == 4) {
            *o++ = static_cast<unsigned char>(v >> 16);
            *o++ = static_cast<unsigned char>(v >> 8);
            *o++ = static_cast<unsigned char>(v);
            continue;
        }
        if (count == 0) break;
        if (*p == '=' && count == 3) {
            *o++ = static_cast<unsigned char>(v >> 10);
            *o++ = static_cast<unsigned char>(v >> 2);
        } else if (*p == '=' && count == 2 && p[1] == '=') {
            *o++ = static_cast<unsigned char>(v >> 4);
        } else {
            result = KOM_ERR_BAD_BASE64;
        }
        break;
    }
    *byteLength = int(o - out);
    return result;
}

void base64Free(unsigned char* bytes) {
    komutilFree(bytes);
}

void base64Free(char* text) {
    komutilFree(text);
}
