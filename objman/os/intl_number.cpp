// Floating-point numbers as text: the locale forms (the calling thread's
// locale) and the fixed forms (always a point), and parsing of the fixed form.
// The fixed forms format and parse in the "C" locale, set for the calling
// thread only while they run, so no locale the process or a thread uses can
// change them.
#include <cfloat>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <optional>
#include <string>

#include "intl_text.h"

namespace {

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}

// Makes the "C" locale current in this thread for the object's life.
class FixedLocale {
public:
    FixedLocale() : previous_(uselocale(cLocale())) {}
    ~FixedLocale() { uselocale(previous_); }
    FixedLocale(const FixedLocale&) = delete;
    FixedLocale& operator=(const FixedLocale&) = delete;

private:
    locale_t previous_;
};

enum class Kind { Float, Double, LongDouble };

std::string print(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string print(const char* format, ...) {
    char small[128];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return std::string();
    if (size_t(n) < sizeof small) return std::string(small, size_t(n));
    std::string text(size_t(n), '\0');
    va_start(args, format);
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Writes an exponent form ("-1.5e-05") out in plain digits, with the
// separator the text uses ("." or the locale's). Leaves the text as it is
// when it has no exponent or the plain form would not fit limit characters
// with its terminator.
void expandExponent(std::string& text, const std::string& separator, size_t limit) {
    size_t e = text.find_first_of("eE");
    if (e == std::string::npos) return;
    size_t at = 0;
    std::string sign;
    if (at < e && (text[at] == '-' || text[at] == '+')) sign = text.substr(at++, 1);
    std::string digits;
    size_t integerDigits = 0;
    while (at < e && isDigit(text[at]))
        digits += text[at++], ++integerDigits;
    if (at < e && text.compare(at, separator.size(), separator) == 0) at += separator.size();
    while (at < e && isDigit(text[at]))
        digits += text[at++];
    if (at != e || digits.empty()) return; // not a number form we know
    char* end = nullptr;
    long exponent = std::strtol(text.c_str() + e + 1, &end, 10);
    if (*end != '\0' || exponent > 100000 || exponent < -100000) return;

    long point = long(integerDigits) + exponent; // digits before the point
    std::string plain = sign;
    if (point <= 0) {
        plain += "0" + separator + std::string(size_t(-point), '0') + digits;
    } else if (size_t(point) >= digits.size()) {
        plain += digits + std::string(size_t(point) - digits.size(), '0');
    } else {
        plain += digits.substr(0, size_t(point)) + separator + digits.substr(size_t(point));
    }
    if (plain.size() + 1 > limit) return;
    text = plain;
}

template <typename T>
char* format(char* buffer, int size, T value, int decimals, Kind kind, bool fixed) {
    if (!buffer || size < 1 || decimals < 0) return nullptr;
    std::string text;
    {
        // The fixed forms print in the "C" locale; the locale forms in the
        // thread's locale, whose separator the expansion needs.
        std::optional<FixedLocale> fixedLocale;
        if (fixed) fixedLocale.emplace();
        std::string separator = fixed ? "." : nl_langinfo(RADIXCHAR);
        if (separator.empty()) separator = ".";
        if (decimals > 0) {
            if (kind == Kind::LongDouble)
                text = print("%.*Lf", decimals, static_cast<long double>(value));
            else
                text = print("%.*f", decimals, static_cast<double>(value));
        } else {
            switch (kind) {
            case Kind::Float:
                text = print("%g", static_cast<double>(value));
                break;
            case Kind::Double:
                text = print("%.15g", static_cast<double>(value));
                break;
            case Kind::LongDouble: // all the digits a long double keeps
                text = print("%.*Lg", LDBL_DIG, static_cast<long double>(value));
                break;
            }
            expandExponent(text, separator, kind == Kind::Float ? 48 : 327);
        }
    }
    size_t n = text.size() < size_t(size) - 1 ? text.size() : size_t(size) - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return buffer;
}

} // namespace

KOS_EXTERN_C char* intlFloatToString(char* buffer, int size, float value, int decimals) {
    return format(buffer, size, value, decimals, Kind::Float, false);
}
KOS_EXTERN_C char* intlDoubleToString(char* buffer, int size, double value, int decimals) {
    return format(buffer, size, value, decimals, Kind::Double, false);
}
KOS_EXTERN_C char* intlLDoubleToString(char* buffer, int size, long double value, int decimals) {
    return format(buffer, size, value, decimals, Kind::LongDouble, false);
}
KOS_EXTERN_C char* intlFloatToStringFixed(char* buffer, int size, float value, int decimals) {
    return format(buffer, size, value, decimals, Kind::Float, true);
}
KOS_EXTERN_C char* intlDoubleToStringFixed(char* buffer, int size, double value, int decimals) {
    return format(buffer, size, value, decimals, Kind::Double, true);
}
KOS_EXTERN_C char* intlLDoubleToStringFixed(char* buffer, int size, long double value,
                                            int decimals) {
    return format(buffer, size, value, decimals, Kind::LongDouble, true);
}

KOS_EXTERN_C double intlStringToDoubleFixed(const char* text) {
    if (!text) return 0.0;
    return strtod_l(text, nullptr, cLocale());
}
