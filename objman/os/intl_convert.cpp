// Conversion of texts between the encodings the system stores and transmits.
// Every conversion between two different formats decodes the source into
// code points, validating it, and encodes them into the target; the process
// code page is UTF-8, so ANSI is validated UTF-8.
#include <cstring>

#include "intl_text.h"
#include "intl_unicode.h"

namespace {

using intl::decodeUtf8;
using intl::encodeUtf8;
using intl::isHighSurrogate;
using intl::isLowSurrogate;

bool isKnown(IntlStringFormat f) {
    switch (f) {
    case IntlBinary:
    case IntlAnsi:
    case IntlUtf16BE:
    case IntlUtf16LE:
    case IntlUtf7:
    case IntlUtf8:
    case IntlUtf32BE:
    case IntlUtf32LE:
        return true;
    default:
        return false;
    }
}

// Bytes per counted unit; 1 for UTF-8, whose counts are characters.
uint32_t unitSize(IntlStringFormat f) {
    switch (f) {
    case IntlBinary:
    case IntlUtf16BE:
    case IntlUtf16LE:
        return 2;
    case IntlUtf32BE:
    case IntlUtf32LE:
        return 4;
    default:
        return 1;
    }
}

uint32_t read16(const unsigned char* p, bool bigEndian) {
    return bigEndian ? (uint32_t(p[0]) << 8) | p[1] : (uint32_t(p[1]) << 8) | p[0];
}
uint32_t read32(const unsigned char* p, bool bigEndian) {
    return bigEndian
               ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]
               : (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}
void write16(unsigned char* p, uint32_t v, bool bigEndian) {
    p[bigEndian ? 0 : 1] = static_cast<unsigned char>(v >> 8);
    p[bigEndian ? 1 : 0] = static_cast<unsigned char>(v);
}
void write32(unsigned char* p, uint32_t v, bool bigEndian) {
    for (int i = 0; i < 4; ++i)
        p[bigEndian ? 3 - i : i] = static_cast<unsigned char>(v >> (8 * i));
}

// UTF-7 (the form of RFC 2152): characters written directly, and the rest in
// runs of modified base64 over UTF-16 units, opened by "+" and closed by "-"
// where the next character could be read as part of the run.
constexpr char Base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Written as themselves by the encoder.
bool isUtf7Direct(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '\'' || c == '(' || c == ')' || c == ',' || c == '-' || c == '.' || c == '/' ||
           c == ':' || c == '?' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Accepted as themselves by the decoder (direct and optional direct
// characters). A nul byte is taken as a nul character: the encoder writes a
// text's nul as it is, so that a nul-terminated text stays nul-terminated.
bool isUtf7Readable(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == 0 ||
           (c >= ' ' && c <= '}' && c != '+' && c != '\\');
}

struct Utf7Encoder {
    bool inRun = false;
    uint32_t bits = 0;
    int bitCount = 0;

    // Bytes that end the current run.
    size_t closing() const { return inRun ? (bitCount > 0 ? 2 : 1) : 0; }

    size_t close(unsigned char* out) {
        size_t n = 0;
        if (inRun) {
            if (bitCount > 0) out[n++] = Base64Digits[(bits << (6 - bitCount)) & 0x3F];
            out[n++] = '-';
        }
        inRun = false;
        bits = 0;
        bitCount = 0;
        return n;
    }

    void addUnit(uint32_t unit, unsigned char* out, size_t& n) {
        bits = (bits << 16) | unit;
        bitCount += 16;
        while (bitCount >= 6) {
            bitCount -= 6;
            out[n++] = Base64Digits[(bits >> bitCount) & 0x3F];
        }
        bits &= (1u << bitCount) - 1;
    }

    // Writes one character (at most 9 bytes); returns the count.
    size_t encode(char32_t cp, unsigned char* out) {
        size_t n = 0;
        if (cp == 0 || isUtf7Direct(cp)) {
            if (inRun) {
                bool ambiguous = base64Value(static_cast<unsigned char>(cp)) >= 0 || cp == '-';
                if (bitCount > 0) out[n++] = Base64Digits[(bits << (6 - bitCount)) & 0x3F];
                if (ambiguous || cp == 0) out[n++] = '-';
                inRun = false;
                bits = 0;
                bitCount = 0;
            }
            out[n++] = static_cast<unsigned char>(cp);
            return n;
        }
        if (!inRun) {
            if (cp == '+') {
                out[n++] = '+';
                out[n++] = '-';
                return n;
            }
            out[n++] = '+';
            inRun = true;
        }
        if (cp >= 0x10000) {
            addUnit(0xD800 + ((cp - 0x10000) >> 10), out, n);
            addUnit(0xDC00 + ((cp - 0x10000) & 0x3FF), out, n);
        } else {
            addUnit(cp, out, n);
        }
        return n;
    }
};

// The source side: yields one code point at a time.
struct Source {
    IntlStringFormat format;
    const unsigned char* text;
    size_t byteLimit;      // bytes that may be read
    uint32_t charLimit;    // UTF-8 characters that may be read; 0: no limit
    bool untilNul = false; // UTF-8 text that ends after its nul character
    int invalid;           // the error number of an invalid source

    size_t position = 0; // bytes taken
    uint32_t chars = 0;  // characters (or units) taken
    bool ended = false;

    // UTF-7 state
    bool inRun = false;
    uint32_t bits = 0;
    int bitCount = 0;
    uint32_t pendingHigh = 0;

    // 1 with the next code point and the position and count after it; 0 at
    // the end of the source; -1 for an invalid source.
    int next(char32_t& cp, size_t& nextPosition, uint32_t& nextChars) {
        if (ended) return 0;
        switch (format) {
        case IntlUtf8:
        case IntlAnsi:
            return nextUtf8(cp, nextPosition, nextChars);
        case IntlUtf16BE:
        case IntlUtf16LE:
            return nextUtf16(cp, nextPosition, nextChars);
        case IntlUtf32BE:
        case IntlUtf32LE:
            return nextUtf32(cp, nextPosition, nextChars);
        case IntlUtf7:
            return nextUtf7(cp, nextPosition, nextChars);
        default:
            return -1;
        }
    }

    int nextUtf8(char32_t& cp, size_t& nextPosition, uint32_t& nextChars) {
        if (position >= byteLimit) return 0;
        if (format == IntlUtf8 && charLimit != 0 && chars >= charLimit) return 0;
        size_t n = decodeUtf8(text + position, byteLimit - position, cp);
        if (n == 0) return -1;
        nextPosition = position + n;
        nextChars = chars + (format == IntlUtf8 ? 1 : uint32_t(n));
        if (cp == 0 && untilNul) ended = true;
        return 1;
    }

    int nextUtf16(char32_t& cp, size_t& nextPosition, uint32_t& nextChars) {
        bool big = format == IntlUtf16BE;
        if (position + 2 > byteLimit) return 0;
        uint32_t unit = read16(text + position, big);
        if (isLowSurrogate(unit)) return -1;
        if (isHighSurrogate(unit)) {
            if (position + 4 > byteLimit) return -1; // the pair is cut
            uint32_t low = read16(text + position + 2, big);
            if (!isLowSurrogate(low)) return -1;
            cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            nextPosition = position + 4;
            nextChars = chars + 2;
            return 1;
        }
        cp = unit;
        nextPosition = position + 2;
        nextChars = chars + 1;
        return 1;
    }

    int nextUtf32(char32_t& cp, size_t& nextPosition, uint32_t& nextChars) {
        if (position + 4 > byteLimit) return 0;
        cp = read32(text + position, format == IntlUtf32BE);
        if (!intl::isScalarValue(cp)) return -1;
        nextPosition = position + 4;
        nextChars = chars + 1;
        return 1;
    }

    // Ends a base64 run: its left-over bits must be fewer than 6 and zero,
    // and no surrogate may wait for its partner.
    bool endRun() {
        bool clean = bitCount < 6 && (bits & ((1u << bitCount) - 1)) == 0 && pendingHigh == 0;
        inRun = false;
        bits = 0;
        bitCount = 0;
        return clean;
    }

    int nextUtf7(char32_t& cp, size_t& nextPosition, uint32_t& nextChars) {
        size_t at = position;
        for (;;) {
            if (at >= byteLimit) {
                if (inRun && !endRun()) return -1;
                position = at; // a closing "-" counts as read
                chars = uint32_t(at);
                return 0;
            }
            unsigned char c = text[at];
            if (!inRun) {
                if (c == '+') {
                    if (at + 1 < byteLimit && text[at + 1] == '-') {
                        cp = '+';
                        nextPosition = at + 2;
                        nextChars = uint32_t(nextPosition);
                        return 1;
                    }
                    if (at + 1 >= byteLimit) return -1; // a run that never starts
                    inRun = true;
                    ++at;
                    continue;
                }
                if (!isUtf7Readable(c)) return -1;
                cp = c;
                nextPosition = at + 1;
                nextChars = uint32_t(nextPosition);
                return 1;
            }
            int v = base64Value(c);
            if (v < 0) {
                if (!endRun()) return -1;
                if (c == '-') ++at; // absorbed; any other byte is read as itself
                continue;
            }
            bits = (bits << 6) | uint32_t(v);
            bitCount += 6;
            ++at;
            if (bitCount < 16) continue;
            bitCount -= 16;
            uint32_t unit = (bits >> bitCount) & 0xFFFF;
            bits &= (1u << bitCount) - 1;
            if (pendingHigh != 0) {
                if (!isLowSurrogate(unit)) return -1;
                cp = 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00);
                pendingHigh = 0;
            } else if (isHighSurrogate(unit)) {
                pendingHigh = unit;
                continue;
            } else if (isLowSurrogate(unit)) {
                return -1;
            } else {
                cp = unit;
            }
            nextPosition = at;
            nextChars = uint32_t(at);
            return 1;
        }
    }
};

// Bytes and counted units of one code point in a target format.
struct Encoded {
    unsigned char bytes[12];
    size_t length = 0;
    uint32_t units = 0;
};

void encodeFixed(IntlStringFormat format, char32_t cp, Encoded& e) {
    switch (format) {
    case IntlUtf8:
    case IntlAnsi:
        e.length = encodeUtf8(cp, e.bytes);
        e.units = format == IntlUtf8 ? 1 : uint32_t(e.length);
        break;
    case IntlUtf16BE:
    case IntlUtf16LE: {
        bool big = format == IntlUtf16BE;
        if (cp >= 0x10000) {
            write16(e.bytes, 0xD800 + ((cp - 0x10000) >> 10), big);
            write16(e.bytes + 2, 0xDC00 + ((cp - 0x10000) & 0x3FF), big);
            e.length = 4;
            e.units = 2;
        } else {
            write16(e.bytes, cp, big);
            e.length = 2;
            e.units = 1;
        }
        break;
    }
    default: // UTF-32
        write32(e.bytes, cp, format == IntlUtf32BE);
        e.length = 4;
        e.units = 1;
        break;
    }
}

int sourceError(IntlStringFormat f) {
    switch (f) {
    case IntlAnsi:
        return IntlErrNoMapping;
    case IntlUtf8:
    case IntlUtf7:
        return IntlErrInvalidUtf;
    default:
        return IntlErrFromUnicode;
    }
}

} // namespace

KOS_EXTERN_C int intlConvertString(IntlStringFormat sourceFormat, uint32_t& sourceChars,
                                   uint32_t& sourceBytes, const void* source,
                                   IntlStringFormat targetFormat, uint32_t& targetChars,
                                   uint32_t& targetBytes, void* target) {
    if (sourceFormat == IntlNativeUnicode) sourceFormat = IntlUtf16LE;
    if (targetFormat == IntlNativeUnicode) targetFormat = IntlUtf16LE;
    const uint32_t capacity = targetBytes;
    const uint32_t charsIn = sourceChars;
    const uint32_t bytesIn = sourceBytes;
    sourceChars = sourceBytes = targetChars = targetBytes = 0;
    if (!isKnown(sourceFormat) || !isKnown(targetFormat) || !source || !target)
        return IntlErrUnsupported;
    const unsigned char* in = static_cast<const unsigned char*>(source);
    unsigned char* out = static_cast<unsigned char*>(target);

    // Source units that may be read (formats other than UTF-8).
    const uint32_t unit = unitSize(sourceFormat);
    uint32_t units = charsIn;
    if (bytesIn != 0 && bytesIn / unit < units) units = bytesIn / unit;

    if (sourceFormat == targetFormat && sourceFormat != IntlUtf8) {
        uint32_t n = units < capacity / unit ? units : capacity / unit;
        std::memcpy(out, in, size_t(n) * unit);
        sourceChars = targetChars = n;
        sourceBytes = targetBytes = n * unit;
        return 0;
    }
    if (sourceFormat == IntlBinary || targetFormat == IntlBinary) return IntlErrUnsupported;

    Source src{sourceFormat, in, 0, 0, false, sourceError(sourceFormat)};
    if (sourceFormat == IntlUtf8) {
        src.byteLimit = bytesIn != 0 ? bytesIn : SIZE_MAX;
        src.untilNul = bytesIn == 0;
        src.charLimit = charsIn;
    } else {
        src.byteLimit = size_t(units) * unit;
    }

    size_t written = 0;
    uint32_t writtenUnits = 0;
    Utf7Encoder utf7;
    int result = 0;
    for (;;) {
        char32_t cp;
        size_t nextPosition = 0;
        uint32_t nextChars = 0;
        int got = src.next(cp, nextPosition, nextChars);
        if (got == 0) break;
        if (got < 0) {
            result = src.invalid;
            break;
        }
        if (targetFormat == IntlUtf7) {
            Utf7Encoder after = utf7;
            unsigned char bytes[12];
            size_t n = after.encode(cp, bytes);
            if (written + n + after.closing() > capacity) break;
            std::memcpy(out + written, bytes, n);
            written += n;
            writtenUnits += uint32_t(n);
            utf7 = after;
        } else {
            Encoded e;
            encodeFixed(targetFormat, cp, e);
            if (written + e.length > capacity) break;
            std::memcpy(out + written, e.bytes, e.length);
            written += e.length;
            writtenUnits += e.units;
        }
        src.position = nextPosition;
        src.chars = nextChars;
    }
    if (targetFormat == IntlUtf7) { // room for the closing was kept
        size_t n = utf7.close(out + written);
        written += n;
        writtenUnits += uint32_t(n);
    }
    sourceChars = src.chars;
    sourceBytes = uint32_t(src.position);
    targetChars = writtenUnits;
    targetBytes = uint32_t(written);
    return result;
}

KOS_EXTERN_C const char* intlCCSFormatAsString(int format) {
    switch (format) {
    case IntlBinary:
        return "Binary";
    case IntlAnsi:
        return "ANSI";
    case IntlNativeUnicode:
        return "Native UNICODE";
    case IntlUtf16BE:
        return "UTF16 Big Endian";
    case IntlUtf16LE:
        return "UTF16 Little Endian";
    case IntlUtf7:
        return "UTF7";
    case IntlUtf8:
        return "UTF8";
    case IntlUtf32BE:
        return "UTF32 Big Endian";
    case IntlUtf32LE:
        return "UTF32 Little Endian";
    default:
        return "Unknown";
    }
}

KOS_EXTERN_C uint32_t intlGetMaxCharSize() {
    return 4;
}

KOS_EXTERN_C uint32_t intlUnicodeToCString(const char16_t* text, char* buffer, uint32_t size) {
    if (!text || !buffer || size == 0) return 0;
    uint32_t written = 0;
    for (size_t i = 0;; ++i) {
        char32_t cp = text[i];
        if (isLowSurrogate(cp)) break;
        if (isHighSurrogate(cp)) {
            if (!isLowSurrogate(text[i + 1])) break;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        size_t n = intl::utf8Length(cp);
        if (written + n > size) break;
        encodeUtf8(cp, reinterpret_cast<unsigned char*>(buffer) + written);
        written += uint32_t(n);
        if (cp == 0) return written;
    }
    buffer[0] = '\0';
    return 0;
}

KOS_EXTERN_C uint32_t intlCStringToUnicode(const char* text, char16_t* buffer, uint32_t size) {
    if (!text || !buffer || size == 0) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    uint32_t written = 0;
    for (;;) {
        char32_t cp;
        size_t n = decodeUtf8(p, SIZE_MAX, cp);
        if (n == 0) break;
        p += n;
        uint32_t needed = cp >= 0x10000 ? 2 : 1;
        if (written + needed > size) break;
        if (cp >= 0x10000) {
            buffer[written++] = char16_t(0xD800 + ((cp - 0x10000) >> 10));
            buffer[written++] = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            buffer[written++] = char16_t(cp);
        }
        if (cp == 0) return written;
    }
    buffer[0] = 0;
    return 0;
}

KOS_EXTERN_C uint32_t intlGetRequiredCStringSize(const char16_t* text) {
    if (!text) return 0;
    uint32_t units = 1;
    while (text[units - 1] != 0)
        ++units;
    return units * intlGetMaxCharSize();
}

// The zero-extended-ASCII test and a statistical test, each in both byte
// orders. The statistics: in UTF-16 text the high bytes of neighbouring
// units change much less than the low bytes (one script block).
KOS_EXTERN_C bool intlIsTextUnicode(const void* bytes, uint32_t size) {
    if (!bytes || size < 2 || size % 2 != 0) return false;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    const uint32_t units = size / 2;
    for (int order = 0; order < 2; ++order) {
        const int lowAt = order, highAt = 1 - order;
        bool ascii = true, anyText = false;
        for (uint32_t i = 0; i < units && ascii; ++i) {
            unsigned char low = p[2 * i + lowAt], high = p[2 * i + highAt];
            ascii = high == 0 && low < 0x80;
            anyText = anyText || low != 0;
        }
        if (ascii && anyText) return true;
        if (units < 2) continue;
        uint64_t lowChange = 0, highChange = 0;
        for (uint32_t i = 1; i < units; ++i) {
            int dl = int(p[2 * i + lowAt]) - int(p[2 * i - 2 + lowAt]);
            int dh = int(p[2 * i + highAt]) - int(p[2 * i - 2 + highAt]);
            lowChange += uint64_t(dl < 0 ? -dl : dl);
            highChange += uint64_t(dh < 0 ? -dh : dh);
        }
        if (lowChange > 0 && highChange * 3 < lowChange) return true;
    }
    return false;
}
