// The string heap and the members of the text and binary strings.
#include "kelp_string.h"

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <strings.h>

#include "intl_text.h"
#include "kom_exception.h"
#include "kos_assert.h"
#include "xheap.h"

namespace {
char nullText[1] = {0};
}

// Set before any other static object of komos builds a string.
// Constant-initialised, so set before any dynamic initialisation.
char* kstr_null_string = nullText;
__attribute__((init_priority(102))) static XHeap stringHeap("str", 0, 0xFFFF, true, 768, 0);

KOS_EXTERN_C void* kstr_allocate(uint32_t size) {
    return stringHeap.alloc(size, false);
}

KOS_EXTERN_C void kstr_deallocate(void* pointer) {
    if (pointer && pointer != kstr_null_string) stringHeap.free(pointer);
}

KOS_EXTERN_C void* kstr_reallocate(void* pointer, uint32_t size) {
    if (!pointer || pointer == kstr_null_string) return stringHeap.alloc(size, false);
    return stringHeap.realloc(pointer, size, false);
}

namespace kstr_detail {
void throwOutOfMemory() {
    throw KomException(KomException::OutOfMemory, KOS_ERR_NO_MEMORY);
}
void assertAppendStorage() {
    kosAssertFail("Assertion failed", "storage != kstr_null_string", "komos", "kelpstring",
                  __LINE__);
}
} // namespace kstr_detail

// ---------------------------------------------------------------------------
// KelpTextString

KelpTextString KelpTextString::left(int n) const {
    KelpTextString r;
    s_.left(n, r.s_);
    return r;
}

void KelpTextString::makeLower() {
    for (char* p = data(); *p; ++p)
        *p = char(std::tolower(static_cast<unsigned char>(*p)));
}

int KelpTextString::compare(const char* text) const {
    return std::strcoll(c_string(), text ? text : "");
}

int KelpTextString::compareNoCase(const char* text) const {
    return strcasecmp(c_string(), text ? text : "");
}

int KelpTextString::compareFixed(const char* text) const {
    return std::strcmp(c_string(), text ? text : "");
}

int KelpTextString::compareNoCaseFixed(const char* text) const {
    return intlStricmpFixed(c_string(), text ? text : "");
}

int KelpTextString::find(char c, int start) const {
    if (start < 0 || uint32_t(start) > length()) return -1;
    const char* p = std::strchr(c_string() + start, c);
    return p && c ? int(p - c_string()) : -1;
}

int KelpTextString::find(const char* text, int start) const {
    if (start < 0 || uint32_t(start) > length() || !text) return -1;
    const char* p = std::strstr(c_string() + start, text);
    return p ? int(p - c_string()) : -1;
}

int KelpTextString::findLast(char c) const {
    const char* p = std::strrchr(c_string(), c);
    return p && c ? int(p - c_string()) : -1;
}

KelpTextString KelpTextString::scanIncluding(const char* set) const {
    int position = 0;
    return scanIncluding(set, position);
}

KelpTextString KelpTextString::scanIncluding(const char* set, int& position) const {
    if (position < 0 || uint32_t(position) >= length()) return KelpTextString();
    size_t run = std::strspn(c_string() + position, set ? set : "");
    KelpTextString r(c_string() + position, uint32_t(run));
    position += int(run);
    return r;
}

KelpTextString KelpTextString::scanExcluding(const char* set) const {
    int position = 0;
    return scanExcluding(set, position);
}

KelpTextString KelpTextString::scanExcluding(const char* set, int& position) const {
    if (position < 0 || uint32_t(position) >= length()) return KelpTextString();
    size_t run = std::strcspn(c_string() + position, set ? set : "");
    KelpTextString r(c_string() + position, uint32_t(run));
    position += int(run) + 1;
    return r;
}

bool KelpTextString::isBlank() const {
    for (uint32_t i = 0; i < length(); ++i)
        if (!std::isspace(static_cast<unsigned char>(c_string()[i]))) return false;
    return true;
}

KelpTextString asHexString(const void* bytes, uint32_t length) {
    static const char digits[] = "0123456789abcdef";
    KelpTextString r;
    if (length == 0) return r;
    r.reSize(length * 2);
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    for (uint32_t i = 0; i < length; ++i) {
        r.data()[2 * i] = digits[b[i] >> 4];
        r.data()[2 * i + 1] = digits[b[i] & 0xF];
    }
    return r;
}

// ---------------------------------------------------------------------------
// Temporary buffers

TempCharBuf::TempCharBuf(uint32_t size) {
    inline_[0] = '\0';
    if (size < sizeof inline_) {
        valid_ = true;
        return;
    }
    heap_ = static_cast<char*>(kosHeap().alloc(size, false));
    valid_ = heap_ != nullptr;
    if (heap_) heap_[0] = '\0';
}

TempCharBuf::~TempCharBuf() {
    if (heap_) kosHeap().free(heap_);
}

char* TempCharBuf::invalidText() {
    static char text[] = "*** invalid 8-bit character string ***";
    return text;
}

TempMultibyteBuffer::TempMultibyteBuffer(const char* text) {
    inline_[0] = '\0';
    if (!text) return;
    size_t length = std::strlen(text);
    if (length <= 260) {
        std::memcpy(inline_, text, length + 1);
        valid_ = true;
        return;
    }
    heap_ = static_cast<char*>(kosHeap().alloc(length + 1, false));
    if (!heap_) return;
    std::memcpy(heap_, text, length + 1);
    valid_ = true;
}

TempMultibyteBuffer::~TempMultibyteBuffer() {
    if (heap_) kosHeap().free(heap_);
}

const char* TempMultibyteBuffer::invalidText() {
    return "*** invalid multi-byte string ***";
}
