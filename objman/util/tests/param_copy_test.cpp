// Copying values between cells, caller buffers, object buffers and strings;
// negation and the byte views of cells.
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "decimal.h"
#include "dsk_param.h"
#include "kelp_string.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kom_log.h"
#include "param_cells.h"
#include "param_copy.h"

KELPTEST_OWN_INI_FILE();

namespace {

using kelptest::LogCapture;

std::string hexFormat(const char* line, unsigned format) {
    char text[160];
    std::snprintf(text, sizeof text, line, format);
    return text;
}

// A cell of one format holding a value; text and byte blocks point into
// storage of the cell's own, handler-held values are freed with the cell.
// Neither copied nor moved: cells point into it.
struct TestCell {
    explicit TestCell(PFormat format) {
        std::memset(&cell, 0xCD, sizeof cell);
        cell.header = {format, USAGE_INPUT, 0};
    }
    TestCell(PFormat format, const std::string& value) : TestCell(format) {
        storage = value;
        storage.reserve(value.size() + 600); // room for copies into blocks
        char* p = storage.data();
        uint32_t n = uint32_t(value.size());
        DskBytes& b = cell.body;
        switch (format) {
        case DSKCSTRING:
            b.pText = p;
            break;
        case DSKSTRING:
            b.string.length = uint16_t(n);
            std::memcpy(b.string.text, p, n);
            break;
        case DSKCHARACTER:
            b.character = value.empty() ? 0 : value[0];
            break;
        case DSKBINARY:
            b.binary.length = uint16_t(n);
            std::memcpy(b.binary.bytes, p, n);
            break;
        case DSKCHARBLOCKPOINTER:
            b.charBlockPtr = {p, 0, n, n + 1};
            break;
        case DSKSTRINGBLOCK:
            b.stringBlock.position = 0;
            b.stringBlock.length = uint16_t(n);
            std::memcpy(b.stringBlock.text, p, n);
            break;
        case DSKKELPSTRING:
            EXPECT_EQ(0, paramCreateKelpString(&cell, p, n, 0xFFFFFFFFu));
            break;
        case DSKKELPBINARY:
            EXPECT_EQ(0, paramCreateKelpBinary(&cell, reinterpret_cast<unsigned char*>(p), n,
                                               0xFFFFFFFFu));
            break;
        case DSKBINARYBLOCKPOINTER:
            b.binaryBlockPtr = {reinterpret_cast<unsigned char*>(p), 0, n, n};
            break;
        default:
            ADD_FAILURE() << "no value form for format " << format;
        }
    }
    ~TestCell() { paramDeleteKelpAny(&cell); }
    TestCell(const TestCell&) = delete;
    TestCell& operator=(const TestCell&) = delete;

    DskParam* operator&() { return &cell; }
    ShortDskParam* shortCell() { return reinterpret_cast<ShortDskParam*>(&cell); }

    DskParam cell;
    std::string storage;
};

// Packed fields are read by value: gtest's macros bind references.
template <class T> T valueOf(T value) {
    return value;
}
PFormat formatOf(const DskParam& c) {
    return c.header.format;
}
int moreOf(const DskParam& c) {
    return c.header.more;
}

std::string handlerText(const DskParam& c, int op) {
    void* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(0, c.body.kelpValue.handler(op, c.body.kelpValue.owner, &data, &length));
    return std::string(static_cast<const char*>(data), length);
}
std::string textOf(const DskParam& c) {
    return handlerText(c, DSKOP_TEXT_GET);
}
std::string bytesOf(const DskParam& c) {
    return handlerText(c, DSKOP_BYTES_GET);
}

// An object buffer whose value area holds capacity bytes, filled with '.'.
std::vector<unsigned char> objectBuffer(uint32_t capacity) {
    std::vector<unsigned char> buffer(43 + capacity, '.');
    uint32_t length = capacity + 14;
    std::memcpy(buffer.data() + 5, &length, 4);
    return buffer;
}
std::string areaOf(const std::vector<unsigned char>& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data()) + 43, buffer.size() - 43);
}
DskBuffer* asBuffer(std::vector<unsigned char>& buffer) {
    return reinterpret_cast<DskBuffer*>(buffer.data());
}

DskDecimal decimalOf(const char* text) {
    DskDecimal d;
    EXPECT_TRUE(komDecimalFromString(text, &d)) << text;
    return d;
}
std::string decimalText(const DskDecimal& d) {
    char text[64];
    komDecimalToString(&d, text, sizeof text, d.scaleFactor);
    return text;
}

const PFormat TextFormats[] = {DSKCSTRING, DSKSTRING, DSKCHARBLOCKPOINTER, DSKSTRINGBLOCK,
                               DSKKELPSTRING};
const PFormat ByteFormats[] = {DSKBINARY, DSKKELPBINARY, DSKBINARYBLOCKPOINTER};

} // namespace

// ---- cell into a caller's buffer -------------------------------------------

TEST(ParamCopyToBuffer, TextsNeedRoomForTheTerminator) {
    for (PFormat format : TextFormats) {
        SCOPED_TRACE(format);
        TestCell cell(format, "0123456789");
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(1035, paramcpy(buffer, &cell, 10));
        EXPECT_EQ(std::string(16, '#'), std::string(buffer, 16)) << "nothing written";
        ASSERT_EQ(0, paramcpy(buffer, &cell, 11));
        EXPECT_EQ(std::string("0123456789\0#####", 16), std::string(buffer, 16));
    }
    TestCell character(DSKCHARACTER, "x");
    char two[2] = {'#', '#'};
    EXPECT_EQ(1035, paramcpy(two, &character, 1));
    ASSERT_EQ(0, paramcpy(two, &character, 2));
    EXPECT_EQ(std::string("x\0", 2), std::string(two, 2));
}

TEST(ParamCopyToBuffer, BytesCopyExactlyTheirLength) {
    for (PFormat format : ByteFormats) {
        SCOPED_TRACE(format);
        TestCell cell(format, std::string("\0\1\2\3", 4));
        char buffer[100];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(1091, paramcpy(buffer, &cell, 3));
        EXPECT_EQ(std::string(8, '#'), std::string(buffer, 8));
        ASSERT_EQ(0, paramcpy(buffer, &cell, 100));
        EXPECT_EQ(std::string("\0\1\2\3####", 8), std::string(buffer, 8));
    }
}

TEST(ParamCopyToBuffer, BlocksLandAtTheirOffsetAndStringBlocksMoveOn) {
    TestCell block(DSKCHARBLOCKPOINTER, "abc");
    block.cell.body.charBlockPtr.offset = 4;
    char buffer[10];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(1035, paramcpy(buffer, &block, 7)); // 4 + 3 characters + nul
    ASSERT_EQ(0, paramcpy(buffer, &block, 8));
    EXPECT_EQ(std::string("####abc\0##", 10), std::string(buffer, 10));

    TestCell bytes(DSKBINARYBLOCKPOINTER, "xyz");
    bytes.cell.body.binaryBlockPtr.offset = 2;
    EXPECT_EQ(1091, paramcpy(buffer, &bytes, 4));
    ASSERT_EQ(0, paramcpy(buffer, &bytes, 5));
    EXPECT_EQ(std::string("##xyzbc\0##", 10), std::string(buffer, 10));

    // A long text read from string blocks into one buffer, block by block.
    TestCell first(DSKSTRINGBLOCK, "Hello, ");
    char whole[32];
    ASSERT_EQ(0, paramcpy(whole, &first, sizeof whole));
    EXPECT_EQ(7u, uint32_t(first.cell.body.stringBlock.position));
    first.cell.body.stringBlock.length = 5;
    std::memcpy(first.cell.body.stringBlock.text, "world", 5);
    ASSERT_EQ(0, paramcpy(whole, &first, sizeof whole));
    EXPECT_STREQ("Hello, world", whole);
    EXPECT_EQ(12u, uint32_t(first.cell.body.stringBlock.position));
}

TEST(ParamCopyToBuffer, NullCopiesNothingAndOtherFormatsAreRefused) {
    TestCell null(DSKNULL);
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(0, paramcpy(buffer, &null, 4));
    EXPECT_EQ("####", std::string(buffer, 4));

    for (PFormat format : {PFormat(DSKINTEGER), PFormat(DSKANY), PFormat(DSKOBJECTID)}) {
        TestCell other(format);
        LogCapture log;
        EXPECT_EQ(1000, paramcpy(buffer, &other, 4));
        EXPECT_TRUE(log.contains(hexFormat("paramcpy: invalid parameter type (0x%x)", format)));
        EXPECT_EQ("####", std::string(buffer, 4));
    }
}

// ---- truncating copy -----------------------------------------------------------

TEST(ParamCopyTruncate, LongTextsAreCutAndTerminated) {
    const std::string text(300, 't');
    for (PFormat format : TextFormats) {
        SCOPED_TRACE(format);
        TestCell cell(format, text);
        char buffer[101];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(1035, paramcpyTruncate(buffer, &cell, 100));
        EXPECT_EQ(std::string(99, 't'), std::string(buffer));
        EXPECT_EQ('#', buffer[100]);

        TestCell fits(format, "short");
        EXPECT_EQ(0, paramcpyTruncate(buffer, &fits, 6));
        EXPECT_STREQ("short", buffer);
        EXPECT_EQ(1035, paramcpyTruncate(buffer, &fits, 0)) << "no room even for the nul";
    }
    TestCell character(DSKCHARACTER, "c");
    char small[2];
    EXPECT_EQ(1035, paramcpyTruncate(small, &character, 1));
    EXPECT_EQ(0, paramcpyTruncate(small, &character, 2));
}

TEST(ParamCopyTruncate, LongBytesAreCutWithoutTerminator) {
    for (PFormat format : ByteFormats) {
        SCOPED_TRACE(format);
        TestCell cell(format, "0123456789");
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(1091, paramcpyTruncate(buffer, &cell, 4));
        EXPECT_EQ("0123####", std::string(buffer, 8));
        EXPECT_EQ(0, paramcpyTruncate(buffer, &cell, 10));
        EXPECT_EQ("0123456789######", std::string(buffer, 16));
    }
}

TEST(ParamCopyTruncate, BlocksAtAnOffset) {
    struct Case {
        uint32_t offset;
        const char* value;
        unsigned size;
        int rc;
        std::string expected; // the first 8 bytes of the buffer
    };
    const Case cases[] = {
        {2, "abc", 8, 0, std::string("##abc\0##", 8)},
        {2, "abcdef", 6, 1035, std::string("##abc\0##", 8)}, // cut at size - 1
        {5, "abc", 5, 1035, "########"},                     // the block starts beyond
        {4, "abc", 5, 1035, std::string("####\0###", 8)},    // nothing of it fits
        {3, "", 8, 0, std::string("###\0####", 8)},          // empty block
        {0, "", 1, 1035, std::string("\0#######", 8)},       // size 1, nothing copied
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " " + c.value + " " + std::to_string(c.size));
        TestCell block(DSKCHARBLOCKPOINTER, c.value);
        block.cell.body.charBlockPtr.offset = c.offset;
        char buffer[8];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(c.rc, paramcpyTruncate(buffer, &block, c.size));
        EXPECT_EQ(c.expected, std::string(buffer, 8));

        // A string block behaves the same and moves on by its length.
        TestCell stringBlock(DSKSTRINGBLOCK, c.value);
        stringBlock.cell.body.stringBlock.position = c.offset;
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(c.rc, paramcpyTruncate(buffer, &stringBlock, c.size));
        EXPECT_EQ(c.expected, std::string(buffer, 8));
        EXPECT_EQ(c.offset + std::strlen(c.value),
                  uint32_t(stringBlock.cell.body.stringBlock.position));
    }

    TestCell bytes(DSKBINARYBLOCKPOINTER, "xyz");
    bytes.cell.body.binaryBlockPtr.offset = 6;
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(1091, paramcpyTruncate(buffer, &bytes, 8));
    EXPECT_EQ("######xy", std::string(buffer, 8));
    bytes.cell.body.binaryBlockPtr.offset = 8;
    EXPECT_EQ(1091, paramcpyTruncate(buffer, &bytes, 8));
    EXPECT_EQ("######xy", std::string(buffer, 8));
}

// ---- memory into a cell --------------------------------------------------------

TEST(ParamCopyFromMemory, InlineFormsAreBoundedByTheirCapacity) {
    const std::string longest(514, 's');
    TestCell text(DSKSTRING);
    ASSERT_EQ(0, paramcpy(&text, longest.data(), 514));
    EXPECT_EQ(514, int(text.cell.body.string.length));
    EXPECT_EQ(longest, std::string(text.cell.body.string.text, 514));
    EXPECT_EQ(1035, paramcpy(&text, "abc", 515));
    EXPECT_EQ(514, int(text.cell.body.string.length)) << "unchanged";

    const std::vector<unsigned char> bytes(519, 0xB7);
    TestCell binary(DSKBINARY);
    ASSERT_EQ(0, paramcpy(&binary, static_cast<const void*>(bytes.data()), 518));
    EXPECT_EQ(518, int(binary.cell.body.binary.length));
    EXPECT_EQ(0xB7, binary.cell.body.binary.bytes[517]);
    EXPECT_EQ(1091, paramcpy(&binary, static_cast<const void*>(bytes.data()), 519));
    EXPECT_EQ(518, int(binary.cell.body.binary.length));

    // An integer result cell takes only the length.
    TestCell integer(DSKINTEGER);
    ASSERT_EQ(0, paramcpy(&integer, "abc", 3));
    EXPECT_EQ(3, int(integer.cell.body.integer));

    // A C-string cell takes the text up to the length and a terminator.
    char target[8];
    std::memset(target, '#', sizeof target);
    TestCell cText(DSKCSTRING);
    cText.cell.body.pText = target;
    ASSERT_EQ(0, paramcpy(&cText, "abcdef", 3));
    EXPECT_EQ(std::string("abc\0####", 8), std::string(target, 8));
}

TEST(ParamCopyFromMemory, BlockPointersAreBoundedByTheirCapacity) {
    char target[8];
    std::memset(target, '#', sizeof target);
    TestCell text(DSKCHARBLOCKPOINTER);
    text.cell.header.more = 1;
    text.cell.body.charBlockPtr = {target, 2, 0, 4};
    // The characters from the offset on, and a nul, must fit the capacity.
    EXPECT_EQ(1035, paramcpy(&text, "abcdef", 6));
    EXPECT_EQ(1035, paramcpy(&text, "a", 1)) << "the text ends before the offset";
    EXPECT_EQ(std::string(8, '#'), std::string(target, 8));
    ASSERT_EQ(0, paramcpy(&text, "abcde", 5));
    EXPECT_EQ(std::string("cde\0####", 8), std::string(target, 8));
    EXPECT_EQ(3u, uint32_t(text.cell.body.charBlockPtr.length));
    EXPECT_EQ(0u, uint32_t(text.cell.body.charBlockPtr.offset));
    EXPECT_EQ(0, moreOf(text.cell));

    unsigned char bytes[4] = {0, 0, 0, 0};
    TestCell binary(DSKBINARYBLOCKPOINTER);
    binary.cell.body.binaryBlockPtr = {bytes, 1, 0, 3};
    EXPECT_EQ(1091, paramcpy(&binary, static_cast<const void*>("12345"), 5));
    ASSERT_EQ(0, paramcpy(&binary, static_cast<const void*>("1234"), 4));
    EXPECT_EQ(0, std::memcmp(bytes, "234", 3));
    EXPECT_EQ(3u, uint32_t(binary.cell.body.binaryBlockPtr.length));
    EXPECT_EQ(0u, uint32_t(binary.cell.body.binaryBlockPtr.offset));
}

TEST(ParamCopyFromMemory, StringBlocksTakeALongTextBlockByBlock) {
    std::string text(1200, ' ');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = char('a' + i % 26);
    TestCell block(DSKSTRINGBLOCK);
    block.cell.body.stringBlock.position = 0;
    struct Step {
        uint32_t length;
        int more;
        uint32_t position;
    };
    const Step steps[] = {{514, 1, 514}, {514, 1, 1028}, {172, 0, 0}};
    std::string received;
    for (const Step& s : steps) {
        uint32_t from = block.cell.body.stringBlock.position;
        ASSERT_EQ(0, paramcpy(&block, text.data(), uint32_t(text.size())));
        EXPECT_EQ(s.length, uint32_t(block.cell.body.stringBlock.length));
        EXPECT_EQ(s.more, moreOf(block.cell));
        EXPECT_EQ(s.position, uint32_t(block.cell.body.stringBlock.position));
        EXPECT_EQ(text.substr(from, s.length),
                  std::string(block.cell.body.stringBlock.text, s.length));
        received += std::string(block.cell.body.stringBlock.text, s.length);
    }
    EXPECT_EQ(text, received);
}

TEST(ParamCopyFromMemory, HandlerHeldCellsAndTheTwoOverloads) {
    // An untyped cell becomes a text or a byte string by the overload.
    TestCell anyText(DSKANY);
    ASSERT_EQ(0, paramCreateKelpAny(&anyText));
    ASSERT_EQ(0, paramcpy(&anyText, "hello", 5));
    EXPECT_EQ(DSKKELPSTRING, formatOf(anyText.cell));
    EXPECT_EQ("hello", textOf(anyText.cell));

    TestCell anyBytes(DSKANY);
    ASSERT_EQ(0, paramCreateKelpAny(&anyBytes));
    ASSERT_EQ(0, paramcpy(&anyBytes, static_cast<const void*>("\0\1"), 2));
    EXPECT_EQ(DSKKELPBINARY, formatOf(anyBytes.cell));
    EXPECT_EQ(std::string("\0\1", 2), bytesOf(anyBytes.cell));

    TestCell text(DSKKELPSTRING, "old");
    ASSERT_EQ(0, paramcpy(&text, "new value", 9));
    EXPECT_EQ("new value", textOf(text.cell));
    ASSERT_EQ(0, paramcpy(&text, static_cast<const void*>("bytes"), 5));
    EXPECT_EQ("bytes", textOf(text.cell));

    TestCell binary(DSKKELPBINARY, "old");
    ASSERT_EQ(0, paramcpy(&binary, static_cast<const void*>("xyz"), 3));
    EXPECT_EQ("xyz", bytesOf(binary.cell));
    LogCapture log;
    EXPECT_EQ(1000, paramcpy(&binary, "text", 4)) << "a byte string takes no text";
    EXPECT_TRUE(log.contains("paramcpy: invalid parameter type (0x21)"));
    EXPECT_EQ("xyz", bytesOf(binary.cell));

    for (PFormat format : {PFormat(DSKBOOLEAN), PFormat(DSKNULL), PFormat(DSKDECIMAL)}) {
        TestCell other(format);
        EXPECT_EQ(1000, paramcpy(&other, "text", 4));
        EXPECT_EQ(1000, paramcpy(&other, static_cast<const void*>("text"), 4));
    }
}

// ---- object buffers ------------------------------------------------------------

TEST(ParamCopyObjectBuffer, CellsIntoTheValueArea) {
    struct Case {
        PFormat format;
        const char* value;
        uint32_t offset; // of a block
        uint32_t capacity;
        int rc;
        std::string area;
    };
    const Case cases[] = {
        {DSKCSTRING, "abcd", 0, 4, 0, "abcd"},
        {DSKCSTRING, "abcde", 0, 4, 1035, "...."},
        {DSKSTRING, "abc", 0, 4, 0, "abc."},
        {DSKSTRING, "abcde", 0, 4, 1035, "...."},
        {DSKKELPSTRING, "abcd", 0, 6, 0, "abcd.."},
        {DSKKELPSTRING, "abcdefg", 0, 6, 1035, "......"},
        {DSKCHARBLOCKPOINTER, "ab", 3, 6, 0, "...ab."},
        {DSKCHARBLOCKPOINTER, "ab", 5, 6, 1035, "......"},
        {DSKSTRINGBLOCK, "ab", 4, 6, 0, "....ab"},
        {DSKSTRINGBLOCK, "abc", 4, 6, 1035, "......"},
        {DSKBINARY, "wxyz", 0, 4, 0, "wxyz"},
        {DSKBINARY, "wxyz", 0, 3, 1091, "..."},
        {DSKKELPBINARY, "wx", 0, 3, 0, "wx."},
        {DSKKELPBINARY, "wxyz", 0, 3, 1091, "..."},
        {DSKBINARYBLOCKPOINTER, "wx", 1, 3, 0, ".wx"},
        {DSKBINARYBLOCKPOINTER, "wx", 2, 3, 1091, "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + c.value + " " + std::to_string(c.capacity));
        TestCell cell(c.format, c.value);
        if (c.format == DSKCHARBLOCKPOINTER) cell.cell.body.charBlockPtr.offset = c.offset;
        if (c.format == DSKSTRINGBLOCK) cell.cell.body.stringBlock.position = c.offset;
        if (c.format == DSKBINARYBLOCKPOINTER) cell.cell.body.binaryBlockPtr.offset = c.offset;
        std::vector<unsigned char> buffer = objectBuffer(c.capacity);
        EXPECT_EQ(c.rc, paramcpy(asBuffer(buffer), &cell));
        EXPECT_EQ(c.area, areaOf(buffer));
        if (c.format == DSKSTRINGBLOCK && c.rc == 0) {
            EXPECT_EQ(c.offset + std::strlen(c.value),
                      uint32_t(cell.cell.body.stringBlock.position));
        }
    }

    // The untyped pointer form reaches the same copy.
    TestCell text(DSKSTRING, "xy");
    std::vector<unsigned char> buffer = objectBuffer(2);
    ASSERT_EQ(0, paramcpy(static_cast<void*>(buffer.data()), &text));
    EXPECT_EQ("xy", areaOf(buffer));

    TestCell null(DSKNULL);
    EXPECT_EQ(0, paramcpy(asBuffer(buffer), &null));
    TestCell integer(DSKINTEGER);
    EXPECT_EQ(1000, paramcpy(asBuffer(buffer), &integer));
    EXPECT_EQ("xy", areaOf(buffer));
}

TEST(ParamCopyObjectBuffer, ValueAreaIntoCells) {
    std::vector<unsigned char> buffer = objectBuffer(6);
    std::memcpy(buffer.data() + 43, "abcdef", 6);
    const DskBuffer* source = reinterpret_cast<const DskBuffer*>(buffer.data());

    char target[8];
    std::memset(target, '#', sizeof target);
    TestCell cText(DSKCSTRING);
    cText.cell.body.pText = target;
    ASSERT_EQ(0, paramcpy(&cText, source));
    EXPECT_EQ(std::string("abcdef\0#", 8), std::string(target, 8));

    TestCell text(DSKSTRING);
    ASSERT_EQ(0, paramcpy(&text, source));
    EXPECT_EQ("abcdef", std::string(text.cell.body.string.text, text.cell.body.string.length));
    TestCell binary(DSKBINARY);
    ASSERT_EQ(0, paramcpy(&binary, static_cast<const void*>(buffer.data())));
    EXPECT_EQ(6, int(binary.cell.body.binary.length));
    TestCell integer(DSKINTEGER);
    ASSERT_EQ(0, paramcpy(&integer, source));
    EXPECT_EQ(6, int(integer.cell.body.integer));
    TestCell kelpText(DSKKELPSTRING, "old");
    ASSERT_EQ(0, paramcpy(&kelpText, source));
    EXPECT_EQ("abcdef", textOf(kelpText.cell));
    TestCell kelpBytes(DSKKELPBINARY, "old");
    ASSERT_EQ(0, paramcpy(&kelpBytes, source));
    EXPECT_EQ("abcdef", bytesOf(kelpBytes.cell));

    TestCell any(DSKANY);
    ASSERT_EQ(0, paramCreateKelpAny(&any));
    EXPECT_EQ(1000, paramcpy(&any, source));

    // Inline forms refuse an area longer than they hold.
    std::vector<unsigned char> big = objectBuffer(519);
    EXPECT_EQ(1035, paramcpy(&text, reinterpret_cast<const DskBuffer*>(big.data())));
    EXPECT_EQ(1091, paramcpy(&binary, reinterpret_cast<const DskBuffer*>(big.data())));
    EXPECT_EQ(6, int(binary.cell.body.binary.length));
}

TEST(ParamCopyObjectBuffer, LongValuesAreReadBlockByBlock) {
    std::vector<unsigned char> buffer = objectBuffer(10);
    std::memcpy(buffer.data() + 43, "0123456789", 10);
    const DskBuffer* source = reinterpret_cast<const DskBuffer*>(buffer.data());

    // Blocks of four characters into a five-character buffer: the last
    // block (the caller sets its length to what remains) is terminated.
    char chars[5];
    TestCell text(DSKCHARBLOCKPOINTER);
    text.cell.body.charBlockPtr = {chars, 0, 4, 5};
    std::string received;
    for (int more : {1, 1, 0}) {
        if (!more) text.cell.body.charBlockPtr.length = 2;
        ASSERT_EQ(0, paramcpy(&text, source));
        EXPECT_EQ(more, moreOf(text.cell));
        received += std::string(chars, text.cell.body.charBlockPtr.length);
    }
    EXPECT_EQ("0123456789", received);
    EXPECT_EQ('\0', chars[2]);
    EXPECT_EQ(0u, uint32_t(text.cell.body.charBlockPtr.offset));

    // A block that reaches past the value, or does not fit the caller's
    // buffer (with the terminator of the last block), is refused.
    text.cell.body.charBlockPtr = {chars, 8, 4, 5};
    EXPECT_EQ(1035, paramcpy(&text, source));
    text.cell.body.charBlockPtr = {chars, 5, 5, 5};
    EXPECT_EQ(1035, paramcpy(&text, source));
    text.cell.body.charBlockPtr = {chars, 0, 6, 5};
    EXPECT_EQ(1035, paramcpy(&text, source));

    unsigned char bytes[5];
    TestCell binary(DSKBINARYBLOCKPOINTER);
    binary.cell.body.binaryBlockPtr = {bytes, 0, 5, 5};
    ASSERT_EQ(0, paramcpy(&binary, source));
    EXPECT_EQ(1, moreOf(binary.cell));
    EXPECT_EQ(5u, uint32_t(binary.cell.body.binaryBlockPtr.offset));
    ASSERT_EQ(0, paramcpy(&binary, source));
    EXPECT_EQ(0, moreOf(binary.cell));
    EXPECT_EQ(0, std::memcmp(bytes, "56789", 5));
    binary.cell.body.binaryBlockPtr = {bytes, 0, 6, 5};
    EXPECT_EQ(1091, paramcpy(&binary, source));

    TestCell block(DSKSTRINGBLOCK);
    block.cell.body.stringBlock.position = 7;
    ASSERT_EQ(0, paramcpy(&block, source));
    EXPECT_EQ("789", std::string(block.cell.body.stringBlock.text, 3));
    EXPECT_EQ(0, moreOf(block.cell));
    EXPECT_EQ(0u, uint32_t(block.cell.body.stringBlock.position));
}

// ---- strings -------------------------------------------------------------------

TEST(ParamCopyToString, TextAndBinaryStrings) {
    const std::string withNul("a\0b", 3);
    for (PFormat format : {PFormat(DSKCSTRING), PFormat(DSKSTRING), PFormat(DSKCHARBLOCKPOINTER),
                           PFormat(DSKSTRINGBLOCK), PFormat(DSKKELPSTRING)}) {
        SCOPED_TRACE(format);
        TestCell cell(format, format == DSKCSTRING ? "abc" : withNul);
        KelpTextString text("previous");
        ASSERT_EQ(0, paramcpy(text, &cell));
        EXPECT_EQ(format == DSKCSTRING ? "abc" : withNul, std::string(text.data(), text.length()));
    }
    TestCell character(DSKCHARACTER, "z");
    KelpTextString text("previous");
    ASSERT_EQ(0, paramcpy(text, &character));
    EXPECT_STREQ("z", text.c_string());
    TestCell null(DSKNULL);
    ASSERT_EQ(0, paramcpy(text, &null));
    EXPECT_EQ(0u, text.length());

    for (PFormat format : ByteFormats) {
        SCOPED_TRACE(format);
        TestCell cell(format, withNul);
        KelpBinaryString bytes(reinterpret_cast<const unsigned char*>("old"), 3);
        ASSERT_EQ(0, paramcpy(bytes, &cell));
        EXPECT_EQ(withNul, std::string(reinterpret_cast<char*>(bytes.data()), bytes.length()));
        ASSERT_EQ(0, paramcpy(bytes, &null));
        EXPECT_EQ(0u, bytes.length());
    }

    TestCell binary(DSKBINARY, "b");
    LogCapture log;
    KelpTextString kept("kept");
    EXPECT_EQ(1000, paramcpy(kept, &binary));
    EXPECT_TRUE(log.contains("paramcpy(KelpString <-- DskParam): invalid parameter type (0xb)"));
    EXPECT_STREQ("kept", kept.c_string());
    KelpBinaryString keptBytes(reinterpret_cast<const unsigned char*>("k"), 1);
    EXPECT_EQ(1000, paramcpy(keptBytes, &character));
    EXPECT_TRUE(log.contains("paramcpy(KelpBinary <-- DskParam): invalid parameter type (0x6)"));
    EXPECT_EQ(1u, keptBytes.length());
}

// ---- cell to cell --------------------------------------------------------------

TEST(ParamCopyCellToCell, ValuesAreCopiedWithTheirHeader) {
    struct Case {
        PFormat format;
        size_t size; // body bytes the value takes
    };
    const Case cases[] = {
        {DSKOBJECTID, 14},     {DSKINTEGER, 4},    {DSKCHARACTER, 1}, {DSKBOOLEAN, 1},
        {DSKPOINT, 8},         {DSKDATE, 4},       {DSKTIME, 4},      {DSKTIMESTAMP, 8},
        {DSKDECIMAL, 14},      {DSKREAL, 4},       {DSKREAL8, 8},     {DSKREAL16, 8},
        {DSKSHORTOBJECTID, 6}, {DSKSTRING, 2 + 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        TestCell from(c.format);
        from.cell.header = {c.format, USAGE_CONSTANT, 1};
        for (size_t i = 0; i < sizeof from.cell.body.bytes; ++i)
            from.cell.body.bytes[i] = uint8_t(i + 1);
        if (c.format == DSKSTRING) from.cell.body.string.length = 5;
        TestCell to(DSKINTEGER);
        ASSERT_EQ(0, paramcpy(to.shortCell(), from.shortCell()));
        EXPECT_EQ(c.format, formatOf(to.cell));
        EXPECT_EQ(USAGE_CONSTANT, +to.cell.header.usage);
        EXPECT_EQ(1, moreOf(to.cell));
        EXPECT_EQ(0, std::memcmp(to.cell.body.bytes, from.cell.body.bytes, c.size));
        EXPECT_EQ(0xCD, to.cell.body.bytes[c.size]) << "nothing beyond the value";
    }
}

TEST(ParamCopyCellToCell, InlineTextsAreBoundedByTheTargetCell) {
    TestCell from(DSKSTRING, std::string(500, 'L'));
    TestCell wide(DSKINTEGER);
    ASSERT_EQ(0, paramcpy(&wide, &from)); // two long cells
    EXPECT_EQ(std::string(500, 'L'),
              std::string(wide.cell.body.string.text, wide.cell.body.string.length));

    // A short cell takes 14 characters.
    ShortDskParam shortCell;
    std::memset(&shortCell, 0xCD, sizeof shortCell);
    shortCell.header = {DSKINTEGER, USAGE_IO, 0};
    EXPECT_EQ(1035, paramcpy(&shortCell, &from));
    EXPECT_EQ(DSKINTEGER, PFormat(shortCell.header.format)) << "unchanged";
    TestCell fits(DSKSTRING, std::string(14, 'S'));
    ASSERT_EQ(0, paramcpy(&shortCell, &fits));
    EXPECT_EQ(std::string(14, 'S'), std::string(shortCell.body.string.text, 14));
}

TEST(ParamCopyCellToCell, ReferencedValuesGoIntoTheTargetsOwnString) {
    for (PFormat format :
         {PFormat(DSKCSTRING), PFormat(DSKCHARBLOCKPOINTER), PFormat(DSKKELPSTRING)}) {
        SCOPED_TRACE(format);
        TestCell from(format, "value");

        // A plain target becomes a new text cell of its own.
        TestCell plain(DSKINTEGER);
        ASSERT_EQ(0, paramcpy(&plain, &from));
        EXPECT_EQ(DSKKELPSTRING, formatOf(plain.cell));
        EXPECT_EQ(&plain.cell, valueOf(plain.cell.body.kelpValue.owner));
        EXPECT_EQ("value", textOf(plain.cell));

        // An untyped target and a text target keep the value in their item.
        TestCell any(DSKANY);
        ASSERT_EQ(0, paramCreateKelpAny(&any));
        ASSERT_EQ(0, paramcpy(any.shortCell(), from.shortCell()));
        EXPECT_EQ(DSKKELPSTRING, formatOf(any.cell));
        EXPECT_EQ("value", textOf(any.cell));

        TestCell text(DSKKELPSTRING, "old");
        void* item = text.cell.body.kelpValue.item;
        ASSERT_EQ(0, paramcpy(&text, &from));
        EXPECT_EQ(item, valueOf(text.cell.body.kelpValue.item));
        EXPECT_EQ("value", textOf(text.cell));

        // The copy is independent of the source.
        from.storage[0] = 'V';
        if (format == DSKKELPSTRING) {
            ASSERT_EQ(0, paramcpy(&from, "Value", 5));
        }
        EXPECT_EQ("value", textOf(plain.cell));
    }
    for (PFormat format : {PFormat(DSKKELPBINARY), PFormat(DSKBINARYBLOCKPOINTER)}) {
        SCOPED_TRACE(format);
        TestCell from(format, std::string("\0\1\2", 3));
        TestCell plain(DSKSTRING, "abc");
        ASSERT_EQ(0, paramcpy(&plain, &from));
        EXPECT_EQ(DSKKELPBINARY, formatOf(plain.cell));
        EXPECT_EQ(std::string("\0\1\2", 3), bytesOf(plain.cell));
        TestCell any(DSKANY);
        ASSERT_EQ(0, paramCreateKelpAny(&any));
        ASSERT_EQ(0, paramcpy(&any, &from));
        EXPECT_EQ(DSKKELPBINARY, formatOf(any.cell));
        EXPECT_EQ(std::string("\0\1\2", 3), bytesOf(any.cell));
    }

    // A cell copied onto itself keeps its value.
    TestCell self(DSKKELPSTRING, "self");
    ASSERT_EQ(0, paramcpy(&self, &self));
    EXPECT_EQ("self", textOf(self.cell));
}

TEST(ParamCopyCellToCell, OtherFormatsAreRefusedAfterTheHeader) {
    for (PFormat format : {PFormat(DSKBINARY), PFormat(DSKINTEGERLIST), PFormat(DSKSTRINGBLOCK)}) {
        TestCell from(format);
        TestCell to(DSKINTEGER);
        to.cell.body.integer = 42;
        LogCapture log;
        EXPECT_EQ(1000, paramcpy(&to, &from));
        EXPECT_TRUE(log.contains(hexFormat("paramcpy: invalid parameter type (0x%x)", format)));
        EXPECT_EQ(format, formatOf(to.cell));
        EXPECT_EQ(42, int(to.cell.body.integer));
    }
}

// ---- negation ------------------------------------------------------------------

TEST(ParamNegate, NumbersOfEachFormat) {
    ShortDskParam from, to;
    std::memset(&to, 0, sizeof to);

    from.header = {DSKINTEGER, USAGE_INPUT, 0};
    for (int32_t v : {5, -7, 0, INT_MAX, INT_MIN}) {
        from.body.integer = v;
        ASSERT_EQ(0, paramNegateValue(&to, &from));
        EXPECT_EQ(DSKINTEGER, PFormat(to.header.format));
        EXPECT_EQ(v == INT_MIN ? INT_MIN : -v, int32_t(to.body.integer)) << v;
    }

    from.header.format = DSKREAL;
    from.body.real = 2.5f;
    ASSERT_EQ(0, paramNegateValue(&to, &from));
    EXPECT_EQ(-2.5f, float(to.body.real));
    for (PFormat format : {PFormat(DSKREAL8), PFormat(DSKREAL16)}) {
        from.header.format = format;
        from.body.real8 = -0.125;
        ASSERT_EQ(0, paramNegateValue(&to, &from));
        EXPECT_EQ(format, PFormat(to.header.format));
        EXPECT_EQ(0.125, double(to.body.real8));
    }

    from.header.format = DSKDECIMAL;
    from.body.decimal = decimalOf("1.50");
    ASSERT_EQ(0, paramNegateValue(&to, &from));
    EXPECT_EQ(DSKDECIMAL, PFormat(to.header.format));
    EXPECT_EQ("-1.50", decimalText(to.body.decimal)) << "the scale is kept";
    from.body.decimal = decimalOf("-12345678901234567890.123");
    ASSERT_EQ(0, paramNegateValue(&to, &from));
    EXPECT_EQ("12345678901234567890.123", decimalText(to.body.decimal));
}

TEST(ParamNegate, UnstorableDecimalsAndOtherFormatsAreRefused) {
    // -2^79 fills five words; its negation needs a sixth.
    ShortDskParam from, to;
    from.header = {DSKDECIMAL, USAGE_INPUT, 0};
    from.body.decimal = decimalOf("-604462909807314587353088");
    to.header = {DSKINTEGER, USAGE_IO, 0};
    to.body.integer = 9;
    EXPECT_EQ(4033, paramNegateValue(&to, &from));
    EXPECT_EQ(DSKINTEGER, PFormat(to.header.format));
    EXPECT_EQ(9, int(to.body.integer));

    from.header.format = DSKBOOLEAN;
    LogCapture log;
    EXPECT_EQ(1000, paramNegateValue(&to, &from));
    EXPECT_TRUE(log.contains("paramNegateValue: invalid parameter type (0x7)"));
    EXPECT_EQ(DSKBOOLEAN, PFormat(to.header.format)) << "the format is set first";
}

// ---- byte views ----------------------------------------------------------------

TEST(ParamByteViews, LengthAndPointerOfEachForm) {
    struct Case {
        PFormat format;
        uint32_t offset; // of a block
        unsigned length;
    };
    const Case cases[] = {
        {DSKCSTRING, 0, 5},     {DSKSTRING, 0, 5},
        {DSKBINARY, 0, 5},      {DSKKELPSTRING, 0, 5},
        {DSKKELPBINARY, 0, 5},  {DSKCHARBLOCKPOINTER, 3, 8},
        {DSKSTRINGBLOCK, 3, 8}, {DSKBINARYBLOCKPOINTER, 3, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        TestCell cell(c.format, "hello");
        if (c.format == DSKCHARBLOCKPOINTER) cell.cell.body.charBlockPtr.offset = c.offset;
        if (c.format == DSKSTRINGBLOCK) cell.cell.body.stringBlock.position = c.offset;
        if (c.format == DSKBINARYBLOCKPOINTER) cell.cell.body.binaryBlockPtr.offset = c.offset;
        unsigned length = 0;
        ASSERT_EQ(0, paramBytesLen(&cell, &length));
        EXPECT_EQ(c.length, length);
        unsigned char* p = nullptr;
        ASSERT_EQ(0, paramBytesPtr(&cell, &p));
        EXPECT_EQ("hello", std::string(reinterpret_cast<char*>(p), 5)) << "no offset added";
    }
    TestCell character(DSKCHARACTER, "c");
    unsigned length = 0;
    ASSERT_EQ(0, paramBytesLen(&character, &length));
    EXPECT_EQ(1u, length);
    TestCell null(DSKNULL);
    length = 7;
    ASSERT_EQ(0, paramBytesLen(&null, &length));
    EXPECT_EQ(0u, length);

    LogCapture log;
    unsigned char* p = nullptr;
    EXPECT_EQ(1000, paramBytesPtr(&character, &p));
    EXPECT_TRUE(log.contains("paramBytesPtr: invalid param type (0x6)"));
    TestCell integer(DSKINTEGER);
    EXPECT_EQ(1000, paramBytesLen(&integer, &length));
    EXPECT_TRUE(log.contains("paramBytesLen: invalid parameter type (0x4)"));
}

TEST(ParamByteViews, AsBinaryViewsTheValueInPlace) {
    for (PFormat format : {PFormat(DSKCSTRING), PFormat(DSKSTRING), PFormat(DSKCHARBLOCKPOINTER),
                           PFormat(DSKKELPBINARY), PFormat(DSKBINARYBLOCKPOINTER)}) {
        SCOPED_TRACE(format);
        TestCell from(format, "bytes");
        unsigned char* value = nullptr;
        ASSERT_EQ(0, paramBytesPtr(&from, &value));
        ShortDskParam view;
        std::memset(&view, 0xCD, sizeof view);
        ASSERT_EQ(0, paramAsBinary(&view, from.shortCell()));
        EXPECT_EQ(DSKBINARYBLOCKPOINTER, PFormat(view.header.format));
        EXPECT_EQ(USAGE_CONSTANT, +view.header.usage);
        EXPECT_EQ(value, valueOf(view.body.binaryBlockPtr.bytePtr)) << "a view, not a copy";
        EXPECT_EQ(0u, uint32_t(view.body.binaryBlockPtr.offset));
        EXPECT_EQ(5u, uint32_t(view.body.binaryBlockPtr.length));
        EXPECT_EQ(5u, uint32_t(view.body.binaryBlockPtr.capacity));
    }
    for (PFormat format : {PFormat(DSKBINARY), PFormat(DSKKELPSTRING)}) {
        TestCell from(format, "bytes");
        ShortDskParam view;
        view.header = {DSKINTEGER, USAGE_IO, 0};
        LogCapture log;
        EXPECT_EQ(1000, paramAsBinary(&view, from.shortCell()));
        EXPECT_TRUE(
            log.contains(hexFormat("paramAsBinary: invalid parameter type (0x%x)", format)));
        EXPECT_EQ(DSKINTEGER, PFormat(view.header.format));
    }
}

TEST(ParamByteViews, FixedFormatsRoundTripThroughBytes) {
    struct Case {
        PFormat format;
        size_t size;
        const char* name;
    };
    const Case cases[] = {
        {DSKOBJECTID, 14, "DSKOBJECTID"},  {DSKINTEGER, 4, "DSKINTEGER"},
        {DSKCHARACTER, 1, "DSKCHARACTER"}, {DSKBOOLEAN, 1, "DSKBOOLEAN"},
        {DSKPOINT, 8, "DSKPOINT"},         {DSKDATE, 4, "DSKDATE"},
        {DSKTIME, 4, "DSKTIME"},           {DSKTIMESTAMP, 8, "DSKTIMESTAMP"},
        {DSKDECIMAL, 14, "DSKDECIMAL"},    {DSKREAL, 4, "DSKREAL"},
        {DSKREAL8, 8, "DSKREAL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShortDskParam from, view, to;
        from.header = {c.format, USAGE_INPUT, 0};
        for (size_t i = 0; i < c.size; ++i)
            from.body.bytes[i] = uint8_t(0x11 * (i + 1));
        if (c.format == DSKBOOLEAN) from.body.boolean = 1;
        ASSERT_EQ(0, paramAsBinary(&view, &from));
        EXPECT_EQ(c.size, size_t(view.body.binaryBlockPtr.length));

        std::memset(&to, 0xCD, sizeof to);
        to.header = {c.format, USAGE_OUTPUT, 0};
        ASSERT_EQ(0, paramFromBinary(&to, &view));
        EXPECT_EQ(c.format, PFormat(to.header.format));
        EXPECT_EQ(0, std::memcmp(to.body.bytes, from.body.bytes, c.size));

        // One byte too few is refused with the format's line.
        view.body.binaryBlockPtr.length = uint32_t(c.size - 1);
        std::memset(&to.body, 0xCD, sizeof to.body);
        LogCapture log;
        if (c.size > 1) {
            EXPECT_EQ(1002, paramFromBinary(&to, &view));
            char line[96];
            std::snprintf(line, sizeof line, "paramFromBinary: invalid length for %s (%u)", c.name,
                          unsigned(c.size - 1));
            EXPECT_TRUE(log.contains(line)) << line;
            EXPECT_EQ(0xCD, to.body.bytes[0]);
        } else {
            EXPECT_EQ(0, paramFromBinary(&to, &view)) << "no bytes: unchanged";
            EXPECT_EQ(0xCD, to.body.bytes[0]);
        }
    }
}

TEST(ParamByteViews, FromBinaryByTargetFormat) {
    const unsigned char eight[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}; // 1.0 as a double
    ShortDskParam from;
    from.header = {DSKBINARYBLOCKPOINTER, USAGE_INPUT, 0};
    from.body.binaryBlockPtr = {const_cast<unsigned char*>(eight), 0, 8, 8};

    // A single real target takes 8 bytes as a double.
    ShortDskParam real;
    real.header = {DSKREAL, USAGE_OUTPUT, 0};
    ASSERT_EQ(0, paramFromBinary(&real, &from));
    EXPECT_EQ(DSKREAL8, PFormat(real.header.format));
    EXPECT_EQ(1.0, double(real.body.real8));
    from.body.binaryBlockPtr.length = 6;
    LogCapture log;
    EXPECT_EQ(1002, paramFromBinary(&real, &from));
    EXPECT_TRUE(log.contains("paramFromBinary: invalid length for DSKREAL (6)"));

    // A binary block is read from its offset on.
    from.body.binaryBlockPtr = {const_cast<unsigned char*>(eight), 4, 8, 8};
    real.header.format = DSKREAL8;
    ASSERT_EQ(0, paramFromBinary(&real, &from));
    EXPECT_EQ(DSKREAL, PFormat(real.header.format));

    // Texts and byte strings become handler-held cells of their own.
    TestCell bytes(DSKKELPBINARY, "text");
    for (PFormat format : {PFormat(DSKCSTRING), PFormat(DSKCHARBLOCKPOINTER)}) {
        TestCell to(format);
        ASSERT_EQ(0, paramFromBinary(to.shortCell(), bytes.shortCell()));
        EXPECT_EQ(DSKKELPSTRING, formatOf(to.cell));
        EXPECT_EQ("text", textOf(to.cell));
    }
    for (PFormat format : {PFormat(DSKBINARY), PFormat(DSKBINARYBLOCKPOINTER)}) {
        TestCell to(format);
        ASSERT_EQ(0, paramFromBinary(to.shortCell(), bytes.shortCell()));
        EXPECT_EQ(DSKKELPBINARY, formatOf(to.cell));
        EXPECT_EQ("text", bytesOf(to.cell));
    }
    TestCell text(DSKKELPSTRING, "old");
    ASSERT_EQ(0, paramFromBinary(text.shortCell(), bytes.shortCell()));
    EXPECT_EQ("text", textOf(text.cell));
    TestCell binary(DSKKELPBINARY, "old");
    ASSERT_EQ(0, paramFromBinary(binary.shortCell(), bytes.shortCell()));
    EXPECT_EQ("text", bytesOf(binary.cell));

    // A boolean is stored as 0 or 1.
    const unsigned char seven = 7;
    from.body.binaryBlockPtr = {const_cast<unsigned char*>(&seven), 0, 1, 1};
    ShortDskParam boolean;
    boolean.header = {DSKBOOLEAN, USAGE_OUTPUT, 0};
    ASSERT_EQ(0, paramFromBinary(&boolean, &from));
    EXPECT_EQ(1, int(boolean.body.boolean));

    // Targets without a byte form, and sources that hold no bytes.
    ShortDskParam other;
    other.header = {DSKSTRING, USAGE_OUTPUT, 0};
    EXPECT_EQ(1000, paramFromBinary(&other, &from));
    EXPECT_TRUE(log.contains("paramFromBinary: invalid parameter type (0x2)"));
    ShortDskParam integer;
    integer.header = {DSKINTEGER, USAGE_INPUT, 0};
    integer.body.integer = 3;
    EXPECT_EQ(1000, paramFromBinary(&boolean, &integer));
    EXPECT_TRUE(log.contains("paramFromBinary: invalid parameter type (0x4)"));
}
