// Locale-aware text services: encoding conversion compared with the C
// library's iconv, number forms under a comma locale (de_DE.UTF-8, generated
// for the tests when the system lacks it), the numeric scanner, bounded
// formatting, comparisons, locale ids and the parsers' character classes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iconv.h>
#include <locale.h>
#include <random>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "intl_text.h"
#include "kelp_test_locale.h"
#include "kelp_test_support.h"
#include "kos_config.h"

namespace {

constexpr const char* German = "de_DE.UTF-8";

bool provideGermanLocale() {
    return kelptest::provideLocale("de_DE.UTF-8");
}

// One log directory for the process (the log reads its settings once), and
// the comma locale.
class IntlEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir = std::make_unique<kelptest::TempDir>();
        kelptest::writeFile(dir->file("Kelp.ini"),
                            "[KelpLog]\nLogDirectory=" + dir->file("logs") + "\n");
        setIniFileName(dir->file("Kelp.ini").c_str(), true);
        germanAvailable = provideGermanLocale();
    }
    void TearDown() override { dir.reset(); }

    static std::string logs() {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir->file("logs"), ec))
            if (e.is_regular_file()) all += kelptest::readFile(e.path().string());
        return all;
    }
    static std::unique_ptr<kelptest::TempDir> dir;
    static bool germanAvailable;
};
std::unique_ptr<kelptest::TempDir> IntlEnvironment::dir;
bool IntlEnvironment::germanAvailable = false;
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new IntlEnvironment);

std::string hex(const std::string& bytes) {
    std::string text;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x ", c);
        text += b;
    }
    return text;
}

// ---------------------------------------------------------------------------
// Encoding conversion

struct IconvResult {
    bool ok;
    std::string out; // what was converted before a failure, too
};

IconvResult iconvConvert(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, iconv_t(-1)) << from << " -> " << to;
    std::string out(in.size() * 8 + 16, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    bool ok = iconv(cd, &ip, &il, &op, &ol) != size_t(-1);
    if (ok) ok = iconv(cd, nullptr, nullptr, &op, &ol) != size_t(-1);
    out.resize(size_t(op - out.data()));
    iconv_close(cd);
    return {ok, out};
}

struct Format {
    IntlStringFormat format;
    const char* iconvName;
    uint32_t unit; // 0: counts are UTF-8 characters
};

const Format Formats[] = {
    {IntlUtf8, "UTF-8", 0},       {IntlAnsi, "UTF-8", 1},       {IntlUtf16LE, "UTF-16LE", 2},
    {IntlUtf16BE, "UTF-16BE", 2}, {IntlUtf32LE, "UTF-32LE", 4}, {IntlUtf32BE, "UTF-32BE", 4},
    {IntlUtf7, "UTF-7", 1},
};

struct Converted {
    int error;
    std::string out;
    uint32_t sourceChars, sourceBytes, targetChars, targetBytes;
};

// Converts a whole text of known length (or with the counts given).
Converted convert(const Format& from, const std::string& in, IntlStringFormat to,
                  uint32_t capacity = 1 << 16) {
    uint32_t chars = from.unit == 0 ? 0 : uint32_t(in.size() / from.unit);
    uint32_t bytes = uint32_t(in.size());
    std::string out(capacity, '\x7f');
    uint32_t targetChars = 0, targetBytes = capacity;
    int error = intlConvertString(from.format, chars, bytes, in.data(), to, targetChars,
                                  targetBytes, out.data());
    out.resize(targetBytes);
    return {error, out, chars, bytes, targetChars, targetBytes};
}

const char* const Texts[] = {
    "Hello, World",
    "a+b-c+-+",
    "~\\!\"#$%&*;<=>@[]^_`{|}",
    "tab\there\r\nnext line",
    "\xc3\xa9", // e acute
    "Gr\xc3\xbc\xc3\x9f"
    "e aus K\xc3\xb6ln",
    "\xc3\xa9-x \xc3\xa9.\xc3\xa9/\xc3\xa9"
    "a\xc3\xa9",
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", // three CJK characters
    "\xf0\x9f\x98\x80",                     // U+1F600
    "a\xf0\x9f\x98\x80"
    "b\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
    "c",
    "\xf4\x8f\xbf\xbf", // U+10FFFF
    "\xef\xbf\xbf\xef\xbb\xbf"
    "bom", // U+FFFF, U+FEFF
    "\xe2\x82\xac 10 \xe2\x80\xb0 \xc3\xbf",
};

// Converts a text (given in UTF-8) between every pair of encodings and
// compares each result with iconv's.
void expectAgreementWithIconv(const std::string& text) {
    for (const Format& from : Formats) {
        IconvResult source = iconvConvert(from.iconvName, "UTF-8", text);
        ASSERT_TRUE(source.ok);
        for (const Format& to : Formats) {
            if (from.format == to.format && from.format != IntlUtf8) continue;
            IconvResult expected = iconvConvert(to.iconvName, from.iconvName, source.out);
            ASSERT_TRUE(expected.ok);
            Converted got = convert(from, source.out, to.format);
            SCOPED_TRACE(std::string(from.iconvName) + " -> " + to.iconvName + " of " + hex(text));
            EXPECT_EQ(got.error, 0);
            EXPECT_EQ(hex(got.out), hex(expected.out));
            EXPECT_EQ(got.sourceBytes, source.out.size());
            EXPECT_EQ(got.targetBytes, expected.out.size());
        }
    }
}

TEST(IntlConvert, AgreesWithIconvForEveryPairOfEncodings) {
    std::string all;
    for (const char* text : Texts) {
        expectAgreementWithIconv(text);
        all += text;
    }
    expectAgreementWithIconv(all + all + all);
}

TEST(IntlConvert, RandomTextsAgreeWithIconv) {
    std::mt19937 random(20240611);
    const std::u32string specials = U"+-~\\/.:?!\t\r\n Aa0";
    for (int round = 0; round < 300; ++round) {
        std::u32string text;
        size_t length = 1 + random() % 24;
        for (size_t i = 0; i < length; ++i) {
            char32_t cp;
            switch (random() % 6) {
            case 0:
                cp = specials[random() % specials.size()];
                break;
            case 1:
                cp = 0x20 + random() % 0x5F;
                break;
            case 2:
                cp = 0x80 + random() % 0x780;
                break;
            case 3:
                cp = 0x800 + random() % (0xD800 - 0x800);
                break;
            case 4:
                cp = 0xE000 + random() % 0x2000;
                break;
            default:
                cp = 0x10000 + random() % 0x100000;
                break;
            }
            text += cp;
        }
        std::string utf8;
        for (char32_t cp : text) {
            std::string one = iconvConvert("UTF-8", "UTF-32LE",
                                           std::string(reinterpret_cast<const char*>(&cp), 4))
                                  .out;
            utf8 += one;
        }
        expectAgreementWithIconv(utf8);
        if (HasFailure()) break;
    }
}

TEST(IntlConvert, InvalidSourcesFailLikeIconvAfterTheValidPrefix) {
    struct Case {
        IntlStringFormat format;
        std::string bytes;
    } cases[] = {
        {IntlUtf8, std::string("ab\xc0\x80", 4)},        // overlong nul
        {IntlUtf8, "ab\xe0\x80\xaf"},                    // overlong slash
        {IntlUtf8, "ab\xf0\x80\x80\xaf"},                // overlong, four bytes
        {IntlUtf8, "ab\xed\xa0\x80"},                    // a surrogate
        {IntlUtf8, "ab\xf4\x90\x80\x80"},                // above U+10FFFF
        {IntlUtf8, "ab\x80"},                            // stray continuation byte as lead
        {IntlUtf8, "ab\xf8\x88\x80\x80\x80"},            // five-byte form
        {IntlUtf8, "ab\xe2\x82"},                        // cut at the end of the text
        {IntlUtf8, "ab\xc3x"},                           // lead byte without continuation
        {IntlAnsi, "ab\xc0\xaf"},                        // the process code page is UTF-8
        {IntlUtf16LE, std::string("a\0\x00\xdc", 4)},    // a low surrogate alone
        {IntlUtf16LE, std::string("a\0\x00\xd8", 4)},    // a high surrogate at the end
        {IntlUtf16BE, std::string("\0a\xd8\x00\0b", 6)}, // a high surrogate, no low
        {IntlUtf32LE, std::string("a\0\0\0\x00\xd8\0\0", 8)},
        {IntlUtf32BE, std::string("\0\0\0a\0\x11\0\0", 8)},
        {IntlUtf7, "a~b"},
        {IntlUtf7, "a\\b"},
        {IntlUtf7, "+AGEB-"},   // left-over bits not zero
        {IntlUtf7, "+A-"},      // six left-over bits
        {IntlUtf7, "+AGEA-"},   // eight left-over bits
        {IntlUtf7, "+2D0AYQ-"}, // a high surrogate, no low
        {IntlUtf7, "+3gA-"},    // a low surrogate alone
    };
    for (const Case& c : cases) {
        const Format& from = *std::find_if(std::begin(Formats), std::end(Formats),
                                           [&](const Format& f) { return f.format == c.format; });
        const int error = c.format == IntlAnsi                           ? IntlErrNoMapping
                          : c.format == IntlUtf8 || c.format == IntlUtf7 ? IntlErrInvalidUtf
                                                                         : IntlErrFromUnicode;
        for (const Format& to : Formats) {
            if (to.format == from.format) continue;
            SCOPED_TRACE(std::string(from.iconvName) + " -> " + to.iconvName + " of " +
                         hex(c.bytes));
            Converted got = convert(from, c.bytes, to.format);
            EXPECT_EQ(got.error, error);
            // iconv copies UTF-8 to UTF-8 without looking at it.
            if (std::strcmp(to.iconvName, from.iconvName) == 0) continue;
            IconvResult reference = iconvConvert(to.iconvName, from.iconvName, c.bytes);
            EXPECT_FALSE(reference.ok);
            if (to.format != IntlUtf7) { // iconv keeps a UTF-7 run open at the failure
                EXPECT_EQ(hex(got.out), hex(reference.out));
            }
        }
    }
}

TEST(IntlConvert, CountsLimitsAndCapacity) {
    struct Case {
        const char* what;
        IntlStringFormat from;
        std::string source;
        uint32_t chars, bytes, capacity;
        IntlStringFormat to;
        int error;
        std::string out;
        uint32_t sourceChars, sourceBytes, targetChars;
    } cases[] = {
        {"UTF-8 copy by whole characters", IntlUtf8, "\xc3\xa9xy", 2, 0, 10, IntlUtf8, 0,
         "\xc3\xa9x", 2, 3, 2},
        {"UTF-8 copy stops before a character that does not fit", IntlUtf8, "x\xc3\xa9", 0, 3, 2,
         IntlUtf8, 0, "x", 1, 1, 1},
        {"a nul-terminated UTF-8 text ends after its nul", IntlUtf8, std::string("ab\0cd", 6), 0, 0,
         20, IntlUtf16LE, 0, std::string("a\0b\0\0\0", 6), 3, 3, 3},
        {"UTF-16 byte orders swap every unit", IntlUtf16LE, std::string("a\0\xe9\0\x3d\xd8", 6), 2,
         0, 10, IntlUtf16BE, 0, std::string("\0a\0\xe9", 4), 2, 4, 2},
        {"native Unicode is UTF-16 little endian", IntlNativeUnicode, std::string("a\0", 2), 1, 0,
         4, IntlUtf16BE, 0, std::string("\0a", 2), 1, 2, 1},
        {"a pair is not split by the capacity", IntlUtf8, "a\xf0\x9f\x98\x80", 0, 5, 4, IntlUtf16LE,
         0, std::string("a\0", 2), 1, 1, 1},
        {"a pair is written whole", IntlUtf8, "a\xf0\x9f\x98\x80", 0, 5, 6, IntlUtf16LE, 0,
         std::string("a\0\x3d\xd8\x00\xde", 6), 2, 5, 3},
        {"UTF-32 beyond U+FFFF becomes a pair", IntlUtf32LE, std::string("\x00\xf6\x01\x00", 4), 1,
         0, 8, IntlUtf16LE, 0, std::string("\x3d\xd8\x00\xde", 4), 1, 4, 2},
        {"a character count that cuts a pair", IntlUtf16LE, std::string("a\0\x3d\xd8\x00\xde", 6),
         2, 0, 20, IntlUtf8, IntlErrFromUnicode, "a", 1, 2, 1},
        {"the byte count limits other sources", IntlUtf16LE, std::string("a\0b\0c\0", 6), 3, 4, 20,
         IntlUtf8, 0, "ab", 2, 4, 2},
        {"ANSI copies are not validated", IntlAnsi, "a\xff\xfe", 3, 0, 2, IntlAnsi, 0, "a\xff", 2,
         2, 2},
        {"binary copies 16-bit units", IntlBinary, "abcde", 2, 0, 3, IntlBinary, 0, "ab", 1, 2, 1},
        {"UTF-7 keeps room to close its run", IntlUtf8, "\xc3\xa9", 0, 2, 4, IntlUtf7, 0, "", 0, 0,
         0},
        {"UTF-7 closes its run", IntlUtf8, "\xc3\xa9", 0, 2, 5, IntlUtf7, 0, "+AOk-", 1, 2, 5},
        {"a nul stays a nul byte in UTF-7", IntlUtf8, std::string("\xc3\xa9\0", 3), 0, 0, 10,
         IntlUtf7, 0, std::string("+AOk-\0", 6), 2, 3, 6},
        {"a nul byte in UTF-7 is a nul character", IntlUtf7, std::string("+AOk-\0", 6), 6, 0, 10,
         IntlUtf8, 0, std::string("\xc3\xa9\0", 3), 6, 6, 2},
        {"binary converts to nothing else", IntlBinary, "ab", 1, 0, 10, IntlUtf8,
         IntlErrUnsupported, "", 0, 0, 0},
        {"format 4 is not known", IntlUtf8, "ab", 0, 2, 10, IntlStringFormat(4), IntlErrUnsupported,
         "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string target(c.capacity, '\x7f');
        uint32_t chars = c.chars, bytes = c.bytes, targetChars = 99, targetBytes = c.capacity;
        EXPECT_EQ(intlConvertString(c.from, chars, bytes, c.source.data(), c.to, targetChars,
                                    targetBytes, target.data()),
                  c.error);
        EXPECT_EQ(hex(target.substr(0, targetBytes)), hex(c.out));
        EXPECT_EQ(chars, c.sourceChars);
        EXPECT_EQ(bytes, c.sourceBytes);
        EXPECT_EQ(targetChars, c.targetChars);
        EXPECT_EQ(targetBytes, c.out.size());
        if (targetBytes < c.capacity) {
            EXPECT_EQ(target[targetBytes], '\x7f') << "written beyond";
        }
    }
}

TEST(IntlConvert, NullArgumentsAreRefused) {
    char target[8];
    uint32_t chars = 1, bytes = 1, targetChars = 0, targetBytes = sizeof target;
    EXPECT_EQ(intlConvertString(IntlUtf8, chars, bytes, nullptr, IntlUtf16LE, targetChars,
                                targetBytes, target),
              IntlErrUnsupported);
    EXPECT_EQ(targetBytes, 0u);
    targetBytes = sizeof target;
    EXPECT_EQ(intlConvertString(IntlUtf8, chars, bytes, "a", IntlUtf16LE, targetChars, targetBytes,
                                nullptr),
              IntlErrUnsupported);
}

TEST(IntlConvert, FormatNames) {
    const char* names[] = {"Unknown",
                           "Binary",
                           "ANSI",
                           "Native UNICODE",
                           "Unknown",
                           "UTF16 Big Endian",
                           "UTF16 Little Endian",
                           "UTF7",
                           "UTF8",
                           "UTF32 Big Endian",
                           "UTF32 Little Endian",
                           "Unknown"};
    for (int f = 0; f < 12; ++f)
        EXPECT_STREQ(intlCCSFormatAsString(f), names[f]) << f;
    EXPECT_STREQ(intlCCSFormatAsString(-1), "Unknown");
}

TEST(IntlConvert, NulTerminatedTextsBetweenUtf16AndTheCodePage) {
    const char16_t wide[] = u"K\u00f6ln \U0001F600";
    char narrow[32];
    const std::string expected = "K\xc3\xb6ln \xf0\x9f\x98\x80";
    EXPECT_EQ(intlUnicodeToCString(wide, narrow, sizeof narrow), expected.size() + 1);
    EXPECT_EQ(std::string(narrow), expected);
    EXPECT_LE(expected.size() + 1, intlGetRequiredCStringSize(wide));
    EXPECT_EQ(intlGetRequiredCStringSize(wide),
              (std::char_traits<char16_t>::length(wide) + 1) * intlGetMaxCharSize());
    EXPECT_EQ(intlGetRequiredCStringSize(nullptr), 0u);

    char16_t back[16];
    EXPECT_EQ(intlCStringToUnicode(narrow, back, 16), std::char_traits<char16_t>::length(wide) + 1);
    EXPECT_EQ(std::u16string(back), std::u16string(wide));

    // Too small, invalid or null: 0 and an empty text.
    char small[9];
    EXPECT_EQ(intlUnicodeToCString(wide, small, sizeof small), 0u);
    EXPECT_STREQ(small, "");
    const char16_t lone[] = {u'a', 0xD83D, u'b', 0};
    EXPECT_EQ(intlUnicodeToCString(lone, narrow, sizeof narrow), 0u);
    char16_t shortWide[7];
    EXPECT_EQ(intlCStringToUnicode(expected.c_str(), shortWide, 7), 0u); // 8 units with nul
    EXPECT_EQ(intlCStringToUnicode("ab\xc0\x80", back, 16), 0u);
    EXPECT_EQ(intlCStringToUnicode(nullptr, back, 16), 0u);
    EXPECT_EQ(intlUnicodeToCString(wide, nullptr, 10), 0u);
}

TEST(IntlConvert, TextUnicodeHeuristic) {
    auto bytesOf = [](const std::u16string& text, bool bigEndian) {
        std::string bytes;
        for (char16_t u : text) {
            char lo = char(u & 0xFF), hi = char(u >> 8);
            bytes += bigEndian ? hi : lo;
            bytes += bigEndian ? lo : hi;
        }
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
        bool unicode;
    } cases[] = {
        {"ASCII as UTF-16LE", bytesOf(u"Hello world", false), true},
        {"ASCII as UTF-16BE", bytesOf(u"Hello world", true), true},
        {"Cyrillic as UTF-16LE",
         bytesOf(u"\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440", false), true},
        {"Cyrillic as UTF-16BE",
         bytesOf(u"\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440", true), true},
        {"ASCII text", "Hello World! This is plain text.", false},
        {"UTF-8 text",
         "Gr\xc3\xbc\xc3\x9f"
         "e aus K\xc3\xb6ln, ja",
         false},
        {"odd length", std::string("a\0b\0c", 5), false},
        {"only nul bytes", std::string(8, '\0'), false},
        {"one unit, not ASCII", std::string("ab"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(intlIsTextUnicode(c.bytes.data(), uint32_t(c.bytes.size())), c.unicode) << c.what;
    EXPECT_FALSE(intlIsTextUnicode(nullptr, 4));
}

// ---------------------------------------------------------------------------
// Numbers

std::string formatted(char* (*f)(char*, int, double, int), double value, int decimals,
                      int size = 400) {
    std::vector<char> buffer(size_t(size) + 1, '#');
    char* r = f(buffer.data(), size, value, decimals);
    return r ? std::string(r) : std::string("<null>");
}
std::string formattedFloat(char* (*f)(char*, int, float, int), float value, int decimals) {
    char buffer[400];
    char* r = f(buffer, sizeof buffer, value, decimals);
    return r ? std::string(r) : std::string("<null>");
}
std::string formattedLong(char* (*f)(char*, int, long double, int), long double value,
                          int decimals) {
    char buffer[400];
    char* r = f(buffer, sizeof buffer, value, decimals);
    return r ? std::string(r) : std::string("<null>");
}

TEST(IntlNumbers, ShortFormsAreWrittenOutInPlainDigits) {
    struct Case {
        double value;
        int decimals;
        std::string expected;
    } cases[] = {
        {1.5e-5, 0, "0.000015"},
        {-1.25e-7, 0, "-0.000000125"},
        {1.5e20, 0, "15" + std::string(19, '0')},
        {1e300, 0, "1" + std::string(300, '0')},
        {1e-300, 0, "0." + std::string(299, '0') + "1"},
        {0.1, 0, "0.1"},
        {123456789012345.0, 0, "123456789012345"},
        {2.0 / 3.0, 0, "0.666666666666667"},
        {2.5, 2, "2.50"},
        {-2.125, 1, "-2.1"},
        {1e22, 1, "10000000000000000000000.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatted(intlDoubleToString, c.value, c.decimals), c.expected) << c.value;
        EXPECT_EQ(formatted(intlDoubleToStringFixed, c.value, c.decimals), c.expected) << c.value;
    }
    // Plain forms that would not fit the work buffer keep the exponent.
    EXPECT_NE(formatted(intlDoubleToStringFixed, 1e-320, 0).find("e-"), std::string::npos);
    EXPECT_EQ(formattedFloat(intlFloatToStringFixed, 1.5e-5f, 0), "0.000015");
    EXPECT_EQ(formattedFloat(intlFloatToStringFixed, 3.4e38f, 0), "34" + std::string(37, '0'));
    EXPECT_NE(formattedFloat(intlFloatToStringFixed, 1e-40f, 0).find("e-"), std::string::npos);
    EXPECT_EQ(formattedFloat(intlFloatToString, 0.1f, 3), "0.100");
    EXPECT_EQ(formatted(intlDoubleToString, NAN, 0), "nan");
    EXPECT_EQ(formatted(intlDoubleToString, -INFINITY, 0), "-inf");
}

TEST(IntlNumbers, LongDoubleShortFormKeepsAllItsDigits) {
    EXPECT_EQ(formattedLong(intlLDoubleToStringFixed, 1.0L / 3.0L, 0), "0." + std::string(18, '3'));
    EXPECT_EQ(formattedLong(intlLDoubleToStringFixed, 0.1L, 0), "0.1");
    EXPECT_EQ(formattedLong(intlLDoubleToStringFixed, 123456789012345678.0L, 0),
              "123456789012345678");
    EXPECT_EQ(formattedLong(intlLDoubleToStringFixed, 1e20L, 0), "1" + std::string(20, '0'));
    EXPECT_EQ(formattedLong(intlLDoubleToStringFixed, 1e4000L, 0), "1e+4000");
    EXPECT_EQ(formattedLong(intlLDoubleToString, 2.5L, 3), "2.500");
}

TEST(IntlNumbers, BufferAndArgumentLimits) {
    EXPECT_EQ(formatted(intlDoubleToStringFixed, 123456.0, 0, 4), "123"); // cut to size - 1
    EXPECT_EQ(formatted(intlDoubleToStringFixed, 123456.0, 0, 1), "");
    EXPECT_EQ(formatted(intlDoubleToStringFixed, 1.0, -1), "<null>");
    EXPECT_EQ(formatted(intlDoubleToStringFixed, 1.0, 0, 0), "<null>");
    EXPECT_EQ(intlDoubleToString(nullptr, 10, 1.0, 0), nullptr);
    char buffer[8];
    EXPECT_EQ(intlFloatToString(buffer, sizeof buffer, 1.0f, -2), nullptr);
    EXPECT_EQ(intlLDoubleToStringFixed(buffer, 0, 1.0L, 0), nullptr);
}

TEST(IntlNumbers, ParsesTheFixedForm) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {
        {"2.5", 2.5}, {"-1e3", -1000.0}, {"  7.25xyz", 7.25}, {"abc", 0.0}, {"2,5", 2.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(intlStringToDoubleFixed(c.text), c.value) << c.text;
    EXPECT_EQ(intlStringToDoubleFixed(nullptr), 0.0);
    std::string longText = "0." + std::string(400, '0') + "1e402";
    EXPECT_DOUBLE_EQ(intlStringToDoubleFixed(longText.c_str()), 10.0);
}

// Runs a test with the process locale switched to de_DE.UTF-8.
class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(IntlEnvironment::germanAvailable)
            << "de_DE.UTF-8 could not be generated (is the locales package installed?)";
        previous_ = setlocale(LC_ALL, nullptr);
        ASSERT_NE(setlocale(LC_ALL, German), nullptr);
    }
    void TearDown() override {
        if (!previous_.empty()) setlocale(LC_ALL, previous_.c_str());
    }
    std::string previous_;
};

TEST_F(CommaLocale, FixedFormsKeepThePointLocaleFormsTakeTheComma) {
    struct Case {
        double value;
        int decimals;
        const char* fixed;
        const char* locale;
    } cases[] = {
        {2.5, 2, "2.50", "2,50"},
        {1.5e-5, 0, "0.000015", "0,000015"},
        {-1.25e-7, 0, "-0.000000125", "-0,000000125"},
        {1.5e20, 0, "150000000000000000000", "150000000000000000000"},
        {1234.5, 0, "1234.5", "1234,5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatted(intlDoubleToStringFixed, c.value, c.decimals), c.fixed);
        EXPECT_EQ(formatted(intlDoubleToString, c.value, c.decimals), c.locale);
    }
    EXPECT_EQ(formattedFloat(intlFloatToStringFixed, 0.25f, 0), "0.25");
    EXPECT_EQ(formattedFloat(intlFloatToString, 0.25f, 0), "0,25");
    EXPECT_EQ(formattedLong(intlLDoubleToStringFixed, 2.5L, 1), "2.5");
    EXPECT_EQ(formattedLong(intlLDoubleToString, 2.5L, 1), "2,5");

    char text[32];
    ASSERT_NE(intlDoubleToStringFixed(text, sizeof text, 2.5, 2), nullptr);
    EXPECT_EQ(intlStringToDoubleFixed(text), 2.5);
    EXPECT_EQ(intlStringToDoubleFixed("1234.75"), 1234.75);
}

TEST_F(CommaLocale, LocaleFormsFollowTheCallingThreadsLocale) {
    locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    ASSERT_NE(c, locale_t(0));
    std::string inThread;
    std::thread([&] {
        uselocale(c);
        inThread = formatted(intlDoubleToString, 2.5, 2);
        uselocale(LC_GLOBAL_LOCALE);
    }).join();
    freelocale(c);
    EXPECT_EQ(inThread, "2.50");
    EXPECT_EQ(formatted(intlDoubleToString, 2.5, 2), "2,50");
}

TEST(IntlLoad, ProcessLocaleIsTheUsersFromTheStart) {
    ASSERT_TRUE(IntlEnvironment::germanAvailable);
    kelptest::TempDir dir;
    auto child = kelptest::Child::spawn({kelptest::program("intl_locale_probe")},
                                        {{"LC_ALL", German}}, dir.file("out"));
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status(), 0);
    EXPECT_EQ(kelptest::readFile(dir.file("out")), "2,50|2.50|0407\n");
}

// ---------------------------------------------------------------------------
// Scanning and formatting

TEST(IntlScan, NumericScanner) {
    int32_t a = -99, b = -99;
    int16_t h = -99;
    uint16_t hu = 0, hu2 = 0;
    uint32_t u = 0, v = 0;
    EXPECT_EQ(intlSscanNumeric("12-7", "%d-%hd", &a, &h), 2);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(h, 7);
    EXPECT_EQ(intlSscanNumeric("1.2 3.4", "%hu.%u %hu.%lu", &hu, &u, &hu2, &v), 4);
    EXPECT_EQ(hu, 1);
    EXPECT_EQ(u, 2u);
    EXPECT_EQ(hu2, 3);
    EXPECT_EQ(v, 4u);
    EXPECT_EQ(intlSscanNumeric("  -42 +8", "%ld %d", &a, &b), 2);
    EXPECT_EQ(a, -42);
    EXPECT_EQ(b, 8);

    struct Case {
        const char* text;
        const char* format;
        int stored;
    } stops[] = {
        {"a12", "%d", 0},     // not a digit, blank or sign
        {"12,7", "%d-%d", 1}, // the literal does not match
        {"-", "%d", 0},       // a sign without digits
        {"12", "%d %d", 1},   // the text ends
        {"", "%d", 0},
    };
    for (const Case& c : stops) {
        a = b = -99;
        EXPECT_EQ(intlSscanNumeric(c.text, c.format, &a, &b), c.stored) << c.text;
    }

    // Values beyond the width's range are kept at its limits.
    EXPECT_EQ(intlSscanNumeric("70000 99999999999 -70000", "%hu %d %hd", &hu, &a, &h), 3);
    EXPECT_EQ(hu, 65535);
    EXPECT_EQ(a, INT32_MAX);
    EXPECT_EQ(h, INT16_MIN);
}

TEST(IntlScan, InvalidSpecifierIsLoggedAndGivesZero) {
    int32_t a = 0;
    EXPECT_EQ(intlSscanNumeric("12-7", "%x", &a), 0);
    EXPECT_EQ(intlSscanNumeric("12 7", "%d %s", &a, &a), 0); // also after stored values
    std::string logs = IntlEnvironment::logs();
    EXPECT_NE(logs.find("intlSscanNumeric: invalid format specifier (x)"), std::string::npos)
        << logs;
    EXPECT_NE(logs.find("intlSscanNumeric: invalid format specifier (s)"), std::string::npos);
}

TEST(IntlFormat, SnprintfIsBoundedAndTerminated) {
    struct Case {
        size_t size;
        int result;
        const char* text;
    } cases[] = {
        {20, 9, "value: 42"},
        {10, 9, "value: 42"}, // exactly fits with its terminator
        {9, -1, "value: 4"},  // cut and still terminated
        {1, -1, ""},
    };
    for (const Case& c : cases) {
        char buffer[32];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(intlSnprintf(buffer, c.size, "value: %d", 42), c.result) << c.size;
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(buffer[c.size], '#') << "written beyond the size";
    }
    char buffer[4] = "abc";
    EXPECT_EQ(intlSnprintf(buffer, 0, "x"), -1);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(intlSnprintf(nullptr, 10, "x"), 0);
    EXPECT_EQ(intlSnprintf(buffer, sizeof buffer, nullptr), 0);
}

TEST(IntlFormat, SprintfIsBoundedByTheArray) {
    struct {
        char text[8];
        char guard[8];
    } record;
    std::memset(&record, '#', sizeof record);
    EXPECT_EQ(intlSprintf(record.text, "%s", "a longer text"), -1);
    EXPECT_STREQ(record.text, "a longe");
    EXPECT_EQ(record.guard[0], '#');
    EXPECT_EQ(intlSprintf(record.text, "%d%s", 12, "ab"), 4);
    EXPECT_STREQ(record.text, "12ab");
}

TEST(IntlFormat, DisplayMessagesAreCutToTheirLimit) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(intlDisplayMessage("%s %d\n", "line", 7), 7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "line 7\n");

    std::string huge(20000, 'x');
    testing::internal::CaptureStderr();
    EXPECT_EQ(intlDisplayErrorMessage("%s", huge.c_str()), 10239);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(10239, 'x'));
}

// ---------------------------------------------------------------------------
// Comparison and case

int sign(int v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

TEST(IntlCompare, FixedAndLegacyCaseFolding) {
    struct Case {
        const char* a;
        const char* b;
        int fixed;  // sign of intlStricmpFixed
        int legacy; // sign of intlLegacyStricmp
    } cases[] = {
        {"Kelp.INI", "kelp.ini", 0, 0},
        {"@", "`", 0, -1},        // the at sign and the grave accent
        {"\xc0", "\xe0", 0, -1},  // Latin-1 capital and small A with grave
        {"\xde", "\xfe", 0, -1},  // thorn
        {"\xd7", "\xf7", -1, -1}, // the multiplication sign is no capital
        {"abc", "ABD", -1, -1},
        {"abc", "ab", 1, 1},
        {"\x80", "a", 1, -1}, // unsigned against signed bytes
        {"", "", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(intlStricmpFixed(c.a, c.b)), c.fixed) << c.a << " " << c.b;
        EXPECT_EQ(sign(intlLegacyStricmp(c.a, c.b)), c.legacy) << c.a << " " << c.b;
    }
    EXPECT_EQ(intlStrnicmpFixed("KELPserver", "kelp", 4), 0);
    EXPECT_NE(intlStrnicmpFixed("KELPserver", "kelq", 4), 0);
    EXPECT_EQ(intlStricmpFixed("A", "c"), 'a' - 'c'); // the difference of the mapped bytes
}

TEST(IntlCompare, CaseChangesAndReversal) {
    char text[] = "aBc-\xc3\xa9z";
    EXPECT_STREQ(intlStruprFixed(text), "ABC-\xc3\xa9Z");
    EXPECT_STREQ(intlStrlwrFixed(text), "abc-\xc3\xa9z");
    char word[] = "abcd";
    EXPECT_STREQ(intlStrrev(word), "dcba");
    char one[] = "x";
    EXPECT_STREQ(intlStrrev(one), "x");
    char empty[] = "";
    EXPECT_STREQ(intlStrrev(empty), "");
    EXPECT_EQ(intlStrrev(nullptr), nullptr);
    EXPECT_EQ(intlStruprFixed(nullptr), nullptr);
}

TEST(IntlCompare, NativeAgainstUtf8) {
    EXPECT_EQ(intlStrcmpNativeUTF8("K\xc3\xb6ln", "K\xc3\xb6ln"), 0);
    EXPECT_LT(intlStrcmpNativeUTF8("abc", "abd"), 0);
    EXPECT_GT(intlStrcmpNativeUTF8("abcd", "abc"), 0);
    EXPECT_LT(intlStrcmpNativeUTF8("ab", "abc"), 0);
    // Bytes compare as signed characters: a byte above 127 is below "a".
    EXPECT_LT(intlStrcmpNativeUTF8("\xc3\xa9", "a"), 0);
    EXPECT_EQ(intlStrcmpNativeUTF8("a\xc0\x80", "a\xc0\x80"), -1);
    EXPECT_NE(IntlEnvironment::logs().find(
                  "intlStrcmpNativeUTF8: Unexpected string conversion error (1418)"),
              std::string::npos);
}

TEST_F(CommaLocale, LocaleComparisonsIgnoreCaseBeyondAscii) {
    struct Case {
        const char* a;
        const char* b;
        uint32_t count;
        int expected;
    } cases[] = {
        {"M\xc3\x84RZ", "m\xc3\xa4rz", 30, 0}, {"Januar", "JANU", 4, 0}, {"jan", "JANUARY", 3, 0},
        {"janu", "January", 30, -1},           {"abc", "abd", 30, -1},   {"b", "A", 30, 1},
        {"\xc3\x84pfel", "Birne", 30, -1}, // the locale's order, not the bytes'
    };
    for (const Case& c : cases)
        EXPECT_EQ(intlStrnicmp(c.a, c.b, c.count), c.expected) << c.a << " " << c.b;
}

TEST(IntlCompare, CompareStringInAGivenLocale) {
    ASSERT_TRUE(IntlEnvironment::germanAvailable);
    const uint32_t de = 0x0407;
    EXPECT_EQ(intlCompareString(de, true, "\xc3\x84PFEL", -1, "\xc3\xa4pfel", -1), 0);
    EXPECT_NE(intlCompareString(de, false, "\xc3\x84PFEL", -1, "\xc3\xa4pfel", -1), 0);
    EXPECT_EQ(intlCompareString(de, false, "\xc3\x84pfel", -1, "Birne", -1), -1);
    EXPECT_EQ(intlCompareString(de, false, "abcX", 3, "abcY", 3), 0);
    EXPECT_EQ(intlCompareString(de, false, "abc", 2, "abd", -1), -1);
    // A language without a locale here compares in the neutral UTF-8 locale.
    EXPECT_EQ(intlCompareString(0x0436, false, "b", -1, "a", -1), 1);
    EXPECT_EQ(intlCompareString(0x0409, true, nullptr, -1, "", -1), 0);
}

// ---------------------------------------------------------------------------
// Locale ids and character classes

TEST(IntlLocales, IdsAndPosixNames) {
    struct Case {
        const char* name;
        uint32_t id;
    } names[] = {
        {"de_DE.UTF-8", 0x0407}, {"en_NZ", 0x1409},       {"de_AT@euro", 0x0C07},
        {"fr_XX.UTF-8", 0x040C}, {"C", 0x0409},           {"POSIX", 0x0409},
        {"C.UTF-8", 0x0409},     {"xx_YY", 0x0409},       {"", 0x0409},
        {nullptr, 0x0409},       {"zh_TW.UTF-8", 0x0404}, {"pt_PT", 0x0816},
    };
    for (const Case& c : names)
        EXPECT_EQ(intlLocaleIdFromName(c.name), c.id) << (c.name ? c.name : "null");

    char buffer[32];
    EXPECT_TRUE(intlLocaleNameFromId(0x0407, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "de_DE.UTF-8");
    EXPECT_TRUE(intlLocaleNameFromId(0x1007, buffer, sizeof buffer)); // de-LU
    EXPECT_STREQ(buffer, "de_LU.UTF-8");
    EXPECT_TRUE(intlLocaleNameFromId(0x4407, buffer, sizeof buffer)); // by its language
    EXPECT_STREQ(buffer, "de_DE.UTF-8");
    EXPECT_TRUE(intlLocaleNameFromId(0x007F, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "C.UTF-8");
    EXPECT_FALSE(intlLocaleNameFromId(0x0436, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");
    EXPECT_FALSE(intlLocaleNameFromId(0x0407, buffer, 11)); // no room for the terminator

    for (uint32_t id : {0x0407u, 0x0C07u, 0x0007u, 0x1409u, 0x007Fu, 0x0400u})
        EXPECT_TRUE(intlIsValidLocaleId(id)) << std::hex << id;
    for (uint32_t id : {0x0436u, 0x03FFu, 0x0036u})
        EXPECT_FALSE(intlIsValidLocaleId(id)) << std::hex << id;
}

TEST(IntlLocales, DefaultLocaleComesFromTheEnvironment) {
    struct Saved {
        std::string name;
        bool set;
    } saved[2];
    const char* vars[] = {"LC_ALL", "LANG"};
    for (int i = 0; i < 2; ++i) {
        const char* v = getenv(vars[i]);
        saved[i] = {v ? v : "", v != nullptr};
    }
    setenv("LC_ALL", "fr_CA.UTF-8", 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(intlGetDefaultLocaleId(), 0x0C0Cu);
    unsetenv("LC_ALL");
    EXPECT_EQ(intlGetDefaultLocaleId(), 0x0407u);
    unsetenv("LANG");
    EXPECT_EQ(intlGetDefaultLocaleId(), 0x0409u);
    for (int i = 0; i < 2; ++i) {
        if (saved[i].set)
            setenv(vars[i], saved[i].name.c_str(), 1);
        else
            unsetenv(vars[i]);
    }
}

TEST(IntlLocales, NlsInitialiseTakesTheEnvironmentsLocale) {
    ASSERT_TRUE(IntlEnvironment::germanAvailable);
    std::string previous = setlocale(LC_ALL, nullptr);
    const char* lcAll = getenv("LC_ALL");
    std::string savedLcAll = lcAll ? lcAll : "";
    setenv("LC_ALL", German, 1);
    EXPECT_EQ(nlsInitialise(), 0);
    EXPECT_STREQ(setlocale(LC_NUMERIC, nullptr), German);
    EXPECT_EQ(formatted(intlDoubleToString, 0.5, 1), "0,5");
    if (lcAll)
        setenv("LC_ALL", savedLcAll.c_str(), 1);
    else
        unsetenv("LC_ALL");
    setlocale(LC_ALL, previous.c_str());
}

TEST(IntlClasses, LettersAndDigitsOfTheParsers) {
    struct Case {
        char c;
        bool alpha, alphaNumeric;
    } cases[] = {
        {'a', true, true},    {'Z', true, true},    {'0', false, true},  {'9', false, true},
        {'-', false, false},  {' ', false, false},  {'/', false, false}, {'\0', false, false},
        {'\xc3', true, true}, {'\xa4', true, true}, {'@', false, false}, {'[', false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(intlIsCharAlpha(c.c), c.alpha) << int(c.c);
        EXPECT_EQ(intlIsCharAlphaNumeric(c.c), c.alphaNumeric) << int(c.c);
    }
}

} // namespace
