// The exposure, package, remap and constraint-usage proxies against the
// test process agent: a list marked for regeneration once, remap file
// names compared exactly, a circle of condition methods that ends, and the
// change notices' messages and answers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dsk_proxies.h"
#include "fake_kernel_agents.h"
#include "fake_schema_tree.h"
#include "kom.h"
#include "kom_coll.h"
#include "komscm_defines.h"

namespace {

using kelptest::FakeProcessAgent;
using kelptest::FakeSchemaTree;
using kelptest::memberOids;
using kelptest::oidText;
using kelptest::SignedOnTree;
using Oids = std::vector<std::string>;

class PackageProxyTest : public ::testing::Test {
protected:
    int32_t integer(const DskObjectId& oid, const KomClassFeatureLevel& property) {
        int32_t value = -1;
        EXPECT_EQ(DskObject(oid).getProperty(property, value), 0);
        return value;
    }

    SignedOnTree session_;
    FakeProcessAgent* agent_ = session_.agent;
    FakeSchemaTree* tree_ = session_.tree.get();
};

TEST_F(PackageProxyTest, ExposedListIsMarkedOnce) {
    const DskObjectId list = tree_->object(49);
    tree_->setInteger(list, PRP_KelpExposedList_exposedListVersion, 3);
    tree_->setInteger(list, PRP_KelpExposedList_priorExposedListVersion, 3);
    OrderedKomColl marked;
    ASSERT_EQ(DskKelpExposedList(list).markExposedListForRegen(marked), 0);
    ASSERT_EQ(DskKelpExposedList(list).markExposedListForRegen(marked), 0);
    EXPECT_EQ(integer(list, PRP_KelpExposedList_exposedListVersion), 4);
    EXPECT_EQ(memberOids(marked), Oids{oidText(list)});

    // Through an exposed class: its own list is marked.
    const DskObjectId other = tree_->object(49);
    tree_->setInteger(other, PRP_KelpExposedList_exposedListVersion, 7);
    tree_->setInteger(other, PRP_KelpExposedList_priorExposedListVersion, 7);
    const DskObjectId exposedClass = tree_->object(48);
    tree_->setRef(exposedClass, PRP_KelpExposedClass_exposedList, other);
    ASSERT_EQ(DskKelpExposedClass(exposedClass).markExposedListForRegen(marked), 0);
    EXPECT_EQ(integer(other, PRP_KelpExposedList_exposedListVersion), 8);
    EXPECT_EQ(memberOids(marked), (Oids{oidText(list), oidText(other)}));
}

TEST_F(PackageProxyTest, RemapFileNamesAreCaseSensitive) {
    const KomClassFeatureLevel remapFiles = {104, 4, 2};
    const DskObjectId table = tree_->object(104);
    const DskObjectId database = tree_->database(tree_->schema("S"), "Db");
    std::vector<DskObjectId> remaps;
    for (const char* name : {"Customers", "customers2", "orders"}) {
        const DskObjectId remap = tree_->object(103);
        tree_->setRef(remap, PRP_KelpRemapFile_dbFile, tree_->dbFile(database, name, 60, "/db"));
        tree_->appendTo(table, remapFiles, remap);
        remaps.push_back(remap);
    }
    const DskKelpRemapTable remapTable(table);
    DskKelpRemapFile found;
    ASSERT_EQ(remapTable.getRemapFile("orders", found), 0);
    EXPECT_EQ(oidText(found.getOid()), oidText(remaps[2]));
    ASSERT_EQ(remapTable.getRemapFile("customers", found), 0);
    EXPECT_TRUE(found.isNull());
    ASSERT_EQ(remapTable.getRemapFile("ORDERS", found), 0);
    EXPECT_TRUE(found.isNull());
}

// Methods whose code holds a usage of the method walked, and their own
// references (one each).
class ConstraintUsages : public PackageProxyTest {
protected:
    DskObjectId method(bool condition) {
        const DskObjectId made = tree_->object(23);
        tree_->setBoolean(made, PRP_Method_condition, condition);
        const DskObjectId reference = tree_->object(14);
        tree_->appendTo(made, PRP_KelpMethod_referenceRefs, reference);
        references_[oidText(made)] = oidText(reference);
        return made;
    }
    // A usage of the method in the code of the caller.
    void uses(const DskObjectId& caller, const DskObjectId& used) {
        const DskObjectId usage = tree_->object(30);
        tree_->setRef(usage, PRP_ScriptElement_schemaScript, caller);
        tree_->appendTo(used, PRP_Feature_scriptRefs, usage);
    }
    Oids walk(const DskObjectId& start) {
        OrderedKomColl references, attributes;
        EXPECT_EQ(DskKelpMethod(start).allConstraintUsages(references, attributes), 0);
        return memberOids(references);
    }
    std::map<std::string, std::string> references_;
};

TEST_F(ConstraintUsages, CircleOfConditionsEnds) {
    const DskObjectId start = method(false), first = method(true), second = method(true),
                      plain = method(false);
    uses(first, start);
    uses(second, first);
    uses(first, second); // the circle
    uses(plain, start);  // not a condition: not walked
    EXPECT_EQ(walk(start), (Oids{references_[oidText(start)], references_[oidText(first)],
                                 references_[oidText(second)]}));
}

TEST_F(ConstraintUsages, CircleThroughTheStartWalksItTwice) {
    const DskObjectId start = method(true), first = method(true);
    uses(first, start);
    uses(start, first);
    EXPECT_EQ(walk(start), (Oids{references_[oidText(start)], references_[oidText(first)],
                                 references_[oidText(start)]}));
}

TEST_F(PackageProxyTest, ChangeNoticesAndCreates) {
    const DskObjectId package = tree_->object(586);
    const DskKelpExportedPackage exported(package);
    // No object in the answer: the out proxy ends null.
    DskKelpExportedPackage result(package);
    ASSERT_EQ(exported.structureChanged(result), 0);
    EXPECT_TRUE(result.isNull());
    // An answer is taken.
    DskParam answer{};
    answer.header.format = DSKOBJECTID;
    answer.body.oid = package;
    agent_->answers["_structureChanged"] = answer;
    ASSERT_EQ(exported.structureChanged(result), 0);
    EXPECT_EQ(oidText(result.getOid()), oidText(package));

    // Both imported-feature notices send the same message.
    const DskObjectId interfaceOid = tree_->object(601);
    const DskKelpImportedInterface imported(interfaceOid);
    DskKelpImportedInterface changed;
    agent_->log.clear();
    ASSERT_EQ(imported.structureChangedChangingImpConst(DskKelpExportedConstant(tree_->object(591)),
                                                        changed),
              0);
    ASSERT_EQ(imported.structureChangedChangingImpMethod(DskKelpExportedMethod(tree_->object(589)),
                                                         changed),
              0);
    const auto sends = agent_->log.callsOf("sendMessage");
    ASSERT_EQ(sends.size(), 2u);
    for (const std::string& send : sends)
        EXPECT_NE(send.find("\"_structureChangedChangingImpCo\""), std::string::npos) << send;

    // A create whose answer is not an object reference: 1000, out unchanged.
    DskParam text{};
    text.header.format = DSKCSTRING;
    agent_->answers["createExportedClass"] = text;
    DskKelpExportedClass made(tree_->object(598));
    const std::string before = oidText(made.getOid());
    EXPECT_EQ(exported.createExportedClass(DskClass(tree_->object(2)), made), KOM_ERR_WRONG_FORMAT);
    EXPECT_EQ(oidText(made.getOid()), before);
}

} // namespace
