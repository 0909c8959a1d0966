// DskObject through the real object manager and the test process agent:
// each member reaches the agent operation it stands for, with the proxy's
// identifier, its arguments and its defaults; values come back converted,
// texts and bytes within the caller's room; identity, class tests and the
// version walks behave as the proxy promises.
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "dsk_object.h"
#include "dsk_schema.h"
#include "fake_kernel_agents.h"
#include "kelp_string.h"
#include "kom.h"
#include "kom_coll.h"

namespace {

using kelptest::FakeObject;
using kelptest::FakeProcessAgent;
using kelptest::InstalledNodeAgent;

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        agent_ = kelptest::signOnThread(node_.agent);
        ASSERT_NE(agent_, nullptr);
        object_ = DskObject(agent_->addObject(12));
        other_ = DskObject(agent_->addObject(12));
    }
    void TearDown() override { komSignOff(nullptr, 0); }

    InstalledNodeAgent node_;
    FakeProcessAgent* agent_ = nullptr;
    DskObject object_, other_;
};

TEST_F(ProxyTest, EachMemberReachesItsAgentOperation) {
    struct Case {
        const char* expected;
        std::function<int(DskObject&)> call;
    };
    DskObject& other = other_;
    FakeObject* image = agent_->find(object_.getOid());
    ASSERT_NE(image, nullptr);
    DskBuffer* buffer = &image->image;
    int32_t integer = 0;
    bool flag = false;
    char text[16];
    double real = 0;
    DskDate date = 0;
    DskObject reference;
    KelpTextString kelpText;
    uint32_t length = sizeof text;
    const Case cases[] = {
        {"getProperty(12.1,12:3:1,#4,line=5)",
         [&](DskObject& o) {
             return o.getProperty(KomClassFeatureLevel{12, 3, 1}, integer, 5);
         }},
        {"getProperty(12.1,\"count\",#4,line=5)",
         [&](DskObject& o) { return o.getProperty("count", integer, 5); }},
        {"getProperty(12.1,12:3,#7,line=5)",
         [&](DskObject& o) { return o.getProperty(PropertyRef(12, 3), flag, 5); }},
        {"getProperty(12.1,\"ref\",#3,line=5)",
         [&](DskObject& o) { return o.getProperty("ref", reference, 5); }},
        {"getProperty(12.1,\"name\",#14,line=5)",
         [&](DskObject& o) { return o.getProperty("name", text, sizeof text, 5); }},
        {"getProperty(12.1,\"name\",#25,line=5)",
         [&](DskObject& o) { return o.getKelpStringProperty("name", kelpText, 5); }},
        {"getProperty(12.1,\"bytes\",#34,line=5)",
         [&](DskObject& o) { return o.getBinaryProperty("bytes", text, length, 5); }},
        {"getProperty(12.1,\"real\",#21,line=5)",
         [&](DskObject& o) { return o.getProperty("real", real, 5); }},
        {"getProperty(12.1,\"day\",#16,line=5)",
         [&](DskObject& o) { return o.getDateProperty("day", date, 5); }},
        {"setProperty(12.1,\"name\",\"text\",line=5)",
         [&](DskObject& o) { return o.setProperty("name", "text", 5); }},
        {"setProperty(12.1,12:3:1,true,line=5)",
         [&](DskObject& o) {
             return o.setProperty(KomClassFeatureLevel{12, 3, 1}, true, 5);
         }},
        {"setProperty(12.1,\"letter\",'c',line=5)",
         [&](DskObject& o) { return o.setProperty("letter", 'c', 5); }},
        {"setProperty(12.1,12:4,-7,line=5)",
         [&](DskObject& o) { return o.setProperty(PropertyRef(12, 4), int32_t(-7), 5); }},
        {"setProperty(12.1,\"ref\",12.2,line=5)",
         [&](DskObject& o) { return o.setProperty("ref", other, 5); }},
        {"setProperty(12.1,\"bytes\",#34,line=5)",
         [&](DskObject& o) { return o.setBinaryProperty("bytes", "ab", 2, 5); }},
        {"setProperty(12.1,\"_systemBasic\",true,line=5)",
         [&](DskObject& o) { return o.setSystemBasic(true, 5); }},
        {"getBufferProperty(12.1,\"flag\",#7,line=5)",
         [&](DskObject&) { return DskObject::getProperty(buffer, "flag", flag, 5); }},
        {"setBufferProperty(12.1,\"flag\",true,line=5)",
         [&](DskObject&) { return DskObject::setProperty(buffer, "flag", true, 5); }},
        {"lockObject(12.1,3,0,0,1,0,line=0)", [&](DskObject& o) { return o.lockObject(3); }},
        {"lockObject(12.1,1,1,0,1,0,line=9)", [&](DskObject& o) { return o.lockObject(1, 1, 9); }},
        {"unlockObject(12.1,line=4)", [&](DskObject& o) { return o.unlockObject(4); }},
        {"getLockStatus(12.1,line=5)",
         [&](DskObject& o) { return o.isLockedByMeWith(2, 5) ? 1 : 0; }},
        {"sendMessage(12.1,\"m\",-,-,0,line=5)", [&](DskObject& o) { return o.sendMsg("m", 5); }},
        {"sendMessage(12.1,\"m\",7,-,0,line=5)",
         [&](DskObject& o) { return o.sendMsg("m", int32_t(7), 5); }},
        {"sendMessage(12.1,\"m\",true,-,0,line=5)",
         [&](DskObject& o) { return o.sendMsg("m", true, 5); }},
        {"sendMessage(12.1,\"m\",\"t\",-,0,line=5)",
         [&](DskObject& o) { return o.sendMsg("m", "t", 5); }},
        {"sendMessage(12.1,\"m\",12.2,-,0,line=5)",
         [&](DskObject& o) { return o.sendMsg("m", other, 5); }},
        {"sendMessage(12.1,79:26:4,-,-,0,line=5)",
         [&](DskObject& o) {
             return o.sendMsg(KomClassFeatureLevel{79, 26, 4}, nullptr, nullptr, 5);
         }},
        {"sendMessage(12.1,79:26:4,12.2,-,0,line=5)",
         [&](DskObject& o) {
             return o.sendMsg(KomClassFeatureLevel{79, 26, 4}, other, 5);
         }},
        {"sendMessage(12.1,\"_autoAdd\",12.2,-,0,line=5)",
         [&](DskObject& o) { return o.sendUpdMsg("_autoAdd", &other, 5); }},
        {"sendMessage(12.1,\"isSystemObject\",-,false,0,line=5)",
         [&](DskObject& o) { return o.isSystemObject(flag, 5); }},
        {"sendMessage(12.1,\"makeVersionOf\",12.2,-,0,line=5)",
         [&](DskObject& o) { return o.makeVersionOf(other, 5); }},
        {"sendDbMsg(12.1,db(2,71),-,-,line=5)",
         [&](DskObject& o) { return o.sendDbMsg(2, 71, nullptr, nullptr, 5); }},
        {"isKindOf(12.1,12,line=5)", [&](DskObject& o) { return o.isKindOf(12, flag, 5); }},
        {"getLatestEdition(12.1,line=5)", [&](DskObject& o) { return o.isValid(5) ? 0 : 1; }},
        {"getBufferEdition(12.1,line=5)",
         [&](DskObject& o) {
             uint32_t edition = 0;
             return o.getBufferEdition(edition, 5);
         }},
        {"clearBuffers(12.1,line=5)", [&](DskObject& o) { return o.clearBuffer(5); }},
        {"isLatestVersion(12.1,line=5)", [&](DskObject& o) { return o.isLatestVersion(&flag, 5); }},
        {"getBranchLastObject(12.1,2,line=5)",
         [&](DskObject& o) { return o.getBranchLastObject(reference, 2, 5); }},
        {"cloneObject(12.1,13,1,0,line=5)",
         [&](DskObject& o) { return o.cloneObject(reference, 13, true, false, 5); }},
    };
    for (const Case& c : cases) {
        DskObject proxy = object_;
        EXPECT_EQ(c.call(proxy), 0) << c.expected;
        EXPECT_EQ(agent_->log.last(), c.expected);
    }
    DskObject doomed = other_;
    EXPECT_EQ(doomed.deleteObject(5), 0);
    EXPECT_EQ(agent_->log.last(), "deleteObject(12.2,-,-,1,-,0,line=5)");
    EXPECT_EQ(doomed.deleteObject(5), KOM_ERR_OBJECT_NOT_FOUND);
}

TEST_F(ProxyTest, CreationAndClassMessagesUseTheClassForm) {
    DskObject big(uint16_t(16385));
    EXPECT_EQ(+big.getOid().classId, 0x8001);
    EXPECT_EQ(+big.getOid().instId, 0u);
    EXPECT_EQ(big.getClassNumber(), 16385);
    EXPECT_EQ(big.createObject(5), 0);
    EXPECT_EQ(agent_->log.last(), "createObj(32769.0,0,-,-,0,line=5)");
    EXPECT_EQ(+big.getOid().classId, 0x8001);
    EXPECT_EQ(+big.getOid().instId, 1u);

    DskObject transient(uint16_t(12));
    EXPECT_EQ(transient.createTransientObject(5), 0);
    EXPECT_EQ(agent_->log.last(), "createObj(16396.0,1,-,-,0,line=5)");
    EXPECT_TRUE(transient.isTransient());
    EXPECT_TRUE(transient.isNonSharedTransient());
    DskObject shared(uint16_t(12));
    EXPECT_EQ(shared.createSharedTransientObject(5), 0);
    EXPECT_TRUE(shared.isSharedTransient());
    EXPECT_FALSE(shared.isNonSharedTransient());

    // The class's first instance, by a database message to the class.
    DskParam answer{};
    answer.header.format = DSKSHORTOBJECTID;
    answer.body.shortOid = {12, 1};
    agent_->answers["db(1,1)"] = answer;
    DskObjectId first{};
    EXPECT_EQ(DskObject(uint16_t(12)).classFirstOid(first, 5), 0);
    EXPECT_EQ(agent_->log.last(), "sendDbMsg(12.0,db(1,1),-,0.0,line=5)");
    EXPECT_EQ(+first.classId, 12);
    EXPECT_EQ(+first.instId, 1u);
    EXPECT_EQ(+first.edition, 0u);

    DskDatabase database;
    EXPECT_EQ(+database.getOid().classId, 37);
    EXPECT_EQ(+database.getOid().instId, 1u);
}

TEST(ProxyIdentity, ConstructorsNullnessAndClassTests) {
    DskObject empty;
    EXPECT_TRUE(empty.isNull());
    EXPECT_TRUE(DskObject(DskObjectId{0, 5, 0, 0, 0, 1}).isNull());
    EXPECT_TRUE(DskObject(DskObjectId{5, 0, 0, 0, 0, 1}).isNull());
    EXPECT_FALSE(DskObject(DskObjectId{5, 1, 0, 0, 0, 1}).isNull());
    EXPECT_TRUE(DskObject(nullptr).isNull());

    DskObject fromShort(ShortDskObjectId{12, 9});
    EXPECT_EQ(+fromShort.getOid().classId, 12);
    EXPECT_EQ(+fromShort.getOid().instId, 9u);
    EXPECT_EQ(+fromShort.getOid().edition, 0u);
    DskObject fromKey(OidKey{0, 9, 12, 1, 3});
    EXPECT_EQ(+fromKey.getOid().parClassId, 12);
    EXPECT_EQ(+fromKey.getOid().subId, 3);

    // Copies hold the identifier; equality ignores the edition.
    DskObject a(DskObjectId{12, 9, 0, 0, 0, 1});
    DskObject b(DskObjectId{12, 9, 0, 0, 0, 7});
    DskObject c = a;
    EXPECT_TRUE(a.isEqual(b));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != c);
    c.makeOidNull();
    EXPECT_TRUE(c.isNull());
    EXPECT_FALSE(a == c);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_TRUE(a.isProxyObject());

    // isA folds 1280 to 2047 down by 1279 on both sides.
    struct {
        uint16_t objectClass, asked;
        bool expected;
    } cases[] = {{1281, 2, true},    {2, 1281, true},  {1281, 1281, true}, {2047, 768, true},
                 {2048, 769, false}, {1279, 0, false}, {5, 6, false}};
    for (const auto& t : cases)
        EXPECT_EQ(DskObject(t.objectClass).isA(t.asked), t.expected)
            << t.objectClass << " isA " << t.asked;

    // A sub-object's lifetime is its parent's; setCls keeps the lifetime.
    DskObject sub(DskObjectId{0, 4, 0x400C, 1, 1, 0});
    EXPECT_TRUE(sub.isTransient());
    DskObject transient(DskObjectId{0x400C, 4, 0, 0, 0, 0});
    transient.setCls(16385);
    EXPECT_EQ(+transient.getOid().classId, 0x9001);
    transient.makeSharedTransient();
    EXPECT_EQ(+transient.getOid().classId, 0xB001);
}

TEST_F(ProxyTest, ValuesComeBackConvertedAndWithinTheCallersRoom) {
    ASSERT_EQ(object_.setProperty("count", int32_t(-5), 1), 0);
    int32_t integer = 0;
    uint32_t unsignedValue = 0;
    EXPECT_EQ(object_.getProperty("count", integer), 0);
    EXPECT_EQ(integer, -5);
    EXPECT_EQ(object_.getProperty("count", unsignedValue), 0);
    EXPECT_EQ(unsignedValue, uint32_t(-5));
    uint16_t half = 0;
    EXPECT_EQ(object_.getUInt16Property("count", half), KOM_ERR_WRONG_FORMAT);
    ASSERT_EQ(object_.setUInt16Property("port", 65535), 0);
    EXPECT_EQ(object_.getUInt16Property("port", half), 0);
    EXPECT_EQ(half, 65535);

    // A property never set reads as the null value: zero, false, empty.
    integer = 9;
    bool flag = true;
    DskObject reference(DskObjectId{12, 2, 0, 0, 0, 0});
    char text[8] = "xxxxxxx";
    EXPECT_EQ(object_.getProperty("unset", integer), 0);
    EXPECT_EQ(integer, 0);
    EXPECT_EQ(object_.getProperty("unset", flag), 0);
    EXPECT_FALSE(flag);
    EXPECT_EQ(object_.getProperty("unset", reference), 0);
    EXPECT_TRUE(reference.isNull());
    EXPECT_EQ(object_.getProperty("unset", text, sizeof text), 0);
    EXPECT_STREQ(text, "");

    // A value of another kind than asked.
    ASSERT_EQ(object_.setProperty("flag", true), 0);
    EXPECT_EQ(object_.getProperty("flag", integer), KOM_ERR_WRONG_FORMAT);
    EXPECT_EQ(object_.getProperty("flag", flag), 0);
    EXPECT_TRUE(flag);

    // Texts: into a buffer only when they fit with their nul.
    ASSERT_EQ(object_.setProperty("name", "seven!!"), 0);
    EXPECT_EQ(object_.getProperty("name", text, sizeof text), 0);
    EXPECT_STREQ(text, "seven!!");
    char small[7];
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(object_.getProperty("name", small, sizeof small), KOM_ERR_TEXT_TOO_LONG);
    EXPECT_EQ(std::string(small, sizeof small), "#######") << "the buffer was written";
    EXPECT_EQ(object_.getProperty("name", small, 0), KOM_ERR_TEXT_TOO_LONG);

    // Any length through a kernel string.
    std::string longText(3000, 'q');
    KelpTextString stored(longText.c_str()), read;
    ASSERT_EQ(object_.setKelpStringProperty("long", stored), 0);
    EXPECT_EQ(object_.getKelpStringProperty("long", read), 0);
    EXPECT_EQ(std::string(read.c_string(), read.length()), longText);

    // Bytes: the length in is the room, out the bytes read.
    const unsigned char bytes[5] = {1, 0, 2, 0, 3};
    ASSERT_EQ(object_.setBinaryProperty("bytes", bytes, sizeof bytes), 0);
    unsigned char into[5] = {};
    uint32_t length = 4;
    EXPECT_EQ(object_.getBinaryProperty("bytes", into, length), KOM_ERR_BINARY_TOO_LONG);
    length = sizeof into;
    EXPECT_EQ(object_.getBinaryProperty("bytes", into, length), 0);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::memcmp(into, bytes, 5), 0);
    KelpBinaryString binary;
    EXPECT_EQ(object_.getKelpBinaryProperty("bytes", binary), 0);
    EXPECT_EQ(binary.length(), 5u);
    ASSERT_EQ(object_.setBinaryProperty("bytes", nullptr, 0), 0);
    length = sizeof into;
    EXPECT_EQ(object_.getBinaryProperty("bytes", into, length), 0);
    EXPECT_EQ(length, 0u);

    // References, reals, dates.
    ASSERT_EQ(object_.setProperty("ref", other_), 0);
    EXPECT_EQ(object_.getProperty("ref", reference), 0);
    EXPECT_TRUE(reference == other_);
    ShortDskObjectId shortRef{};
    EXPECT_EQ(object_.getProperty("ref", shortRef), 0);
    EXPECT_EQ(+shortRef.instId, +other_.getOid().instId);
    ASSERT_EQ(object_.setProperty("real", 2.5), 0);
    double real = 0;
    EXPECT_EQ(object_.getProperty("real", real), 0);
    EXPECT_EQ(real, 2.5);
    ASSERT_EQ(object_.setDateProperty("day", 2451545), 0);
    DskDate day = 0;
    EXPECT_EQ(object_.getDateProperty("day", day), 0);
    EXPECT_EQ(day, 2451545u);
    uint8_t byte = 0;
    ASSERT_EQ(object_.setProperty("byte", uint8_t(200)), 0);
    EXPECT_EQ(object_.getProperty("byte", byte), 0);
    EXPECT_EQ(byte, 200);

    // In a given buffer: the same values, without fetching the object.
    DskBuffer* buffer = &agent_->find(object_.getOid())->image;
    char fromBuffer[8];
    EXPECT_EQ(DskObject::getProperty(buffer, "name", fromBuffer, sizeof fromBuffer), 0);
    EXPECT_STREQ(fromBuffer, "seven!!");
    EXPECT_EQ(DskObject::setProperty(buffer, "count", int32_t(3)), 0);
    EXPECT_EQ(object_.getProperty("count", integer), 0);
    EXPECT_EQ(integer, 3);
}

TEST_F(ProxyTest, LockTestsAndObjectsThatAreGone) {
    bool held = object_.isLockedByMe();
    EXPECT_FALSE(held);
    ASSERT_EQ(object_.lockObject(2), 0);
    EXPECT_TRUE(object_.isLockedByMe());
    EXPECT_TRUE(object_.isLockedByMeWith(2));
    EXPECT_FALSE(object_.isLockedByMeWith(3));
    ASSERT_EQ(object_.unlockObject(), 0);
    EXPECT_FALSE(object_.isLockedByMe());

    EXPECT_TRUE(object_.isValid());
    DskObject gone(DskObjectId{12, 99, 0, 0, 0, 1});
    EXPECT_FALSE(gone.isValid());
    EXPECT_FALSE(DskObject().isValid());
    int32_t value = 0;
    EXPECT_EQ(gone.getProperty("count", value), KOM_ERR_OBJECT_NOT_FOUND);
}

TEST_F(ProxyTest, VersionWalks) {
    DskObjectId v1 = agent_->addObject(20, 1);
    DskObjectId v2 = agent_->addObject(20, 2, &v1);
    DskObjectId v3 = agent_->addObject(20, 3, &v1);
    DskObject first(v1), next, prior;
    bool versioned = false, latest = true;
    EXPECT_EQ(first.isVersioned(&versioned), 0);
    EXPECT_TRUE(versioned);
    EXPECT_EQ(first.isLatestVersion(&latest), 0);
    EXPECT_FALSE(latest);

    EXPECT_EQ(first.getNextVersionObject(next), 0);
    EXPECT_EQ(agent_->log.last(),
              "getBranchObject(20." + std::to_string(v1.instId) + ",0,2,line=0)");
    EXPECT_TRUE(next == DskObject(v2));
    EXPECT_EQ(first.getPriorVersionObject(prior), 0);
    EXPECT_TRUE(prior.isNull()) << "version 1 has no prior";
    EXPECT_EQ(DskObject(v3).getPriorVersionObject(prior), 0);
    EXPECT_TRUE(prior == DskObject(v2));
    EXPECT_EQ(DskObject(v3).getNextVersionObject(next), 0);
    EXPECT_TRUE(next.isNull());

    DskObject walker(v1);
    EXPECT_EQ(walker.makeLatestVersionIfAny(), 0);
    EXPECT_TRUE(walker == DskObject(v3));
    EXPECT_EQ(makeLatestVersionIfAny(walker), 0);
    EXPECT_TRUE(walker == DskObject(v3));

    // An object that is not versioned has no next version.
    EXPECT_EQ(object_.isVersioned(&versioned), 0);
    EXPECT_FALSE(versioned);
    next = DskObject(v2);
    EXPECT_EQ(object_.getNextVersionObject(next), 0);
    EXPECT_TRUE(next.isNull());

    DskObject made;
    EXPECT_EQ(DskObject(v3).createVersion(made), 0);
    uint32_t version = 0;
    EXPECT_EQ(made.getVersion(version), 0);
    EXPECT_EQ(version, 4u);
}

TEST_F(ProxyTest, BranchObjectsAreGatheredAcrossBatches) {
    DskObjectId v1 = agent_->addObject(20, 1);
    for (uint32_t v = 2; v <= 7; ++v)
        agent_->addObject(20, v, &v1);
    agent_->branchBatch = 3;
    OrderedKomColl objects;
    EXPECT_EQ(DskObject(v1).getBranchObjects(objects, 0, 5), 0);
    EXPECT_EQ(agent_->log.callsOf("getBranchObjects").size(), 3u);
    ASSERT_EQ(objects.size(), 7u);
    for (uint32_t i = 0; i < 7; ++i) {
        auto* proxy = dynamic_cast<DskObject*>(objects[i]);
        ASSERT_NE(proxy, nullptr);
        EXPECT_EQ(+proxy->getOid().instId, v1.instId + i);
        EXPECT_EQ(proxy->refCount(), 1u);
    }
}

} // namespace

namespace {

// The class proxy comes from the object manager's class object of the
// object's class number (lifetime bits dropped); a failure leaves it as it
// was.
TEST_F(ProxyTest, GetClassAsksForTheClassObject) {
    DskObjectId classOid{};
    classOid.classId = 2;
    classOid.instId = 31;
    agent_->classObjects[12] = classOid;
    DskClass cls;
    ASSERT_EQ(object_.getClass(cls), 0);
    EXPECT_EQ(InstanceID(cls.getOid().instId), 31u);
    DskObjectId transientOid{};
    transientOid.classId = transientClassIdOf(12);
    transientOid.instId = 5;
    const DskObject transient(transientOid);
    ASSERT_EQ(transient.getClass(cls), 0);
    EXPECT_EQ(InstanceID(cls.getOid().instId), 31u);
    DskClass unchanged(classOid);
    EXPECT_EQ(DskObject(uint16_t(13)).getClass(unchanged), KOM_ERR_OBJECT_NOT_FOUND);
    EXPECT_EQ(InstanceID(unchanged.getOid().instId), 31u);
}

} // namespace
