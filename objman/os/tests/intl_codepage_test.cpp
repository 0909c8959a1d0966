// ctest-label: concurrency
// Code pages through the converter: what is known and what is refused, the
// stops of a conversion (invalid, cut, full), shift states and their end,
// the letters a decoder holds back, lead-byte ranges, and converters reused
// by a thread or used by several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "intl_codepage.h"

namespace {

struct Decoded {
    int result;
    std::u32string codes;
    size_t taken; // bytes
};

Decoded decode(IntlCodePage& decoder, const std::string& text, size_t room = 64) {
    std::vector<char32_t> buffer(room);
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    char32_t* out = buffer.data();
    size_t outLeft = room;
    int result = decoder.decode(in, left, out, outLeft);
    if (result == 0) result = decoder.finish(out, outLeft);
    return Decoded{result, std::u32string(buffer.data(), out), text.size() - left};
}

struct Encoded {
    int result;
    std::string bytes;
    size_t taken; // code points
};

Encoded encode(IntlCodePage& encoder, const std::u32string& codes, size_t room = 64) {
    std::string buffer(room, '\0');
    const char32_t* in = codes.data();
    size_t left = codes.size();
    unsigned char* out = reinterpret_cast<unsigned char*>(buffer.data());
    size_t outLeft = room;
    int result = encoder.encode(in, left, out, outLeft);
    if (result == 0) result = encoder.finish(out, outLeft);
    return Encoded{result, buffer.substr(0, room - outLeft), codes.size() - left};
}

TEST(IntlCodePage, KnownAndRefusedCodePages) {
    for (int codePage : {1252, 932, 28591, 20866, 936, 437, 37, 54936, 65001, 50221}) {
        IntlCodePage decoder(codePage, IntlCodePage::Decode);
        IntlCodePage encoder(codePage, IntlCodePage::Encode);
        EXPECT_EQ(decoder.error(), 0) << codePage;
        EXPECT_EQ(encoder.error(), 0) << codePage;
    }
    // No table here, a table of another code page (Mac Icelandic), or no
    // one-byte text at all (UTF-16).
    for (int codePage : {0, -1, 10001, 10079, 57002, 52936, 924, 1200, 12000}) {
        IntlCodePage decoder(codePage, IntlCodePage::Decode);
        EXPECT_EQ(decoder.error(), EINVAL) << codePage;
        const unsigned char* in = reinterpret_cast<const unsigned char*>("a");
        size_t left = 1;
        char32_t code;
        char32_t* out = &code;
        size_t outLeft = 1;
        EXPECT_EQ(decoder.decode(in, left, out, outLeft), EINVAL) << codePage;
        IntlCodePageInfo info;
        EXPECT_EQ(intlGetCodePageInfo(codePage, &info), EINVAL) << codePage;
    }
}

TEST(IntlCodePage, ConversionsStopWhereTheyMust) {
    struct Case {
        const char* what;
        int codePage;
        std::string text;
        size_t room;
        int result;
        std::u32string codes;
        size_t taken;
    } cases[] = {
        {"whole", 1252, "a\x80z", 64, 0, U"a\u20ACz", 3},
        {"no character", 1252, "a\x81z", 64, EILSEQ, U"a", 1},
        {"a pair", 932, "\x82\xA0x", 64, 0, U"\u3042x", 3},
        {"cut by the end", 932, "x\x82", 64, EINVAL, U"x", 1},
        {"four bytes", 54936, "\x81\x30\x81\x30", 64, 0, U"\u0080", 4},
        {"full", 28591, "abcd", 2, E2BIG, U"ab", 2},
        {"a shift state", 50221, "\x1B$B\x24\x22\x1B(Bz", 64, 0, U"\u3042z", 9},
        // A held-back letter comes out before the byte that stops.
        {"held back", 1255, "\xE0\xFF", 64, EILSEQ, U"\u05D0", 1},
        {"held back to the end", 1255, "\xE0", 64, 0, U"\u05D0", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IntlCodePage decoder(c.codePage, IntlCodePage::Decode);
        Decoded d = decode(decoder, c.text, c.room);
        EXPECT_EQ(d.result, c.result);
        EXPECT_EQ(d.codes, c.codes);
        EXPECT_EQ(d.taken, c.taken);
    }
}

TEST(IntlCodePage, EncodingEndsTheShiftState) {
    struct Case {
        int codePage;
        std::u32string codes;
        size_t room;
        int result;
        std::string bytes;
        size_t taken;
    } cases[] = {
        {1252, U"a\u20AC", 64, 0, "a\x80", 2},
        {1252, U"a\u3042", 64, EILSEQ, "a", 1},
        {932, U"\u3042", 64, 0, "\x82\xA0", 1},
        {65001, U"\u00E9", 1, E2BIG, "", 0},
        {50221, U"a\u3042", 64, 0, "a\x1B$B\x24\x22\x1B(B", 2},
        {37, U"AB", 64, 0, "\xC1\xC2", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        IntlCodePage encoder(c.codePage, IntlCodePage::Encode);
        Encoded e = encode(encoder, c.codes, c.room);
        EXPECT_EQ(e.result, c.result);
        EXPECT_EQ(e.bytes, c.bytes);
        EXPECT_EQ(e.taken, c.taken);
    }
    // The closing sequence alone does not fit: nothing is written.
    IntlCodePage encoder(50221, IntlCodePage::Encode);
    std::u32string kana = U"\u3042";
    const char32_t* in = kana.data();
    size_t left = 1;
    unsigned char buffer[8];
    unsigned char* out = buffer;
    size_t outLeft = 5;
    ASSERT_EQ(encoder.encode(in, left, out, outLeft), 0);
    unsigned char* closing = out;
    size_t closingLeft = 2;
    EXPECT_EQ(encoder.finish(closing, closingLeft), E2BIG);
    EXPECT_EQ(closing, out);
}

// A converter a thread reuses starts again in the initial shift state.
TEST(IntlCodePage, AReusedConverterStartsInTheInitialState) {
    {
        IntlCodePage decoder(50221, IntlCodePage::Decode);
        Decoded d = decode(decoder, "\x1B$B\x24\x22", 64); // left in the two-byte set
        EXPECT_EQ(d.codes, U"\u3042");
        IntlCodePage encoder(50221, IntlCodePage::Encode);
        std::u32string kana = U"\u3042";
        const char32_t* in = kana.data();
        size_t left = 1;
        unsigned char buffer[16];
        unsigned char* out = buffer;
        size_t outLeft = sizeof buffer;
        ASSERT_EQ(encoder.encode(in, left, out, outLeft), 0); // not ended
    }
    IntlCodePage decoder(50221, IntlCodePage::Decode);
    EXPECT_EQ(decode(decoder, "\x24\x22").codes, U"$\"");
    IntlCodePage encoder(50221, IntlCodePage::Encode);
    EXPECT_EQ(encode(encoder, U"a").bytes, "a");
}

TEST(IntlCodePage, LeadByteRanges) {
    struct Case {
        int codePage;
        uint32_t ranges;
        std::vector<uint8_t> leadBytes;
    } cases[] = {
        {1252, 0, {}},
        {932, 2, {0x81, 0x9F, 0xE0, 0xFC}},
        {936, 1, {0x81, 0xFE}},
        {20932, 2, {0x8E, 0x8F, 0xA0, 0xFE}},
        {949, 2, {0x81, 0xC8, 0xCA, 0xFD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        IntlCodePageInfo info;
        std::memset(&info, 0x55, sizeof info);
        ASSERT_EQ(intlGetCodePageInfo(c.codePage, &info), 0);
        EXPECT_EQ(info.leadRanges, c.ranges);
        std::vector<uint8_t> leads(info.leadBytes, info.leadBytes + 2 * c.ranges);
        EXPECT_EQ(leads, c.leadBytes);
        EXPECT_EQ(info.leadBytes[2 * c.ranges], 0);
        EXPECT_EQ(info.leadBytes[2 * c.ranges + 1], 0);
    }
}

// Each thread converts with converters of its own.
TEST(IntlCodePage, ThreadsConvertAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &failures] {
            const int codePage = t % 2 ? 932 : 50221;
            const std::string text = t % 2 ? "\x82\xA0" : "\x1B$B\x24\x22\x1B(B";
            for (int i = 0; i < 300; ++i) {
                IntlCodePage decoder(codePage, IntlCodePage::Decode);
                Decoded d = decode(decoder, text);
                if (d.result != 0 || d.codes != U"\u3042") ++failures;
                IntlCodePage encoder(codePage, IntlCodePage::Encode);
                if (encode(encoder, U"\u3042").bytes != text) ++failures;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
}

} // namespace
