// Texts of object identifiers: the default form logs print, each switch, the
// three kinds of input and the longest text.
#include "oid_formatter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

DskObjectId oid(ClassID classId, InstanceID instId, ClassID parClassId = 0, uint8_t subLevel = 0,
                SubID subId = 0, Edition edition = 0) {
    DskObjectId o{};
    o.classId = classId;
    o.instId = instId;
    o.parClassId = parClassId;
    o.subLevel = subLevel;
    o.subId = subId;
    o.edition = edition;
    return o;
}

struct Switches {
    bool decode = true, verbose = false, brackets = true, edition = true, full = false,
         fixed = false;
};

std::string format(const DskObjectId& id, const Switches& s = {}) {
    OidFormatter f;
    f.decodeClassIds = s.decode;
    f.verboseLifetimes = s.verbose;
    f.brackets = s.brackets;
    f.showEdition = s.edition;
    f.alwaysFullForm = s.full;
    f.fixedWidth = s.fixed;
    const char* text = f.formatOid(id);
    EXPECT_EQ(text, f.getBuffer());
    EXPECT_EQ(f.getLength(), std::strlen(text));
    return text;
}

TEST(OidFormatter, DefaultForm) {
    const struct {
        DskObjectId id;
        const char* text;
    } cases[] = {
        {oid(0x0840, 7, 0, 0, 0, 1), "[2112.7:1]"},
        {oid(0x0840, 7), "[2112.7]"},
        {oid(0x4840, 7, 0, 0, 0, 1), "[2112.7:1 (t)]"},
        {oid(0xC840, 7, 0, 0, 0, 1), "[2112.7:1 (s)]"},
        {oid(0xA123, 7, 0, 0, 0, 1), "[291.7:1 (g)]"},
        {oid(0x8123, 7), "[16675.7]"},
        {oid(0x9123, 7), "[16675.7 (t)]"},
        {oid(0xB123, 7), "[16675.7 (s)]"},
        {oid(0, 0), "[0.0]"},
        {oid(0xFFFF, 0xFFFFFFFF, 0, 0, 0, 0xFFFFFFFF), "[16383.4294967295:4294967295 (s)]"},
        // Sub-objects: full form with a sub-level, middle form without.
        {oid(0x0900, 12, 0x0840, 1, 3, 5), "[2304.12.2112.1.3:5]"},
        {oid(0x0900, 12, 0x0840, 0, 3, 5), "[2304.12.2112:5]"},
        // The parent's class identifier is decoded too; the suffix comes
        // from the object's own class identifier.
        {oid(0, 12, 0xC840, 1, 3), "[0.12.2112.1.3]"},
        {oid(0x4900, 12, 0x8123, 2, 3), "[2304.12.16675.2.3 (t)]"},
        // Without a parent the short form, whatever the sub-level.
        {oid(0x0840, 7, 0, 4, 5, 1), "[2112.7:1]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format(c.id), c.text);
}

TEST(OidFormatter, Switches) {
    const DskObjectId transient = oid(0x4840, 7, 0, 0, 0, 1);
    const DskObjectId sub = oid(0x0900, 12, 0x4840, 1, 3, 5);
    const DskObjectId middle = oid(0x0900, 12, 0x0005, 0, 3, 5);
    Switches raw;
    raw.decode = false;
    Switches verbose;
    verbose.verbose = true;
    Switches bare;
    bare.brackets = false;
    Switches noEdition;
    noEdition.edition = false;
    Switches full;
    full.full = true;
    Switches fixed;
    fixed.fixed = true;
    Switches fixedFull = fixed;
    fixedFull.full = true;
    Switches cellForm; // how cell texts print identifiers
    cellForm.decode = false;
    cellForm.edition = false;

    const struct {
        DskObjectId id;
        Switches s;
        const char* text;
    } cases[] = {
        {transient, raw, "[18496.7:1]"},
        {sub, raw, "[2304.12.18496.1.3:5]"},
        {oid(0xA123, 7), raw, "[41251.7]"},
        {transient, verbose, "[2112.7:1 (transient)]"},
        {oid(0xA123, 7), verbose, "[291.7 (goid)]"},
        {oid(0xB123, 7), verbose, "[16675.7 (shared transient)]"},
        {transient, bare, "2112.7:1 (t)"},
        {transient, noEdition, "[2112.7 (t)]"},
        {transient, full, "[2112.7.0.0.0:1 (t)]"},
        {middle, full, "[2304.12.5.0.3:5]"},
        {transient, fixed, "[02112.0000000007:0000000001 (t)]"},
        {oid(0x0840, 7), fixed, "[02112.0000000007]"},
        {sub, fixed, "[02304.0000000012.02112.001.003:0000000005]"},
        // The middle form pads the parent class to three digits only.
        {middle, fixed, "[02304.0000000012.005:0000000005]"},
        {oid(0x0900, 12, 0x0840, 0, 3), fixed, "[02304.0000000012.2112]"},
        {transient, fixedFull, "[02112.0000000007.00000.000.000:0000000001 (t)]"},
        {sub, cellForm, "[2304.12.18496.1.3]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format(c.id, c.s), c.text);
}

TEST(OidFormatter, LongestTextFitsTheBuffer) {
    Switches s;
    s.verbose = true;
    s.fixed = true;
    s.full = true;
    const DskObjectId widest = oid(0xBFFF, 0xFFFFFFFF, 0xBFFF, 255, 255, 0xFFFFFFFF);
    const std::string longest = format(widest, s);
    EXPECT_EQ(longest, "[20479.4294967295.20479.255.255:4294967295 (shared transient)]");
    EXPECT_EQ(longest.size(), 62u);
    EXPECT_LT(longest.size(), OidFormatter::BufferSize);
    s.decode = false; // raw identifiers: five digits, no suffix
    EXPECT_EQ(format(widest, s), "[49151.4294967295.49151.255.255:4294967295]");
}

TEST(OidFormatter, ShortIdentifiersAndKeys) {
    OidFormatter f;
    const ShortDskObjectId shortId{0x4840, 7};
    EXPECT_STREQ(f.formatOid(shortId), "[2112.7 (t)]");
    EXPECT_STREQ(f.formatOid(&shortId), "[2112.7 (t)]");

    const OidKey key{0x0900, 12, 0x0840, 1, 3};
    EXPECT_STREQ(f.formatOid(key), "[2304.12.2112.1.3]");
    EXPECT_STREQ(f.formatOid(&key), "[2304.12.2112.1.3]");
    const OidKey middleKey{0x0900, 12, 0x0840, 0, 3};
    EXPECT_STREQ(f.formatOid(middleKey), "[2304.12.2112]");

    const DskObjectId full = oid(0x0900, 12, 0x0840, 1, 3, 5);
    EXPECT_STREQ(f.formatOid(&full), "[2304.12.2112.1.3:5]");
    EXPECT_EQ(f.getLength(), std::strlen("[2304.12.2112.1.3:5]"));
}

TEST(OidFormatter, CopiesKeepTheirOwnTextAndSwitches) {
    OidFormatter first;
    first.brackets = false;
    first.formatOid(oid(0x0840, 7, 0, 0, 0, 1));
    OidFormatter copy = first;
    first.formatOid(oid(0x0840, 8));
    EXPECT_STREQ(copy.getBuffer(), "2112.7:1");
    EXPECT_EQ(copy.getLength(), 8u);
    EXPECT_STREQ(copy.formatOid(oid(0x0840, 9)), "2112.9");

    OidFormatter assigned;
    assigned = first;
    EXPECT_STREQ(assigned.getBuffer(), "2112.8");
    EXPECT_FALSE(assigned.brackets);
}

TEST(OidFormatter, FreshFormatterHoldsAnEmptyText) {
    OidFormatter f;
    EXPECT_STREQ(f.getBuffer(), "");
    EXPECT_EQ(f.getLength(), 0u);
    EXPECT_TRUE(f.decodeClassIds);
    EXPECT_FALSE(f.verboseLifetimes);
    EXPECT_TRUE(f.brackets);
    EXPECT_TRUE(f.showEdition);
    EXPECT_FALSE(f.alwaysFullForm);
    EXPECT_FALSE(f.fixedWidth);
}

} // namespace
