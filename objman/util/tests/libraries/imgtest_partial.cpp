// A stand-in image library that exports every entry point the binding
// looks for except FreeImage_Rescale. Its answers are recognisable.
#include <cstdint>

#define IMGT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int bitmap;
unsigned char bits[4] = {1, 2, 3, 4};
} // namespace

IMGT_EXPORT const char* FreeImage_GetVersion() {
    return "stand-in 0.1";
}
IMGT_EXPORT void* FreeImage_Allocate(int, int, int, unsigned, unsigned, unsigned) {
    return &bitmap;
}
IMGT_EXPORT unsigned char* FreeImage_GetBits(void* dib) {
    return dib == &bitmap ? bits : nullptr;
}
IMGT_EXPORT void* FreeImage_ConvertTo32Bits(void*) {
    return nullptr;
}
IMGT_EXPORT void* FreeImage_ConvertTo24Bits(void*) {
    return nullptr;
}
IMGT_EXPORT void* FreeImage_ConvertTo8Bits(void*) {
    return nullptr;
}
IMGT_EXPORT void FreeImage_ConvertToRawBits(unsigned char*, void*, int, unsigned, unsigned,
                                            unsigned, unsigned, int) {}
IMGT_EXPORT void* FreeImage_ConvertFromRawBits(unsigned char*, int, int, int, unsigned, unsigned,
                                               unsigned, unsigned, int) {
    return nullptr;
}
IMGT_EXPORT void* FreeImage_GetInfo(void*) {
    return nullptr;
}
IMGT_EXPORT void* FreeImage_LoadFromHandle(int, void*, void*, int) {
    return nullptr;
}
IMGT_EXPORT int FreeImage_SaveToHandle(int, void*, void*, void*, int) {
    return 0;
}
IMGT_EXPORT int FreeImage_GetFIFFromFilename(const char*) {
    return 13;
}
IMGT_EXPORT void* FreeImage_Load(int, const char*, int) {
    return nullptr;
}
IMGT_EXPORT void FreeImage_Unload(void*) {}
IMGT_EXPORT int FreeImage_SetChannel(void*, void*, int) {
    return 0;
}
IMGT_EXPORT int FreeImage_Invert(void*) {
    return 1;
}
IMGT_EXPORT void FreeImage_CloseMemory(void*) {}
IMGT_EXPORT void* FreeImage_OpenMemory(unsigned char*, uint32_t) {
    return nullptr;
}
IMGT_EXPORT int FreeImage_GetFileTypeFromMemory(void*, int) {
    return -1;
}
