// The schema proxy against a schema tree in the test process agent: the
// system schemas answered without a read, the walk orders, a subschema's
// class hiding its superschema's, the application search up to the root,
// the two orders of the type look-ups, the file search that skips the
// excluded file, and names and descriptions within the caller's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsk_proxies.h"
#include "fake_kernel_agents.h"
#include "fake_schema_tree.h"
#include "kom.h"
#include "kom_coll.h"
#include "komscm_defines.h"
#include "proxy_errors.h"

namespace {

using kelptest::FakeProcessAgent;
using kelptest::FakeSchemaTree;
using kelptest::memberOids;
using kelptest::oidText;
using kelptest::SignedOnTree;
using Oids = std::vector<std::string>;

DskParam oidCell(const DskObjectId& oid) {
    DskParam cell{};
    cell.header.format = DSKOBJECTID;
    cell.body.oid = oid;
    return cell;
}

// RootSchema with the user subschemas Mid (and Mid's Leaf) and Sibling and
// the system subschema SysSub.
class SchemaProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tree_->schema("RootSchema");
        mid_ = tree_->schema("Mid", &root_);
        leaf_ = tree_->schema("Leaf", &mid_);
        sibling_ = tree_->schema("Sibling", &root_);
        sysSub_ = tree_->schema("SysSub", &root_, true);
    }

    SignedOnTree session_;
    FakeProcessAgent* agent_ = session_.agent;
    FakeSchemaTree* tree_ = session_.tree.get();
    DskObjectId root_{}, mid_{}, leaf_{}, sibling_{}, sysSub_{};
};

TEST_F(SchemaProxyTest, FindSchema) {
    const DskSchema leaf(leaf_), mid(mid_), root(root_);
    // The four system schemas by their fixed identifiers, from any schema,
    // without a read.
    const char* systemNames[] = {"RootSchema", "KelpSchema", "KelpDumpLoadSchema",
                                 "KelpMonitorSchema"};
    for (InstanceID instance = 1; instance <= 4; ++instance) {
        SCOPED_TRACE(systemNames[instance - 1]);
        agent_->log.clear();
        DskSchema found;
        ASSERT_EQ(leaf.findSchema(systemNames[instance - 1], found), 0);
        DskObjectId expected{};
        expected.classId = 1;
        expected.instId = instance;
        EXPECT_EQ(std::memcmp(&found.getOid(), &expected, sizeof expected), 0);
        EXPECT_TRUE(agent_->log.callsOf("getProperty").empty());
        EXPECT_TRUE(agent_->log.callsOf("sendMessage").empty());
    }
    struct Case {
        const DskSchema* from;
        const char* name;
        std::string expected; // "" for null
    };
    const Case cases[] = {
        {&mid, "Mid", oidText(mid_)},   // the receiver itself
        {&mid, "Leaf", oidText(leaf_)}, // below
        {&root, "Leaf", oidText(leaf_)},
        {&root, "Sibling", oidText(sibling_)},
        {&mid, "Sibling", ""}, // another branch
        {&leaf, "Mid", ""},    // above
        {&root, "leaf", ""},   // case-sensitive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DskSchema found(leaf_);
        ASSERT_EQ(c.from->findSchema(c.name, found), 0);
        EXPECT_EQ(found.isNull() ? "" : oidText(found.getOid()), c.expected);
    }
}

TEST_F(SchemaProxyTest, WalkOrders) {
    struct Case {
        const char* what;
        int (DskSchema::*walk)(KomColl&, uint32_t) const;
        DskObjectId from;
        Oids expected;
    };
    const Case cases[] = {
        {"allSuperschemas of the root", &DskSchema::allSuperschemas, root_, {}},
        {"allSuperschemas", &DskSchema::allSuperschemas, leaf_, {oidText(root_), oidText(mid_)}},
        {"withAllSuperschemas", &DskSchema::withAllSuperschemas, leaf_,
         {oidText(root_), oidText(mid_), oidText(leaf_)}},
        {"withAllLatestSuperschemas", &DskSchema::withAllLatestSuperschemas, leaf_,
         {oidText(root_), oidText(mid_), oidText(leaf_)}},
        // System subschemas first, then the user ones, each depth first.
        {"allSubschemas", &DskSchema::allSubschemas, root_,
         {oidText(sysSub_), oidText(mid_), oidText(leaf_), oidText(sibling_)}},
        {"withAllSubschemas", &DskSchema::withAllSubschemas, root_,
         {oidText(root_), oidText(sysSub_), oidText(mid_), oidText(leaf_), oidText(sibling_)}},
        {"withAllLatestSubschemas", &DskSchema::withAllLatestSubschemas, mid_, {oidText(mid_), oidText(leaf_)}},
        {"allSubschemas of a leaf", &DskSchema::allSubschemas, leaf_, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DskSchema schema(c.from);
        OrderedKomColl members;
        ASSERT_EQ((schema.*c.walk)(members, 0), 0);
        EXPECT_EQ(memberOids(members), c.expected);
    }
    // The walks append: nothing already there is dropped.
    OrderedKomColl members;
    ASSERT_EQ(DskSchema(mid_).withAllSuperschemas(members), 0);
    ASSERT_EQ(DskSchema(leaf_).allSuperschemas(members), 0);
    EXPECT_EQ(memberOids(members), (Oids{oidText(root_), oidText(mid_), oidText(root_), oidText(mid_)}));
}

TEST_F(SchemaProxyTest, SubschemaClassHidesTheSuperschemaClassOfItsNumber) {
    const DskObjectId base = tree_->cls(root_, "Base", 2050);
    const DskObjectId other = tree_->cls(root_, "Other", 2051);
    const DskObjectId midBase = tree_->cls(mid_, "Base", 2050);
    const DskObjectId leafOwn = tree_->cls(leaf_, "LeafOwn", 2052);
    OrderedKomColl classes;
    ASSERT_EQ(DskSchema(leaf_).allClasses(classes), 0);
    EXPECT_EQ(memberOids(classes), (Oids{oidText(leafOwn), oidText(midBase), oidText(other)}));
    OrderedKomColl rootClasses;
    ASSERT_EQ(DskSchema(root_).allClasses(rootClasses), 0);
    EXPECT_EQ(memberOids(rootClasses), (Oids{oidText(base), oidText(other)}));
}

TEST_F(SchemaProxyTest, SubschemaLookUpPrefersTheUserSubschema) {
    const DskObjectId systemTwin = tree_->schema("Twin", &root_, true);
    const DskObjectId userTwin = tree_->schema("Twin", &root_);
    DskSchema found;
    ASSERT_EQ(DskSchema(root_).getSubschema("Twin", found), 0);
    EXPECT_EQ(oidText(found.getOid()), oidText(userTwin));
    ASSERT_EQ(DskSchema(root_).getSubschema("SysSub", found), 0);
    EXPECT_EQ(oidText(found.getOid()), oidText(sysSub_));
    // No deeper search.
    ASSERT_EQ(DskSchema(root_).getSubschema("Leaf", found), 0);
    EXPECT_TRUE(found.isNull());
    (void)systemTwin;
}

TEST_F(SchemaProxyTest, ApplicationSearchClimbsToTheRoot) {
    const DskObjectId rootApp = tree_->object(183);
    const DskObjectId midApp = tree_->object(183);
    tree_->putIn(root_, PRP_Schema__applications, "Shared", rootApp);
    tree_->putIn(root_, PRP_Schema__applications, "RootOnly", rootApp);
    tree_->putIn(mid_, PRP_Schema__applications, "Shared", midApp);
    DskObject found;
    ASSERT_EQ(DskSchema(leaf_).getApplication("Shared", found), 0);
    EXPECT_EQ(oidText(found.getOid()), oidText(midApp));
    ASSERT_EQ(DskSchema(leaf_).getApplication("RootOnly", found), 0);
    EXPECT_EQ(oidText(found.getOid()), oidText(rootApp));
    agent_->log.clear();
    EXPECT_EQ(DskSchema(leaf_).getApplication("Nowhere", found), KOM_ERR_APPLICATION_NOT_FOUND);
    // The root's applications were read before giving up.
    bool rootRead = false;
    for (const std::string& call : agent_->log.callsOf("getProperty"))
        if (call.find(oidText(root_)) != std::string::npos &&
            call.find(std::to_string(PRP_Schema__applications.classNo) + ":" +
                      std::to_string(PRP_Schema__applications.featureNo)) != std::string::npos)
            rootRead = true;
    EXPECT_TRUE(rootRead);
}

TEST_F(SchemaProxyTest, TypeLookUpOrders) {
    const DskObjectId prim = tree_->object(6), cls = tree_->object(2), pseudo = tree_->object(7),
                      interface = tree_->object(8);
    const DskSchema schema(mid_);
    auto answer = [&](const char* message, const DskObjectId& oid) {
        agent_->answers[message] = oidCell(oid);
    };
    DskType found;
    // getType: primitive, class, pseudo type, interface.
    answer("getPrimitive", prim);
    answer("getClass", cls);
    answer("getPseudoType", pseudo);
    answer("getKelpInterface", interface);
    ASSERT_EQ(schema.getType("Both", found), 0);
    EXPECT_EQ(oidText(found.getOid()), oidText(prim));
    agent_->answers.erase("getPrimitive");
    ASSERT_EQ(schema.getType("Both", found), 0);
    EXPECT_EQ(oidText(found.getOid()), oidText(cls));
    agent_->answers.erase("getClass");
    ASSERT_EQ(schema.getType("Both", found), 0);
    EXPECT_EQ(oidText(found.getOid()), oidText(pseudo));
    agent_->answers.erase("getPseudoType");
    ASSERT_EQ(schema.getType("Both", found), 0);
    EXPECT_EQ(oidText(found.getOid()), oidText(interface));

    // getLocalType: primitive, class, interface, pseudo type, each in the
    // schema's own dictionary.
    tree_->putIn(mid_, PRP_Schema_pseudoTypes, "Local", pseudo);
    tree_->putIn(mid_, PRP_Schema_interfaces, "Local", interface);
    ASSERT_EQ(schema.getLocalType("Local", found), 0);
    EXPECT_EQ(oidText(found.getOid()), oidText(interface));
    tree_->putIn(mid_, PRP_Schema_classes, "Local", cls);
    ASSERT_EQ(schema.getLocalType("Local", found), 0);
    EXPECT_EQ(oidText(found.getOid()), oidText(cls));

    // The pointer form: a new proxy of the type's class, or one holding the
    // null identifier (a DskType: the pointer cannot hold a plain DskObject).
    agent_->answers.clear();
    answer("getClass", cls);
    DskType* made = nullptr;
    ASSERT_EQ(schema.getType("Some", made), 0);
    ASSERT_NE(made, nullptr);
    EXPECT_NE(dynamic_cast<DskClass*>(made), nullptr);
    delete made;
    agent_->answers.clear();
    ASSERT_EQ(schema.getType("None", made), 0);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->isNull());
    EXPECT_EQ(typeid(*made), typeid(DskType));
    delete made;
}

TEST_F(SchemaProxyTest, FileSearchSkipsTheExcludedFile) {
    const DskObjectId midDb = tree_->database(mid_, "MidDb");
    const DskObjectId leafDb = tree_->database(leaf_, "LeafDb");
    const DskObjectId excluded = tree_->dbFile(midDb, "data", 60, "/srv/files");
    const DskObjectId otherPath = tree_->dbFile(leafDb, "data", 61, "/srv/other");
    const DskObjectId match = tree_->dbFile(leafDb, "data2", 62, "/srv/files");
    // The database object answers "getFile" from its file dictionary; the
    // leaf database's "data" has another path, its "data2" is asked as
    // "data" through a second database of the leaf.
    const DskObjectId leafDb2 = tree_->database(leaf_, "LeafDb2");
    agent_->onMessage = [&](const DskObjectId& receiver, const std::string& message,
                            DskParam*, DskParam* result, int& rc) {
        if (message != "getFile" || !result) return false;
        rc = 0;
        if (oidText(receiver) == oidText(midDb)) result->body.oid = excluded;
        else if (oidText(receiver) == oidText(leafDb)) result->body.oid = otherPath;
        else if (oidText(receiver) == oidText(leafDb2)) result->body.oid = match;
        else return false;
        result->header.format = DSKOBJECTID;
        return true;
    };
    const DskDbFile excludedFile(excluded);
    DskDbFile found;
    ASSERT_EQ(DskSchema(mid_).findDbFileExcluding("data", "/srv/files", excludedFile, found), 0);
    EXPECT_EQ(oidText(found.getOid()), oidText(match));
    // Without the exclusion the first file of the path wins.
    ASSERT_EQ(DskSchema(mid_).findDbFile("data", "/srv/files", found), 0);
    EXPECT_EQ(oidText(found.getOid()), oidText(excluded));
    // Paths are compared exactly.
    ASSERT_EQ(DskSchema(mid_).findDbFile("data", "/srv/FILES", found), 0);
    EXPECT_TRUE(found.isNull());
}

// Names and descriptions go into the caller's buffer within the size given;
// a name too long for it leaves the buffer as it was.
TEST_F(SchemaProxyTest, NamesAndDescriptionsStayWithinTheBuffer) {
    const std::string description = "Application not found in any schema of the chain";
    agent_->find(mid_)->texts["#1214"] = description;
    char buffer[80];
    std::memset(buffer, 'x', sizeof buffer);
    const DskSchema schema(mid_);
    EXPECT_EQ(schema.getErrorDesc(KOM_ERR_APPLICATION_NOT_FOUND, buffer, 10), KOM_ERR_TEXT_TOO_LONG);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'x'));
    ASSERT_EQ(schema.getErrorDesc(KOM_ERR_APPLICATION_NOT_FOUND, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, description.c_str());

    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(schema.getName(buffer, 3), KOM_ERR_TEXT_TOO_LONG);
    EXPECT_EQ(buffer[0], 'x');
    ASSERT_EQ(schema.getName(buffer, 4), 0);
    EXPECT_STREQ(buffer, "Mid");
    // Without a size: 31 bytes, a name of 30 characters fits.
    const std::string longest(30, 'n');
    tree_->setText(mid_, PRP_Schema_name, longest);
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(schema.getName(buffer), 0);
    EXPECT_EQ(std::string(buffer), longest);
    EXPECT_EQ(buffer[31], 'x');

    // The class map's names read through its class and file.
    const DskObjectId cls = tree_->cls(mid_, "Mapped", 2060);
    const DskObjectId db = tree_->database(mid_, "Db");
    const DskObjectId file = tree_->dbFile(db, "mappedfile", 70, "/srv");
    const DskObjectId map = tree_->object(26);
    tree_->setRef(map, PRP_DbClassMap_diskClass, cls);
    tree_->setRef(map, PRP_DbClassMap_diskFile, file);
    const DskDbClassMap classMap(map);
    EXPECT_EQ(classMap.getClassName(buffer, 6), KOM_ERR_TEXT_TOO_LONG);
    ASSERT_EQ(classMap.getClassName(buffer, 7), 0);
    EXPECT_STREQ(buffer, "Mapped");
    ASSERT_EQ(classMap.getFileName(buffer), 0);
    EXPECT_STREQ(buffer, "mappedfile");
}

TEST_F(SchemaProxyTest, ChangeNoticeWithoutAClassSendsTheNullIdentifier) {
    bool answer = true;
    agent_->log.clear();
    ASSERT_EQ(DskSchema(mid_).structureChangedRPSDeleteCls(nullptr, answer), 0);
    const auto sends = agent_->log.callsOf("sendMessage");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_NE(sends[0].find("\"_structureChangedRPSDeleteCls\",0.0"), std::string::npos) << sends[0];
}

} // namespace
