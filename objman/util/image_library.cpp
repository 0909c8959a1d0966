// The image library binding and its memory input/output procedures.
#include "image_library.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kom_log.h"
#include "komutil_heap.h"
#include "kos_services.h"

namespace {

constexpr int32_t MaxPosition = 0x7FFFFFFF;

fiio_mem_handle_s* memHandle(FiHandle handle) {
    return static_cast<fiio_mem_handle_s*>(handle);
}

// One entry point of the table: its exported name and its name in the log.
template <class Proc>
void bindEntry(DllDesc& library, Proc& slot, const char* exportedName, const char* logName,
               bool log, int& result) {
    slot = reinterpret_cast<Proc>(library.getMethod(exportedName, true));
    if (slot) return;
    int error = kosGetLastError();
    if (log)
        komLog("FreeImageDesc: Unable to get address of '%s' in '%s', O/S Error %d.", logName,
               "FreeImage", error);
    result = FI_ERR_ENTRY_NOT_FOUND;
}

// The wrappers' answer for an unbound entry point.
template <class Result> Result unbound(Result value) {
    kosSetLastError(FI_ERR_ENTRY_NOT_FOUND);
    return value;
}

} // namespace

KOS_EXPORT unsigned fiio_mem_ReadProc(void* buffer, unsigned size, unsigned count,
                                      FiHandle handle) {
    fiio_mem_handle_s* mem = memHandle(handle);
    if (!mem || (!buffer && size && count)) return 0;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    const unsigned char* data = static_cast<const unsigned char*>(mem->data);
    unsigned items = 0;
    for (unsigned i = 0; i < count; ++i) {
        int64_t position = mem->curpos;
        int64_t length = mem->filelen;
        if (position < 0 || position > length || uint64_t(length - position) < size || !data) {
            // The rest of the item is missing: zeros, or the checksum a PNG
            // stream cut off behind its closing chunk type lacks.
            static const unsigned char iendCrc[4] = {0xAE, 0x42, 0x60, 0x82};
            if (size == 4 && count == 1 && position >= 5 && position <= length && data &&
                std::memcmp(data + position - 4, "IEND", 4) == 0)
                std::memcpy(out, iendCrc, 4);
            else
                std::memset(out, 0, size);
            mem->curpos = mem->filelen;
            break;
        }
        std::memcpy(out, data + position, size);
        mem->curpos = int32_t(position + size);
        out += size;
        ++items;
    }
    return items;
}

KOS_EXPORT unsigned fiio_mem_WriteProc(void* buffer, unsigned size, unsigned count,
                                       FiHandle handle) {
    fiio_mem_handle_s* mem = memHandle(handle);
    if (!mem) return 0;
    uint64_t bytes = uint64_t(size) * count;
    if (bytes > uint64_t(MaxPosition) || (bytes && !buffer)) return 0;
    if (mem->curpos < 0 || mem->datalen < 0 || mem->filelen < 0) return 0;
    uint64_t position = uint64_t(mem->curpos);
    if (position + bytes > uint64_t(MaxPosition)) return 0;
    // Grow while the write would reach the capacity.
    while (position + bytes >= uint64_t(mem->datalen)) {
        if (mem->datalen == MaxPosition) return 0;
        int32_t capacity = mem->datalen == 0             ? 4096
                           : (mem->datalen & 0x40000000) ? MaxPosition
                                                         : mem->datalen * 2;
        void* grown = std::realloc(mem->data, size_t(capacity));
        if (!grown) return 0;
        mem->data = grown;
        mem->datalen = capacity;
    }
    unsigned char* data = static_cast<unsigned char*>(mem->data);
    // A seek past the end leaves a gap; it reads as zeros.
    if (position > uint64_t(mem->filelen))
        std::memset(data + mem->filelen, 0, size_t(position - uint64_t(mem->filelen)));
    if (bytes) std::memcpy(data + position, buffer, size_t(bytes));
    mem->curpos = int32_t(position + bytes);
    if (mem->curpos > mem->filelen) mem->filelen = mem->curpos;
    return count;
}

KOS_EXPORT int fiio_mem_SeekProc(FiHandle handle, long offset, int origin) {
    fiio_mem_handle_s* mem = memHandle(handle);
    if (!mem) return -1;
    int64_t base;
    switch (origin) {
    case 0:
        base = 0;
        break;
    case 1:
        base = mem->curpos;
        break;
    case 2:
        base = mem->filelen;
        break;
    default:
        return -1;
    }
    int64_t target;
    if (__builtin_add_overflow(base, int64_t(offset), &target)) return -1;
    if (target < 0 || target > MaxPosition) return -1;
    mem->curpos = int32_t(target);
    return 0;
}

KOS_EXPORT long fiio_mem_TellProc(FiHandle handle) {
    fiio_mem_handle_s* mem = memHandle(handle);
    return mem ? mem->curpos : -1;
}

KOS_EXPORT void SetMemIO(FiIO* io) {
    if (!io) return;
    io->readProc = fiio_mem_ReadProc;
    io->writeProc = fiio_mem_WriteProc;
    io->seekProc = fiio_mem_SeekProc;
    io->tellProc = fiio_mem_TellProc;
}

FreeImageDesc::FreeImageDesc(bool logMissing, const char* libraryName)
    : DllDesc(libraryName, false), logMissing_(logMissing) {}

FreeImageDesc::FreeImageDesc(const FreeImageDesc& other)
    : DllDesc(other), loadResult_(other.loadResult_), logMissing_(other.logMissing_),
      loadAttempted_(other.loadAttempted_), entries_(other.entries_) {
    setVersionText(other.versionText_);
}

FreeImageDesc& FreeImageDesc::operator=(const FreeImageDesc& other) {
    if (this == &other) return *this;
    DllDesc::operator=(other);
    loadResult_ = other.loadResult_;
    logMissing_ = other.logMissing_;
    loadAttempted_ = other.loadAttempted_;
    entries_ = other.entries_;
    setVersionText(other.versionText_);
    return *this;
}

FreeImageDesc::~FreeImageDesc() {
    setVersionText(nullptr);
    entries_ = Entries();
}

void FreeImageDesc::setVersionText(const char* text) {
    komutilHeap().free(versionText_);
    versionText_ = nullptr;
    if (!text) return;
    size_t length = std::strlen(text);
    versionText_ = static_cast<char*>(komutilHeap().alloc(length + 1));
    if (versionText_) std::memcpy(versionText_, text, length + 1);
}

bool FreeImageDesc::isProcLoaded() {
    KosLockGuard<ThreadMutex__> guard(lock_);
    if (isLoaded() && loadAttempted_ && loadResult_ == 0) return true;
    loadAttempted_ = true;
    LibraryDesc* library = descriptor();
    if (!library || !library->loadLibrary(!logMissing_)) {
        loadResult_ = FI_ERR_LIBRARY_NOT_LOADED;
        kosSetLastError(loadResult_);
        return false;
    }
    int result = 0;
    bool log = logMissing_;
    Entries& e = entries_;
    bindEntry(*this, e.convertTo32Bits, "FreeImage_ConvertTo32Bits", "imageConvertTo32Bits", log,
              result);
    bindEntry(*this, e.convertTo24Bits, "FreeImage_ConvertTo24Bits", "imageConvertTo24Bits", log,
              result);
    bindEntry(*this, e.convertTo8Bits, "FreeImage_ConvertTo8Bits", "imageConvertTo8Bits", log,
              result);
    bindEntry(*this, e.convertToRawBits, "FreeImage_ConvertToRawBits", "imageConvertToRawBits", log,
              result);
    bindEntry(*this, e.convertFromRawBits, "FreeImage_ConvertFromRawBits",
              "imageConvertFromRawBits", log, result);
    bindEntry(*this, e.getInfo, "FreeImage_GetInfo", "imageGetInfo", log, result);
    bindEntry(*this, e.getBits, "FreeImage_GetBits", "imageGetBits", log, result);
    bindEntry(*this, e.loadFromHandle, "FreeImage_LoadFromHandle", "imageLoadFromHandle", log,
              result);
    bindEntry(*this, e.saveToHandle, "FreeImage_SaveToHandle", "imageSaveToHandle", log, result);
    bindEntry(*this, e.getFIFFromFilename, "FreeImage_GetFIFFromFilename", "imageGetFileType", log,
              result);
    bindEntry(*this, e.load, "FreeImage_Load", "imageLoad", log, result);
    bindEntry(*this, e.unload, "FreeImage_Unload", "imageUnload", log, result);
    bindEntry(*this, e.setChannel, "FreeImage_SetChannel", "imageSetChannel", log, result);
    bindEntry(*this, e.allocate, "FreeImage_Allocate", "imageAllocate", log, result);
    bindEntry(*this, e.invert, "FreeImage_Invert", "imageInvert", log, result);
    bindEntry(*this, e.getVersion, "FreeImage_GetVersion", "getVersion", log, result);
    bindEntry(*this, e.closeMemory, "FreeImage_CloseMemory", "imageCloseMemory", log, result);
    bindEntry(*this, e.openMemory, "FreeImage_OpenMemory", "imageOpenMemory", log, result);
    bindEntry(*this, e.getFileTypeFromMemory, "FreeImage_GetFileTypeFromMemory",
              "imageGetFileTypeFormMemory", log, result);
    bindEntry(*this, e.rescale, "FreeImage_Rescale", "imageRescale", log, result);
    if (e.getVersion) setVersionText(e.getVersion());
    loadResult_ = result;
    if (result != 0) {
        kosSetLastError(result);
        return false;
    }
    return true;
}

FiBitmap* FreeImageDesc::imageConvertTo32Bits(FiBitmap* bitmap) {
    return entries_.convertTo32Bits ? entries_.convertTo32Bits(bitmap)
                                    : unbound<FiBitmap*>(nullptr);
}

FiBitmap* FreeImageDesc::imageConvertTo24Bits(FiBitmap* bitmap) {
    return entries_.convertTo24Bits ? entries_.convertTo24Bits(bitmap)
                                    : unbound<FiBitmap*>(nullptr);
}

FiBitmap* FreeImageDesc::imageConvertTo8Bits(FiBitmap* bitmap) {
    return entries_.convertTo8Bits ? entries_.convertTo8Bits(bitmap) : unbound<FiBitmap*>(nullptr);
}

void FreeImageDesc::imageConvertToRawBits(uint8_t* bits, FiBitmap* bitmap, int pitch,
                                          unsigned bitsPerPixel, unsigned redMask,
                                          unsigned greenMask, unsigned blueMask, bool topDown) {
    if (!entries_.convertToRawBits) {
        kosSetLastError(FI_ERR_ENTRY_NOT_FOUND);
        return;
    }
    entries_.convertToRawBits(bits, bitmap, pitch, bitsPerPixel, redMask, greenMask, blueMask,
                              topDown ? 1 : 0);
}

FiBitmap* FreeImageDesc::imageConvertFromRawBits(uint8_t* bits, int width, int height, int pitch,
                                                 unsigned bitsPerPixel, unsigned redMask,
                                                 unsigned greenMask, unsigned blueMask,
                                                 bool topDown) {
    if (!entries_.convertFromRawBits) return unbound<FiBitmap*>(nullptr);
    return entries_.convertFromRawBits(bits, width, height, pitch, bitsPerPixel, redMask, greenMask,
                                       blueMask, topDown ? 1 : 0);
}

FiBitmapInfoHeader* FreeImageDesc::imageGetInfo(FiBitmap* bitmap) {
    return entries_.getInfo ? entries_.getInfo(bitmap) : unbound<FiBitmapInfoHeader*>(nullptr);
}

uint8_t* FreeImageDesc::imageGetBits(FiBitmap* bitmap) {
    return entries_.getBits ? entries_.getBits(bitmap) : unbound<uint8_t*>(nullptr);
}

FiBitmap* FreeImageDesc::imageLoadFromHandle(int format, FiIO* io, FiHandle handle, int flags) {
    if (!entries_.loadFromHandle) return unbound<FiBitmap*>(nullptr);
    KosLockGuard<ThreadMutex__> guard(lock_);
    return entries_.loadFromHandle(format, io, handle, flags);
}

bool FreeImageDesc::imageSaveToHandle(int format, FiBitmap* bitmap, FiIO* io, FiHandle handle,
                                      int flags) {
    if (!entries_.saveToHandle) return unbound(false);
    return entries_.saveToHandle(format, bitmap, io, handle, flags) != 0;
}

int FreeImageDesc::imageGetFileType(const char* fileName, int) {
    return entries_.getFIFFromFilename ? entries_.getFIFFromFilename(fileName) : unbound(-1);
}

FiBitmap* FreeImageDesc::imageLoad(int format, const char* fileName, int flags) {
    return entries_.load ? entries_.load(format, fileName, flags) : unbound<FiBitmap*>(nullptr);
}

void FreeImageDesc::imageUnload(FiBitmap* bitmap) {
    if (!entries_.unload) {
        kosSetLastError(FI_ERR_ENTRY_NOT_FOUND);
        return;
    }
    entries_.unload(bitmap);
}

bool FreeImageDesc::imageSetChannel(FiBitmap* destination, FiBitmap* source, int channel) {
    if (!entries_.setChannel) return unbound(false);
    return entries_.setChannel(destination, source, channel) != 0;
}

FiBitmap* FreeImageDesc::imageAllocate(int width, int height, int bitsPerPixel, unsigned redMask,
                                       unsigned greenMask, unsigned blueMask) {
    if (!entries_.allocate) return unbound<FiBitmap*>(nullptr);
    return entries_.allocate(width, height, bitsPerPixel, redMask, greenMask, blueMask);
}

bool FreeImageDesc::imageInvert(FiBitmap* bitmap) {
    if (!entries_.invert) return unbound(false);
    return entries_.invert(bitmap) != 0;
}

void FreeImageDesc::imageCloseMemory(FiMemory* stream) {
    if (!entries_.closeMemory) {
        kosSetLastError(FI_ERR_ENTRY_NOT_FOUND);
        return;
    }
    entries_.closeMemory(stream);
}

FiMemory* FreeImageDesc::imageOpenMemory(uint8_t* bytes, uint32_t size) {
    return entries_.openMemory ? entries_.openMemory(bytes, size) : unbound<FiMemory*>(nullptr);
}

int FreeImageDesc::imageGetFileTypeFromMemory(FiMemory* stream, int size) {
    return entries_.getFileTypeFromMemory ? entries_.getFileTypeFromMemory(stream, size)
                                          : unbound(-1);
}

FiBitmap* FreeImageDesc::imageRescale(FiBitmap* bitmap, int width, int height, int filter) {
    if (!entries_.rescale) return unbound<FiBitmap*>(nullptr);
    return entries_.rescale(bitmap, width, height, filter);
}

FiBitmap* FreeImageDesc::imageLoadFromMem(int format, const uint8_t* bytes, uint32_t length) {
    if (!entries_.loadFromHandle) return unbound<FiBitmap*>(nullptr);
    if (length > uint32_t(MaxPosition) || (!bytes && length)) return nullptr;
    FiIO io;
    SetMemIO(&io);
    // Only read: the procedures never write through this handle.
    fiio_mem_handle_s handle{int32_t(length), int32_t(length), 0, const_cast<uint8_t*>(bytes)};
    KosLockGuard<ThreadMutex__> guard(lock_);
    int flags = format == FI_FORMAT_ICO || format == FI_FORMAT_PNG ? 1 : 0;
    return imageLoadFromHandle(format, &io, &handle, flags);
}

bool FreeImageDesc::imageSaveToMem(int format, FiBitmap* bitmap, fiio_mem_handle_s* handle) {
    if (!handle) return false;
    handle->filelen = 0;
    handle->curpos = 0;
    FiIO io;
    SetMemIO(&io);
    KosLockGuard<ThreadMutex__> guard(lock_);
    if (format == FI_FORMAT_JPEG) {
        FiBitmapInfoHeader* info = imageGetInfo(bitmap);
        unsigned bits = info ? info->bitCount : 0;
        if (bits != 8 && bits != 24) {
            FiBitmap* converted = imageConvertTo24Bits(bitmap);
            if (!converted) return false;
            bool saved = imageSaveToHandle(format, converted, &io, handle, 0);
            imageUnload(converted);
            return saved;
        }
    }
    return imageSaveToHandle(format, bitmap, &io, handle, 0);
}
