// The image library binding: FreeImage, loaded by its shared-object name on
// first use (it is not linked), its entry points bound by name, one wrapper
// per entry point, and loading from and saving to memory through memory
// input/output procedures of our own.
//
// A missing library or entry point fails softly: isProcLoaded answers false
// with the last error 1006 (library not loaded) or 1008 (an entry point
// missing; the others are bound), and a wrapper whose entry point is not
// bound sets the last error 1008 and returns null, false, -1 (the file-type
// wrappers) or nothing. Callers ask isProcLoaded before using the wrappers.
//
// Each user constructs its own descriptor. Loading and saving through
// handles are serialised per descriptor by its lock "LockFreeImage"; the
// other wrappers run without it. Formats, flags, filters and channels are
// the library's own numbers, passed through unchanged.
#pragma once

#include <cstdint>

#include "dll_desc.h"
#include "kos_export.h"
#include "synch.h"

// The library's handle types, opaque here.
struct FiBitmap;
struct FiMemory;
using FiHandle = void*;

// The library's input/output procedures (its FreeImageIO): the seek offset
// and the position are the platform's long.
using FiReadProc = unsigned (*)(void* buffer, unsigned size, unsigned count, FiHandle handle);
using FiWriteProc = unsigned (*)(void* buffer, unsigned size, unsigned count, FiHandle handle);
using FiSeekProc = int (*)(FiHandle handle, long offset, int origin);
using FiTellProc = long (*)(FiHandle handle);
struct FiIO {
    FiReadProc readProc;
    FiWriteProc writeProc;
    FiSeekProc seekProc;
    FiTellProc tellProc;
};

// The bitmap information header the library keeps for a bitmap (40 bytes).
struct FiBitmapInfoHeader {
    uint32_t size;
    int32_t width;
    int32_t height;
    uint16_t planes;
    uint16_t bitCount;
    uint32_t compression;
    uint32_t sizeImage;
    int32_t xPelsPerMeter;
    int32_t yPelsPerMeter;
    uint32_t clrUsed;
    uint32_t clrImportant;
};
static_assert(sizeof(FiBitmapInfoHeader) == 40);

// Formats of the library that the binding itself treats apart.
enum : int {
    FI_FORMAT_UNKNOWN = -1,
    FI_FORMAT_BMP = 0,
    FI_FORMAT_ICO = 1,
    FI_FORMAT_JPEG = 2,
    FI_FORMAT_PNG = 13,
};

// Error numbers of the binding (those of the library descriptors).
enum : int {
    FI_ERR_LIBRARY_NOT_LOADED = 1006,
    FI_ERR_ENTRY_NOT_FOUND = 1008,
};

// A memory file: length, capacity and position, and the data. The data
// block belongs to the handle's user; the write procedure grows it with the
// C run-time's realloc (free it with free). Positions stay within 0 to
// 0x7FFFFFFF: a move or write that would leave that range fails.
struct fiio_mem_handle_s {
    int32_t filelen;
    int32_t datalen; // capacity
    int32_t curpos;
    void* data;
};

// The memory procedures, of the library's procedure types. Read: each item
// in full or, at the end, the rest filled with zeros (the bytes AE 42 60 82
// for a 4-byte item right behind a closing "IEND", the checksum of a PNG's
// last chunk) and the position put at the end; returns the items read in
// full. Write: grows the block (0 to 4096, then doubling, at most
// 0x7FFFFFFF), zero-fills any gap behind the old end and returns count, or
// 0 when it can't. Seek: origin 0 start, 1 position, 2 end; 0, or -1 for a
// position below 0 (or beyond 0x7FFFFFFF), which is left unchanged.
KOS_EXPORT unsigned fiio_mem_ReadProc(void* buffer, unsigned size, unsigned count, FiHandle handle);
KOS_EXPORT unsigned fiio_mem_WriteProc(void* buffer, unsigned size, unsigned count,
                                       FiHandle handle);
KOS_EXPORT int fiio_mem_SeekProc(FiHandle handle, long offset, int origin);
KOS_EXPORT long fiio_mem_TellProc(FiHandle handle);
KOS_EXPORT void SetMemIO(FiIO* io);

// The shared-object name the binding loads by default.
#define FREEIMAGE_LIBRARY_NAME "libfreeimage.so.3"

class KOS_EXPORT FreeImageDesc : public DllDesc {
public:
    // Not loaded until the first isProcLoaded. logMissing logs each entry
    // point that is missing. The library name is for tests.
    explicit FreeImageDesc(bool logMissing, const char* libraryName = FREEIMAGE_LIBRARY_NAME);
    // A copy has the flags and entry points, its own version text and lock.
    FreeImageDesc(const FreeImageDesc& other);
    FreeImageDesc& operator=(const FreeImageDesc& other);
    ~FreeImageDesc() override;

    // Loads and binds when not yet bound (again after a failed bind).
    bool isProcLoaded();
    // 0, 1006 or 1008 from the last binding.
    int getLoadResult() const { return loadResult_; }
    // The library's version text, null before a binding found it.
    const char* getVersion() const { return versionText_; }

    FiBitmap* imageConvertTo32Bits(FiBitmap* bitmap);
    FiBitmap* imageConvertTo24Bits(FiBitmap* bitmap);
    FiBitmap* imageConvertTo8Bits(FiBitmap* bitmap);
    void imageConvertToRawBits(uint8_t* bits, FiBitmap* bitmap, int pitch, unsigned bitsPerPixel,
                               unsigned redMask, unsigned greenMask, unsigned blueMask,
                               bool topDown);
    FiBitmap* imageConvertFromRawBits(uint8_t* bits, int width, int height, int pitch,
                                      unsigned bitsPerPixel, unsigned redMask, unsigned greenMask,
                                      unsigned blueMask, bool topDown);
    FiBitmapInfoHeader* imageGetInfo(FiBitmap* bitmap);
    uint8_t* imageGetBits(FiBitmap* bitmap);
    // Under the lock.
    FiBitmap* imageLoadFromHandle(int format, FiIO* io, FiHandle handle, int flags);
    bool imageSaveToHandle(int format, FiBitmap* bitmap, FiIO* io, FiHandle handle, int flags);
    // The format named by the file name's extension; the size is not used.
    int imageGetFileType(const char* fileName, int size);
    FiBitmap* imageLoad(int format, const char* fileName, int flags);
    void imageUnload(FiBitmap* bitmap);
    bool imageSetChannel(FiBitmap* destination, FiBitmap* source, int channel);
    FiBitmap* imageAllocate(int width, int height, int bitsPerPixel, unsigned redMask,
                            unsigned greenMask, unsigned blueMask);
    bool imageInvert(FiBitmap* bitmap);
    void imageCloseMemory(FiMemory* stream);
    FiMemory* imageOpenMemory(uint8_t* bytes, uint32_t size);
    int imageGetFileTypeFromMemory(FiMemory* stream, int size);
    FiBitmap* imageRescale(FiBitmap* bitmap, int width, int height, int filter);

    // Decodes the bytes (flags 1 for ICO and PNG); null on failure.
    FiBitmap* imageLoadFromMem(int format, const uint8_t* bytes, uint32_t length);
    // Encodes into the handle from its start (a JPEG from a bitmap that is
    // neither 8 nor 24 bits goes through a 24-bit copy); false on failure.
    bool imageSaveToMem(int format, FiBitmap* bitmap, fiio_mem_handle_s* handle);

private:
    // The bound entry points, null when unbound.
    struct Entries {
        FiBitmap* (*convertTo32Bits)(FiBitmap*) = nullptr;
        FiBitmap* (*convertTo24Bits)(FiBitmap*) = nullptr;
        FiBitmap* (*convertTo8Bits)(FiBitmap*) = nullptr;
        void (*convertToRawBits)(uint8_t*, FiBitmap*, int, unsigned, unsigned, unsigned, unsigned,
                                 int) = nullptr;
        FiBitmap* (*convertFromRawBits)(uint8_t*, int, int, int, unsigned, unsigned, unsigned,
                                        unsigned, int) = nullptr;
        FiBitmapInfoHeader* (*getInfo)(FiBitmap*) = nullptr;
        uint8_t* (*getBits)(FiBitmap*) = nullptr;
        FiBitmap* (*loadFromHandle)(int, FiIO*, FiHandle, int) = nullptr;
        int (*saveToHandle)(int, FiBitmap*, FiIO*, FiHandle, int) = nullptr;
        int (*getFIFFromFilename)(const char*) = nullptr;
        FiBitmap* (*load)(int, const char*, int) = nullptr;
        void (*unload)(FiBitmap*) = nullptr;
        int (*setChannel)(FiBitmap*, FiBitmap*, int) = nullptr;
        FiBitmap* (*allocate)(int, int, int, unsigned, unsigned, unsigned) = nullptr;
        int (*invert)(FiBitmap*) = nullptr;
        const char* (*getVersion)() = nullptr;
        void (*closeMemory)(FiMemory*) = nullptr;
        FiMemory* (*openMemory)(uint8_t*, uint32_t) = nullptr;
        int (*getFileTypeFromMemory)(FiMemory*, int) = nullptr;
        FiBitmap* (*rescale)(FiBitmap*, int, int, int) = nullptr;
    };

    void setVersionText(const char* text);

    ThreadMutex__ lock_{"LockFreeImage"};
    int loadResult_ = 0;
    bool logMissing_;
    bool loadAttempted_ = false;
    Entries entries_;
    char* versionText_ = nullptr;
};
