// Typed attribute values in an owner's record, one table per type: what
// copyTo writes, what storeValue checks and writes, which formats are valid
// and how each describes its storage; slobs and blobs through the process
// agent; references and their lifetime rules, hasRefTo and sub-object
// identifiers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decimal.h"
#include "descriptors/property_desc.h"
#include "dsk_buffer.h"
#include "fake_kernel_agents.h"
#include "kdi.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_errors.h"
#include "kos_config.h"
#include "schema_agent.h"

namespace {

KELPTEST_OWN_INI_FILE();

bool logHas(const std::string& text) {
    return kelptest::processLogText().find(text) != std::string::npos;
}

// An owner's buffer with room for its record.
struct Owner {
    explicit Owner(ClassID classId = 3000, uint32_t size = 200) : bytes(43 + size, 0) {
        buffer()->oid.classId = classId;
        buffer()->oid.instId = 77;
    }
    DskBuffer* buffer() { return reinterpret_cast<DskBuffer*>(bytes.data()); }
    uint8_t* at(uint32_t offset) { return bytes.data() + RecordOidOffset + offset; }
    std::vector<uint8_t> bytes;
};

PropertyDescInit attribute(const char* name, uint16_t prim, uint32_t length = 0,
                           uint32_t offset = 20) {
    PropertyDescInit init;
    init.name = name;
    init.number = 1;
    init.typeNo = prim;
    init.schemaTypeNo = 3000;
    init.subLevel = 2;
    init.offset = offset;
    init.length = length;
    return init;
}

DskParam cellOf(PFormat format) {
    DskParam cell;
    std::memset(&cell, 0, sizeof cell);
    cell.header.format = format;
    return cell;
}

bool accepts(const PropertyDesc& desc, PFormat format) {
    DskParam cell = cellOf(format);
    return desc.isValidFormat(&cell);
}

// A process agent that answers the slob and blob requests and the
// exception path, and records them.
class ValueProcess : public kelptest::FakeProcessAgent {
public:
    ValueProcess() : FakeProcessAgent(1, 1) {}
    int handleException(int32_t kind, const DskObjectId*, int error, uint32_t,
                        DskParam* text) override {
        raised.push_back(std::to_string(kind) + ":" + std::to_string(error) + ":" +
                         (text && text->body.pText ? text->body.pText : ""));
        return resume ? 0 : error;
    }
    int readBlobObject(DskBuffer*, const DskObjectId& sub, uint32_t, DskParam* cell,
                       ObjectCacheMgr*, uint32_t) override {
        ++reads;
        lastSub = sub;
        cell->header.format = DSKINTEGER;
        return 0;
    }
    int writeBlobObject(DskBuffer*, const DskObjectId& sub, uint32_t, const DskParam*,
                        uint32_t length, ObjectCacheMgr*) override {
        writes.push_back(length);
        lastSub = sub;
        return 0;
    }
    SchemaAgent* getSchemaAgent() override { return schema; }
    int lockObject(const DskObjectId*, uint8_t type, uint8_t, uint32_t, uint32_t, uint32_t*,
                   uint8_t, uint32_t) override {
        locks.push_back(type);
        return 0;
    }
    uint16_t mapSubObjectClassNumber(uint16_t classNo) override { return classNo + 1000; }

    bool resume = false;
    std::vector<std::string> raised;
    std::vector<uint32_t> writes;
    std::vector<uint8_t> locks;
    int reads = 0;
    DskObjectId lastSub{};
    SchemaAgent* schema = nullptr;
};

TEST(FixedValues, CopyToStoreValueFormatsAndStorage) {
    struct Case {
        std::unique_ptr<PropertyDesc> desc;
        PFormat format;
        uint32_t length;
        uint32_t kind;
    };
    std::vector<Case> cases;
    cases.push_back({std::make_unique<IntegerPropDesc>(attribute("i", PrimInteger)), DSKINTEGER, 4,
                     KdiInt32});
    cases.push_back({std::make_unique<CharacterPropDesc>(attribute("c", PrimCharacter)),
                     DSKCHARACTER, 1, KdiCharacter});
    cases.push_back({std::make_unique<BooleanPropDesc>(attribute("b", PrimBoolean)), DSKBOOLEAN, 1,
                     KdiBinary});
    cases.push_back(
        {std::make_unique<PointPropDesc>(attribute("p", PrimPoint)), DSKPOINT, 8, KdiPoint});
    cases.push_back(
        {std::make_unique<DatePropDesc>(attribute("d", PrimDate)), DSKDATE, 4, KdiInt32});
    cases.push_back(
        {std::make_unique<TimePropDesc>(attribute("t", PrimTime)), DSKTIME, 4, KdiInt32});
    cases.push_back({std::make_unique<TimeStampPropDesc>(attribute("s", PrimTimeStamp)),
                     DSKTIMESTAMP, 8, KdiTimeStamp});
    for (Case& c : cases) {
        SCOPED_TRACE(c.desc->getName());
        Owner owner;
        EXPECT_EQ(c.desc->getLength(), c.length);
        EXPECT_EQ(c.desc->getRecordSize(), c.length);
        EXPECT_EQ(c.desc->getParamFormat(), c.format);
        EXPECT_EQ(c.desc->getClassNo(), 0);
        EXPECT_TRUE(accepts(*c.desc, c.format));
        EXPECT_TRUE(accepts(*c.desc, DSKNULL));
        EXPECT_FALSE(accepts(*c.desc, DSKSTRING));
        DskParam value = cellOf(c.format);
        for (uint32_t i = 0; i < c.length; ++i) value.body.bytes[i] = uint8_t(0x11 * (i + 1));
        ASSERT_EQ(c.desc->storeValue(owner.buffer(), &value, nullptr, nullptr, 0), 0);
        EXPECT_EQ(std::memcmp(owner.at(20), value.body.bytes, c.length), 0);
        EXPECT_EQ(owner.at(20)[c.length], 0) << "wrote past the field";
        DskParam out = cellOf(DSKNULL);
        ASSERT_EQ(c.desc->copyTo(owner.buffer(), &out, nullptr, nullptr, nullptr, 0), 0);
        EXPECT_EQ(out.header.format, c.format);
        if (c.format != DSKBOOLEAN) {
            EXPECT_EQ(std::memcmp(out.body.bytes, value.body.bytes, c.length), 0);
        }
        KDI_ObjectElement entry{};
        c.desc->describeStorage(entry);
        EXPECT_EQ(entry.kind, c.kind);
        EXPECT_EQ(entry.offset, 6u);
        EXPECT_EQ(entry.length, c.length);
    }
}

TEST(FixedValues, BooleanTwoReadsOneAndVirtualPropertiesReadZero) {
    Owner owner;
    BooleanPropDesc flag(attribute("flag", PrimBoolean));
    *owner.at(20) = 2;
    DskParam out = cellOf(DSKNULL);
    ASSERT_EQ(flag.copyTo(owner.buffer(), &out, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(int(out.body.boolean), 1);

    PropertyDescInit init = attribute("ghost", PrimInteger);
    init.isVirtual = true;
    IntegerPropDesc ghost(init);
    EXPECT_EQ(ghost.getRecordSize(), 0u);
    const int32_t ninetyNine = 99;
    std::memcpy(owner.at(20), &ninetyNine, 4);
    ASSERT_EQ(ghost.copyTo(owner.buffer(), &out, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(int32_t(out.body.integer), 0);
    DskParam value = cellOf(DSKINTEGER);
    value.body.integer = 5;
    EXPECT_EQ(ghost.setValue(owner.buffer(), &value, nullptr, nullptr, 0), 0);
    int32_t held = 0;
    std::memcpy(&held, owner.at(20), 4);
    EXPECT_EQ(held, 99);
    KDI_ObjectElement entry{};
    ghost.describeStorage(entry);
    EXPECT_EQ(entry.kind, uint32_t{KdiNoData});
    EXPECT_EQ(entry.offset, 20u);
    EXPECT_EQ(entry.length, 0u);
}

TEST(RealValues, NarrowingWideningAndFormats) {
    Owner owner;
    RealPropDesc single(attribute("single", PrimReal, 4));
    RealPropDesc wide(attribute("wide", PrimReal, 8, 40));
    DskParam d = cellOf(DSKREAL8);
    d.body.real8 = 0.1;
    ASSERT_EQ(single.storeValue(owner.buffer(), &d, nullptr, nullptr, 0), 0);
    DskParam out = cellOf(DSKNULL);
    ASSERT_EQ(single.copyTo(owner.buffer(), &out, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(out.header.format, DSKREAL);
    EXPECT_EQ(float(out.body.real), 0.1f);

    DskParam f = cellOf(DSKREAL);
    f.body.real = 0.1f;
    ASSERT_EQ(wide.storeValue(owner.buffer(), &f, nullptr, nullptr, 0), 0);
    ASSERT_EQ(wide.copyTo(owner.buffer(), &out, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(out.header.format, DSKREAL8);
    EXPECT_EQ(double(out.body.real8), double(0.1f));

    DskParam null = cellOf(DSKNULL);
    ASSERT_EQ(wide.storeValue(owner.buffer(), &null, nullptr, nullptr, 0), 0);
    ASSERT_EQ(wide.copyTo(owner.buffer(), &out, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(double(out.body.real8), 0.0);

    DskParam integer = cellOf(DSKINTEGER);
    EXPECT_EQ(single.storeValue(owner.buffer(), &integer, nullptr, nullptr, 0),
              KOM_ERR_WRONG_FORMAT);
    EXPECT_EQ(wide.storeValue(owner.buffer(), &integer, nullptr, nullptr, 0), KOM_ERR_WRONG_FORMAT);
    EXPECT_FALSE(single.isValidFormat(&integer));
    EXPECT_TRUE(accepts(single, DSKREAL16));
    RealPropDesc odd(attribute("odd", PrimReal, 6));
    EXPECT_EQ(odd.copyTo(owner.buffer(), &out, nullptr, nullptr, nullptr, 0),
              KOM_ERR_DESCRIPTOR_MISMATCH);
    EXPECT_TRUE(logHas("RealPropDesc::copyTo bad length: oid=[3000.77"));
    KDI_ObjectElement entry{};
    single.describeStorage(entry);
    EXPECT_EQ(entry.kind, uint32_t{KdiReal4});
    wide.describeStorage(entry);
    EXPECT_EQ(entry.kind, uint32_t{KdiReal8});
}

DskParam decimalCell(int64_t value) {
    DskParam cell = cellOf(DSKDECIMAL);
    komDecimalFromInt64(value, &cell.body.decimal);
    return cell;
}

TEST(DecimalValues, OverflowRefusedOrTruncatedAfterTheContinuableException) {
    PropertyDescInit init = attribute("amount", PrimDecimal, 8);
    init.precision = 4;
    init.scaleFactor = 0;
    DecimalPropDesc amount(init);
    Owner owner;
    ValueProcess process;
    DskParam fits = decimalCell(1234);
    ASSERT_EQ(amount.storeValue(owner.buffer(), &fits, &process, nullptr, 0), 0);
    std::vector<uint8_t> before = owner.bytes;

    // Overflow without truncation: 4033, the record unchanged.
    DskParam big = decimalCell(123456);
    EXPECT_EQ(amount.storeValue(owner.buffer(), &big, &process, nullptr, 0),
              KOM_ERR_DECIMAL_OVERFLOW);
    EXPECT_EQ(owner.bytes, before);
    EXPECT_TRUE(process.raised.empty());

    // Truncation on, the handler refuses: its error, the record unchanged.
    process.truncateDecimalOverflow = 1;
    EXPECT_EQ(amount.storeValue(owner.buffer(), &big, &process, nullptr, 0),
              KOM_ERR_DECIMAL_TRUNCATED);
    ASSERT_EQ(process.raised.size(), 1u);
    EXPECT_EQ(process.raised[0], "20:4043:123456");
    EXPECT_EQ(owner.bytes, before);

    // Resumed: the low digits are stored.
    process.resume = true;
    ASSERT_EQ(amount.storeValue(owner.buffer(), &big, &process, nullptr, 0), 0);
    DskParam out = cellOf(DSKNULL);
    ASSERT_EQ(amount.copyTo(owner.buffer(), &out, &process, nullptr, nullptr, 0), 0);
    int64_t stored = 0;
    komDecimalToInt64(&out.body.decimal, &stored);
    EXPECT_EQ(stored, 3456);
    KDI_ObjectElement entry{};
    amount.describeStorage(entry);
    EXPECT_EQ(entry.kind, uint32_t{KdiDecimal});
    EXPECT_EQ(entry.length, 8u);
}

TEST(TextValues, StringAndBinaryStoreOnlyWhatFitsAndLeaveTheRecordOtherwise) {
    Owner owner;
    StringPropDesc name(attribute("name", PrimString, 8));
    BinaryPropDesc bytes(attribute("bytes", PrimBinary, 4, 40));
    DskParam text = cellOf(DSKCSTRING);
    text.body.pText = const_cast<char*>("seven!!");
    ASSERT_EQ(name.storeValue(owner.buffer(), &text, nullptr, nullptr, 0), 0);
    std::vector<uint8_t> before = owner.bytes;
    text.body.pText = const_cast<char*>("eight!!!");
    EXPECT_EQ(name.storeValue(owner.buffer(), &text, nullptr, nullptr, 0), KOM_ERR_TEXT_TOO_LONG);
    EXPECT_EQ(owner.bytes, before);
    char read[16] = {};
    DskParam out = cellOf(DSKCSTRING);
    out.body.pText = read;
    ASSERT_EQ(name.copyTo(owner.buffer(), &out, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_STREQ(read, "seven!!");

    DskParam b = cellOf(DSKBINARY);
    b.body.binary.length = 4;
    std::memcpy(b.body.binary.bytes, "\1\2\3\4", 4);
    ASSERT_EQ(bytes.storeValue(owner.buffer(), &b, nullptr, nullptr, 0), 0);
    before = owner.bytes;
    b.body.binary.length = 5;
    EXPECT_EQ(bytes.storeValue(owner.buffer(), &b, nullptr, nullptr, 0), KOM_ERR_BINARY_TOO_LONG);
    EXPECT_EQ(owner.bytes, before);

    struct Formats {
        PropertyDesc* desc;
        std::vector<PFormat> valid;
    } formats[] = {
        {&name, {DSKCSTRING, DSKSTRING, DSKCHARACTER, DSKCHARBLOCKPOINTER, DSKSTRINGBLOCK,
                 DSKKELPSTRING, DSKNULL}},
        {&bytes, {DSKBINARY, DSKKELPBINARY, DSKBINARYBLOCKPOINTER, DSKNULL}},
    };
    for (const Formats& f : formats)
        for (PFormat format = 0; format < 50; ++format)
            EXPECT_EQ(accepts(*f.desc, format),
                      std::find(f.valid.begin(), f.valid.end(), format) != f.valid.end())
                << f.desc->getName() << " " << int{format};
    KDI_ObjectElement entry{};
    name.describeStorage(entry);
    EXPECT_EQ(entry.kind, uint32_t{KdiString});
    EXPECT_EQ(entry.length, 8u);
}

TEST(TextValues, QueryWordsOfCollectionAreSixteenBitValues) {
    PropertyDescInit init = attribute("_qep2_", PrimBinary, 2);
    init.schemaTypeNo = 70;
    BinaryPropDesc word(init);
    KDI_ObjectElement entry{};
    word.describeStorage(entry);
    EXPECT_EQ(entry.kind, uint32_t{KdiInt16});
    EXPECT_EQ(entry.length, 2u);
    init.schemaTypeNo = 71;
    BinaryPropDesc elsewhere(init);
    elsewhere.describeStorage(entry);
    EXPECT_EQ(entry.kind, uint32_t{KdiBinary});
}

TEST(LargeValues, LimitsEmptyReferencesAndSubObjectOwners) {
    PropertyDescInit init = attribute("notes", PrimString, 31);
    init.subId = 3;
    SlobPropDesc notes(init);
    init = attribute("image", PrimBinary, 8, 28);
    init.subId = 4;
    BlobPropDesc image(init);
    EXPECT_FALSE(notes.hasDirectAccess());
    EXPECT_EQ(notes.getRecordSize(), 8u);
    ValueProcess process;
    Owner owner;

    DskParam text = cellOf(DSKCSTRING);
    std::string thirty(30, 'x'), thirtyOne(31, 'x');
    text.body.pText = thirtyOne.data();
    EXPECT_EQ(notes.storeValue(owner.buffer(), &text, &process, nullptr, 0),
              KOM_ERR_TEXT_TOO_LONG);
    text.body.pText = thirty.data();
    EXPECT_EQ(notes.storeValue(owner.buffer(), &text, &process, nullptr, 0), 0);
    ASSERT_EQ(process.writes.size(), 1u);
    EXPECT_EQ(process.writes[0], 30u);
    EXPECT_EQ(uint32_t(process.lastSub.classId), 0);
    EXPECT_EQ(uint32_t(process.lastSub.instId), 77u);
    EXPECT_EQ(uint32_t(process.lastSub.parClassId), 3000);
    EXPECT_EQ(uint32_t(process.lastSub.subLevel), 2);
    EXPECT_EQ(uint32_t(process.lastSub.subId), 3);

    DskParam b = cellOf(DSKBINARY);
    b.body.binary.length = 9;
    EXPECT_EQ(image.storeValue(owner.buffer(), &b, &process, nullptr, 0), KOM_ERR_BINARY_TOO_LONG);
    b.body.binary.length = 8;
    EXPECT_EQ(image.storeValue(owner.buffer(), &b, &process, nullptr, 0), 0);

    // Never written (length word 0): empty, without a sub-object read.
    char read[40] = "unchanged";
    DskParam out = cellOf(DSKCSTRING);
    out.body.pText = read;
    ASSERT_EQ(notes.copyTo(owner.buffer(), &out, &process, nullptr, nullptr, 0), 0);
    EXPECT_STREQ(read, "");
    EXPECT_EQ(process.reads, 0);
    // A written one is read through the process.
    uint32_t lengthWord = 30;
    std::memcpy(owner.at(20), &lengthWord, 4);
    ASSERT_EQ(notes.copyTo(owner.buffer(), &out, &process, nullptr, nullptr, 0), 0);
    EXPECT_EQ(process.reads, 1);

    // An owner that is itself a sub-object has no slobs or blobs.
    Owner sub(0);
    sub.buffer()->oid.parClassId = 3000;
    EXPECT_EQ(notes.copyTo(sub.buffer(), &out, &process, nullptr, nullptr, 0),
              KOM_ERR_SUBOBJECT_OWNER);
    EXPECT_EQ(notes.storeValue(sub.buffer(), &text, &process, nullptr, 0),
              KOM_ERR_SUBOBJECT_OWNER);
    EXPECT_EQ(image.storeValue(sub.buffer(), &b, &process, nullptr, 0), KOM_ERR_SUBOBJECT_OWNER);

    KDI_ObjectElement entry{};
    notes.describeStorage(entry);
    EXPECT_EQ(entry.kind, uint32_t{KdiStringRef});
    EXPECT_EQ(entry.length & 0xFF, 3u);
    EXPECT_EQ((entry.length >> 8) & 0xFF, 2u);
    image.describeStorage(entry);
    EXPECT_EQ(entry.kind, uint32_t{KdiBinaryRef});
}

// ---- references ----

class Related : public SchemaAgent {
public:
    ClassAgent* findClassAgent(uint16_t) override { return nullptr; }
    int classInheritsFrom(uint16_t sub, uint16_t super, ProcessAgent*, bool& out) override {
        out = sub == super;
        return 0;
    }
};

PropertyDescInit reference(uint32_t offset = 30) {
    PropertyDescInit init;
    init.name = "partner";
    init.number = 2;
    init.typeNo = 3001;
    init.schemaTypeNo = 3000;
    init.subLevel = 2;
    init.offset = offset;
    return init;
}

TEST(References, LifetimeRules) {
    ImplicitRefPropDesc partner(reference());
    const ClassID persistent = 3001;
    const ClassID transient = transientClassIdOf(3001);
    const ClassID shared = sharedTransientClassIdOf(3001);
    struct Case {
        ClassID owner, target;
        int expected;
    } cases[] = {
        {persistent, persistent, 0},
        {persistent, transient, KOM_ERR_PERSISTENT_TO_TRANSIENT},
        {persistent, shared, KOM_ERR_PERSISTENT_TO_TRANSIENT},
        {sharedTransientClassIdOf(3000), transient, KOM_ERR_SHARED_TO_TRANSIENT},
        {sharedTransientClassIdOf(3000), shared, 0},
        {transientClassIdOf(3000), persistent, 0},
        {transientClassIdOf(3000), transient, 0},
        {persistent, 0, 0}, // the null reference
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + " -> " + std::to_string(c.target));
        Owner owner(c.owner);
        std::vector<uint8_t> before = owner.bytes;
        DskParam value = cellOf(DSKOBJECTID);
        value.body.oid.classId = c.target;
        value.body.oid.instId = c.target ? 5 : 0;
        EXPECT_EQ(partner.storeValue(owner.buffer(), &value, nullptr, nullptr, 0), c.expected);
        if (c.expected) {
            EXPECT_EQ(owner.bytes, before);
            continue;
        }
        DskParam out = cellOf(DSKNULL);
        ASSERT_EQ(partner.copyTo(owner.buffer(), &out, nullptr, nullptr, nullptr, 0), 0);
        EXPECT_EQ(out.header.format, DSKOBJECTID);
        EXPECT_EQ(ClassID(out.body.oid.classId), c.target);
    }
    KDI_ObjectElement entry{};
    partner.describeStorage(entry);
    EXPECT_EQ(entry.kind, uint32_t{KdiShortObjectId});
    EXPECT_EQ(entry.offset, 16u);
    EXPECT_EQ(entry.length, 6u);
}

TEST(References, HasRefToAsksALockOnlyInsideATransaction) {
    ImplicitRefPropDesc partner(reference());
    Related related;
    ValueProcess process;
    process.schema = &related;
    Owner owner(3000);
    DskObjectId target{};
    target.classId = 3001;
    target.instId = 5;
    DskParam value = cellOf(DSKOBJECTID);
    value.body.oid = target;
    ASSERT_EQ(partner.storeValue(owner.buffer(), &value, nullptr, nullptr, 0), 0);

    bool holds = false;
    EXPECT_EQ(partner.hasRefTo(owner.buffer(), target, 0, &process, holds), 0);
    EXPECT_TRUE(holds);
    EXPECT_EQ(partner.hasRefTo(owner.buffer(), target, 2, &process, holds),
              KOM_ERR_NOT_IN_TRANSACTION);
    EXPECT_FALSE(holds);
    EXPECT_TRUE(logHas("ERPD hasRefTo no trx: prop=partner[3000:2], obj=[3000.77"));
    EXPECT_TRUE(process.locks.empty());
    process.transactionState = 1;
    EXPECT_EQ(partner.hasRefTo(owner.buffer(), target, 2, &process, holds), 0);
    EXPECT_TRUE(holds);
    EXPECT_EQ(process.locks, std::vector<uint8_t>{2});
    // An object whose class lacks the property: false, nothing read.
    Owner stranger(3500);
    EXPECT_EQ(partner.hasRefTo(stranger.buffer(), target, 2, &process, holds), 0);
    EXPECT_FALSE(holds);
}

TEST(References, SubObjectIdentifiers) {
    PropertyDescInit init = reference();
    init.typeNo = 90;
    init.subId = 6;
    ImplicitSubObjPropDesc members(init);
    EXPECT_EQ(members.getRecordSize(), 0u);
    EXPECT_FALSE(members.hasDirectAccess());
    ValueProcess process; // maps a class number n to n + 1000
    struct Case {
        ClassID owner;
        ClassID expected;
    } cases[] = {
        {3000, 90},
        {transientClassIdOf(3000), transientClassIdOf(90)},
        {sharedTransientClassIdOf(3000), sharedTransientClassIdOf(90)},
        {1300, 1090},                                        // a remapped owner
        {transientClassIdOf(1300), transientClassIdOf(1090)}, // and its lifetime
        {2047, 1090},
        {2048, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner);
        DskObjectId owner{};
        owner.classId = c.owner;
        owner.instId = 42;
        DskObjectId sub{};
        ASSERT_EQ(members.makeSubObjectOid(owner, sub, &process), 0);
        EXPECT_EQ(uint32_t(sub.classId), c.expected);
        EXPECT_EQ(uint32_t(sub.instId), 42u);
        EXPECT_EQ(uint32_t(sub.parClassId), c.owner);
        EXPECT_EQ(uint32_t(sub.subLevel), 2);
        EXPECT_EQ(uint32_t(sub.subId), 6);
        EXPECT_EQ(uint32_t(sub.edition), 0u);
    }
}

} // namespace
