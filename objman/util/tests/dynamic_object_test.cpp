// Property bags: declarations and their 80-byte records, values of every
// kind in and out of parameter cells, the long-value area, rebuilding a bag
// from its three strings, refusing damaged bags, and parameter lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dynamic_object.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kom_log.h"
#include "param_cells.h"

KELPTEST_OWN_INI_FILE();

namespace {

DskParam cell(PFormat format, PUsage usage = USAGE_INPUT) {
    DskParam p;
    std::memset(&p, 0, sizeof p);
    p.header.format = format;
    p.header.usage = usage;
    return p;
}

DskParam textCell(const char* text) {
    DskParam p = cell(DSKCSTRING);
    p.body.pText = const_cast<char*>(text);
    return p;
}

DskParam binaryCell(const std::string& bytes) {
    DskParam p = cell(DSKBINARY);
    p.body.binary.length = uint16_t(bytes.size());
    std::memcpy(p.body.binary.bytes, bytes.data(), bytes.size());
    return p;
}

// An untyped handler-held cell; made in place, since it refers to itself.
void makeAny(DskParam& p) {
    std::memset(&p, 0, sizeof p);
    paramCreateKelpAny(&p);
}

DskObjectId oid(ClassID classId, InstanceID instId, Edition edition = 1, SubID subId = 0) {
    DskObjectId id;
    std::memset(&id, 0, sizeof id);
    id.classId = classId;
    id.instId = instId;
    id.subId = subId;
    id.edition = edition;
    return id;
}

// The text or bytes a cell holds after a read.
std::string valueOf(const DskParam& c) {
    const DskBytes& b = c.body;
    switch (c.header.format) {
    case DSKCSTRING:
        return b.pText;
    case DSKCHARBLOCKPOINTER:
        return std::string(b.charBlockPtr.charPtr, b.charBlockPtr.length);
    case DSKBINARY:
        return std::string(reinterpret_cast<const char*>(b.binary.bytes), b.binary.length);
    case DSKBINARYBLOCKPOINTER:
        return std::string(reinterpret_cast<const char*>(b.binaryBlockPtr.bytePtr),
                           b.binaryBlockPtr.length);
    case DSKKELPSTRING:
    case DSKKELPBINARY: {
        void* data = nullptr;
        uint32_t length = 0;
        int op = c.header.format == DSKKELPSTRING ? DSKOP_TEXT_GET : DSKOP_BYTES_GET;
        EXPECT_EQ(b.kelpValue.handler(op, b.kelpValue.owner, &data, &length), 0);
        return std::string(static_cast<const char*>(data), length);
    }
    default:
        ADD_FAILURE() << "no text in format " << c.header.format;
        return "";
    }
}

std::string longValues(const KelpDynamicObject& o) {
    const KelpBinaryString& s = o.getLongValues();
    return std::string(reinterpret_cast<const char*>(s.data()), s.length());
}

uint32_t word(const KelpBinaryString& s, uint32_t offset) {
    uint32_t w;
    std::memcpy(&w, s.data() + offset, 4);
    return w;
}

void putWord(std::string& s, uint32_t offset, uint32_t w) {
    std::memcpy(&s[offset], &w, 4);
}

using kelptest::processLogText;

bool logHas(const std::string& text) {
    return processLogText().find(text) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Declarations

struct TypeCase {
    uint16_t type;
    uint32_t size;
};
const TypeCase EveryType[] = {
    {DSKCSTRING, 8},   {DSKBINARY, 8},  {DSKOBJECTID, 6}, {DSKSHORTOBJECTID, 6},
    {DSKINTEGER, 4},   {DSKDATE, 4},    {DSKTIME, 4},     {DSKREAL, 4},
    {DSKCHARACTER, 1}, {DSKBOOLEAN, 1}, {DSKPOINT, 8},    {DSKTIMESTAMP, 8},
    {DSKREAL8, 8},     {DSKREAL16, 8},  {42, 8},          {DSKDECIMAL, 14},
};

TEST(DynamicObjectDeclare, EveryTypeTakesItsValueSizeInOrder) {
    KelpDynamicObject o;
    uint32_t offset = 0;
    for (const TypeCase& c : EveryType) {
        std::string name = "p" + std::to_string(c.type);
        uint32_t revision = o.getRevision();
        ASSERT_EQ(o.addAttribute(name.c_str(), nullptr, c.type), 0) << c.type;
        EXPECT_EQ(o.getRevision(), revision + 1);
        KelpDynamicObject::PropertyDesc desc;
        std::memcpy(&desc, o.getPropertyDescriptions().data() + (o.getPropertyCount() - 1) * 80,
                    80);
        EXPECT_EQ(desc.valueOffset, offset) << c.type;
        EXPECT_EQ(desc.type, c.type);
        offset += c.size;
        EXPECT_EQ(o.getValues().length(), offset) << c.type;
    }
    EXPECT_EQ(o.getPropertyCount(), std::size(EveryType));
    EXPECT_EQ(o.getPropertyDescriptions().length(), 80 * std::size(EveryType));
    // A new property's value is zeros.
    for (uint32_t i = 0; i < o.getValues().length(); ++i)
        EXPECT_EQ(o.getValues().data()[i], 0);

    DskParam count = cell(DSKNULL, USAGE_OUTPUT);
    EXPECT_EQ(o.getPropertyCount(&count), 0);
    EXPECT_EQ(count.header.format, DSKINTEGER);
    EXPECT_EQ(count.header.usage, USAGE_OUTPUT);
    EXPECT_EQ(count.body.integer, int32_t(std::size(EveryType)));
}

TEST(DynamicObjectDeclare, TheRecordLayoutDefinesEveryByte) {
    KelpDynamicObject o;
    ASSERT_EQ(o.addAttribute("first", nullptr, DSKINTEGER), 0);
    DskObjectId type = oid(0x1234, 0x56789ABC, 77, 9);
    ASSERT_EQ(o.addReference("Ref", &type), 0);
    ASSERT_EQ(o.setPropertyUsage("Ref", USAGE_IO), 0);

    unsigned char expected[80] = {};
    std::memcpy(expected, "Ref", 3);
    expected[65] = USAGE_IO;
    expected[66] = DSKSHORTOBJECTID; // type, little-endian
    expected[68] = 0x34;             // type class
    expected[69] = 0x12;
    expected[70] = 0xBC; // type instance
    expected[71] = 0x9A;
    expected[72] = 0x78;
    expected[73] = 0x56;
    expected[76] = 4; // value offset: after the Integer
    EXPECT_EQ(std::memcmp(o.getPropertyDescriptions().data() + 80, expected, 80), 0);

    DskObjectId got;
    std::memset(&got, 0xFF, sizeof got);
    ASSERT_EQ(o.getPropertyType("Ref", &got), 0);
    DskObjectId want;
    std::memset(&want, 0, sizeof want);
    want.classId = 0x1234;
    want.instId = 0x56789ABC;
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
    unsigned usage = 9;
    EXPECT_EQ(o.getPropertyUsage(1, &usage), 0);
    EXPECT_EQ(usage, unsigned(USAGE_IO));
    EXPECT_EQ(o.getPropertyUsage("first", &usage), 0);
    EXPECT_EQ(usage, 0u);
}

TEST(DynamicObjectDeclare, NamesAndTypesAreChecked) {
    KelpDynamicObject o;
    std::string name64(64, 'n'), name65(65, 'n');
    EXPECT_EQ(o.addAttribute(name64.c_str(), nullptr, DSKINTEGER), 0);
    uint32_t revision = o.getRevision();
    struct {
        const char* name;
        uint16_t type;
        int rc;
    } cases[] = {
        {name65.c_str(), DSKINTEGER, KELP_ERR_PROPERTY_NAME_TOO_LONG},
        {"a", DSKINTEGER, 0},
        {"a", DSKCSTRING, KELP_ERR_PROPERTY_DEFINED},
        {"A", DSKCSTRING, 0}, // case counts
        {"b", DSKANY, 1000},
        {"c", DSKKELPSTRING, 1000},
        {nullptr, DSKINTEGER, 1000},
    };
    for (const auto& c : cases) {
        uint32_t count = o.getPropertyCount(), values = o.getValues().length();
        EXPECT_EQ(o.addAttribute(c.name, nullptr, c.type), c.rc) << (c.name ? c.name : "null");
        if (c.rc) {
            EXPECT_EQ(o.getPropertyCount(), count);
            EXPECT_EQ(o.getValues().length(), values);
        }
    }
    EXPECT_EQ(o.getRevision(), revision + 2);
    EXPECT_TRUE(logHas("KelpDynamicObject::addProperty: property " + name65 + " name too long"));
    EXPECT_TRUE(logHas("KelpDynamicObject::addProperty: property a already defined"));
    EXPECT_TRUE(logHas("KelpDynamicObject::addAttribute(b) invalid type: 5"));
}

TEST(DynamicObjectDeclare, NamesByIndexAndMissingProperties) {
    KelpDynamicObject o;
    for (const char* name : {"p0", "p1", "p2", "p3", "p4"})
        ASSERT_EQ(o.addAttribute(name, nullptr, DSKINTEGER), 0);
    const char* name = nullptr;
    EXPECT_EQ(o.getPropertyName(4, &name), 0);
    EXPECT_STREQ(name, "p4");
    EXPECT_EQ(o.getPropertyName(5, &name), KELP_ERR_PROPERTY_INDEX);
    EXPECT_TRUE(logHas("[KelpDynamicObject::getPropertyName] index out of range (5), maxIndex=5"));
    EXPECT_EQ(o.getPropertyName(-1, &name), KELP_ERR_PROPERTY_INDEX);

    DskParam c = cell(DSKINTEGER);
    unsigned usage;
    DskObjectId type;
    EXPECT_EQ(o.getPropertyValue("p5", &c), KELP_ERR_PROPERTY_NOT_FOUND);
    EXPECT_EQ(o.setPropertyValue("P1", &c), KELP_ERR_PROPERTY_NOT_FOUND);
    EXPECT_EQ(o.getPropertyUsage("x", &usage), KELP_ERR_PROPERTY_NOT_FOUND);
    EXPECT_EQ(o.setPropertyUsage("x", 1), KELP_ERR_PROPERTY_NOT_FOUND);
    EXPECT_EQ(o.getPropertyType("x", &type), KELP_ERR_PROPERTY_NOT_FOUND);
    EXPECT_EQ(o.getPropertyValue(5, &c), KELP_ERR_PROPERTY_INDEX);
    EXPECT_EQ(o.setPropertyValue(-1, &c), KELP_ERR_PROPERTY_INDEX);
    EXPECT_EQ(o.getPropertyUsage(7, &usage), KELP_ERR_PROPERTY_INDEX);
    EXPECT_EQ(o.getPropertyType(5, &type), KELP_ERR_PROPERTY_INDEX);
}

// ---------------------------------------------------------------------------
// Fixed-size values

TEST(DynamicObjectValues, FixedValuesRoundTripInTheirOwnFormat) {
    DskDecimal decimal = {
        4, 2, {0x00, 0x01, 0x02, 0x03, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, {0, 0}};
    struct Case {
        uint16_t type;
        std::vector<unsigned char> bytes;
    };
    auto bytesOf = [](const void* p, size_t n) {
        auto* b = static_cast<const unsigned char*>(p);
        return std::vector<unsigned char>(b, b + n);
    };
    int32_t integer = -123456;
    float real = 2.5f;
    double real8 = -1.0e300;
    DskPoint point = {-7, 9};
    DskTimeStamp stamp = {2451545, 43200000};
    const Case cases[] = {
        {DSKINTEGER, bytesOf(&integer, 4)},
        {DSKDATE, {0x16, 0x2F, 0x25, 0x00}},
        {DSKTIME, {1, 2, 3, 4}},
        {DSKREAL, bytesOf(&real, 4)},
        {DSKCHARACTER, {'x'}},
        {DSKPOINT, bytesOf(&point, 8)},
        {DSKTIMESTAMP, bytesOf(&stamp, 8)},
        {DSKREAL8, bytesOf(&real8, 8)},
        {DSKREAL16, bytesOf(&real8, 8)},
        {42, {8, 7, 6, 5, 4, 3, 2, 1}},
        {DSKDECIMAL, bytesOf(&decimal, 14)},
    };
    KelpDynamicObject o;
    for (const Case& c : cases) {
        std::string name = "v" + std::to_string(c.type);
        ASSERT_EQ(o.addAttribute(name.c_str(), nullptr, c.type), 0);
        DskParam in = cell(c.type);
        std::memcpy(in.body.bytes, c.bytes.data(), c.bytes.size());
        uint32_t revision = o.getRevision();
        ASSERT_EQ(o.setPropertyValue(name.c_str(), &in), 0) << c.type;
        EXPECT_EQ(o.getRevision(), revision + 1);

        DskParam out = cell(DSKANY, USAGE_OUTPUT);
        std::memset(out.body.bytes, 0xEE, 32);
        ASSERT_EQ(o.getPropertyValue(name.c_str(), &out), 0) << c.type;
        EXPECT_EQ(out.header.format, c.type);
        EXPECT_EQ(out.header.usage, USAGE_OUTPUT);
        EXPECT_EQ(std::memcmp(out.body.bytes, c.bytes.data(), c.bytes.size()), 0) << c.type;
    }
}

TEST(DynamicObjectValues, BooleansReferencesAndDecimalsAreNormalisedOnRead) {
    KelpDynamicObject o;
    DskObjectId type = oid(10, 20);
    ASSERT_EQ(o.addAttribute("flag", nullptr, DSKBOOLEAN), 0);
    ASSERT_EQ(o.addReference("ref", &type), 0);
    ASSERT_EQ(o.addAttribute("full", nullptr, DSKOBJECTID), 0);
    ASSERT_EQ(o.addAttribute("money", nullptr, DSKDECIMAL), 0);

    unsigned char two = 2;
    ASSERT_EQ(o.setPropertyValue("flag", 1, &two), 0);
    DskParam out = cell(DSKNULL);
    ASSERT_EQ(o.getPropertyValue("flag", &out), 0);
    EXPECT_EQ(out.header.format, DSKBOOLEAN);
    EXPECT_EQ(out.body.boolean, 1);

    // Either reference type takes both identifier cells and reads as a
    // short identifier.
    DskParam full = cell(DSKOBJECTID);
    full.body.oid = oid(0x4321, 0xCAFEF00D, 99, 3);
    DskParam shortId = cell(DSKSHORTOBJECTID);
    shortId.body.shortOid = {0x0102, 0x03040506};
    ASSERT_EQ(o.setPropertyValue("ref", &full), 0);
    ASSERT_EQ(o.setPropertyValue("full", &shortId), 0);
    ASSERT_EQ(o.getPropertyValue("ref", &out), 0);
    EXPECT_EQ(out.header.format, DSKSHORTOBJECTID);
    EXPECT_EQ(out.body.shortOid.classId, 0x4321);
    EXPECT_EQ(InstanceID(out.body.shortOid.instId), 0xCAFEF00Du);
    ASSERT_EQ(o.getPropertyValue("full", &out), 0);
    EXPECT_EQ(out.header.format, DSKSHORTOBJECTID);
    EXPECT_EQ(out.body.shortOid.classId, 0x0102);
    EXPECT_EQ(InstanceID(out.body.shortOid.instId), 0x03040506u);
    EXPECT_EQ(o.getValues().length(), 1u + 6 + 6 + 14);

    unsigned char raw[14] = {2,    0,    0,    5,    0xAA, 0xAA, 0xAA,
                             0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x55, 0x66};
    ASSERT_EQ(o.setPropertyValue("money", sizeof raw, raw), 0);
    ASSERT_EQ(o.getPropertyValue("money", &out), 0);
    EXPECT_EQ(out.header.format, DSKDECIMAL);
    EXPECT_EQ(std::memcmp(&out.body.decimal, raw, 12), 0);
    EXPECT_EQ(out.body.decimal.reserved[0], 0);
    EXPECT_EQ(out.body.decimal.reserved[1], 0);
}

TEST(DynamicObjectValues, CellsOfAnotherFormatAreRefused) {
    KelpDynamicObject o;
    ASSERT_EQ(o.addAttribute("i", nullptr, DSKINTEGER), 0);
    ASSERT_EQ(o.addReference("r", nullptr), 0);
    ASSERT_EQ(o.addAttribute("t", nullptr, DSKCSTRING), 0);
    DskParam seven = cell(DSKINTEGER);
    seven.body.integer = 7;
    ASSERT_EQ(o.setPropertyValue("i", &seven), 0);
    uint32_t revision = o.getRevision();
    std::string values(reinterpret_cast<const char*>(o.getValues().data()), o.getValues().length());

    struct {
        const char* name;
        PFormat format;
        int rc;
    } cases[] = {
        {"i", DSKREAL, KELP_ERR_PROPERTY_WRONG_FORMAT},
        {"i", DSKDATE, KELP_ERR_PROPERTY_WRONG_FORMAT},
        {"r", DSKINTEGER, KELP_ERR_PROPERTY_WRONG_FORMAT},
        {"t", DSKINTEGER, 1000}, // holds no text
        {"t", DSKANY, 1000},
    };
    for (const auto& c : cases) {
        DskParam in = cell(c.format);
        in.body.integer = 99;
        EXPECT_EQ(o.setPropertyValue(c.name, &in), c.rc) << c.name << " " << c.format;
    }
    EXPECT_EQ(o.getRevision(), revision);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(o.getValues().data()), o.getValues().length()),
        values);

    // A null cell is taken by every property: its body becomes the value.
    DskParam null = cell(DSKNULL);
    null.body.integer = 0x01020304;
    ASSERT_EQ(o.setPropertyValue("i", &null), 0);
    DskParam out = cell(DSKNULL);
    ASSERT_EQ(o.getPropertyValue("i", &out), 0);
    EXPECT_EQ(out.body.integer, 0x01020304);
    ASSERT_EQ(o.setPropertyValue("t", &null), 0);
    ASSERT_EQ(o.getPropertyValue("t", &out), 0);
    EXPECT_EQ(valueOf(out), "");
}

TEST(DynamicObjectValues, RawBytesAreCheckedAgainstTheValueSize) {
    KelpDynamicObject o;
    ASSERT_EQ(o.addAttribute("i", nullptr, DSKINTEGER), 0);
    ASSERT_EQ(o.addAttribute("c", nullptr, DSKCHARACTER), 0);
    ASSERT_EQ(o.addAttribute("t", nullptr, DSKCSTRING), 0);
    int32_t value = 0x11223344;
    unsigned char big[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(o.setPropertyValue("i", 4, &value), 0);
    EXPECT_EQ(o.setPropertyValue("i", 5, big), 1002);
    EXPECT_EQ(o.setPropertyValue("c", 2, big), 1002);
    EXPECT_EQ(o.setPropertyValue("i", 4, nullptr), 1000);
    DskParam out = cell(DSKNULL);
    ASSERT_EQ(o.getPropertyValue("i", &out), 0);
    EXPECT_EQ(out.body.integer, 0x11223344);
    EXPECT_EQ(o.getValues().data()[4], 0); // the character's byte was not touched

    // By index, with the name checked when given.
    EXPECT_EQ(o.setPropertyValue(2, "t", DSKCSTRING, 3, "xyz"), 0);
    EXPECT_EQ(o.setPropertyValue(2, "i", DSKCSTRING, 3, "abc"), KELP_ERR_PROPERTY_NAME_MISMATCH);
    EXPECT_EQ(o.setPropertyValue(2, nullptr, 0, 2, "pq"), 0);
    ASSERT_EQ(o.getPropertyValue(2, &out), 0);
    EXPECT_EQ(valueOf(out), "pq");
    EXPECT_EQ(o.setPropertyValue(3, nullptr, 0, 2, "pq"), KELP_ERR_PROPERTY_INDEX);
}

// ---------------------------------------------------------------------------
// Texts and binaries

TEST(DynamicObjectLongValues, ATextReusesItsPlaceUntilItGrows) {
    KelpDynamicObject o;
    ASSERT_EQ(o.addAttribute("Name", nullptr, DSKCSTRING), 0);
    DskParam in = textCell("abc");
    ASSERT_EQ(o.setPropertyValue("Name", &in), 0);
    EXPECT_EQ(word(o.getValues(), 0), 4u);
    EXPECT_EQ(word(o.getValues(), 4), 0u);
    EXPECT_EQ(longValues(o), std::string("abc\0", 4));

    in = textCell("ab");
    ASSERT_EQ(o.setPropertyValue("Name", &in), 0);
    EXPECT_EQ(word(o.getValues(), 0), 3u);
    EXPECT_EQ(word(o.getValues(), 4), 0u);
    EXPECT_EQ(longValues(o).size(), 4u);

    in = textCell("abcdef");
    ASSERT_EQ(o.setPropertyValue("Name", &in), 0);
    EXPECT_EQ(word(o.getValues(), 0), 7u);
    EXPECT_EQ(word(o.getValues(), 4), 4u);
    EXPECT_EQ(longValues(o), std::string("ab\0\0abcdef\0", 11));

    DskParam out = cell(DSKINTEGER, USAGE_IO);
    ASSERT_EQ(o.getPropertyValue("Name", &out), 0);
    EXPECT_EQ(out.header.format, DSKCSTRING);
    EXPECT_EQ(out.header.usage, USAGE_IO);
    EXPECT_EQ(valueOf(out), "abcdef");
}

TEST(DynamicObjectLongValues, TextsComeFromEveryTextOrByteCell) {
    char block[] = "__block";
    DskParam blockCell = cell(DSKCHARBLOCKPOINTER);
    blockCell.body.charBlockPtr = {block + 2, 0, 5, 6};
    DskParam atOffset = blockCell; // the block's characters belong at offset 3
    atOffset.body.charBlockPtr.offset = 3;
    DskParam inlineText = cell(DSKSTRING);
    inlineText.body.string.length = 6;
    std::memcpy(inlineText.body.string.text, "inline", 6);
    DskParam character = cell(DSKCHARACTER);
    character.body.character = 'q';
    DskParam stringBlock = cell(DSKSTRINGBLOCK);
    stringBlock.body.stringBlock.length = 2;
    std::memcpy(stringBlock.body.stringBlock.text, "sb", 2);
    DskParam held;
    ASSERT_EQ(paramCreateKelpString(&held, "held text", 9, 0xFFFFFFFF), 0);
    DskParam heldBytes;
    ASSERT_EQ(paramCreateKelpBinary(&heldBytes, reinterpret_cast<const unsigned char*>("hb"), 2,
                                    0xFFFFFFFF),
              0);
    unsigned char raw[] = {'r', 'a', 'w'};
    DskParam byteBlock = cell(DSKBINARYBLOCKPOINTER);
    byteBlock.body.binaryBlockPtr = {raw, 0, 3, 3};

    struct {
        const char* what;
        const DskParam* in;
        std::string text;
    } cases[] = {
        {"nul-terminated", nullptr, "plain"},
        {"inline", &inlineText, "inline"},
        {"character", &character, "q"},
        {"block", &blockCell, "block"},
        {"block at an offset", &atOffset, std::string("\0\0\0block", 8)},
        {"string block", &stringBlock, "sb"},
        {"handler-held text", &held, "held text"},
        {"handler-held bytes", &heldBytes, "hb"},
        {"byte block", &byteBlock, "raw"},
        {"inline bytes", nullptr, "bin"},
    };
    DskParam plain = textCell("plain");
    DskParam bytes = binaryCell("bin");
    cases[0].in = &plain;
    cases[9].in = &bytes;
    for (const auto& c : cases) {
        KelpDynamicObject o;
        ASSERT_EQ(o.addAttribute("t", nullptr, DSKCSTRING), 0);
        ASSERT_EQ(o.setPropertyValue("t", c.in), 0) << c.what;
        DskParam out = cell(DSKNULL);
        ASSERT_EQ(o.getPropertyValue("t", &out), 0) << c.what;
        EXPECT_EQ(std::string(out.body.pText, word(o.getValues(), 0) - 1), c.text) << c.what;
        EXPECT_EQ(longValues(o).back(), '\0') << c.what;
    }
    paramDeleteKelpString(&held);
    paramDeleteKelpBinary(&heldBytes);
}

TEST(DynamicObjectLongValues, ATextIsStoredIntoEveryKindOfCell) {
    KelpDynamicObject o;
    ASSERT_EQ(o.addAttribute("t", nullptr, DSKCSTRING), 0);
    ASSERT_EQ(o.addAttribute("empty", nullptr, DSKCSTRING), 0);
    DskParam in = textCell("hello");
    ASSERT_EQ(o.setPropertyValue("t", &in), 0);

    DskParam any;
    makeAny(any);
    ASSERT_EQ(o.getPropertyValue("t", &any), 0);
    EXPECT_EQ(any.header.format, DSKKELPSTRING);
    EXPECT_EQ(valueOf(any), "hello");
    ASSERT_EQ(o.getPropertyValue("empty", &any), 0);
    EXPECT_EQ(valueOf(any), "");
    paramDeleteKelpAny(&any);

    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    DskParam caller = textCell(buffer);
    ASSERT_EQ(o.getPropertyValue("t", &caller), 0);
    EXPECT_EQ(static_cast<char*>(caller.body.pText), buffer);
    EXPECT_STREQ(buffer, "hello");

    char room[6];
    DskParam block = cell(DSKCHARBLOCKPOINTER);
    block.body.charBlockPtr = {room, 0, 0, sizeof room};
    ASSERT_EQ(o.getPropertyValue("t", &block), 0);
    EXPECT_EQ(block.body.charBlockPtr.length, 5u);
    EXPECT_STREQ(room, "hello");
    block.body.charBlockPtr.capacity = 5; // no room for the terminator
    EXPECT_EQ(o.getPropertyValue("t", &block), 1035);

    DskParam pointer = cell(DSKNULL);
    ASSERT_EQ(o.getPropertyValue("empty", &pointer), 0);
    EXPECT_EQ(pointer.header.format, DSKCSTRING);
    EXPECT_STREQ(pointer.body.pText, "");
}

TEST(DynamicObjectLongValues, ACellPointingIntoTheObjectIsNeverWrittenThrough) {
    KelpDynamicObject o;
    ASSERT_EQ(o.addAttribute("a", nullptr, DSKCSTRING), 0);
    ASSERT_EQ(o.addAttribute("b", nullptr, DSKCSTRING), 0);
    // 60 characters fill the first 64-byte step of the long values.
    std::string sixty(60, 'a');
    DskParam in = textCell(sixty.c_str());
    ASSERT_EQ(o.setPropertyValue("a", &in), 0);
    in = textCell("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    ASSERT_EQ(o.setPropertyValue("b", &in), 0);

    auto read = [&o](const char* name) {
        DskParam fresh = cell(DSKNULL);
        EXPECT_EQ(o.getPropertyValue(name, &fresh), 0);
        return valueOf(fresh);
    };

    // The cell points at a's text inside the object; reading b into it
    // points it anew instead of copying over a.
    DskParam view = cell(DSKNULL);
    ASSERT_EQ(o.getPropertyValue("a", &view), 0);
    ASSERT_EQ(o.getPropertyValue("b", &view), 0);
    EXPECT_EQ(read("a"), sixty);

    // Setting a longer value from a view of the object's own text: the long
    // values move while the source is read.
    std::string b = valueOf(view);
    ASSERT_EQ(o.setPropertyValue("a", &view), 0);
    EXPECT_EQ(read("a"), b);
}

TEST(DynamicObjectLongValues, BinariesKeepTheirBytes) {
    std::string bytes("\0\1\2bin\xFF", 7);
    KelpDynamicObject o;
    ASSERT_EQ(o.addAttribute("b", nullptr, DSKBINARY), 0);
    ASSERT_EQ(o.addAttribute("big", nullptr, DSKBINARY), 0);
    DskParam in = binaryCell(bytes);
    ASSERT_EQ(o.setPropertyValue("b", &in), 0);
    EXPECT_EQ(word(o.getValues(), 0), 7u);
    EXPECT_EQ(longValues(o), bytes);
    DskParam text = textCell("txt"); // a text's characters, no terminator
    ASSERT_EQ(o.setPropertyValue("b", &text), 0);
    EXPECT_EQ(word(o.getValues(), 0), 3u);
    ASSERT_EQ(o.setPropertyValue("b", &in), 0);

    DskParam inlineOut = cell(DSKBINARY);
    ASSERT_EQ(o.getPropertyValue("b", &inlineOut), 0);
    EXPECT_EQ(valueOf(inlineOut), bytes);
    DskParam any;
    makeAny(any);
    ASSERT_EQ(o.getPropertyValue("b", &any), 0);
    EXPECT_EQ(any.header.format, DSKKELPBINARY);
    EXPECT_EQ(valueOf(any), bytes);
    paramDeleteKelpAny(&any);
    DskParam view = cell(DSKINTEGER);
    ASSERT_EQ(o.getPropertyValue("b", &view), 0);
    EXPECT_EQ(view.header.format, DSKBINARYBLOCKPOINTER);
    EXPECT_EQ(view.body.binaryBlockPtr.offset, 0u);
    EXPECT_EQ(view.body.binaryBlockPtr.capacity, 7u);
    EXPECT_EQ(valueOf(view), bytes);

    // More than an inline cell holds.
    std::string long600(600, 'z');
    ASSERT_EQ(o.setPropertyValue("big", uint32_t(long600.size()), long600.data()), 0);
    EXPECT_EQ(o.getPropertyValue("big", &inlineOut), 1091);
    ASSERT_EQ(o.getPropertyValue("big", &view), 0);
    EXPECT_EQ(valueOf(view), long600);
}

// ---------------------------------------------------------------------------
// Serialising and rebuilding

// A bag with one property of every kind, set to distinct values.
void fillEveryKind(KelpDynamicObject& o) {
    DskObjectId type = oid(300, 4000);
    ASSERT_EQ(o.addAttribute("text", &type, DSKCSTRING), 0);
    ASSERT_EQ(o.addAttribute("binary", nullptr, DSKBINARY), 0);
    ASSERT_EQ(o.addReference("ref", &type), 0);
    ASSERT_EQ(o.addAttribute("oid", nullptr, DSKOBJECTID), 0);
    for (const TypeCase& c : EveryType) {
        if (c.type == DSKCSTRING || c.type == DSKBINARY || c.type == DSKOBJECTID ||
            c.type == DSKSHORTOBJECTID)
            continue;
        std::string name = "fixed" + std::to_string(c.type);
        DskParam in = cell(c.type);
        for (uint32_t i = 0; i < c.size; ++i)
            in.body.bytes[i] = uint8_t(c.type + i);
        if (c.type == DSKBOOLEAN) in.body.boolean = 1;
        if (c.type == DSKDECIMAL) in.body.decimal.reserved[0] = in.body.decimal.reserved[1] = 0;
        ASSERT_EQ(o.addAndSetAttributeValue(name.c_str(), &in), 0) << c.type;
    }
    DskParam text = textCell("a text value");
    ASSERT_EQ(o.setPropertyValue("text", &text), 0);
    DskParam bytes = binaryCell(std::string("\0\xFE\x01", 3));
    ASSERT_EQ(o.setPropertyValue("binary", &bytes), 0);
    DskParam ref = cell(DSKSHORTOBJECTID);
    ref.body.shortOid = {77, 88};
    ASSERT_EQ(o.setPropertyValue("ref", &ref), 0);
    ref.body.shortOid = {99, 111};
    ASSERT_EQ(o.setPropertyValue("oid", &ref), 0);
    ASSERT_EQ(o.setPropertyUsage("binary", USAGE_OUTPUT), 0);
}

// Every name, usage, type and value of a agrees with b.
void expectSameProperties(KelpDynamicObject& a, KelpDynamicObject& b) {
    ASSERT_EQ(a.getPropertyCount(), b.getPropertyCount());
    for (int i = 0; i < int(a.getPropertyCount()); ++i) {
        const char *na, *nb;
        ASSERT_EQ(a.getPropertyName(i, &na), 0);
        ASSERT_EQ(b.getPropertyName(i, &nb), 0);
        EXPECT_STREQ(na, nb);
        unsigned ua, ub;
        a.getPropertyUsage(i, &ua);
        b.getPropertyUsage(i, &ub);
        EXPECT_EQ(ua, ub) << na;
        DskObjectId ta, tb;
        a.getPropertyType(i, &ta);
        b.getPropertyType(i, &tb);
        EXPECT_EQ(std::memcmp(&ta, &tb, sizeof ta), 0) << na;
        DskParam va = cell(DSKNULL), vb = cell(DSKNULL);
        ASSERT_EQ(a.getPropertyValue(i, &va), 0) << na;
        ASSERT_EQ(b.getPropertyValue(i, &vb), 0) << na;
        ASSERT_EQ(va.header.format, vb.header.format) << na;
        if (va.header.format == DSKCSTRING || va.header.format == DSKBINARYBLOCKPOINTER)
            EXPECT_EQ(valueOf(va), valueOf(vb)) << na;
        else
            EXPECT_EQ(std::memcmp(va.body.bytes, vb.body.bytes, 14), 0) << na;
    }
}

TEST(DynamicObjectSerialise, EveryKindSurvivesRebuildingFromTheThreeStrings) {
    DskObjectId parent = oid(12, 34);
    KelpDynamicObject original(&parent);
    fillEveryKind(original);

    // The three strings as they would travel.
    std::string d(reinterpret_cast<const char*>(original.getPropertyDescriptions().data()),
                  original.getPropertyDescriptions().length());
    std::string v(reinterpret_cast<const char*>(original.getValues().data()),
                  original.getValues().length());
    std::string l(reinterpret_cast<const char*>(original.getLongValues().data()),
                  original.getLongValues().length());

    KelpDynamicObject* rebuilt = KelpDynamicObject::createInstance(nullptr);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->setPropertyDescriptions(reinterpret_cast<const unsigned char*>(d.data()),
                                               uint32_t(d.size())),
              0);
    EXPECT_EQ(
        rebuilt->setValues(reinterpret_cast<const unsigned char*>(v.data()), uint32_t(v.size())),
        0);
    EXPECT_EQ(rebuilt->setLongValues(reinterpret_cast<const unsigned char*>(l.data()),
                                     uint32_t(l.size())),
              0);
    EXPECT_EQ(rebuilt->getRevision(), 0u);
    expectSameProperties(original, *rebuilt);
    DskParam text = cell(DSKNULL);
    ASSERT_EQ(rebuilt->getPropertyValue("text", &text), 0);
    EXPECT_EQ(valueOf(text), "a text value");
    KelpDynamicObject::deleteInstance(rebuilt);
    KelpDynamicObject::deleteInstance(nullptr);

    // Copies and clones carry the same state.
    KelpDynamicObject copy(original);
    expectSameProperties(original, copy);
    EXPECT_EQ(copy.getRevision(), original.getRevision());
    EXPECT_TRUE(copy == original);
    KelpDynamicObject assigned;
    assigned = original;
    expectSameProperties(original, assigned);
    KelpDynamicObject clone;
    original.cloneSelf(clone);
    expectSameProperties(original, clone);
    EXPECT_EQ(clone.getRevision(), 1u);
    EXPECT_FALSE(clone == original); // the clone keeps its own parent

    // The copy is independent of the original.
    DskParam changed = textCell("changed");
    ASSERT_EQ(copy.setPropertyValue("text", &changed), 0);
    DskParam fresh = cell(DSKNULL);
    ASSERT_EQ(original.getPropertyValue("text", &fresh), 0);
    EXPECT_EQ(valueOf(fresh), "a text value");
}

TEST(DynamicObjectSerialise, ClearingValuesKeepsTheProperties) {
    KelpDynamicObject o;
    fillEveryKind(o);
    uint32_t count = o.getPropertyCount(), size = o.getValues().length();
    uint32_t revision = o.getRevision();
    o.clearValues();
    EXPECT_EQ(o.getRevision(), revision + 1);
    EXPECT_EQ(o.getPropertyCount(), count);
    EXPECT_EQ(o.getValues().length(), size);
    EXPECT_EQ(o.getLongValues().length(), 0u);
    for (uint32_t i = 0; i < size; ++i)
        EXPECT_EQ(o.getValues().data()[i], 0);
    DskParam text = cell(DSKNULL);
    ASSERT_EQ(o.getPropertyValue("text", &text), 0);
    EXPECT_EQ(valueOf(text), "");

    o.clear();
    EXPECT_EQ(o.getRevision(), revision + 2);
    EXPECT_EQ(o.getPropertyCount(), 0u);
    EXPECT_EQ(o.getValues().length(), 0u);
    EXPECT_EQ(o.addAttribute("text", nullptr, DSKCSTRING), 0);
}

// A rebuilt bag whose strings do not agree is refused, never read past.
TEST(DynamicObjectSerialise, DamagedBagsAreRefused) {
    KelpDynamicObject good;
    ASSERT_EQ(good.addAttribute("t", nullptr, DSKCSTRING), 0);
    ASSERT_EQ(good.addAttribute("i", nullptr, DSKINTEGER), 0);
    DskParam in = textCell("value");
    ASSERT_EQ(good.setPropertyValue("t", &in), 0);
    auto str = [](const KelpBinaryString& s) {
        return std::string(reinterpret_cast<const char*>(s.data()), s.length());
    };
    const std::string d = str(good.getPropertyDescriptions());
    const std::string v = str(good.getValues());
    const std::string l = str(good.getLongValues());

    struct Case {
        const char* what;
        std::string d, v, l;
        const char* name; // the property read and written
    };
    std::vector<Case> cases;
    {
        std::string bad = d;
        putWord(bad, 80 + 76, 9); // i's value beyond the 12 value bytes
        cases.push_back({"value offset", bad, v, l, "i"});
        bad = d;
        putWord(bad, 76, 0xFFFFFFFC); // the offset wraps when the size is added
        cases.push_back({"value offset near the top", bad, v, l, "t"});
    }
    cases.push_back({"values cut short", d, v.substr(0, 10), l, "i"});
    {
        std::string bad = v;
        putWord(bad, 0, 7); // stored length beyond the long values
        cases.push_back({"stored length", d, bad, l, "t"});
        bad = v;
        putWord(bad, 4, 0xFFFFFFFF); // offset wraps
        cases.push_back({"long value offset", d, bad, l, "t"});
    }
    cases.push_back({"long values cut short", d, v, l.substr(0, 3), "t"});

    for (const Case& c : cases) {
        KelpDynamicObject o;
        ASSERT_EQ(o.setPropertyDescriptions(reinterpret_cast<const unsigned char*>(c.d.data()),
                                            uint32_t(c.d.size())),
                  0);
        o.setValues(reinterpret_cast<const unsigned char*>(c.v.data()), uint32_t(c.v.size()));
        o.setLongValues(reinterpret_cast<const unsigned char*>(c.l.data()), uint32_t(c.l.size()));
        DskParam out = cell(DSKNULL);
        EXPECT_EQ(o.getPropertyValue(c.name, &out), KELP_ERR_PROPERTY_BAG_DAMAGED) << c.what;
        DskParam value = std::string(c.name) == "t" ? textCell("x") : cell(DSKINTEGER);
        uint32_t revision = o.getRevision();
        EXPECT_EQ(o.setPropertyValue(c.name, &value), KELP_ERR_PROPERTY_BAG_DAMAGED) << c.what;
        EXPECT_EQ(o.setPropertyValue(c.name, 1, "y"), KELP_ERR_PROPERTY_BAG_DAMAGED) << c.what;
        EXPECT_EQ(o.getRevision(), revision) << c.what;
        EXPECT_EQ(str(o.getValues()), c.v) << c.what;
        EXPECT_EQ(str(o.getLongValues()), c.l) << c.what;
    }

    // A text whose terminator is missing is not read; a write replaces it.
    KelpDynamicObject o;
    std::string unterminated = l;
    unterminated.back() = 'X';
    o.setPropertyDescriptions(reinterpret_cast<const unsigned char*>(d.data()), uint32_t(d.size()));
    o.setValues(reinterpret_cast<const unsigned char*>(v.data()), uint32_t(v.size()));
    o.setLongValues(reinterpret_cast<const unsigned char*>(unterminated.data()),
                    uint32_t(unterminated.size()));
    DskParam out = cell(DSKNULL);
    EXPECT_EQ(o.getPropertyValue("t", &out), KELP_ERR_PROPERTY_BAG_DAMAGED);
    ASSERT_EQ(o.setPropertyValue("t", &in), 0);
    ASSERT_EQ(o.getPropertyValue("t", &out), 0);
    EXPECT_EQ(valueOf(out), "value");

    // Descriptions that are not whole records are not taken.
    o.clear();
    EXPECT_EQ(o.setPropertyDescriptions(reinterpret_cast<const unsigned char*>(d.data()), 81),
              KELP_ERR_PROPERTY_BAG_DAMAGED);
    EXPECT_EQ(o.getPropertyCount(), 0u);

    // A name without its terminator: the record is refused, by index and in
    // every search by name.
    std::string unnamed = d;
    std::memset(&unnamed[80], 'N', 65);
    ASSERT_EQ(o.setPropertyDescriptions(reinterpret_cast<const unsigned char*>(unnamed.data()),
                                        uint32_t(unnamed.size())),
              0);
    o.setValues(reinterpret_cast<const unsigned char*>(v.data()), uint32_t(v.size()));
    const char* name;
    EXPECT_EQ(o.getPropertyName(1, &name), KELP_ERR_PROPERTY_BAG_DAMAGED);
    EXPECT_EQ(o.getPropertyValue(1, &out), KELP_ERR_PROPERTY_BAG_DAMAGED);
    EXPECT_EQ(o.getPropertyValue("i", &out), KELP_ERR_PROPERTY_BAG_DAMAGED);
    EXPECT_EQ(o.addAttribute("new", nullptr, DSKINTEGER), KELP_ERR_PROPERTY_BAG_DAMAGED);

    // A type no declaration makes.
    std::string unknown = d;
    unknown[80 + 66] = char(DSKKELPSTRING);
    ASSERT_EQ(o.setPropertyDescriptions(reinterpret_cast<const unsigned char*>(unknown.data()),
                                        uint32_t(unknown.size())),
              0);
    EXPECT_EQ(o.getPropertyValue("i", &out), 1000);
    EXPECT_TRUE(logHas("KelpDynamicObject::getPropertyValue(i) invalid attribute type 25"));
    DskParam seven = cell(DSKKELPSTRING);
    EXPECT_EQ(o.setPropertyValue("i", &seven), 1000);
    EXPECT_TRUE(logHas("KelpDynamicObject::_setPropertyValue(i) invalid type: 25"));
}

// ---------------------------------------------------------------------------
// Parameter lists

TEST(DynamicObjectParamList, ValuesGoOutAndComeBackThroughTheList) {
    KelpDynamicObject o;
    ASSERT_EQ(o.addAttribute("t", nullptr, DSKCSTRING), 0);
    ASSERT_EQ(o.addAttribute("b", nullptr, DSKBINARY), 0);
    ASSERT_EQ(o.addAttribute("i", nullptr, DSKINTEGER), 0);
    ASSERT_EQ(o.addAttribute("in", nullptr, DSKINTEGER), 0);
    DskParam text = textCell("out");
    ASSERT_EQ(o.setPropertyValue("t", &text), 0);
    DskParam five = cell(DSKINTEGER);
    five.body.integer = 5;
    ASSERT_EQ(o.setPropertyValue("i", &five), 0);
    ASSERT_EQ(o.setPropertyUsage("in", USAGE_INPUT), 0);

    DskParam list = cell(DSKNULL, USAGE_IO);
    ShortDskParam array[4];
    ASSERT_EQ(o.copyToDskParamList(&list, array, 4), 0);
    EXPECT_EQ(list.header.format, DSKPARAMLIST);
    EXPECT_EQ(list.header.usage, USAGE_CONSTANT);
    ASSERT_EQ(list.body.parameterList.entries, 4);
    DskParam* entries[4];
    for (int i = 0; i < 4; ++i) {
        entries[i] = list.body.parameterList.param[i];
        EXPECT_EQ(entries[i], reinterpret_cast<DskParam*>(&array[i]));
    }
    EXPECT_EQ(entries[0]->header.format, DSKKELPSTRING);
    EXPECT_EQ(valueOf(*entries[0]), "out");
    EXPECT_EQ(entries[1]->header.format, DSKKELPBINARY);
    EXPECT_EQ(entries[2]->header.format, DSKINTEGER);
    EXPECT_EQ(entries[2]->body.integer, 5);

    // The callee changes the values; entries of usage 1 whose property is
    // input only are not taken back.
    void* data = const_cast<char*>("back");
    uint32_t length = 4;
    DskKelpValue& held = entries[0]->body.kelpValue;
    ASSERT_EQ(held.handler(DSKOP_TEXT_SET, held.owner, &data, &length), 0);
    entries[2]->body.integer = 6;
    entries[3]->body.integer = 7;
    entries[3]->header.usage = USAGE_INPUT;
    ASSERT_EQ(o.copyFromDskParamList(&list), 0);
    DskParam out = cell(DSKNULL);
    ASSERT_EQ(o.getPropertyValue("t", &out), 0);
    EXPECT_EQ(valueOf(out), "back");
    ASSERT_EQ(o.getPropertyValue("i", &out), 0);
    EXPECT_EQ(out.body.integer, 6);
    ASSERT_EQ(o.getPropertyValue("in", &out), 0);
    EXPECT_EQ(out.body.integer, 0);
    // The handler-held items were freed (the leak check would tell).
    EXPECT_EQ(static_cast<void*>(held.item), nullptr);

    // Without properties the list stays as it was.
    KelpDynamicObject none;
    DskParam untouched = cell(DSKNULL, USAGE_IO);
    EXPECT_EQ(none.copyToDskParamList(&untouched, array, 0), 0);
    EXPECT_EQ(untouched.header.format, DSKNULL);
}

TEST(DynamicObjectParamListDeathTest, AnArrayTooSmallIsAProgrammingError) {
    KelpDynamicObject o;
    ASSERT_EQ(o.addAttribute("a", nullptr, DSKINTEGER), 0);
    ASSERT_EQ(o.addAttribute("b", nullptr, DSKINTEGER), 0);
    DskParam list = cell(DSKNULL);
    ShortDskParam array[1];
    EXPECT_EXIT(o.copyToDskParamList(&list, array, 1), ::testing::ExitedWithCode(255), "");
}

// ---------------------------------------------------------------------------
// Identity

TEST(DynamicObjectIdentity, TheParentWithoutItsEditionDecides) {
    DskObjectId a = oid(0x0102, 0x00030004, 1), sameButEdition = oid(0x0102, 0x00030004, 2);
    DskObjectId otherSub = oid(0x0102, 0x00030004, 1, 5);
    KelpDynamicObject x(&a), y(&sameButEdition), z(&otherSub), none;
    EXPECT_TRUE(x == y);
    EXPECT_FALSE(x == z);
    EXPECT_TRUE(x != none);
    EXPECT_EQ(x.hash(), 0x00040102u);
    EXPECT_EQ(std::memcmp(&x.getParentOid(), &a, sizeof a), 0);
    DskObjectId zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&none.getParentOid(), &zero, sizeof zero), 0);
    EXPECT_EQ(none.getRevision(), 0u);
}

} // namespace
