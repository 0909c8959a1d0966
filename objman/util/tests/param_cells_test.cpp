// Handler-held parameter cells: creation, the data handler's operations,
// ownership through by-value copies, the untyped form, the delete entry
// points, and strings filled from cells.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dsk_param.h"
#include "kelp_string.h"
#include "kelp_test_log.h"
#include "kom_log.h"
#include "komutil_heap.h"
#include "param_cells.h"

namespace {

using kelptest::LogCapture;

// A cell as callers declare it: garbage until made.
DskParam freshCell() {
    DskParam cell;
    std::memset(&cell, 0xCD, sizeof cell);
    return cell;
}

// Runs an operation the way other libraries do: through the cell's handler,
// with the cell's owner.
int run(const DskParam& cell, int op, void* data = nullptr, uint32_t length = 0,
        void** dataOut = nullptr, uint32_t* lengthOut = nullptr) {
    int rc = cell.body.kelpValue.handler(op, cell.body.kelpValue.owner, &data, &length);
    if (dataOut) *dataOut = data;
    if (lengthOut) *lengthOut = length;
    return rc;
}

std::string textOf(const DskParam& cell) {
    void* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(0, run(cell, DSKOP_TEXT_GET, nullptr, 0, &data, &length));
    return std::string(static_cast<const char*>(data), length);
}

std::string bytesOf(const DskParam& cell) {
    void* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(0, run(cell, DSKOP_BYTES_GET, nullptr, 0, &data, &length));
    return std::string(static_cast<const char*>(data), length);
}

// Packed fields read by value: gtest's macros bind references, which a
// packed field may not take.
PFormat formatOf(const DskParam& c) {
    return c.header.format;
}
PUsage usageOf(const DskParam& c) {
    return c.header.usage;
}
int moreOf(const DskParam& c) {
    return c.header.more;
}
void* itemOf(const DskParam& c) {
    return c.body.kelpValue.item;
}
DskParam* ownerOf(const DskParam& c) {
    return c.body.kelpValue.owner;
}
DskDataHandler handlerOf(const DskParam& c) {
    return c.body.kelpValue.handler;
}

const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

} // namespace

TEST(ParamCells, CreatedCellsOwnANewObjectInTheUtilityHeap) {
    struct Case {
        PFormat format;
        const char* source;
        uint32_t length;
        uint32_t thirdWord;
        std::string expected;
    };
    const std::string withNul("a\0b\0", 4);
    const Case cases[] = {
        {DSKKELPSTRING, "hello world", 5, 0xFFFFFFFFu, "hello"},
        {DSKKELPSTRING, nullptr, 5, 0xFFFFFFFFu, ""}, // a null text is empty
        {DSKKELPSTRING, "", 0, 80, ""},
        {DSKKELPBINARY, withNul.data(), 4, 0xFFFFFFFFu, withNul},
        {DSKKELPBINARY, nullptr, 9, 12, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + c.expected);
        DskParam cell = freshCell();
        bool text = c.format == DSKKELPSTRING;
        int rc =
            text ? paramCreateKelpString(&cell, c.source, c.length, c.thirdWord)
                 : paramCreateKelpBinary(&cell, reinterpret_cast<const unsigned char*>(c.source),
                                         c.length, c.thirdWord);
        ASSERT_EQ(0, rc);
        EXPECT_EQ(c.format, formatOf(cell));
        EXPECT_EQ(USAGE_IO, usageOf(cell));
        EXPECT_EQ(0, moreOf(cell));
        EXPECT_EQ(&kelpDataHandler, handlerOf(cell));
        EXPECT_EQ(&cell, ownerOf(cell));
        ASSERT_NE(nullptr, itemOf(cell));
        EXPECT_TRUE(komutilHeap().validate(0, itemOf(cell)));

        EXPECT_EQ(c.expected, text ? textOf(cell) : bytesOf(cell));
        uint32_t third = 0;
        ASSERT_EQ(0, run(cell, text ? DSKOP_TEXT_THIRD_WORD : DSKOP_BYTES_THIRD_WORD, nullptr, 0,
                         nullptr, &third));
        EXPECT_EQ(c.thirdWord, third);

        EXPECT_EQ(0, text ? paramDeleteKelpString(&cell) : paramDeleteKelpBinary(&cell));
        EXPECT_EQ(nullptr, itemOf(cell));
    }
}

TEST(ParamCells, TextOperations) {
    DskParam cell = freshCell();
    ASSERT_EQ(0, paramCreateKelpString(&cell, "abcdef", 6, 0xFFFFFFFFu));

    uint32_t length = 0;
    ASSERT_EQ(0, run(cell, DSKOP_TEXT_LENGTH, nullptr, 0, nullptr, &length));
    EXPECT_EQ(6u, length);

    // Copy out: at most the given length, with a nul behind (op 17) or
    // without (op 22); the byte after the copy shows which.
    struct Copy {
        int op;
        uint32_t given;
        std::string expected; // the buffer's first 8 bytes afterwards
    };
    const Copy copies[] = {
        {DSKOP_TEXT_COPY, 3, std::string("abc\0####", 8)},
        {DSKOP_TEXT_COPY, 6, std::string("abcdef\0#", 8)}, // nul at the given length
        {DSKOP_TEXT_COPY, 100, std::string("abcdef\0#", 8)},
        {DSKOP_TEXT_COPY, 0, std::string("\0#######", 8)},
        {DSKOP_TEXT_COPY_RAW, 3, "abc#####"},
        {DSKOP_TEXT_COPY_RAW, 100, "abcdef##"},
    };
    for (const Copy& c : copies) {
        SCOPED_TRACE(std::to_string(c.op) + "/" + std::to_string(c.given));
        char buffer[8];
        std::memset(buffer, '#', sizeof buffer);
        ASSERT_EQ(0, run(cell, c.op, buffer, c.given));
        EXPECT_EQ(c.expected, std::string(buffer, 8));
    }

    void* pointer = nullptr;
    ASSERT_EQ(0, run(cell, DSKOP_TEXT_POINTER, nullptr, 0, &pointer));
    EXPECT_STREQ("abcdef", static_cast<char*>(pointer));

    // Set from a slice of the text itself.
    ASSERT_EQ(0, run(cell, DSKOP_TEXT_SET, static_cast<char*>(pointer) + 2, 3));
    EXPECT_EQ("cde", textOf(cell));

    const std::string tail = "0123456789012345678901234567890123456789012345678901234567890123";
    ASSERT_EQ(0, run(cell, DSKOP_TEXT_APPEND, const_cast<char*>(tail.data()), 64));
    EXPECT_EQ("cde" + tail, textOf(cell));

    ASSERT_EQ(0, run(cell, DSKOP_TEXT_RESIZE, nullptr, 2));
    EXPECT_EQ("cd", textOf(cell));
    ASSERT_EQ(0, run(cell, DSKOP_TEXT_RESIZE, nullptr, 0));
    EXPECT_EQ("", textOf(cell));

    ASSERT_EQ(0, paramDeleteKelpString(&cell));
}

TEST(ParamCells, ByteOperations) {
    DskParam cell = freshCell();
    const std::string value("\x01\0\x02\0", 4);
    ASSERT_EQ(0, paramCreateKelpBinary(&cell, bytes(value), 4, 0xFFFFFFFFu));

    uint32_t length = 0;
    ASSERT_EQ(0, run(cell, DSKOP_BYTES_LENGTH, nullptr, 0, nullptr, &length));
    EXPECT_EQ(4u, length);

    struct Copy {
        uint32_t given;
        std::string expected;
    };
    const Copy copies[] = {
        {2, std::string("\x01\0####", 6)},
        {100, std::string("\x01\0\x02\0##", 6)}, // no terminator behind the bytes
    };
    for (const Copy& c : copies) {
        SCOPED_TRACE(c.given);
        char buffer[6];
        std::memset(buffer, '#', sizeof buffer);
        ASSERT_EQ(0, run(cell, DSKOP_BYTES_COPY, buffer, c.given));
        EXPECT_EQ(c.expected, std::string(buffer, 6));
    }

    void* pointer = nullptr;
    ASSERT_EQ(0, run(cell, DSKOP_BYTES_POINTER, nullptr, 0, &pointer));
    EXPECT_EQ(0, std::memcmp(pointer, value.data(), 4));

    ASSERT_EQ(0, run(cell, DSKOP_BYTES_SET, const_cast<char*>("xyz"), 3));
    EXPECT_EQ("xyz", bytesOf(cell));
    ASSERT_EQ(0, run(cell, DSKOP_BYTES_APPEND, const_cast<char*>("\0w"), 2));
    EXPECT_EQ(std::string("xyz\0w", 5), bytesOf(cell));
    ASSERT_EQ(0, run(cell, DSKOP_BYTES_RESIZE, nullptr, 1));
    EXPECT_EQ("x", bytesOf(cell));

    ASSERT_EQ(0, paramDeleteKelpBinary(&cell));
}

TEST(ParamCells, CopiesOfACellShareOneItem) {
    DskParam cell = freshCell();
    ASSERT_EQ(0, paramCreateKelpString(&cell, "one", 3, 0xFFFFFFFFu));
    DskParam copy = cell;

    ASSERT_EQ(0, run(copy, DSKOP_TEXT_SET, const_cast<char*>("two"), 3));
    EXPECT_EQ("two", textOf(cell));

    // Deleting through the copy frees the one object; a later delete through
    // the original finds no item, makes an empty one and frees that.
    ASSERT_EQ(0, paramDeleteKelpString(&copy));
    EXPECT_EQ(nullptr, itemOf(cell));
    EXPECT_EQ(0, paramDeleteKelpString(&cell));
    EXPECT_EQ(nullptr, itemOf(cell));
}

TEST(ParamCells, SetCellsWorkOnTheCallersObject) {
    // Kept by the caller: the cell reads and changes it, and is not deleted.
    {
        KelpTextString text("caller");
        DskParam cell = freshCell();
        ASSERT_EQ(0, paramSetKelpString(&cell, &text));
        EXPECT_EQ(DSKKELPSTRING, formatOf(cell));
        EXPECT_EQ(USAGE_IO, usageOf(cell));
        EXPECT_EQ(&cell, ownerOf(cell));
        EXPECT_EQ("caller", textOf(cell));
        ASSERT_EQ(0, run(cell, DSKOP_TEXT_APPEND, const_cast<char*>("!"), 1));
        EXPECT_STREQ("caller!", text.c_string());

        KelpBinaryString binary(bytes("ab"), 2);
        ASSERT_EQ(0, paramSetKelpBinary(&cell, &binary));
        EXPECT_EQ(DSKKELPBINARY, formatOf(cell));
        ASSERT_EQ(0, run(cell, DSKOP_BYTES_SET, const_cast<char*>("xyz"), 3));
        EXPECT_EQ(3u, binary.length());
    }
    // Handed over: a delete through the cell frees the caller's object; a
    // second delete makes a fresh empty object and frees it.
    {
        void* block = komutilHeap().alloc(sizeof(KelpTextString));
        ASSERT_NE(nullptr, block);
        auto* text = new (block) KelpTextString("handed over");
        DskParam cell = freshCell();
        ASSERT_EQ(0, paramSetKelpString(&cell, text));
        EXPECT_EQ(0, paramDeleteKelpString(&cell));
        EXPECT_EQ(nullptr, itemOf(cell));
        EXPECT_EQ(0, paramDeleteKelpString(&cell));
        EXPECT_EQ(nullptr, itemOf(cell));
    }
}

TEST(ParamCells, AnyCellTakesItsKindFromTheFirstOperation) {
    {
        DskParam cell = freshCell();
        ASSERT_EQ(0, paramCreateKelpAny(&cell));
        EXPECT_EQ(DSKANY, formatOf(cell));
        EXPECT_EQ(USAGE_IO, usageOf(cell));
        EXPECT_EQ(nullptr, itemOf(cell));
        EXPECT_EQ(&cell, ownerOf(cell));

        void* pointer = nullptr;
        ASSERT_EQ(0, run(cell, DSKOP_TEXT_POINTER, nullptr, 0, &pointer));
        EXPECT_EQ(DSKKELPSTRING, formatOf(cell));
        ASSERT_NE(nullptr, pointer);
        EXPECT_STREQ("", static_cast<char*>(pointer));
        EXPECT_NE(nullptr, itemOf(cell));
        EXPECT_EQ(0, paramDeleteKelpAny(&cell));
        EXPECT_EQ(nullptr, itemOf(cell));
    }
    {
        DskParam cell = freshCell();
        ASSERT_EQ(0, paramCreateKelpAny(&cell));
        ASSERT_EQ(0, run(cell, DSKOP_BYTES_SET, const_cast<char*>("\0z"), 2));
        EXPECT_EQ(DSKKELPBINARY, formatOf(cell));
        EXPECT_EQ(std::string("\0z", 2), bytesOf(cell));
        EXPECT_EQ(0, paramDeleteKelpAny(&cell));
        EXPECT_EQ(nullptr, itemOf(cell));
    }
    // Untouched: nothing to delete.
    {
        DskParam cell = freshCell();
        ASSERT_EQ(0, paramCreateKelpAny(&cell));
        DskParam before = cell;
        EXPECT_EQ(0, paramDeleteKelpAny(&cell));
        EXPECT_EQ(0, std::memcmp(&before, &cell, sizeof cell));
    }
}

TEST(ParamCells, HandlerRefusesBadFormatsAndOperations) {
    // An untyped cell that already has an item.
    {
        KelpTextString text("x");
        DskParam cell = freshCell();
        ASSERT_EQ(0, paramSetKelpString(&cell, &text));
        cell.header.format = DSKANY;
        for (int op : {int(DSKOP_TEXT_GET), int(DSKOP_BYTES_GET), int(DSKOP_TEXT_DELETE), 1}) {
            SCOPED_TRACE(op);
            LogCapture log;
            EXPECT_EQ(1000, run(cell, op));
            EXPECT_NE(std::string::npos, log.text().find("kelpDataHandler: non-null item 0x"));
            EXPECT_EQ(DSKANY, formatOf(cell));
        }
        EXPECT_STREQ("x", text.c_string());
    }
    // An owner of another format.
    {
        DskParam cell = freshCell();
        ASSERT_EQ(0, paramCreateKelpAny(&cell));
        cell.header.format = DSKINTEGER;
        LogCapture log;
        EXPECT_EQ(1000, run(cell, DSKOP_TEXT_GET));
        EXPECT_NE(std::string::npos,
                  log.text().find("KelpString::kelpDataHandler - invalid format (0x4)"));
        EXPECT_EQ(nullptr, itemOf(cell));
    }
    // Operations out of range; bit 0x20 is tested first, so 48 is a byte
    // operation out of range.
    struct Case {
        PFormat format;
        int op;
        const char* logged;
    };
    const Case cases[] = {
        {DSKKELPSTRING, 48, "invalid operation (0x30)"},
        {DSKKELPBINARY, 41, "invalid operation (0x29)"},
        {DSKKELPSTRING, 26, "invalid operation (0x1a)"},
        {DSKKELPSTRING, 15, "invalid operation (0xf)"},
        {DSKANY, 48, "invalid operation (0x30)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        DskParam cell = freshCell();
        ASSERT_EQ(0, paramCreateKelpAny(&cell));
        if (c.format == DSKKELPSTRING) {
            ASSERT_EQ(0, paramCreateKelpString(&cell, "v", 1, 0));
        } else if (c.format == DSKKELPBINARY) {
            ASSERT_EQ(0, paramCreateKelpBinary(&cell, bytes("v"), 1, 0));
        }
        LogCapture log;
        EXPECT_EQ(1002, run(cell, c.op));
        EXPECT_NE(std::string::npos, log.text().find(c.logged));
        if (c.format == DSKKELPSTRING) {
            EXPECT_EQ("v", textOf(cell));
        } else if (c.format == DSKKELPBINARY) {
            EXPECT_EQ("v", bytesOf(cell));
        } else {
            // Bit 0x10 made it a text cell with an empty object before the
            // operation was refused.
            EXPECT_EQ(DSKKELPSTRING, formatOf(cell));
            EXPECT_NE(nullptr, itemOf(cell));
        }
        EXPECT_EQ(0, paramDeleteKelpAny(&cell));
    }
}

TEST(ParamCells, DeleteEntryPointsCheckTheFormat) {
    char text[] = "not owned";
    DskParam cstring = freshCell();
    cstring.header = {DSKCSTRING, USAGE_INPUT, 0};
    cstring.body.pText = text;
    const DskParam before = cstring;

    struct Case {
        int (*remove)(DskParam*);
        PFormat format;
        const char* logged;
    };
    const Case cases[] = {
        {paramDeleteKelpString, DSKCSTRING,
         "KelpString::paramDeleteKelpString - invalid format (0x1)"},
        {paramDeleteKelpString, DSKKELPBINARY,
         "KelpString::paramDeleteKelpString - invalid format (0x21)"},
        {paramDeleteKelpBinary, DSKKELPSTRING,
         "KelpString::paramDeleteKelpBinary - invalid format (0x19)"},
        {paramDeleteKelpBinary, DSKANY, "KelpString::paramDeleteKelpBinary - invalid format (0x5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        DskParam cell = cstring;
        cell.header.format = c.format;
        LogCapture log;
        EXPECT_EQ(1000, c.remove(&cell));
        EXPECT_NE(std::string::npos, log.text().find(c.logged));
    }

    EXPECT_EQ(0, paramDeleteKelpAny(&cstring));
    EXPECT_EQ(0, std::memcmp(&before, &cstring, sizeof cstring));
}

namespace {

// A handler of another library: records what it was called with.
struct ForeignHandler {
    static int lastOp;
    static DskParam* lastOwner;
    static int result;
    static int handle(int op, DskParam* owner, void** data, uint32_t* length) {
        lastOp = op;
        lastOwner = owner;
        static char text[] = "foreign";
        *data = text;
        *length = 4;
        return result;
    }
};
int ForeignHandler::lastOp = 0;
DskParam* ForeignHandler::lastOwner = nullptr;
int ForeignHandler::result = 0;

} // namespace

TEST(ParamCells, CellsAreServedByTheHandlerTheyCarry) {
    DskParam owner = freshCell();
    DskParam cell = freshCell();
    cell.header = {DSKKELPSTRING, USAGE_IO, 0};
    cell.body.kelpValue = {ForeignHandler::handle, nullptr, &owner};

    ForeignHandler::result = 0;
    KelpTextString text("old");
    EXPECT_EQ(0, text.copyFromDskParam(&cell));
    EXPECT_EQ(DSKOP_TEXT_GET, ForeignHandler::lastOp);
    EXPECT_EQ(&owner, ForeignHandler::lastOwner);
    EXPECT_STREQ("fore", text.c_string());

    ForeignHandler::result = 77;
    EXPECT_EQ(77, paramDeleteKelpString(&cell));
    EXPECT_EQ(DSKOP_TEXT_DELETE, ForeignHandler::lastOp);
    EXPECT_EQ(&owner, ForeignHandler::lastOwner);

    // A failing handler leaves the string as it was.
    EXPECT_EQ(77, text.copyFromDskParam(&cell));
    EXPECT_STREQ("fore", text.c_string());

    cell.header.format = DSKKELPBINARY;
    KelpBinaryString binary;
    ForeignHandler::result = 0;
    EXPECT_EQ(0, binary.copyFromDskParam(&cell));
    EXPECT_EQ(DSKOP_BYTES_GET, ForeignHandler::lastOp);
    EXPECT_EQ(4u, binary.length());
    ForeignHandler::result = 5;
    EXPECT_EQ(5, paramDeleteKelpAny(&cell));
    EXPECT_EQ(DSKOP_BYTES_DELETE, ForeignHandler::lastOp);
}

TEST(ParamCells, TextStringFromCells) {
    char external[] = "0123456789";
    DskParam cells[6];
    for (DskParam& c : cells)
        c = freshCell();

    cells[0].header = {DSKCSTRING, USAGE_INPUT, 0};
    cells[0].body.pText = external;

    cells[1].header = {DSKSTRING, USAGE_INPUT, 0};
    cells[1].body.string.length = 3;
    std::memcpy(cells[1].body.string.text, "in\0line", 7);

    cells[2].header = {DSKCHARACTER, USAGE_INPUT, 0};
    cells[2].body.character = 'Q';

    cells[3].header = {DSKCHARBLOCKPOINTER, USAGE_INPUT, 0};
    cells[3].body.charBlockPtr = {external + 2, 500, 4, 8}; // the offset plays no part

    cells[4].header = {DSKSTRINGBLOCK, USAGE_INPUT, 0};
    cells[4].body.stringBlock.position = 1028;
    cells[4].body.stringBlock.length = 5;
    std::memcpy(cells[4].body.stringBlock.text, "block", 5);

    ASSERT_EQ(0, paramCreateKelpString(&cells[5], "kelp", 4, 0xFFFFFFFFu));

    const std::string expected[] = {"0123456789", std::string("in\0", 3), "Q", "2345", "block",
                                    "kelp"};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(formatOf(cells[i]));
        KelpTextString text("previous value");
        ASSERT_EQ(0, text.copyFromDskParam(&cells[i]));
        EXPECT_EQ(expected[i], std::string(text.c_string(), text.length()));
    }

    // A cell filled from its own item.
    KelpTextString self("itself");
    DskParam selfCell = freshCell();
    ASSERT_EQ(0, paramSetKelpString(&selfCell, &self));
    ASSERT_EQ(0, self.copyFromDskParam(&selfCell));
    EXPECT_STREQ("itself", self.c_string());

    // Other formats leave the string alone.
    for (PFormat format : {PFormat(DSKINTEGER), PFormat(DSKBINARY), PFormat(DSKKELPBINARY)}) {
        DskParam other = freshCell();
        other.header = {format, USAGE_INPUT, 0};
        KelpTextString text("unchanged");
        char expectedLine[96];
        std::snprintf(expectedLine, sizeof expectedLine,
                      "[KelpTextString::copyFromDskParam] : invalid parameter type (0x%x)",
                      unsigned(format));
        LogCapture log;
        EXPECT_EQ(1000, text.copyFromDskParam(&other));
        EXPECT_NE(std::string::npos, log.text().find(expectedLine)) << expectedLine;
        EXPECT_STREQ("unchanged", text.c_string());
    }

    EXPECT_EQ(0, paramDeleteKelpString(&cells[5]));
}

TEST(ParamCells, BinaryStringFromCells) {
    unsigned char external[] = {9, 0, 8, 0, 7};
    DskParam cells[3];
    for (DskParam& c : cells)
        c = freshCell();

    cells[0].header = {DSKBINARY, USAGE_INPUT, 0};
    cells[0].body.binary.length = 3;
    std::memcpy(cells[0].body.binary.bytes, "\0a\0", 3);

    cells[1].header = {DSKBINARYBLOCKPOINTER, USAGE_INPUT, 0};
    cells[1].body.binaryBlockPtr = {external + 1, 99, 3, 3};

    ASSERT_EQ(0, paramCreateKelpBinary(&cells[2], bytes(std::string("\0\0z", 3)), 3, 0xFFFFFFFFu));

    const std::string expected[] = {std::string("\0a\0", 3), std::string("\0\x08\0", 3),
                                    std::string("\0\0z", 3)};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(formatOf(cells[i]));
        KelpBinaryString binary(bytes("previous"), 8);
        ASSERT_EQ(0, binary.copyFromDskParam(&cells[i]));
        EXPECT_EQ(expected[i],
                  std::string(reinterpret_cast<char*>(binary.data()), binary.length()));
    }

    for (PFormat format : {PFormat(DSKINTEGER), PFormat(DSKSTRING), PFormat(DSKKELPSTRING)}) {
        DskParam other = freshCell();
        other.header = {format, USAGE_INPUT, 0};
        KelpBinaryString binary(bytes("same"), 4);
        char expectedLine[96];
        std::snprintf(expectedLine, sizeof expectedLine,
                      "[KelpBinaryString::copyFromDskParam] : invalid parameter type (0x%x)",
                      unsigned(format));
        LogCapture log;
        EXPECT_EQ(1000, binary.copyFromDskParam(&other));
        EXPECT_NE(std::string::npos, log.text().find(expectedLine)) << expectedLine;
        EXPECT_EQ(4u, binary.length());
    }

    EXPECT_EQ(0, paramDeleteKelpBinary(&cells[2]));
}
