// Host data descriptions: the local description, the registry, byte order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <unistd.h>

#include "kdi.h"
#include "kdi_test_hosts.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"

KELPTEST_OWN_INI_FILE();

using namespace kditest;

namespace {

const uint8_t* raw(const KDI_HostDataDescription* d) {
    return reinterpret_cast<const uint8_t*>(d);
}

TEST(LocalHostData, DescribesThisHostEntryByEntry) {
    const KDI_HostDataDescription* d = kdiGetLocalHostDataDescription();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d, kdiGetLocalHDDHandle());
    EXPECT_TRUE(kdiIsLocalLittleEndian());
    EXPECT_FALSE(kdiIsLocalBigEndian());
    struct Row {
        unsigned kind;
        uint8_t order, size, alignment;
    };
    const uint8_t o = KdiLittleEndian, na = KdiNoByteOrder;
    const Row rows[] = {
        {0, na, 0, 1},  {1, na, 1, 1},  {2, o, 2, 1},   {3, o, 4, 1},   {4, o, 8, 1},
        {5, o, 4, 1},   {6, o, 8, 1},   {7, o, 16, 1},  {8, o, 0, 0},   {9, o, 14, 1},
        {10, o, 6, 1},  {11, o, 4, 1},  {12, o, 6, 1},  {13, o, 43, 1}, {14, o, 0, 1},
        {15, o, 8, 1},  {16, o, 8, 1},  {17, o, 8, 1},  {18, o, 8, 1},  {19, o, 14, 1},
        {20, na, 0, 0}, {21, na, 0, 0}, {22, o, 10, 1}, {23, o, 18, 1}, {24, o, 10, 1},
        {26, na, 1, 1}, {27, na, 1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kind);
        const uint8_t* e = raw(d) + 4 + 4 * r.kind;
        EXPECT_EQ(e[0], r.kind);
        EXPECT_EQ(e[1], r.order);
        EXPECT_EQ(e[2], r.size);
        EXPECT_EQ(e[3], r.alignment);
    }
    // Entry 25 carries only the pointer width; readers of single bytes find
    // the short identifier's size at 46 and the character size at 110.
    EXPECT_EQ(raw(d)[4 + 4 * 25 + 0], 0);
    EXPECT_EQ(raw(d)[4 + 4 * 25 + 1], 0);
    EXPECT_EQ(raw(d)[106], sizeof(void*));
    EXPECT_EQ(raw(d)[4 + 4 * 25 + 3], 0);
    EXPECT_EQ(raw(d)[46], 6);
    EXPECT_EQ(raw(d)[110], 1);
}

TEST(LocalHostData, AnEqualDescriptionSharesTheLocalHandle) {
    KDI_HostDataDescription* local = kdiGetLocalHDDHandle();
    const uint32_t before = local->referenceCount;
    KDI_HostDataDescription copy = *local;
    copy.referenceCount = 12345; // not compared
    EXPECT_TRUE(copy == *local);
    EXPECT_EQ(kdiRegisterHostDataDescription(3, &copy), local);
    EXPECT_EQ(kdiRegisterHostDataDescription(4, &copy), local);
    EXPECT_EQ(local->referenceCount, before + 2);
    EXPECT_EQ(kdiUnregisterHostDataDescription(local), 0);
    EXPECT_EQ(kdiUnregisterHostDataDescription(local), 0);
    EXPECT_EQ(local->referenceCount, before);
    // The library's own reference is never given up.
    for (uint32_t i = 0; i < before + 2; ++i)
        kdiUnregisterHostDataDescription(local);
    EXPECT_EQ(local->referenceCount, 1u);
    EXPECT_EQ(kdiHostDataHandleOfNumber(kdiHostDataHandleNumber(local)), local);
    EXPECT_EQ(kdiUnregisterHostDataDescription(nullptr), 0);
}

TEST(HostDataRegistry, PeersAreCountedAndFreedWithTheirLastReference) {
    const KDI_HostDataDescription big = hostLike(KdiBigEndian);
    KDI_HostDataDescription* a = kdiRegisterHostDataDescription(1, &big);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, kdiGetLocalHDDHandle());
    EXPECT_NE(a, &big);
    EXPECT_FALSE(big == *kdiGetLocalHDDHandle());
    KDI_HostDataDescription* b = kdiRegisterHostDataDescription(2, &big);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->referenceCount, 2u);
    const uint32_t number = kdiHostDataHandleNumber(a);
    ASSERT_NE(number, 0u);

    kdiUnregisterHostDataDescription(a);
    EXPECT_EQ(kdiHostDataHandleOfNumber(number), a);
    kdiUnregisterHostDataDescription(a);
    EXPECT_EQ(kdiHostDataHandleOfNumber(number), nullptr);

    // Registered again it is a new copy with a new number.
    KDI_HostDataDescription* c = kdiRegisterHostDataDescription(1, &big);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(kdiHostDataHandleNumber(c), number);
    kdiUnregisterHostDataDescription(c);
}

TEST(HostDataRegistry, HostsOfAnotherPointerWidthNeverShareAHandle) {
    KDI_HostDataDescription narrow = *kdiGetLocalHDDHandle();
    narrow.types[KdiPointerWidthEntry] = KdiTypeEntry{0, 0, 0, 0}; // as a 32-bit host sends it
    EXPECT_FALSE(narrow == *kdiGetLocalHDDHandle());
    KDI_HostDataDescription* h = kdiRegisterHostDataDescription(5, &narrow);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h, kdiGetLocalHDDHandle());
    kdiUnregisterHostDataDescription(h);
}

TEST(HostDataRegistry, RefusesDescriptionsNoConverterCanRead) {
    struct Case {
        const char* what;
        unsigned kind;
        int field; // 1 byte order, 2 size
        uint8_t value;
    };
    const Case cases[] = {
        {"character size 3", KdiCharacter, 2, 3},
        {"character size 0", KdiCharacter, 2, 0},
        {"32-bit integers without byte order", KdiInt32, 1, KdiNoByteOrder},
        {"16-bit integers of byte order 0", KdiInt16, 1, 0},
        {"8-byte reals of byte order 7", KdiReal8, 1, 7},
        {"identifier of 12 bytes", KdiObjectId, 2, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KDI_HostDataDescription d = hostLike(KdiBigEndian);
        reinterpret_cast<uint8_t*>(&d.types[c.kind])[c.field] = c.value;
        EXPECT_EQ(kdiRegisterHostDataDescription(6, &d), nullptr);
    }
    // Two-byte characters need a byte order.
    KDI_HostDataDescription wide = hostLike(KdiBigEndian, 2, KdiBigEndian);
    KDI_HostDataDescription* h = kdiRegisterHostDataDescription(6, &wide);
    EXPECT_NE(h, nullptr);
    kdiUnregisterHostDataDescription(h);
    wide.types[KdiCharacter].byteOrder = KdiNoByteOrder;
    EXPECT_EQ(kdiRegisterHostDataDescription(6, &wide), nullptr);
    EXPECT_EQ(kdiRegisterHostDataDescription(6, nullptr), nullptr);
}

TEST(HostDataAlignment, MovesPointersUpToTheDescribedAlignment) {
    alignas(16) uint8_t block[32] = {};
    KDI_HostDataDescription d = hostLike(KdiBigEndian);
    d.types[KdiInt32].alignment = 4;
    d.types[KdiReal8].alignment = 8;
    d.types[KdiInt16].alignment = 0; // no alignment
    const KDI_HostDataDescription* h = kdiRegisterHostDataDescription(8, &d);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kdiAdjustPointerForInt32(kdiGetLocalHDDHandle(), block + 5), block + 5);
    EXPECT_EQ(kdiAdjustPointerForInt32(h, block + 5), block + 8);
    EXPECT_EQ(kdiAdjustPointerForUInt32(h, block + 8), block + 8);
    EXPECT_EQ(kdiAdjustPointerForReal8(h, block + 1), block + 8);
    EXPECT_EQ(kdiAdjustPointerForInt16(h, block + 3), block + 3);
    EXPECT_EQ(kdiAdjustPointerForString(h, block + 3), block + 3);
    kdiUnregisterHostDataDescription(const_cast<KDI_HostDataDescription*>(h));
}

TEST(ByteOrder, SwapsAndNetworkOrder) {
    EXPECT_EQ(kdiSwapSize2Endian(uint16_t(0x1234)), 0x3412);
    EXPECT_EQ(kdiSwapSize4Endian(uint32_t(0x12345678)), 0x78563412u);
    EXPECT_EQ(kdiSwapSize8Endian(uint64_t(0x0102030405060708)), 0x0807060504030201u);
    EXPECT_EQ(kdiSwapSize8Endian(int64_t(-2)), int64_t(0xFEFFFFFFFFFFFFFF));
    for (double v : {0.0, 1.5, -3.25e300}) {
        EXPECT_EQ(kdiSwapSize8Endian(kdiSwapSize8Endian(v)), v);
        EXPECT_EQ(kdiSwapSize8Endian(kdiSwapSize8Endian(int64_t(v))), int64_t(v));
    }
    const float f = 1.5f;
    uint32_t bits;
    const float swapped = kdiSwapSize4Endian(f);
    std::memcpy(&bits, &swapped, 4);
    EXPECT_EQ(bits, 0x0000C03Fu);
    EXPECT_EQ(kdiSwapCharacterEndian('q'), 'q');

    const uint32_t n = kdiHostToNetworkOrderUInt32(0x01020304);
    EXPECT_EQ(std::memcmp(&n, "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(kdiNetworkToHostOrderUInt32(n), 0x01020304u);
    EXPECT_EQ(kdiInitialize(), 0);
    EXPECT_EQ(kdiFinalize(), 0);
}

// Bootstrap replication is decided once per process, when the local
// description is built: the child below runs in a process of its own.
const char* const bootstrapChild = "KDI_BOOTSTRAP_CHILD";

TEST(HostDataBootstrap, ChildWithRemapFile) {
    if (!std::getenv(bootstrapChild)) GTEST_SKIP() << "runs as a child of BootstrapReplication";
    const std::string remap = kelptest::IniEnvironment::dir().file("remap.txt");
    kelptest::writeFile(remap, "37.6 40.9\n");
    kelptest::IniEnvironment::writeIni("[KelpCommandLine]\nbootstrapReplicate=" + remap + "\n");

    KDI_HostDataDescription* local = kdiGetLocalHDDHandle();
    KDI_HostDataDescription copy = *local;
    EXPECT_FALSE(copy == *local);
    KDI_HostDataDescription* peerHandle = kdiRegisterHostDataDescription(1, &copy);
    ASSERT_NE(peerHandle, nullptr);
    EXPECT_NE(peerHandle, local);

    // Identifiers crossing the connection are remapped both ways.
    const std::vector<uint8_t> in = Bytes().oid(37, 6, 0, 0, 0, 3);
    std::vector<uint8_t> out(14);
    unsigned sl = 0, dl = 0;
    ASSERT_EQ(_kdiConvertDskObjectId(peerHandle, in.data(), sl, local, out.data(), dl), 0);
    EXPECT_EQ(out, Bytes().oid(40, 9, 0, 0, 0, 3).get());
    const std::vector<uint8_t> shortLocal = Bytes().u16(40).u32(9);
    std::vector<uint8_t> shortPeer(6);
    ASSERT_EQ(
        _kdiConvertShortDskObjectId(local, shortLocal.data(), sl, peerHandle, shortPeer.data(), dl),
        0);
    EXPECT_EQ(shortPeer, Bytes().u16(37).u32(6).get());
    // An identifier without a mapping passes unchanged.
    const std::vector<uint8_t> other = Bytes().oid(40, 9, 0, 0, 0, 1);
    ASSERT_EQ(_kdiConvertDskObjectId(peerHandle, other.data(), sl, local, out.data(), dl), 0);
    EXPECT_EQ(out, other);
}

TEST(HostDataBootstrap, BootstrapReplication) {
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    kelptest::Child child = kelptest::Child::spawn(
        {self, "--gtest_filter=HostDataBootstrap.ChildWithRemapFile"}, {{bootstrapChild, "1"}});
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status(), 0);
}

} // namespace
