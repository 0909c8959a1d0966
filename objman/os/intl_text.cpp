// Locale-independent comparisons and case, bounded formatting, console
// output, the numeric scanner and the character classes of the parsers.
#include "intl_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "intl_unicode.h"
#include "kom_log.h"

namespace {

// "@", "A" to "Z" and the Latin-1 capitals take bit 0x20.
inline int foldFixed(unsigned char c) {
    bool capital = (c >= 64 && c <= 90) || (c >= 192 && c <= 214) || (c >= 216 && c <= 222);
    return capital ? (c | 0x20) : c;
}

inline int foldLegacy(signed char c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

bool isBlank(unsigned char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}
bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

} // namespace

KOS_EXTERN_C int intlStrnicmpFixed(const char* first, const char* second, unsigned count) {
    const unsigned char* a = reinterpret_cast<const unsigned char*>(first ? first : "");
    const unsigned char* b = reinterpret_cast<const unsigned char*>(second ? second : "");
    for (unsigned i = 0; i < count; ++i) {
        int d = foldFixed(a[i]) - foldFixed(b[i]);
        if (d != 0 || a[i] == 0) return d;
    }
    return 0;
}

KOS_EXTERN_C int intlStricmpFixed(const char* first, const char* second) {
    return intlStrnicmpFixed(first, second, ~0u);
}

KOS_EXTERN_C int intlLegacyStricmp(const char* first, const char* second) {
    const signed char* a = reinterpret_cast<const signed char*>(first ? first : "");
    const signed char* b = reinterpret_cast<const signed char*>(second ? second : "");
    for (size_t i = 0;; ++i) {
        int d = foldLegacy(a[i]) - foldLegacy(b[i]);
        if (d != 0 || a[i] == 0) return d;
    }
}

// The process code page is UTF-8: the UTF-8 text converts to it unchanged
// once it is known to be valid, so the texts compare byte by byte.
KOS_EXTERN_C int intlStrcmpNativeUTF8(const char* native, const char* utf8) {
    const unsigned char* n = reinterpret_cast<const unsigned char*>(native ? native : "");
    const unsigned char* u = reinterpret_cast<const unsigned char*>(utf8 ? utf8 : "");
    size_t at = 0;
    while (u[at] != 0) {
        char32_t cp;
        size_t length = intl::decodeUtf8(u + at, 4, cp);
        if (length == 0) {
            komLog("intlStrcmpNativeUTF8: Unexpected string conversion error (%d)",
                   IntlErrInvalidUtf);
            return -1;
        }
        for (size_t i = 0; i < length; ++i, ++at) {
            int d = int(static_cast<signed char>(n[at])) - int(static_cast<signed char>(u[at]));
            if (d != 0) return d;
        }
    }
    return int(static_cast<signed char>(n[at]));
}

KOS_EXTERN_C char* intlStruprFixed(char* text) {
    if (text)
        for (char* p = text; *p; ++p)
            if (*p >= 'a' && *p <= 'z') *p = char(*p - ('a' - 'A'));
    return text;
}

KOS_EXTERN_C char* intlStrlwrFixed(char* text) {
    if (text)
        for (char* p = text; *p; ++p)
            if (*p >= 'A' && *p <= 'Z') *p = char(*p + ('a' - 'A'));
    return text;
}

KOS_EXTERN_C char* intlStrrev(char* text) {
    if (text) {
        size_t length = std::strlen(text);
        for (size_t i = 0, j = length; i + 1 < j; ++i, --j) {
            char c = text[i];
            text[i] = text[j - 1];
            text[j - 1] = c;
        }
    }
    return text;
}

KOS_EXTERN_C int intlVsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    if (!buffer || !format) return 0;
    if (size == 0) return -1;
    int n = std::vsnprintf(buffer, size, format, args);
    if (n < 0) {
        buffer[0] = '\0';
        return -1;
    }
    return size_t(n) < size ? n : -1; // cut, and terminated by vsnprintf
}

KOS_EXTERN_C int intlSnprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = intlVsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

namespace {

constexpr size_t DisplayLimit = 10240;

int display(FILE* stream, const char* format, va_list args) {
    if (!format) return 0;
    char text[DisplayLimit];
    std::vsnprintf(text, DisplayLimit, format, args); // cut, always terminated
    int n = std::fprintf(stream, "%s", text);
    std::fflush(stream);
    return n;
}

} // namespace

KOS_EXTERN_C int intlDisplayMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = display(stdout, format, args);
    va_end(args);
    return n;
}

KOS_EXTERN_C int intlDisplayErrorMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = display(stderr, format, args);
    va_end(args);
    return n;
}

KOS_EXTERN_C int intlSscanNumeric(const char* text, const char* format, ...) {
    if (!text || !format) return 0;
    va_list args;
    va_start(args, format);
    int stored = 0;
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* f = reinterpret_cast<const unsigned char*>(format);
    while (*f && *t) {
        if (*f != '%') {
            if (*f != *t) break;
            ++f, ++t;
            continue;
        }
        ++f;
        bool half = false;
        if (*f == 'h' || *f == 'l') half = *f++ == 'h';
        const unsigned char conversion = *f;
        if (conversion != 'd' && conversion != 'u') {
            komLog("intlSscanNumeric: invalid format specifier (%c)", conversion);
            va_end(args);
            return 0;
        }
        ++f;
        if (!isDigit(*t) && !isBlank(*t) && *t != '-' && *t != '+') break;
        const unsigned char* p = t;
        while (isBlank(*p))
            ++p;
        bool negative = false;
        if (*p == '-' || *p == '+') negative = *p++ == '-';
        if (!isDigit(*p)) break;
        long long value = 0;
        for (; isDigit(*p); ++p)
            if (value <= 0xFFFFFFFFFFll) value = value * 10 + (*p - '0');
        if (negative) value = -value;
        // A value beyond the width's range is stored as the nearest limit.
        const long long low = conversion == 'u' ? 0 : half ? INT16_MIN : INT32_MIN;
        const long long high =
            conversion == 'u' ? (half ? UINT16_MAX : UINT32_MAX) : (half ? INT16_MAX : INT32_MAX);
        value = value < low ? low : value > high ? high : value;
        if (half) {
            if (conversion == 'd')
                *va_arg(args, int16_t*) = static_cast<int16_t>(value);
            else
                *va_arg(args, uint16_t*) = static_cast<uint16_t>(value);
        } else {
            if (conversion == 'd')
                *va_arg(args, int32_t*) = static_cast<int32_t>(value);
            else
                *va_arg(args, uint32_t*) = static_cast<uint32_t>(value);
        }
        ++stored;
        t = p;
    }
    va_end(args);
    return stored;
}

KOS_EXTERN_C bool intlIsCharAlpha(char c) {
    unsigned char b = static_cast<unsigned char>(c);
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b >= 0x80;
}

KOS_EXTERN_C bool intlIsCharAlphaNumeric(char c) {
    return intlIsCharAlpha(c) || isDigit(static_cast<unsigned char>(c));
}
