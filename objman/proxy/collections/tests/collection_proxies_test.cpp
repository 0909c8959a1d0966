// The collection, array and iterator proxies against the test process
// agent's collections: answers of the wrong format, missing keys, the end
// of an iteration, the batches of the array and property reads.
#include <gtest/gtest.h>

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

class CollectionProxyTest : public ::testing::Test {
protected:
    // A cell of a format no operation expects.
    static DskParam textAnswer() {
        DskParam cell{};
        cell.header.format = DSKCSTRING;
        return cell;
    }

    SignedOnTree session_;
    FakeProcessAgent* agent_ = session_.agent;
    FakeSchemaTree* tree_ = session_.tree.get();
};

TEST_F(CollectionProxyTest, WrongAnswerFormatsLeaveTheOutputsUnchanged) {
    const DskObjectId setOid = agent_->collections.makeSet(*agent_);
    const DskObjectId member = tree_->object(2);
    agent_->collections.append(setOid, member);
    const DskSet set(setOid);
    uint32_t size = 77;
    ASSERT_EQ(set.getSize(&size), 0);
    EXPECT_EQ(size, 1u);
    bool empty = true, found = false;
    ASSERT_EQ(set.isEmpty(&empty), 0);
    EXPECT_FALSE(empty);
    const DskObject memberProxy(member);
    ASSERT_EQ(set.includes(&memberProxy, &found), 0);
    EXPECT_TRUE(found);

    for (const char* message : {"size", "first", "last", "includes"})
        agent_->answers[message] = textAnswer();
    size = 77;
    EXPECT_EQ(set.getSize(&size), KOM_ERR_WRONG_FORMAT);
    EXPECT_EQ(size, 77u);
    empty = true;
    EXPECT_EQ(set.isEmpty(&empty), KOM_ERR_WRONG_FORMAT);
    EXPECT_TRUE(empty);
    DskObject first(member);
    EXPECT_EQ(set.first(first), KOM_ERR_WRONG_FORMAT);
    EXPECT_EQ(oidText(first.getOid()), oidText(member));
    // includes checks no format: 0, and the caller's flag as it was.
    found = true;
    EXPECT_EQ(set.includes(&memberProxy, &found), 0);
    EXPECT_TRUE(found);
    found = false;
    EXPECT_EQ(set.includes(&memberProxy, &found), 0);
    EXPECT_FALSE(found);
}

TEST_F(CollectionProxyTest, MissingKeyGivesTheNullIdentifier) {
    const DskObjectId dictionaryOid = agent_->collections.makeDictionary(*agent_, 115);
    const DskObjectId cls = tree_->object(2);
    agent_->collections.put(dictionaryOid, "Present", cls);
    const DskMemberKeyDictionary dictionary(dictionaryOid);

    DskObject member(cls);
    ASSERT_EQ(dictionary.getAtKey("Absent", member), 0);
    EXPECT_TRUE(member.isNull());
    ASSERT_EQ(dictionary.getAtKey("Present", member), 0);
    EXPECT_EQ(oidText(member.getOid()), oidText(cls));

    DskParam key{};
    key.header.format = DSKCSTRING;
    key.body.pText = const_cast<char*>("Absent");
    DskObject* made = nullptr;
    ASSERT_EQ(dictionary.getAtKey(&key, made), 0);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->isNull());
    EXPECT_EQ(typeid(*made), typeid(DskObject));
    delete made;
    key.body.pText = const_cast<char*>("Present");
    ASSERT_EQ(dictionary.getAtKey(&key, made), 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(typeid(*made), typeid(DskClass));
    delete made;
}

TEST_F(CollectionProxyTest, IterationEndsWithFoundFalse) {
    const DskObjectId setOid = agent_->collections.makeSet(*agent_);
    const DskObjectId a = tree_->object(2), b = tree_->object(2);
    agent_->collections.append(setOid, a);
    agent_->collections.append(setOid, b);
    const DskSet set(setOid);
    DskIterator iterator;
    ASSERT_EQ(set.createIterator(&iterator), 0);
    ASSERT_FALSE(iterator.isNull());
    DskCollection over;
    ASSERT_EQ(iterator.getCollection(over), 0);
    EXPECT_EQ(oidText(over.getOid()), oidText(setOid));

    Oids seen;
    DskObject value;
    bool found = false;
    while (true) {
        ASSERT_EQ(iterator.next(value, &found), 0);
        if (!found) break;
        seen.push_back(oidText(value.getOid()));
        ASSERT_LE(seen.size(), 2u);
    }
    EXPECT_EQ(seen, (Oids{oidText(a), oidText(b)}));
    // Again at the end: still 0 and not found.
    found = true;
    ASSERT_EQ(iterator.next(value, &found), 0);
    EXPECT_FALSE(found);
    ASSERT_EQ(iterator.back(value, &found), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(oidText(value.getOid()), oidText(b));

    // A failed send still clears the iterator proxy.
    agent_->failWith["sendMessage"] = KOM_ERR_OBJECT_NOT_FOUND;
    EXPECT_EQ(set.createIterator(&iterator), KOM_ERR_OBJECT_NOT_FOUND);
    EXPECT_TRUE(iterator.isNull());
}

TEST_F(CollectionProxyTest, ValuesComeInSeveralBatches) {
    agent_->collections.batch = 3;
    const DskObjectId arrayOid = agent_->collections.makeArray(*agent_, 151);
    Oids all;
    for (int i = 0; i < 8; ++i) {
        const DskObjectId member = tree_->object(31);
        agent_->collections.append(arrayOid, member);
        all.push_back(oidText(member));
    }
    const DskArray array(arrayOid);
    OrderedKomColl values;
    ASSERT_EQ(array.valuesAt(1, values), 0);
    EXPECT_EQ(memberOids(values), all);
    EXPECT_EQ(agent_->collections.batchRequests(), 3);
    // Members get their proxy classes (31 is Parameter).
    ASSERT_EQ(values.size(), 8u);
    EXPECT_NE(dynamic_cast<DskParameter*>(values[0]), nullptr);

    OrderedKomColl reversed;
    ASSERT_EQ(array.valuesAtReversed(8, reversed), 0);
    EXPECT_EQ(memberOids(reversed), Oids(all.rbegin(), all.rend()));

    // A collection property read through the same batches; an empty
    // reference appends nothing.
    const DskObjectId owner = tree_->object(23);
    const DskObjectId setOid = tree_->setOf(owner, PRP_KelpMethod_referenceRefs);
    for (size_t i = 0; i < 7; ++i) agent_->collections.append(setOid, tree_->object(31));
    OrderedKomColl members;
    ASSERT_EQ(DskObject(owner).valuesFromProperty(PRP_KelpMethod_referenceRefs, members), 0);
    EXPECT_EQ(members.size(), 7u);
    OrderedKomColl none;
    ASSERT_EQ(DskObject(owner).valuesFromProperty(PRP_Method_implementors, none), 0);
    EXPECT_EQ(none.size(), 0u);
}

// A later batch that fails keeps the members added so far.
TEST_F(CollectionProxyTest, FailedBatchKeepsTheMembersAdded) {
    agent_->collections.batch = 2;
    const DskObjectId arrayOid = agent_->collections.makeArray(*agent_);
    for (int i = 0; i < 5; ++i) agent_->collections.append(arrayOid, tree_->object(2));
    int sends = 0;
    agent_->onMessage = [&](const DskObjectId&, const std::string& message, DskParam*, DskParam*,
                            int& rc) {
        if (message != "_valuesAt" || ++sends < 2) return false;
        rc = KOM_ERR_OBJECT_NOT_FOUND;
        return true;
    };
    OrderedKomColl values;
    EXPECT_EQ(DskArray(arrayOid).valuesAt(1, values), KOM_ERR_OBJECT_NOT_FOUND);
    EXPECT_EQ(values.size(), 2u);
}

} // namespace
