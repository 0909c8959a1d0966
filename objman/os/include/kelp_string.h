// Strings of the system: the KelpString template with its text and binary
// instances, and stack buffers for temporary copies. All string storage comes
// from the string heap "str" through kstr_allocate and kstr_deallocate.
#pragma once

#include <cstdint>
#include <cstring>

#include "kos_export.h"

KOS_EXTERN_C void* kstr_allocate(uint32_t size);
KOS_EXTERN_C void kstr_deallocate(void* pointer);
KOS_EXTERN_C void* kstr_reallocate(void* pointer, uint32_t size);
// The shared empty text of a string with no storage of its own.
KOS_EXPORT extern char* kstr_null_string;

// Copies a C text into a fixed field of `size` bytes (size > 0): at most
// size - 1 characters and always a closing nul. Returns the length copied.
inline size_t kosCopyText(char* to, size_t size, const char* from) {
    size_t n = from ? strnlen(from, size - 1) : 0;
    std::memcpy(to, from ? from : "", n);
    to[n] = '\0';
    return n;
}

namespace kstr_detail {
// Storage for n characters: whole 64-byte steps with room for the nul.
constexpr uint32_t roundedSize(uint32_t n) {
    return (n / 64 + 1) * 64;
}
// The longest string whose rounded storage still has a 32-bit size.
constexpr uint32_t MaxLength = 0xFFFFFFBFu;
[[noreturn]] KOS_EXPORT void throwOutOfMemory();
[[noreturn]] KOS_EXPORT void assertAppendStorage();
} // namespace kstr_detail

// A counted string of T (char or unsigned char) whose storage is always
// followed by a nul; embedded nuls are allowed and counted. Storage comes
// from the string heap in 64-byte steps and shrinks only by clear. Growing
// operations throw KomException (0xE0000003, -100) when the heap can't
// supply the storage. One thread at a time uses a string.
template <class T> class KelpString {
public:
    static constexpr uint32_t NoThirdWord = 0xFFFFFFFFu;

    KelpString() : data_(nullStorage()) {}
    explicit KelpString(uint32_t capacity) : data_(nullStorage()) { allocate(capacity); }
    KelpString(const T* p, uint32_t length, uint32_t third = NoThirdWord)
        : data_(nullStorage()), third_(third) {
        setValue(p, length);
    }
    KelpString(const KelpString& other) : data_(nullStorage()) {
        setValue(other.data_, other.length_);
    }
    KelpString& operator=(const KelpString& other) {
        if (this != &other) setStringValue(other.data_, other.length_);
        return *this;
    }
    ~KelpString() {
        if (capacity_) kstr_deallocate(data_);
        data_ = nullStorage();
        length_ = 0;
        capacity_ = 0;
    }

    // Replace the content; the old storage is reused when it is large enough.
    void setValue(const T* p, uint32_t length) {
        if (!p) length = 0;
        if (length == 0) {
            empty();
            return;
        }
        if (length > kstr_detail::MaxLength) kstr_detail::throwOutOfMemory();
        if (capacity_ < length + 1) {
            freeStorage();
            length_ = 0;
            data_ = static_cast<T*>(newStorage(length));
            capacity_ = kstr_detail::roundedSize(length);
        }
        std::memmove(data_, p, length * sizeof(T));
        length_ = length;
        data_[length_] = 0;
    }
    // As setValue; the source may lie inside this string.
    void setStringValue(const T* p, uint32_t length) {
        if (!p) length = 0;
        if (length == 0) {
            empty();
            return;
        }
        if (p >= data_ && p < data_ + capacity_) {
            std::memmove(data_, p, length * sizeof(T));
            length_ = length;
            data_[length_] = 0;
            return;
        }
        setValue(p, length);
    }
    void append(const T* p, uint32_t length) {
        if (!p || length == 0) return;
        uint32_t old = length_;
        if (length > kstr_detail::MaxLength - old) kstr_detail::throwOutOfMemory();
        if (capacity_ < old + length + 1) {
            // The source may lie inside this string: keep an offset, not a pointer.
            const T* base = data_;
            bool inside = capacity_ && p >= base && p < base + capacity_;
            size_t offset = inside ? size_t(p - base) : 0;
            allocate(old + length);
            if (inside) p = data_ + offset;
        }
        if (data_ == nullStorage()) kstr_detail::assertAppendStorage();
        std::memmove(data_ + old, p, length * sizeof(T));
        length_ = old + length;
        data_[length_] = 0;
    }
    // Size the string to n characters; those beyond the old length are
    // undefined until written.
    void reSize(uint32_t n) {
        if (n == 0) {
            clear();
            return;
        }
        allocate(n);
        length_ = n;
        data_[n] = 0;
    }
    // Grow the storage to hold n characters, keeping the content.
    void allocate(uint32_t n) {
        if (n > kstr_detail::MaxLength) kstr_detail::throwOutOfMemory();
        if (capacity_ >= n + 1) return;
        uint32_t size = kstr_detail::roundedSize(n);
        void* p = capacity_ ? kstr_reallocate(data_, size) : kstr_allocate(size);
        if (!p) kstr_detail::throwOutOfMemory();
        data_ = static_cast<T*>(p);
        if (capacity_ == 0) data_[0] = 0;
        capacity_ = size;
        reinterpret_cast<unsigned char*>(data_)[size - 1] = 0;
    }
    void clear() {
        freeStorage();
        length_ = 0;
        third_ = NoThirdWord;
    }

    uint32_t length() const { return length_; }
    uint32_t capacity() const { return capacity_; }
    uint32_t thirdWord() const { return third_; }
    T* data() const { return data_; }
    operator T*() const { return data_; }
    bool isEmpty() const { return length_ == 0; }
    T& tail() const { return data_[length_ - 1]; }

    void removeFirst(int n) {
        if (n <= 0) return;
        if (uint32_t(n) < length_) {
            std::memmove(data_, data_ + n, (length_ - n) * sizeof(T));
            length_ -= n;
        } else {
            length_ = 0;
        }
        if (capacity_) data_[length_] = 0; // never write into the shared empty text
    }
    KelpString left(int n) const {
        KelpString r;
        left(n, r);
        return r;
    }
    // Into a given string, which may be this one.
    void left(int n, KelpString& out) const { out.setStringValue(data_, clampCount(n)); }
    void right(KelpString& out, int n) const {
        uint32_t c = clampCount(n);
        out.setStringValue(data_ + (length_ - c), c);
    }

protected:
    static T* nullStorage() { return reinterpret_cast<T*>(kstr_null_string); }
    static void* newStorage(uint32_t length) {
        void* p = kstr_allocate(kstr_detail::roundedSize(length));
        if (!p) kstr_detail::throwOutOfMemory();
        static_cast<unsigned char*>(p)[kstr_detail::roundedSize(length) - 1] = 0;
        return p;
    }
    void freeStorage() {
        if (capacity_) kstr_deallocate(data_);
        data_ = nullStorage();
        capacity_ = 0;
    }
    // Empty but keep the storage when there is some.
    void empty() {
        length_ = 0;
        if (capacity_) data_[0] = 0;
    }
    uint32_t clampCount(int n) const {
        if (n < 0) return 0;
        return uint32_t(n) > length_ ? length_ : uint32_t(n);
    }

    T* data_;
    uint32_t length_ = 0;
    uint32_t third_ = NoThirdWord;
    uint32_t capacity_ = 0;
};

struct DskParam;

class KOS_EXPORT KelpTextString {
public:
    KelpTextString() = default;
    explicit KelpTextString(uint32_t capacity) : s_(capacity) {}
    KelpTextString(const char* text) : s_(text, text ? uint32_t(std::strlen(text)) : 0) {}
    KelpTextString(const char* p, uint32_t length, uint32_t third = KelpString<char>::NoThirdWord)
        : s_(p, length, third) {}
    explicit KelpTextString(char c) : s_(&c, 1) {}
    KelpTextString(const KelpTextString&) = default;
    KelpTextString& operator=(const KelpTextString&) = default;

    KelpTextString& operator=(const char* text) {
        s_.setStringValue(text, text ? uint32_t(std::strlen(text)) : 0);
        return *this;
    }
    KelpTextString& operator=(char c) {
        s_.setValue(&c, 1);
        return *this;
    }
    KelpTextString& operator+=(const KelpTextString& other) {
        s_.append(other.data(), other.length());
        return *this;
    }
    KelpTextString& operator+=(const char* text) {
        if (text) s_.append(text, uint32_t(std::strlen(text)));
        return *this;
    }
    KelpTextString& operator+=(char c) {
        s_.append(&c, 1);
        return *this;
    }

    const char* c_string() const { return s_.data(); }
    char* data() const { return s_.data(); }
    operator char*() const { return s_.data(); }
    uint32_t length() const { return s_.length(); }
    uint32_t capacity() const { return s_.capacity(); }
    bool isEmpty() const { return s_.isEmpty(); }
    char& tail() const { return s_.tail(); }

    void setValue(const char* p, uint32_t length) { s_.setValue(p, length); }
    void setStringValue(const char* p, uint32_t length) { s_.setStringValue(p, length); }
    void append(const char* p, uint32_t length) { s_.append(p, length); }
    void reSize(uint32_t n) { s_.reSize(n); }
    void allocate(uint32_t n) { s_.allocate(n); }
    void clear() { s_.clear(); }
    void removeFirst(int n) { s_.removeFirst(n); }
    KelpTextString left(int n) const;
    void left(int n, KelpTextString& out) const { s_.left(n, out.s_); }
    void right(KelpTextString& out, int n) const { s_.right(out.s_, n); }
    void makeLower();

    int compare(const char* text) const;
    int compareNoCase(const char* text) const;
    int compareFixed(const char* text) const;
    int compareNoCaseFixed(const char* text) const;
    int find(char c) const { return find(c, 0); }
    int find(char c, int start) const;
    int find(const char* text) const { return find(text, 0); }
    int find(const char* text, int start) const;
    int findLast(char c) const;
    KelpTextString scanIncluding(const char* set) const;
    KelpTextString scanIncluding(const char* set, int& position) const;
    KelpTextString scanExcluding(const char* set) const;
    KelpTextString scanExcluding(const char* set, int& position) const;
    bool isBlank() const;
    // Takes the text a cell holds; 1000 (logged) for a cell of another format.
    int copyFromDskParam(const DskParam* cell);

    KelpString<char>& string() { return s_; }
    const KelpString<char>& string() const { return s_; }

private:
    KelpString<char> s_;
};

class KOS_EXPORT KelpBinaryString {
public:
    KelpBinaryString() = default;
    KelpBinaryString(const unsigned char* p, uint32_t length,
                     uint32_t third = KelpString<unsigned char>::NoThirdWord)
        : s_(p, length, third) {}
    KelpBinaryString(const KelpBinaryString&) = default;
    KelpBinaryString& operator=(const KelpBinaryString&) = default;

    unsigned char* data() const { return s_.data(); }
    uint32_t length() const { return s_.length(); }
    uint32_t capacity() const { return s_.capacity(); }
    bool isEmpty() const { return s_.isEmpty(); }
    void setValue(const unsigned char* p, uint32_t length) { s_.setValue(p, length); }
    void append(const unsigned char* p, uint32_t length) { s_.append(p, length); }
    void reSize(uint32_t n) { s_.reSize(n); }
    void clear() { s_.clear(); }
    // Takes the bytes a cell holds; 1000 (logged) for a cell of another format.
    int copyFromDskParam(const DskParam* cell);

    KelpString<unsigned char>& string() { return s_; }
    const KelpString<unsigned char>& string() const { return s_; }

private:
    KelpString<unsigned char> s_;
};

// Two lower-case hexadecimal digits per byte, no separators.
KOS_EXPORT KelpTextString asHexString(const void* bytes, uint32_t length);

// A stack buffer for a converted text of known size: inline below 256
// bytes, otherwise from the library heap.
class KOS_EXPORT TempCharBuf {
public:
    explicit TempCharBuf(uint32_t size);
    ~TempCharBuf();
    TempCharBuf(const TempCharBuf&) = delete;
    TempCharBuf& operator=(const TempCharBuf&) = delete;

    char* text() { return valid_ ? (heap_ ? heap_ : inline_) : invalidText(); }
    operator char*() { return text(); }
    bool isValid() const { return valid_; }

private:
    static char* invalidText();
    char inline_[256];
    char* heap_ = nullptr;
    bool valid_ = false;
};

// A stack copy of a text: inline up to 260 characters, else a heap copy.
class KOS_EXPORT TempMultibyteBuffer {
public:
    explicit TempMultibyteBuffer(const char* text);
    ~TempMultibyteBuffer();
    TempMultibyteBuffer(const TempMultibyteBuffer&) = delete;
    TempMultibyteBuffer& operator=(const TempMultibyteBuffer&) = delete;

    const char* text() const { return valid_ ? (heap_ ? heap_ : inline_) : invalidText(); }
    operator const char*() const { return text(); }
    bool isValid() const { return valid_; }

private:
    static const char* invalidText();
    char inline_[261];
    char* heap_ = nullptr;
    bool valid_ = false;
};
