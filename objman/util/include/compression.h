// Compression and base64 of the utilities library.
//
// Three front ends:
// - parameter cells over the implode format: doCompress, doUncompress;
// - a self-describing block: one header byte naming the method (bits 0-2:
//   1 zlib, 2 implode; bits 3-5 written as 1: 0x09 or 0x0A), then the
//   stream: doAltCompress, doAltUncompress;
// - zlib streams driven by read and write callbacks (cmpCompressBinary,
//   cmpExpandBinary), one-shot zlib calls and the CRC-32.
// and base64 (base64Encode, base64Decode, base64Free).
//
// zlib is not linked: it is bound at run time by its shared-object name
// through ZLibDesc. Every zlib-based operation first asks the process-wide
// descriptor whether zlib is bound and otherwise returns the load error it
// left as the last error (1006 library not loaded, 1008 entry missing).
//
// Result cells of the cell front ends are handler-held cells (formats 5, 25
// or 33) that receive the output by appending (bytes, or text where the
// text flag asks for it); other formats give 1000. On a failure the cell
// keeps what was appended before it. Compressed input is never trusted: a
// damaged or truncated stream gives 1410, never a read or write outside the
// buffers. All operations may run on several threads at once.
#pragma once

#include <zlib.h>

#include <atomic>
#include <cstdint>

#include "dll_desc.h"
#include "dsk_param.h"
#include "komutil_heap.h"
#include "kos_export.h"
#include "synch.h"

class DirectBuffer;

// Error numbers of the compression and base64 operations.
enum : int {
    KOM_ERR_COMPRESS_FAILED = 1409,
    KOM_ERR_EXPAND_FAILED = 1410,
    KOM_ERR_BAD_BASE64 = 1420,
    KOM_ERR_UNKNOWN_METHOD = 1002,
};

// Methods of doAltCompress: the low byte names the algorithm; for zlib the
// second byte is the zlib level ('z' + 6 * 256).
enum : int { KOM_CMP_METHOD_ZLIB = 'z', KOM_CMP_METHOD_IMPLODE = 'P' };

// Header bytes of the self-describing block.
enum : unsigned char { KOM_CMP_HEADER_ZLIB = 0x09, KOM_CMP_HEADER_IMPLODE = 0x0A };

// Stream compression levels (zlib 9, 5 and 1).
enum class CompressionLevel : int { Maximum = 0, Normal = 1, Fast = 2, InvalidLevel = 3 };

// The binding of zlib. Entry points are bound on first use (isProcLoaded),
// under a lock, and stay bound; a failed load is not retried until
// allowLibReload. Each wrapper calls its entry point when bound, else sets
// the last error to 1008 and returns -1 (zlibVersion: null).
class KOS_EXPORT ZLibDesc : public DllDesc {
public:
    KOS_HEAP_OPERATORS(komutilHeap())

    // The Debian shared-object name of zlib.
    static constexpr const char* DefaultLibrary = "libz.so.1";
    // Names the library without loading it; logMissing logs each missing
    // entry point when binding.
    explicit ZLibDesc(bool logMissing, const char* libraryName = DefaultLibrary);
    // Copies the flags and entry points; the copy gets its own version text.
    ZLibDesc(const ZLibDesc& other);
    ZLibDesc& operator=(const ZLibDesc& other);
    ~ZLibDesc() override;

    // True when every entry point is bound; else false with the load result
    // (1006 or 1008) as the last error. Loads and binds once.
    bool isProcLoaded();
    // Lets the next isProcLoaded try the load and binding again.
    void allowLibReload();
    // 0, 1006 or 1008 after isProcLoaded; 0 before.
    int getLoadResult() const { return loadResult_.load(std::memory_order_acquire); }

    int uncompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen);
    int deflate(z_streamp stream, int flush);
    int inflate(z_streamp stream, int flush);
    int inflateInit_(z_streamp stream, const char* version, int streamSize);
    int deflateInit_(z_streamp stream, int level, const char* version, int streamSize);
    int compress2(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen, int level);
    int inflateEnd(z_streamp stream);
    int deflateEnd(z_streamp stream);
    // The bound library's version text (a copy in the utilities' heap);
    // "" when the entry returned none.
    const char* zlibVersion();

    enum Entry {
        Uncompress,
        Deflate,
        Inflate,
        InflateInit,
        DeflateInit,
        Compress2,
        InflateEnd,
        DeflateEnd,
        ZlibVersion,
        EntryCount
    };

private:
    void* entry(Entry which) const { return entries_[which].load(std::memory_order_acquire); }
    void copyFrom(const ZLibDesc& other);
    void setVersion(const char* text);

    ThreadMutex__ bindLock_;
    std::atomic<int> loadResult_{0};
    std::atomic<bool> logMissing_;
    std::atomic<bool> loadAttempted_{false};
    std::atomic<void*> entries_[EntryCount] = {};
    std::atomic<char*> version_{nullptr};
};

// The process-wide descriptor (made on first use, logging on).
KOS_EXPORT ZLibDesc& komutilZLib();

// Cell front end over the implode format. The output goes to result with
// the bytes operation (compress) or, for uncompress with text set, the text
// operation. 0, 1409/1410, 1000 (result cell of a wrong format) or -100.
KOS_EXPORT int doCompress(bool text, const unsigned char* bytes, unsigned length, DskParam* result);
KOS_EXPORT int doUncompress(bool text, const unsigned char* bytes, unsigned length,
                            DskParam* result, unsigned* produced);
// Self-describing blocks. method: 'z' + level * 256 or 'P'; anything else
// (or a header naming another method) gives 1002. Also the zlib load error.
KOS_EXPORT int doAltCompress(bool text, const unsigned char* bytes, unsigned length, int method,
                             DskParam* result);
KOS_EXPORT int doAltUncompress(bool text, const unsigned char* bytes, unsigned length,
                               DskParam* result);

// The stream front end. read returns the length of the next input chunk and
// points *buffer at the DirectBuffer whose data holds it; it sets *end with
// the last chunk (an empty chunk also ends the input). It is called once
// more with *end true on entry, to release the buffer. write takes each
// chunk of output; a non-zero result stops the operation.
using CmpReadCallback = unsigned (*)(DirectBuffer** buffer, void* user, bool* end);
using CmpWriteCallback = unsigned (*)(char* data, unsigned* length, void* user);
// 0, 1409 or the zlib load error. An empty input fails (1409).
KOS_EXPORT int cmpCompressBinary(CmpReadCallback read, CmpWriteCallback write,
                                 CompressionLevel level, void* user);
// 0, 1410 (also for a damaged or truncated stream) or the zlib load error.
KOS_EXPORT int cmpExpandBinary(CmpReadCallback read, CmpWriteCallback write, void* user);

// CRC-32 (reflected polynomial 0xEDB88320) folded into *crc over *length
// bytes, without the initial and final inversion (callers start with
// 0xFFFFFFFF and invert the end value). Stores and returns the new value.
KOS_EXPORT unsigned cmpCRC32(const void* data, unsigned* length, unsigned* crc);

// zlib's compress2 and uncompress, their results unchanged (or the load error).
KOS_EXPORT int doZlibCompress(unsigned char* destination, unsigned long* destinationLength,
                              const unsigned char* source, unsigned long sourceLength, int level);
KOS_EXPORT int doZlibUncompress(unsigned char* destination, unsigned long* destinationLength,
                                const unsigned char* source, unsigned long sourceLength);
// 0 when zlib is bound, else the load error.
KOS_EXPORT int doZlibInit();

// Base64 (standard alphabet, '=' padding). The encoded text is NUL
// terminated; without oneLine a CR LF precedes each group of four once 76
// characters stand on the line. The length excludes the NUL. -100 when the
// text cannot be allocated (null text, length 0).
KOS_EXPORT int base64Encode(const unsigned char* bytes, unsigned length, char** text,
                            int* textLength, bool oneLine);
// Characters outside the alphabet are skipped. An empty or null text gives
// a null result of length 0. 1420 for input that does not end properly;
// the bytes decoded so far are still handed out and must be freed.
KOS_EXPORT int base64Decode(const char* text, unsigned char** bytes, int* byteLength);
// Frees a result of base64Encode or base64Decode; null is ignored.
KOS_EXPORT void base64Free(unsigned char* bytes);
KOS_EXPORT void base64Free(char* text);
