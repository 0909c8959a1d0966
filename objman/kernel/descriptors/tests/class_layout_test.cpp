// Class descriptor layout over every built-in class (levels, contiguous
// properties, bit vectors, virtual properties), the data descriptions the
// byte-order converter takes, and the set-up errors of small test classes
// built with the in-memory meta classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bootstrap_schema_agent.h"
#include "decimal.h"
#include "descriptors/property_desc.h"
#include "descriptors/property_object.h"
#include "descriptors/type_desc.h"
#include "dsk_mem_schema.h"
#include "kdi.h"
#include "kdi_test_hosts.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_errors.h"
#include "kos_config.h"

namespace {

// The bootstrap schema's language support library is the stand-in
// interpreter.
KELPTEST_OWN_INI_FILE("[Kelp]\nLibraryDirectories=" + kelptest::binDir() + "/kdesct-interp");

bool logHas(const std::string& text) {
    return kelptest::processLogText().find(text) != std::string::npos;
}

class Layout : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        DskMemSchema* schema = nullptr;
        ASSERT_EQ(DskMemSchema::loadBootstrapSchema(schema, "6.1.4"), 0);
        agent = new kelptest::BootstrapSchemaAgent(schema);
        releaseKomObj(schema);
    }
    static void TearDownTestSuite() {
        delete agent;
        agent = nullptr;
    }
    static RootClassDesc* open(uint16_t classNo) {
        ClassDesc* desc = nullptr;
        EXPECT_EQ(agent->openRootClassDesc(classNo, &desc, nullptr, nullptr, false), 0);
        return dynamic_cast<RootClassDesc*>(desc);
    }
    static uint16_t superOf(uint16_t classNo) {
        DskMemClassState* mem = memClassOf(agent->classOfNumber(classNo));
        uint16_t number = 0;
        if (mem && mem->superclass) mem->superclass->getNumber(&number);
        return number;
    }
    // The levels of a class, root first.
    static std::vector<RootClassDesc*> levels(uint16_t classNo) {
        std::vector<RootClassDesc*> chain;
        for (uint16_t n = classNo; n; n = superOf(n)) chain.insert(chain.begin(), open(n));
        return chain;
    }
    static DskType* primitive(const char* name) {
        DskPrimType* type = nullptr;
        agent->schema().getLocalPrimitive(name, type);
        return type;
    }
    static kelptest::BootstrapSchemaAgent* agent;
};
kelptest::BootstrapSchemaAgent* Layout::agent = nullptr;

TEST_F(Layout, EveryBuiltInClassLevelIsContiguousAfterItsSuperclass) {
    size_t classes = 0;
    for (const auto& [number, cls] : agent->classes()) {
        SCOPED_TRACE(number);
        RootClassDesc* desc = open(number);
        ASSERT_NE(desc, nullptr);
        ++classes;
        uint16_t super = superOf(number);
        if (super == 0) {
            EXPECT_EQ(number, ObjectClassNo);
            EXPECT_EQ(desc->getStartOffset(), 14u);
            EXPECT_EQ(desc->getLevel(), 1);
        } else {
            RootClassDesc* up = open(super);
            EXPECT_EQ(desc->getStartOffset(), up->getClassRecSize());
            EXPECT_EQ(desc->getLevel(), up->getLevel() + 1);
        }
        // The stored properties, by offset, follow one another from the
        // start to the bit vector; virtual ones take no room.
        std::vector<PropertyDesc*> stored;
        for (uint32_t i = 0; i < desc->getPropertyDescArraySize(); ++i) {
            PropertyDesc* p = desc->getPropertyDescs()[i];
            if (!p) continue;
            EXPECT_EQ(p->getFeatureNo(), i);
            if (p->isVirtual()) {
                EXPECT_EQ(p->getRecordSize(), 0u);
            }
            if (p->getRecordSize()) stored.push_back(p);
        }
        std::sort(stored.begin(), stored.end(),
                  [](auto* a, auto* b) { return a->getOffset() < b->getOffset(); });
        uint32_t at = desc->getStartOffset();
        for (PropertyDesc* p : stored) {
            EXPECT_EQ(p->getOffset(), at) << p->getName();
            at += p->getRecordSize();
        }
        EXPECT_EQ(desc->getSubObjectBitVectorOffset(), at);
        uint32_t h = desc->getSubObjectBucketCount();
        EXPECT_EQ(desc->getClassRecSize(), at + (h ? (h - 1) / 8 + 1 : 0));
        // Every sub-object descriptor is found by its id.
        for (uint32_t i = 0; i < desc->getPropertyDescArraySize(); ++i) {
            PropertyDesc* p = desc->getPropertyDescs()[i];
            if (p && p->isSubObject()) {
                EXPECT_EQ(desc->findSubObjectDesc(p->getSubId()), p);
            }
        }
    }
    EXPECT_EQ(classes, 298u);
    PropertyDesc* none = nullptr;
    EXPECT_EQ(open(ObjectClassNo)->getPropertyDesc(none, 60000), KOM_ERR_PROPERTY_NOT_FOUND);
}

// The full description of a class: its levels' entries, root first.
std::vector<uint8_t> classDescription(const std::vector<RootClassDesc*>& chain) {
    std::vector<KDI_ObjectElement> entries;
    for (RootClassDesc* level : chain) level->addDataDescription(entries);
    std::vector<uint8_t> bytes(KDI_ObjectDescription::sizeFor(unsigned(entries.size())));
    auto* d = reinterpret_cast<KDI_ObjectDescription*>(bytes.data());
    d->count = uint16_t(entries.size());
    std::memcpy(d->elements(), entries.data(), entries.size() * sizeof(KDI_ObjectElement));
    return bytes;
}

TEST_F(Layout, EveryBuiltInClassDescriptionRegistersWithTheConverter) {
    for (const auto& [number, cls] : agent->classes()) {
        SCOPED_TRACE(number);
        std::vector<RootClassDesc*> chain = levels(number);
        ASSERT_FALSE(chain.empty());
        if (chain.back()->isCollectionBlock()) continue;
        std::vector<uint8_t> description = classDescription(chain);
        EXPECT_EQ(kdiRegisterClassDescription(
                      number, reinterpret_cast<const KDI_ObjectDescription*>(description.data())),
                  0);
    }
}

// A test class built with the in-memory meta classes, laid out after
// Object.
class ProbeClass {
public:
    explicit ProbeClass(uint16_t number, const char* name = "Probe") {
        DskMemClassValues values;
        values.name = name;
        values.number = number;
        cls = std::make_unique<DskMemClass>(values);
        DskObjectId oid{};
        oid.classId = DskClass::MetaClassNumber;
        oid.instId = number;
        cls->setOid(oid);
    }
    DskMemProperty* add(uint16_t meta, DskMemPropertyValues values) {
        values.schemaType = values.schemaType ? values.schemaType : cls.get();
        auto* p = new DskMemProperty(meta, values);
        EXPECT_EQ(cls->mem().addProperty(p), 0);
        return p;
    }
    std::unique_ptr<RootClassDesc> layOut(SchemaAgent* sa, uint32_t start) {
        EXPECT_EQ(cls->mem().assignPropertyNumbers(), 0);
        return std::make_unique<RootClassDesc>(sa, *cls, start, 2);
    }
    std::unique_ptr<DskMemClass> cls;
};

DskMemPropertyValues attribute(const char* name, DskType* type, uint32_t length = 0,
                               bool embedded = true, bool isVirtual = false) {
    DskMemPropertyValues v;
    v.name = name;
    v.type = type;
    v.length = length;
    v.embedded = embedded;
    v.isVirtual = isVirtual;
    return v;
}

TEST_F(Layout, HighestSubObjectIdGivesTheBitVectorBytes) {
    uint32_t start = open(ObjectClassNo)->getClassRecSize();
    struct Case {
        uint8_t highest;
        uint32_t bytes;
    } cases[] = {{0, 0}, {8, 1}, {9, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.highest});
        ProbeClass probe(3000 + c.highest);
        probe.add(12, attribute("count", primitive("Integer"), 4));
        probe.add(12, attribute("shadow", primitive("Integer"), 4, true, true));
        if (c.highest) {
            DskMemPropertyValues slob = attribute("notes", primitive("String"), 0xFFFFFFFF, false);
            slob.subId = c.highest;
            probe.add(12, slob);
        }
        auto desc = probe.layOut(agent, start);
        ASSERT_EQ(desc->getConstructionResult(), 0);
        uint32_t stored = 4 + (c.highest ? 8 : 0); // the virtual one takes no room
        EXPECT_EQ(desc->getSubObjectBitVectorOffset(), start + stored);
        EXPECT_EQ(desc->getClassRecSize(), start + stored + c.bytes);
        std::vector<KDI_ObjectElement> entries;
        desc->addDataDescription(entries);
        // One entry per property, and the bit vector's only with sub-objects.
        ASSERT_EQ(entries.size(), (c.highest ? 3u : 2u) + (c.bytes ? 1u : 0u));
        if (c.bytes) {
            EXPECT_EQ(entries.back().offset, start + stored - 14);
            EXPECT_EQ(entries.back().length, c.bytes);
        }
    }
}

TEST_F(Layout, SetUpErrors) {
    uint32_t start = open(ObjectClassNo)->getClassRecSize();
    DskMemCollValues noMember;
    DskMemClassValues collValues;
    collValues.name = "MemberlessColl";
    collValues.number = 3100;
    DskMemCollClass memberless(collValues, noMember);
    struct Case {
        const char* what;
        uint16_t meta;
        DskMemPropertyValues values;
        int expected;
        const char* logged;
    } cases[] = {
        {"attribute without type", 12, attribute("untyped", nullptr), KOM_ERR_NO_SCHEMA_TYPE,
         "Property missing type: name=untyped"},
        {"collection without member type", 13, [&] {
             DskMemPropertyValues v = attribute("members", &memberless);
             v.subId = 1;
             v.embedded = false;
             return v;
         }(),
         KOM_ERR_NO_MEMBER_TYPE, "No member type for coll prop: name=members"},
        {"explicit reference without inverses", 14,
         attribute("partner", agent->classOfNumber(ObjectClassNo)), KOM_ERR_INVERSE_NOT_FOUND,
         "Reference missing inverses: name=partner"},
        {"primitive type it cannot serve", 12, attribute("anything", primitive("Any"), 4),
         KOM_ERR_DESCRIPTOR_MISMATCH, "Bad primNo: primNo=5, prop=anything"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProbeClass probe(3200, "Faulty");
        probe.add(c.meta, c.values);
        auto desc = probe.layOut(agent, start);
        EXPECT_EQ(desc->getConstructionResult(), c.expected);
        EXPECT_TRUE(logHas(c.logged));
    }
}

// An image holding every attribute kind, converted to a host of the other
// byte order and back.
TEST_F(Layout, ImageOfEveryKindConvertsToTheOtherByteOrderAndBack) {
    uint32_t start = open(ObjectClassNo)->getClassRecSize();
    ProbeClass probe(3300, "EveryKind");
    struct Kind {
        const char* name;
        const char* type;
        uint32_t length;
    } kinds[] = {{"text", "String", 12},  {"number", "Integer", 4}, {"letter", "Character", 1},
                 {"flag", "Boolean", 1},  {"where", "Point", 8},    {"day", "Date", 4},
                 {"clock", "Time", 4},    {"stamp", "TimeStamp", 8}, {"single", "Real", 4},
                 {"double", "Real", 8},   {"bytes", "Binary", 6}};
    for (const Kind& k : kinds) probe.add(12, attribute(k.name, primitive(k.type), k.length));
    probe.add(13, attribute("link", agent->classOfNumber(ObjectClassNo)));
    DskMemPropertyValues slob = attribute("notes", primitive("String"), 0xFFFFFFFF, false);
    slob.subId = 1;
    probe.add(12, slob);
    auto level = probe.layOut(agent, start);
    ASSERT_EQ(level->getConstructionResult(), 0);
    std::vector<RootClassDesc*> chain = levels(ObjectClassNo);
    chain.push_back(level.get());
    std::vector<uint8_t> description = classDescription(chain);
    ASSERT_EQ(kdiRegisterClassDescription(
                  3300, reinterpret_cast<const KDI_ObjectDescription*>(description.data())),
              0);

    // The image: header, identifier, data with distinct bytes everywhere.
    uint32_t size = level->getClassRecSize();
    std::vector<uint8_t> image(RecordOidOffset + size, 0);
    auto* buffer = reinterpret_cast<DskBuffer*>(image.data());
    buffer->file = 1;
    buffer->length = size;
    buffer->oid.classId = 3300;
    buffer->oid.instId = 77;
    for (uint32_t i = RecordOidOffset + 14; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 1);
    // Texts hold a terminated text, the reference an identifier.
    for (uint32_t i = 0; i < level->getPropertyDescArraySize(); ++i) {
        PropertyDesc* p = level->getPropertyDescs()[i];
        if (!p) continue;
        if (p->isString() && !p->isSlob()) {
            DskParam cell{};
            cell.header.format = DSKCSTRING;
            cell.body.pText = const_cast<char*>("converted");
            ASSERT_EQ(p->storeValue(buffer, &cell, nullptr, nullptr, 0), 0);
        }
        if (p->isReference()) {
            DskParam cell{};
            cell.header.format = DSKOBJECTID;
            cell.body.oid.classId = 51;
            cell.body.oid.instId = 0x01020304;
            ASSERT_EQ(p->storeValue(buffer, &cell, nullptr, nullptr, 0), 0);
        }
    }
    const KDI_HostDataDescription* here = kditest::local();
    const KDI_HostDataDescription* other =
        kditest::peer(kdiIsLocalLittleEndian() ? KdiBigEndian : KdiLittleEndian);
    unsigned remote = _kdiRemoteObjectSize(here, other, buffer);
    std::vector<uint8_t> there(KdiBufferHeaderSize + remote - KdiObjectIdSize, 0);
    std::memcpy(there.data() + KdiBufferLengthOffset, &remote, 4);
    unsigned sl = unsigned(image.size()), dl = 0;
    ASSERT_EQ(_kdiConvertClassObject(here, buffer, sl, other,
                                     reinterpret_cast<DskBuffer*>(there.data()), dl),
              0);
    EXPECT_NE(std::vector<uint8_t>(there.begin() + 43, there.end()),
              std::vector<uint8_t>(image.begin() + 43, image.end()));
    std::vector<uint8_t> back(image.size(), 0);
    std::memcpy(back.data() + KdiBufferLengthOffset, &size, 4);
    sl = dl;
    dl = 0;
    ASSERT_EQ(_kdiConvertClassObject(other, reinterpret_cast<DskBuffer*>(there.data()), sl, here,
                                     reinterpret_cast<DskBuffer*>(back.data()), dl),
              0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + RecordOidOffset, back.end()),
              std::vector<uint8_t>(image.begin() + RecordOidOffset, image.end()));

    // Destroying the descriptor deletes the class's description: the
    // converter no longer knows the class.
    level.reset();
    sl = unsigned(image.size());
    dl = 0;
    EXPECT_EQ(_kdiConvertClassObject(here, buffer, sl, other,
                                     reinterpret_cast<DskBuffer*>(there.data()), dl),
              KDI_INVALID_CLASSID);
}

} // namespace
