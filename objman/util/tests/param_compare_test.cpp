// Equality of parameter cells across formats, their text forms, and the
// comparison of a text with a stored short string.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decimal.h"
#include "dsk_param.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kom_log.h"
#include "param_cells.h"
#include "param_text.h"

KELPTEST_OWN_INI_FILE();

namespace {

using kelptest::LogCapture;

std::string hexFormat(const char* line, unsigned format) {
    char text[160];
    std::snprintf(text, sizeof text, line, format);
    return text;
}

// A cell of one format; text and byte values live in storage of the cell's
// own (blocks point into it), handler-held values are freed with the cell.
struct TestCell {
    explicit TestCell(PFormat format) {
        std::memset(&cell, 0xCD, sizeof cell);
        cell.header = {format, USAGE_INPUT, 0};
    }
    TestCell(PFormat format, const std::string& value, uint32_t offset = 0) : TestCell(format) {
        storage = value;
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
        case DSKBINARY:
            b.binary.length = uint16_t(n);
            std::memcpy(b.binary.bytes, p, n);
            break;
        case DSKCHARBLOCKPOINTER:
            b.charBlockPtr = {p, offset, n, n + 1};
            break;
        case DSKSTRINGBLOCK:
            b.stringBlock.position = offset;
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
            b.binaryBlockPtr = {reinterpret_cast<unsigned char*>(p), offset, n, n};
            break;
        default:
            ADD_FAILURE() << "no value form for format " << format;
        }
    }
    ~TestCell() { paramDeleteKelpAny(&cell); }
    TestCell(const TestCell&) = delete;
    TestCell& operator=(const TestCell&) = delete;

    DskParam cell;
    std::string storage;
};

bool equalOf(int (*compare)(const DskParam*, const DskParam*, bool*), const DskParam* a,
             const DskParam* b) {
    bool equal = true;
    EXPECT_EQ(0, compare(a, b, &equal));
    return equal;
}

std::string textOf(const DskParam& cell, unsigned size = 128) {
    std::vector<char> buffer(size + 1, '#');
    EXPECT_EQ(0, paramToString(&cell, buffer.data(), size));
    EXPECT_EQ('#', buffer[size]) << "written beyond the size";
    return buffer.data();
}

int failingHandler(int, DskParam*, void**, uint32_t*) {
    return 77;
}

const PFormat TextFormats[] = {DSKCSTRING, DSKSTRING, DSKCHARBLOCKPOINTER, DSKSTRINGBLOCK,
                               DSKKELPSTRING};
const PFormat ByteFormats[] = {DSKBINARY, DSKKELPBINARY, DSKBINARYBLOCKPOINTER};

} // namespace

// ---- equality ------------------------------------------------------------------

TEST(ParamEquality, TextsOfEveryFormCompareByteWise) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"abc", "abc", true}, {"abc", "ABC", false}, {"abc", "abcd", false}, {"", "", true}};
    for (PFormat fa : TextFormats) {
        for (PFormat fb : TextFormats) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::to_string(fa) + "/" + std::to_string(fb) + " " + c.a + "/" + c.b);
                TestCell a(fa, c.a), b(fb, c.b);
                EXPECT_EQ(c.equal, equalOf(stringParamEqualTo, &a.cell, &b.cell));
                EXPECT_EQ(c.equal, equalOf(paramsAreEqual, &a.cell, &b.cell));
            }
        }
        // Not a text on the other side: unequal, no error.
        TestCell a(fa, "abc"), bytes(DSKBINARY, "abc"), integer(DSKINTEGER);
        EXPECT_FALSE(equalOf(stringParamEqualTo, &a.cell, &bytes.cell));
        EXPECT_FALSE(equalOf(paramsAreEqual, &a.cell, &integer.cell));
    }
}

TEST(ParamEquality, BytesOfEveryFormCompareByteWise) {
    const std::string x("a\0b", 3), y("a\0c", 3);
    for (PFormat fa : ByteFormats) {
        for (PFormat fb : ByteFormats) {
            SCOPED_TRACE(std::to_string(fa) + "/" + std::to_string(fb));
            TestCell a(fa, x), same(fb, x), other(fb, y), shorter(fb, "a");
            EXPECT_TRUE(equalOf(binaryParamEqualTo, &a.cell, &same.cell));
            EXPECT_TRUE(equalOf(paramsAreEqual, &a.cell, &same.cell));
            EXPECT_FALSE(equalOf(paramsAreEqual, &a.cell, &other.cell));
            EXPECT_FALSE(equalOf(paramsAreEqual, &a.cell, &shorter.cell));
        }
        TestCell a(fa, "abc"), text(DSKSTRING, "abc");
        EXPECT_FALSE(equalOf(binaryParamEqualTo, &a.cell, &text.cell));
        EXPECT_FALSE(equalOf(paramsAreEqual, &a.cell, &text.cell));
    }
}

TEST(ParamEquality, BlocksAwayFromTheStart) {
    // As the first cell of a text or byte comparison: refused.
    struct Refusal {
        PFormat format;
        int (*compare)(const DskParam*, const DskParam*, bool*);
        const char* line;
    };
    const Refusal refusals[] = {
        {DSKCHARBLOCKPOINTER, stringParamEqualTo, "strParamEqlTo: charblock offset 3"},
        {DSKSTRINGBLOCK, stringParamEqualTo, "strParamEqlTo: pstringblock offset 3"},
        {DSKBINARYBLOCKPOINTER, binaryParamEqualTo, "binParamEqlTo: binblock offset 3"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.line);
        TestCell block(r.format, "abc", 3), whole(r.format, "abc");
        bool equal = true;
        LogCapture log;
        EXPECT_EQ(1002, r.compare(&block.cell, &whole.cell, &equal));
        EXPECT_TRUE(log.contains(r.line));
        EXPECT_FALSE(equal);
        // As the second cell: simply unequal.
        EXPECT_FALSE(equalOf(r.compare, &whole.cell, &block.cell));

        // paramsAreEqual takes them: equal only to the same block.
        TestCell same(r.format, "abc", 3), elsewhere(r.format, "abc", 4),
            differs(r.format, "abd", 3);
        EXPECT_TRUE(equalOf(paramsAreEqual, &block.cell, &same.cell));
        EXPECT_FALSE(equalOf(paramsAreEqual, &block.cell, &elsewhere.cell));
        EXPECT_FALSE(equalOf(paramsAreEqual, &block.cell, &differs.cell));
        EXPECT_FALSE(equalOf(paramsAreEqual, &block.cell, &whole.cell));
    }
    TestCell chars(DSKCHARBLOCKPOINTER, "abc", 3), stringBlock(DSKSTRINGBLOCK, "abc", 3);
    EXPECT_FALSE(equalOf(paramsAreEqual, &chars.cell, &stringBlock.cell));
}

TEST(ParamEquality, FixedValues) {
    auto cell = [](PFormat format) {
        DskParam c;
        std::memset(&c, 0, sizeof c);
        c.header = {format, USAGE_INPUT, 0};
        return c;
    };
    auto decimal = [&](const char* text) {
        DskParam c = cell(DSKDECIMAL);
        EXPECT_TRUE(komDecimalFromString(text, &c.body.decimal));
        return c;
    };
    auto real = [&](PFormat format, double value) {
        DskParam c = cell(format);
        if (format == DSKREAL)
            c.body.real = float(value);
        else
            c.body.real8 = value;
        return c;
    };

    DskParam oid = cell(DSKOBJECTID);
    oid.body.oid = {0x0900, 12, 0x0840, 1, 3, 5};
    DskParam otherEdition = oid, otherSub = oid, shortOid = cell(DSKSHORTOBJECTID);
    otherEdition.body.oid.edition = 6;
    otherSub.body.oid.subId = 4;
    shortOid.body.shortOid = {0x0900, 12};

    DskParam four = cell(DSKINTEGER), five = cell(DSKINTEGER), fourDate = cell(DSKDATE);
    four.body.integer = 4;
    five.body.integer = 5;
    fourDate.body.date = 4;
    DskParam chr = cell(DSKCHARACTER), otherChr = cell(DSKCHARACTER);
    chr.body.character = 'a';
    otherChr.body.character = 'A';
    DskParam yes = cell(DSKBOOLEAN), no = cell(DSKBOOLEAN);
    yes.body.boolean = 1;
    DskParam time = cell(DSKTIME), otherTime = cell(DSKTIME);
    time.body.time = 1000;
    otherTime.body.time = 1001;
    DskParam point = cell(DSKPOINT), otherPoint = cell(DSKPOINT);
    point.body.point = {3, 4};
    otherPoint.body.point = {3, 5};
    DskParam stamp = cell(DSKTIMESTAMP), otherStamp = cell(DSKTIMESTAMP);
    stamp.body.timeStamp = {2453070, 5};
    otherStamp.body.timeStamp = {2453071, 5};

    struct Case {
        const char* name;
        DskParam a;
        DskParam b;
        bool equal;
    };
    const Case cases[] = {
        {"oid, other edition", oid, otherEdition, true},
        {"oid, other sub-object", oid, otherSub, false},
        {"oid and short oid", oid, shortOid, false},
        {"integers", four, four, true},
        {"other integers", four, five, false},
        {"integer and date", four, fourDate, false},
        {"characters", chr, chr, true},
        {"characters of other case", chr, otherChr, false},
        {"booleans", yes, yes, true},
        {"other booleans", yes, no, false},
        {"dates", fourDate, fourDate, true},
        {"times", time, time, true},
        {"other times", time, otherTime, false},
        {"points", point, point, true},
        {"other points", point, otherPoint, false},
        {"stamps", stamp, stamp, true},
        {"other stamps", stamp, otherStamp, false},
        {"decimals of other scales", decimal("1.50"), decimal("1.5"), true},
        {"other decimals", decimal("1.5"), decimal("1.51"), false},
        {"negative decimals", decimal("-2"), decimal("-2.000"), true},
        {"decimal and integer", decimal("4"), four, false},
        {"single and double", real(DSKREAL, 0.5), real(DSKREAL8, 0.5), true},
        {"extended and single", real(DSKREAL16, -3.25), real(DSKREAL, -3.25), true},
        {"single 0.1 widened", real(DSKREAL, 0.1), real(DSKREAL8, 0.1), false},
        {"real and integer", real(DSKREAL8, 4), four, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.equal, equalOf(paramsAreEqual, &c.a, &c.b));
    }
}

TEST(ParamEquality, RefusedCellsAndHandlerErrors) {
    TestCell text(DSKSTRING, "abc");
    for (unsigned format : {0u, 5u, 9u, 10u, 13u, 15u, 24u, 26u, 30u, 36u, 49u}) {
        SCOPED_TRACE(format);
        TestCell a{PFormat(format)};
        bool equal = true;
        LogCapture log;
        EXPECT_EQ(1000, paramsAreEqual(&a.cell, &text.cell, &equal));
        EXPECT_TRUE(log.contains(hexFormat("paramsAreEqual: invalid param type (0x%x)", format)));
        EXPECT_FALSE(equal);
    }
    TestCell integer(DSKINTEGER);
    LogCapture log;
    bool equal = true;
    EXPECT_EQ(1000, stringParamEqualTo(&integer.cell, &text.cell, &equal));
    EXPECT_TRUE(log.contains("stringParamEqualTo: invalid param type (0x4)"));
    EXPECT_EQ(1000, binaryParamEqualTo(&text.cell, &text.cell, &equal));
    EXPECT_TRUE(log.contains("binaryParamEqualTo: invalid param type (0x2)"));
    EXPECT_EQ(1000, paramsAreEqual(nullptr, &text.cell, &equal));
    EXPECT_EQ(1000, paramsAreEqual(&text.cell, nullptr, &equal));

    // A handler's error comes back as it is.
    TestCell failing(DSKKELPSTRING);
    failing.cell.body.kelpValue = {failingHandler, nullptr, &failing.cell};
    equal = true;
    EXPECT_EQ(77, paramsAreEqual(&failing.cell, &text.cell, &equal));
    EXPECT_FALSE(equal);
    EXPECT_EQ(77, paramsAreEqual(&text.cell, &failing.cell, &equal));
    failing.cell.header.format = DSKINTEGER; // nothing for the destructor to free
}

// ---- text forms ----------------------------------------------------------------

TEST(ParamText, FormsOfEveryFormat) {
    auto cell = [](PFormat format) {
        DskParam c;
        std::memset(&c, 0, sizeof c);
        c.header = {format, USAGE_INPUT, 0};
        return c;
    };
    char name[] = "featureName";
    unsigned char bytes[] = {0x00, 0xab, 0x10, 0xff};
    char chars[] = "0123456789";

    struct Case {
        std::string expected;
        DskParam c;
    };
    std::vector<Case> cases;
    auto add = [&](std::string expected, DskParam c) { cases.push_back({expected, c}); };

    DskParam c = cell(DSKFEATURENAME);
    c.body.featureName = {name, 9};
    add("featureName", c);
    c = cell(DSKOBJECTID);
    c.body.oid = {0x4900, 12, 0x0840, 1, 3, 5}; // raw class identifiers, no edition
    add("[18688.12.2112.1.3]", c);
    c.body.oid = {0x4840, 7, 0, 0, 0, 1};
    add("[18496.7]", c);
    c = cell(DSKSHORTOBJECTID);
    c.body.shortOid = {0x0840, 7};
    add("[2112.7]", c);
    c = cell(DSKINTEGER);
    c.body.integer = -42;
    add("-42", c);
    c = cell(DSKCHARACTER);
    c.body.character = 'x';
    add("x", c);
    c = cell(DSKBOOLEAN);
    add("false", c);
    c.body.boolean = 1;
    add("true", c);
    c = cell(DSKPOINT);
    c.body.point = {3, -4};
    add("3,-4", c);
    c = cell(DSKBINARY);
    c.body.binary.length = 4;
    std::memcpy(c.body.binary.bytes, bytes, 4);
    add("00 ab 10 ff ", c);
    c = cell(DSKCHARBLOCKPOINTER);
    c.body.charBlockPtr = {chars, 2, 3, 11}; // the block from charPtr + offset
    add("234", c);
    c = cell(DSKBINARYBLOCKPOINTER);
    c.body.binaryBlockPtr = {bytes, 1, 2, 4};
    add("ab 10 ", c);
    c = cell(DSKCLASSFEATURE);
    c.body.classFeature = {12, 34};
    add("{12.34}", c);
    c = cell(DSKINTERFACEFEATURE);
    c.body.interfaceFeature = {5, 6};
    add("{5.6}", c);
    c = cell(DSKPRIMFEATURE);
    c.body.primFeature = {3, {4, 5}};
    add("3 {4.5}", c);
    c = cell(DSKCLASSFEATURELEVEL);
    c.body.classFeatureLevel = {1, 2, 3, 99};
    add("{1.2.3}", c);
    c = cell(DSKDATE);
    c.body.date = 2453070;
    add("05 March 2004", c);
    c.body.date = 0;
    add("", c);
    c.body.date = 0xFFFFFFFFu;
    add("*invalid*", c);
    c = cell(DSKTIME);
    c.body.time = 52200000;
    add("14:30:00", c);
    c = cell(DSKTIMESTAMP);
    c.body.timeStamp = {2453070, 52200250};
    add("05 March 2004, 14:30:00", c);
    c.body.timeStamp = {2453070, 86400000};
    add("*invalid*", c);
    c = cell(DSKDECIMAL);
    ASSERT_TRUE(komDecimalFromString("1.50", &c.body.decimal));
    add("1.50", c);
    ASSERT_TRUE(komDecimalFromString("-1234567.125", &c.body.decimal));
    add("-1234567.125", c);
    c = cell(DSKREAL);
    c.body.real = 0.5f;
    add("0.5", c);
    c = cell(DSKREAL8);
    c.body.real8 = -2.25;
    add("-2.25", c);
    c = cell(DSKREAL16);
    c.body.real16 = 1e6;
    add("1000000", c);

    for (const Case& k : cases) {
        SCOPED_TRACE(k.expected);
        EXPECT_EQ(k.expected, textOf(k.c));
    }

    // Texts and byte strings of every form.
    for (PFormat format : {PFormat(DSKCSTRING), PFormat(DSKSTRING), PFormat(DSKSTRINGBLOCK),
                           PFormat(DSKKELPSTRING)}) {
        TestCell text(format, "a text");
        EXPECT_EQ("a text", textOf(text.cell));
    }
    TestCell kelpBytes(DSKKELPBINARY, "\x01\x02");
    EXPECT_EQ("01 02 ", textOf(kelpBytes.cell));
}

TEST(ParamText, LongValuesAreCutToTheBuffer) {
    struct Case {
        unsigned size;
        const char* text;  // form of the ten-character text
        const char* bytes; // form of the 20-byte binary
    };
    const Case cases[] = {
        {64, "0123456789", "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 "},
        {11, "0123456789", "00 01 ..."},
        {10, "012345678", "00 01 ..."}, // exactly size characters: no marker
        {16, "0123456789", "00 01 02 03 ..."},
        {8, "0123...", "00 ..."},
        {5, "0...", "..."},
        {4, "012", "00 "},
        {1, "", ""},
    };
    TestCell text(DSKSTRING, "0123456789");
    std::string twenty;
    for (int i = 0; i < 20; ++i)
        twenty += char(i);
    for (PFormat format : ByteFormats) {
        TestCell bytes(format, twenty);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(format) + " size " + std::to_string(c.size));
            EXPECT_EQ(c.text, textOf(text.cell, c.size));
            EXPECT_EQ(c.bytes, textOf(bytes.cell, c.size));
        }
    }

    // The whole forms stay within the buffer too.
    DskParam oid;
    std::memset(&oid, 0, sizeof oid);
    oid.header = {DSKOBJECTID, USAGE_INPUT, 0};
    oid.body.oid = {0x4900, 12, 0x0840, 1, 3, 5};
    EXPECT_EQ("[1868...", textOf(oid, 9));
    DskParam decimal = oid;
    decimal.header.format = DSKDECIMAL;
    ASSERT_TRUE(komDecimalFromString("12345.678", &decimal.body.decimal));
    EXPECT_EQ("****", textOf(decimal, 5));
    DskParam stamp = oid;
    stamp.header.format = DSKTIMESTAMP;
    stamp.body.timeStamp = {2453070, 52200000};
    EXPECT_EQ("05 March...", textOf(stamp, 12));

    // Size 0 writes nothing.
    char untouched = '#';
    EXPECT_EQ(0, paramToString(&text.cell, &untouched, 0));
    EXPECT_EQ('#', untouched);
}

TEST(ParamText, RefusedFormatsLeaveTheBuffer) {
    for (unsigned format : {0u, 5u, 9u, 10u, 13u, 26u, 28u, 30u, 36u, 38u, 50u, 0x7FFFu}) {
        SCOPED_TRACE(format);
        DskParam c;
        std::memset(&c, 0, sizeof c);
        c.header = {PFormat(format), USAGE_INPUT, 0};
        char buffer[8] = "kept";
        LogCapture log;
        EXPECT_EQ(1000, paramToString(&c, buffer, sizeof buffer));
        EXPECT_TRUE(log.contains(hexFormat("paramToString: invalid param type (0x%x)", format)));
        EXPECT_STREQ("kept", buffer);
    }
    TestCell failing(DSKKELPSTRING);
    failing.cell.body.kelpValue = {failingHandler, nullptr, &failing.cell};
    char buffer[8] = "kept";
    EXPECT_EQ(77, paramToString(&failing.cell, buffer, sizeof buffer));
    failing.cell.header.format = DSKINTEGER;
}

// ---- stored short strings ------------------------------------------------------

TEST(StoredStringEquality, TextMustMatchExactly) {
    struct Case {
        const char* text;
        std::string stored;
        int equal;
    };
    const Case cases[] = {
        {"ab", "abc", 0},
        {"ab", "ab", 1},
        {"abc", "ab", 0},
        {"", "", 1},
        {"", "a", 0},
        {"aB", "ab", 0},
        {"a", std::string("a\0", 2), 0}, // the text ends inside the stored string
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + "/" + c.stored);
        DskString stored;
        stored.length = uint16_t(c.stored.size());
        std::memcpy(stored.text, c.stored.data(), c.stored.size());
        EXPECT_EQ(c.equal, CEqualToDsk(c.text, &stored));
    }
}
