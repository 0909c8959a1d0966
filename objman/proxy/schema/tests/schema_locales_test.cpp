// The schema's locale operations against a schema tree in the test process
// agent: the choice of a free translatable-string number (the wrap, a full
// range, the numbers of a prior version, no primary locale, the iterator
// always deleted), the default-locale walk up the superschemas, clones and
// user formats.
#include <gtest/gtest.h>

#include <string>
#include <utility>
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
using Range = std::pair<uint32_t, uint32_t>; // first and last key

class SchemaLocalesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tree_->schema("RootSchema");
        user_ = tree_->schema("User", &root_);
    }

    // A locale of the schema (its primary locale when primary is set).
    DskObjectId locale(const DskObjectId& schema, const std::string& name, bool primary,
                       uint32_t version = 0, const DskObjectId* line = nullptr) {
        DskObjectId made = agent_->addObject(persistentClassIdOf(45), version, line);
        tree_->setText(made, PRP_SchemaEntity_name, name);
        if (primary) tree_->setRef(schema, PRP_Schema_primaryLocale, made);
        tree_->putIn(schema, PRP_Schema_locales, name, made);
        return made;
    }

    // Files a translatable string under each number of the ranges.
    void numbers(const DskObjectId& locale, const std::vector<Range>& ranges) {
        DskObjectId dictionary = tree_->dictionaryOf(locale, PRP_Locale__transStringsByNumber);
        DskObjectId string = tree_->object(19);
        for (const Range& range : ranges)
            for (uint32_t key = range.first; key <= range.second; ++key)
                agent_->collections.put(dictionary, std::to_string(key), string);
    }

    SignedOnTree session_;
    FakeProcessAgent* agent_ = session_.agent;
    FakeSchemaTree* tree_ = session_.tree.get();
    DskObjectId root_{}, user_{};
};

TEST_F(SchemaLocalesTest, NextTransStringNumber) {
    struct Case {
        const char* what;
        uint16_t start;
        std::vector<Range> keys;
        int rc;
        uint16_t number;
    };
    const Case cases[] = {
        {"empty dictionary", 0, {}, 0, 1},
        {"after the start", 5, {{1, 7}}, 0, 8},
        {"a gap after the start", 5, {{1, 5}, {7, 7}}, 0, 6},
        {"0xFFFF as no start", 0xFFFF, {{1, 3}}, 0, 4},
        {"start 0xFFFE wraps at once", 0xFFFE, {{1, 0xFFFD}}, 0, 0xFFFE},
        {"wrap to a gap below the start", 5, {{2, 2}, {6, 0xFFFE}}, 0, 1},
        // After the wrap the first key above the start ends the search
        // before the numbers below that key are tried.
        {"wrap past the start", 5, {{6, 0xFFFE}}, KOM_ERR_NO_FREE_NUMBER, 0},
        {"all but the start taken", 5, {{1, 4}, {6, 0xFFFE}}, KOM_ERR_NO_FREE_NUMBER, 0},
        {"all taken from 1", 0, {{1, 0xFFFE}}, KOM_ERR_NO_FREE_NUMBER, 0},
    };
    agent_->log.setRecording(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DskObjectId schema = tree_->schema(c.what, &root_);
        numbers(locale(schema, "5129", true), c.keys);
        const size_t objects = agent_->objectCount();
        uint16_t number = 77;
        EXPECT_EQ(DskSchema(schema).getNextTransStringNum(c.start, number), c.rc);
        EXPECT_EQ(number, c.number);
        // The iterator the search made is gone.
        EXPECT_EQ(agent_->objectCount(), objects);
    }
}

TEST_F(SchemaLocalesTest, NextTransStringNumberSkipsThePriorVersionsNumbers) {
    // Version 1 holds 1 to 4; version 2 has deleted 2 and 4. The schema
    // still refers to version 1: the search moves to the branch's last.
    DskObjectId first = locale(user_, "5129", true, 1);
    DskObjectId second = agent_->addObject(persistentClassIdOf(45), 2, &first);
    numbers(first, {{1, 4}});
    numbers(second, {{1, 1}, {3, 3}});
    uint16_t number = 0;
    ASSERT_EQ(DskSchema(user_).getNextTransStringNum(0, number), 0);
    EXPECT_EQ(number, 5);
    // A first version has no prior one: its own numbers alone count.
    DskObjectId lone = tree_->schema("Lone", &root_);
    numbers(locale(lone, "5129", true, 1), {{1, 1}, {3, 3}});
    ASSERT_EQ(DskSchema(lone).getNextTransStringNum(0, number), 0);
    EXPECT_EQ(number, 2);
}

TEST_F(SchemaLocalesTest, NextTransStringNumberFailures) {
    // No primary locale.
    uint16_t number = 9;
    EXPECT_EQ(DskSchema(user_).getNextTransStringNum(0, number), KOM_ERR_NO_PRIMARY_LOCALE);
    EXPECT_EQ(number, 0);
    // A key that is not an Integer; the iterator is deleted on this way out
    // too.
    DskObjectId primary = locale(user_, "5129", true);
    numbers(primary, {{1, 2}});
    agent_->collections.put(tree_->dictionaryOf(primary, PRP_Locale__transStringsByNumber),
                            "x", tree_->object(19));
    const size_t objects = agent_->objectCount();
    EXPECT_EQ(DskSchema(user_).getNextTransStringNum(2, number), KOM_ERR_WRONG_FORMAT);
    EXPECT_EQ(number, 0);
    EXPECT_EQ(agent_->objectCount(), objects);
    // A failing step returns its error.
    agent_->failWith["sendMessage"] = KOM_ERR_OBJECT_NOT_FOUND;
    EXPECT_EQ(DskSchema(user_).getNextTransStringNum(0, number), KOM_ERR_OBJECT_NOT_FOUND);
    agent_->failWith.clear();
}

TEST_F(SchemaLocalesTest, TranslatableStringInDefaultLocales) {
    DskObjectId mid = tree_->schema("Mid", &user_);
    DskObjectId rootLocale = locale(root_, "5129", true);
    DskObjectId userLocale = locale(user_, "5129", true);
    DskObjectId midLocale = locale(mid, "1031", true);
    DskObjectId rootOnly = tree_->object(19);
    DskObjectId shared = tree_->object(19);
    DskObjectId userShared = tree_->object(19);
    tree_->putIn(rootLocale, PRP_Locale_translatableStrings, "RootOnly", rootOnly);
    tree_->putIn(rootLocale, PRP_Locale_translatableStrings, "Shared", shared);
    tree_->putIn(userLocale, PRP_Locale_translatableStrings, "Shared", userShared);
    // A clone looks its strings up in its source.
    DskObjectId clone = locale(root_, "3081", false);
    DskLocale(clone).setProperty("cloneOf", DskLocale(rootLocale));
    (void)midLocale;

    struct Case {
        const char* name;
        DskObjectId from;
        std::string expected;
    };
    const Case cases[] = {
        {"Shared", mid, oidText(userShared)}, // the nearest schema's
        {"RootOnly", mid, oidText(rootOnly)},
        {"Missing", mid, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DskTranslatableString found;
        ASSERT_EQ(DskSchema(c.from).getTranslatableStringInDfltLocale(c.name, found), 0);
        EXPECT_EQ(found.isNull() ? "" : oidText(found.getOid()), c.expected);
        DskTranslatableString latest;
        ASSERT_EQ(DskSchema(c.from).getTranslatableStringInDfltLocaleLatestVersion(c.name, latest),
                  0);
        EXPECT_EQ(latest.isNull() ? "" : oidText(latest.getOid()), c.expected);
    }
    DskTranslatableString viaClone;
    ASSERT_EQ(DskLocale(clone).getLocalTranslatableString("RootOnly", viaClone), 0);
    EXPECT_EQ(oidText(viaClone.getOid()), oidText(rootOnly));

    // The walk stops at the first schema without a primary locale, leaving
    // the result as it was.
    DskObjectId bare = tree_->schema("Bare", &root_);
    DskTranslatableString untouched(shared);
    ASSERT_EQ(DskSchema(bare).getTranslatableStringInDfltLocale("RootOnly", untouched), 0);
    EXPECT_EQ(oidText(untouched.getOid()), oidText(shared));

    // Only the base locales.
    OrderedKomColl bases;
    ASSERT_EQ(DskSchema(root_).nonCloneLocales(bases), 0);
    EXPECT_EQ(memberOids(bases), std::vector<std::string>{oidText(rootLocale)});
    OrderedKomColl none;
    DskObjectId clones = tree_->schema("Clones", &root_);
    DskObjectId onlyClone = locale(clones, "2057", false);
    DskLocale(onlyClone).setProperty("cloneOf", DskLocale(rootLocale));
    ASSERT_EQ(DskSchema(clones).nonCloneLocales(none), 0);
    EXPECT_EQ(none.size(), 0u);
}

TEST_F(SchemaLocalesTest, UserFormats) {
    uint16_t highest = 9;
    tree_->dictionaryOf(user_, PRP_Schema__userFormatsByNumber);
    ASSERT_EQ(DskSchema(user_).getLocaleFormatHighestNumber(highest), 0);
    EXPECT_EQ(highest, 0);
    DskObjectId shortDate = tree_->object(46);
    DskObjectId longDate = tree_->object(46);
    tree_->setInteger(shortDate, PRP_SchemaEntity_number, 3);
    tree_->setInteger(longDate, PRP_SchemaEntity_number, 0x10000 + 12);
    tree_->putIn(user_, PRP_Schema__userFormatsByNumber, "3", shortDate);
    tree_->putIn(user_, PRP_Schema__userFormatsByNumber, "12", longDate);
    tree_->putIn(user_, PRP_Schema_userFormats, "ShortDate", shortDate);
    ASSERT_EQ(DskSchema(user_).getLocaleFormatHighestNumber(highest), 0);
    EXPECT_EQ(highest, 12); // the low 16 bits of the last entry's number
    // A failure leaves the number as it was.
    agent_->failWith["sendMessage"] = KOM_ERR_OBJECT_NOT_FOUND;
    EXPECT_EQ(DskSchema(user_).getLocaleFormatHighestNumber(highest), KOM_ERR_OBJECT_NOT_FOUND);
    EXPECT_EQ(highest, 12);
    agent_->failWith.clear();

    DskLocaleFormat local;
    ASSERT_EQ(DskSchema(user_).getLocalUserFormat("ShortDate", local), 0);
    EXPECT_EQ(oidText(local.getOid()), oidText(shortDate));
    ASSERT_EQ(DskSchema(user_).getLocalUserFormat("Missing", local), 0);
    EXPECT_TRUE(local.isNull());

    // Asked of the schema object: an answer that is no reference is 1000
    // and leaves the result as it was.
    DskParam answer{};
    answer.header.format = DSKINTEGER;
    agent_->answers["getUserFormat"] = answer;
    DskLocaleFormat asked(shortDate);
    EXPECT_EQ(DskSchema(user_).getUserFormat("LongDate", asked), KOM_ERR_WRONG_FORMAT);
    EXPECT_EQ(oidText(asked.getOid()), oidText(shortDate));
    answer.header.format = DSKOBJECTID;
    answer.body.oid = longDate;
    agent_->answers["getUserFormatLatestVersion"] = answer;
    ASSERT_EQ(DskSchema(user_).getUserFormatLatestVersion("LongDate", asked), 0);
    EXPECT_EQ(oidText(asked.getOid()), oidText(longDate));

    // copyLocales: one message to the schema.
    agent_->log.clear();
    ASSERT_EQ(DskSchema(user_).copyLocales(DskSchema(root_), true), 0);
    auto calls = agent_->log.callsOf("sendMessage");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("copyLocales"), std::string::npos);
}

} // namespace
