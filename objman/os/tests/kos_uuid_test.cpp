// UUIDs: the text form against Python's reading of the same bytes
// (uuid.UUID(bytes_le=...)), parsing, comparison by field, byte swapping,
// and the time-based and random generators.
#include "kos_uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kos_services.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes fromHex(const std::string& hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

std::string toText(const Bytes& b) {
    KelpTextString text;
    kosUUIDtoString(b.data(), text);
    return text.c_string();
}

Bytes make(int variant) {
    Bytes b(16, 0xAB);
    kosUUIDcreateVariant(b.data(), variant);
    return b;
}

// The 60-bit timestamp and the clock sequence of a time-based UUID.
uint64_t stampOf(const Bytes& b) {
    uint64_t low = uint64_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    uint64_t mid = uint64_t(b[4]) << 8 | b[5];
    uint64_t high = uint64_t(b[6] & 0x0F) << 8 | b[7];
    return high << 48 | mid << 32 | low;
}
unsigned sequenceOf(const Bytes& b) {
    return unsigned(b[8] & 0x3F) << 8 | b[9];
}

constexpr uint64_t GregorianOffset = 0x146BF33E42C000ull;

// Made with Python: str(uuid.UUID(bytes_le=bytes.fromhex(hex))).
const struct {
    const char* hex;
    const char* text;
} PythonTexts[] = {
    {"00112233445566778899aabbccddeeff", "33221100-5544-7766-8899-aabbccddeeff"},
    {"00000000000000000000000000000000", "00000000-0000-0000-0000-000000000000"},
    {"ffffffffffffffffffffffffffffffff", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
    {"0123456789abcdeffedcba9876543210", "67452301-ab89-efcd-fedc-ba9876543210"},
    {"1998b65782973cb95cfebc9baac491eb", "57b69819-9782-b93c-5cfe-bc9baac491eb"},
    {"6531fd872c51f0cc0e065afeb6f74749", "87fd3165-512c-ccf0-0e06-5afeb6f74749"},
    {"8d88f3d930db0f3c5658538eeff58849", "d9f3888d-db30-3c0f-5658-538eeff58849"},
    {"2f26ff80a731db6d54ad18db76ee1cc5", "80ff262f-31a7-6ddb-54ad-18db76ee1cc5"},
};

TEST(UuidText, AgreesWithPythonAndParsesBack) {
    for (const auto& c : PythonTexts) {
        SCOPED_TRACE(c.hex);
        Bytes bytes = fromHex(c.hex);
        EXPECT_EQ(toText(bytes), c.text);

        std::string upper = c.text;
        for (char& ch : upper)
            ch = char(std::toupper(static_cast<unsigned char>(ch)));
        for (const std::string& text : {std::string(c.text), upper, std::string(c.text) + "}xyz"}) {
            Bytes parsed(16, 0x5A);
            ASSERT_TRUE(kosUUIDfromString(text.c_str(), parsed.data())) << text;
            EXPECT_EQ(parsed, bytes) << text;
        }
    }
}

TEST(UuidText, MalformedTextFailsAndLeavesOutputAlone) {
    const std::string good = "33221100-5544-7766-8899-aabbccddeeff";
    const std::vector<std::string> bad = {
        good.substr(0, 35),                     // one character short
        "3322110-05544-7766-8899-aabbccddeeff", // first group of seven digits
        "3322110--5544-7766-8899-aabbccddeeff", // dash inside a group
        "33221100-5544-7766-88-99aabbccddeeff", // pairs split wrongly
        "33221100-5544-7766-8899-aabbccddeefg", // not a hex digit
        "33221100 5544-7766-8899-aabbccddeeff", // blank for a dash
        "{3221100-5544-7766-8899-aabbccddeeff", // brace
        " 33221100-5544-7766-8899-aabbccddeef", // leading blank
        "+3221100-5544-7766-8899-aabbccddeeff", // sign
        "",
    };
    for (const std::string& text : bad) {
        Bytes out(16, 0x5A);
        EXPECT_FALSE(kosUUIDfromString(text.c_str(), out.data())) << text;
        EXPECT_EQ(out, Bytes(16, 0x5A)) << text;
    }
    Bytes out(16, 0x5A);
    EXPECT_FALSE(kosUUIDfromString(nullptr, out.data()));
}

TEST(UuidCompare, SignAndSizeNameTheFirstDifferingField) {
    const struct {
        int byte;
        int field;
    } cases[] = {{0, 1}, {3, 1}, {4, 2},  {5, 2},  {6, 3}, {7, 3},
                 {8, 4}, {9, 5}, {10, 6}, {12, 6}, {15, 6}};
    Bytes base = fromHex("0123456789abcdeffedcba9876543210");
    EXPECT_EQ(kosUUIDcompare(base.data(), base.data()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byte);
        Bytes larger = base;
        larger[c.byte] = uint8_t(larger[c.byte] + 1);
        // A later field that is smaller does not matter once an earlier one differs.
        if (c.byte < 15) larger[15] = 0;
        EXPECT_EQ(kosUUIDcompare(base.data(), larger.data()), -c.field);
        EXPECT_EQ(kosUUIDcompare(larger.data(), base.data()), c.field);
    }
    // Within a field the most significant byte decides, and bytes are unsigned.
    Bytes a(16, 0), b(16, 0);
    a[0] = 0x01;
    b[3] = 0xFF;
    EXPECT_EQ(kosUUIDcompare(a.data(), b.data()), 1);
    a = Bytes(16, 0);
    a[4] = 0x80;
    b = Bytes(16, 0);
    b[4] = 0x7F;
    b[5] = 0xFF;
    EXPECT_EQ(kosUUIDcompare(a.data(), b.data()), 2);
}

TEST(UuidNil, NilKindsAndOtherValuesGiveZeros) {
    for (int variant : {int(UuidNil), 0, 4, 7, -1}) {
        Bytes b = make(variant);
        EXPECT_EQ(b, Bytes(16, 0)) << variant;
        EXPECT_TRUE(kosUUIDisNil(b.data()));
    }
    Bytes n(16, 0x11);
    kosUUIDcreateNil(n.data());
    EXPECT_TRUE(kosUUIDisNil(n.data()));
    n[15] = 1;
    EXPECT_FALSE(kosUUIDisNil(n.data()));
    EXPECT_FALSE(kosUUIDisNil(make(UuidTimeBased).data()));
}

TEST(UuidByteSwap, SwapsTheFirstFourFieldsAndIsItsOwnInverse) {
    Bytes source = fromHex("00112233445566778899aabbccddeeff");
    Bytes target(16, 0);
    kosUUIDbyteSwap(source.data(), target.data());
    EXPECT_EQ(target, fromHex("33221100554477669988aabbccddeeff"));
    Bytes back(16, 0);
    kosUUIDbyteSwap(target.data(), back.data());
    EXPECT_EQ(back, source);
    kosUUIDbyteSwap(back.data(), back.data()); // in place
    EXPECT_EQ(back, target);
}

// The Ethernet addresses of this machine, as the kernel lists them.
std::set<Bytes> ethernetAddresses() {
    std::set<Bytes> addresses;
    DIR* dir = opendir("/sys/class/net");
    if (!dir) return addresses;
    while (dirent* e = readdir(dir)) {
        std::string base = std::string("/sys/class/net/") + e->d_name;
        std::ifstream type(base + "/type"), address(base + "/address");
        int t = 0;
        std::string text;
        if (!(type >> t) || t != 1 || !(address >> text)) continue;
        Bytes b;
        for (size_t i = 0; i + 1 < text.size(); i += 3)
            b.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
        if (b.size() == 6 && b != Bytes(6, 0)) addresses.insert(b);
    }
    closedir(dir);
    return addresses;
}

TEST(UuidTimeBased, FieldsCarryVersionVariantClockAndNode) {
    uint64_t before = kosGetSystemTimeAsFileTime() + GregorianOffset;
    Bytes a = make(UuidTimeBased);
    Bytes b = make(UuidTimeBased);
    Bytes c(16, 0);
    kosUUIDcreate(c.data()); // the default kind is time-based too
    uint64_t after = kosGetSystemTimeAsFileTime() + GregorianOffset;

    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    for (const Bytes* u : {&a, &b, &c}) {
        EXPECT_EQ((*u)[6] & 0xF0, 0x10) << toText(*u);
        EXPECT_EQ((*u)[8] & 0xC0, 0x80) << toText(*u);
        // Stamps run at most a few units ahead of the clock.
        EXPECT_GE(stampOf(*u), before - 20);
        EXPECT_LE(stampOf(*u), after + 20);
        EXPECT_EQ(Bytes(u->begin() + 10, u->end()), Bytes(a.begin() + 10, a.end()));
    }
    Bytes node(a.begin() + 10, a.end());
    std::set<Bytes> addresses = ethernetAddresses();
    if (addresses.empty())
        EXPECT_EQ(node[0] & 0x01, 0x01) << "a random node carries the multicast bit";
    else
        EXPECT_TRUE(addresses.count(node)) << "the node is an interface address";
}

uint64_t fixedClock() {
    // Any fixed time before now: 2001-01-01 in 100-ns units since 1601.
    return 126227808000000000ull;
}

TEST(UuidTimeBased, WithinOneClockTickStampsAlternateAndTheClockSequenceAdvances) {
    KosUuidClock previous = kosUUIDsetClockForTests(fixedClock);
    const uint64_t reading = fixedClock() + GregorianOffset;
    make(UuidTimeBased); // the clock went back: the generator settles on the fixed reading
    std::vector<Bytes> made;
    for (int i = 0; i < 9; ++i)
        made.push_back(make(UuidTimeBased));
    kosUUIDsetClockForTests(previous);

    std::set<Bytes> distinct(made.begin(), made.end());
    EXPECT_EQ(distinct.size(), made.size());
    for (size_t i = 0; i < made.size(); ++i) {
        uint64_t stamp = stampOf(made[i]);
        ASSERT_TRUE(stamp == reading || stamp == reading + 1) << i;
        if (i == 0) continue;
        EXPECT_NE(stamp, stampOf(made[i - 1])) << i;
        unsigned expected = (sequenceOf(made[i - 1]) + (stamp == reading ? 1 : 0)) & 0x1FFF;
        EXPECT_EQ(sequenceOf(made[i]) & 0x1FFF, expected) << i;
    }
}

TEST(UuidRandom, VersionFourWithTheVariantBitsAndNoRepeats) {
    std::set<Bytes> seen;
    for (int i = 0; i < 2000; ++i) {
        Bytes u = make(UuidAllocated);
        ASSERT_EQ(u[6] & 0xF0, 0x40);
        ASSERT_EQ(u[8] & 0xC0, 0x80);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

} // namespace
