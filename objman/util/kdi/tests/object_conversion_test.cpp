// Object descriptions and the conversion of object data and buffers.
#include <gtest/gtest.h>

#include <random>

#include "kdi.h"
#include "kdi_test_hosts.h"
#include "kelp_test_ini.h"

KELPTEST_OWN_INI_FILE();

using namespace kditest;

namespace {

constexpr uint32_t largeObject(unsigned subId, unsigned subLevel) {
    return subId | (subLevel << 8);
}
constexpr uint32_t arrayOf(unsigned elements) {
    return elements;
}

// One element of every kind object data can hold, with its local size.
struct KindCase {
    uint32_t kind;
    uint32_t length;
    unsigned size;
};
const KindCase everyKind[] = {
    {KdiBinary, 3, 3},
    {KdiByte, 1, 1},
    {KdiInt16, 2, 2},
    {KdiInt32, 4, 4},
    {KdiInt64, 8, 8},
    {KdiReal4, 4, 4},
    {KdiReal8, 8, 8},
    {KdiShortObjectId, 6, 6},
    {KdiStringRef, largeObject(1, 1), 8},
    {KdiBinaryRef, largeObject(2, 1), 8},
    {KdiPoint, 8, 8},
    {KdiTimeStamp, 8, 8},
    {KdiDecimal, 14, 14},
    {KdiNoData, 1, 0},
    {KdiSkip, 1, 0},
    {KdiOidKey, 10, 10},
    {KdiString, 5, 5},
    {KdiCharacter, 1, 1},
    {KdiByte2, 1, 1},
};

// A description as callers pass it: the 44-byte header and the elements.
std::vector<uint8_t> descriptionBytes(const std::vector<KDI_ObjectElement>& elements) {
    std::vector<uint8_t> b(KDI_ObjectDescription::sizeFor(unsigned(elements.size())));
    auto* d = reinterpret_cast<KDI_ObjectDescription*>(b.data());
    d->count = uint16_t(elements.size());
    std::memcpy(d->elements(), elements.data(), elements.size() * sizeof(KDI_ObjectElement));
    return b;
}

std::vector<uint8_t> everyKindElements(unsigned& dataSize) {
    std::vector<KDI_ObjectElement> e;
    uint32_t offset = 0;
    for (const KindCase& k : everyKind) {
        e.push_back(KDI_ObjectElement{k.kind, offset, k.length});
        offset += k.size;
    }
    dataSize = offset;
    return descriptionBytes(e);
}

const KDI_ObjectDescription* asDescription(const std::vector<uint8_t>& b) {
    return reinterpret_cast<const KDI_ObjectDescription*>(b.data());
}

// Data for the every-kind layout: texts and characters are letters.
std::vector<uint8_t> everyKindData(uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> data;
    for (const KindCase& k : everyKind)
        for (unsigned i = 0; i < k.size; ++i)
            data.push_back(k.kind == KdiString || k.kind == KdiCharacter
                               ? uint8_t('a' + random() % 26)
                               : uint8_t(random() | 1));
    return data;
}

// An object buffer: the 43-byte header, then the data.
std::vector<uint8_t> buffer(const std::vector<uint8_t>& oid, const std::vector<uint8_t>& data,
                            uint32_t objectLength = 0) {
    Bytes b;
    b.u16(3).u16(0x0102).u8(7);
    b.u32(objectLength ? objectLength : uint32_t(14 + data.size()));
    b.u16(0x25).u32(99).u32(5).u32(6).u32(7); // version information
    b.u16(0x0304);
    b.append(oid).append(data);
    return b;
}

uint32_t lengthOf(const std::vector<uint8_t>& buf, bool bigEndian = false) {
    const uint8_t* p = buf.data() + KdiBufferLengthOffset;
    return bigEndian ? uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]
                     : uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
}

std::vector<uint8_t> dataOf(const std::vector<uint8_t>& buf) {
    return std::vector<uint8_t>(buf.begin() + KdiBufferHeaderSize, buf.end());
}

struct BufferResult {
    int result;
    unsigned sourceLength;
    unsigned destinationLength;
    std::vector<uint8_t> bytes;
};

// Converts a whole buffer into a destination whose length field holds the
// room (in local order), as callers prepare it.
BufferResult convertBuffer(const KDI_HostDataDescription* from, const std::vector<uint8_t>& in,
                           const KDI_HostDataDescription* to, uint32_t room = 0) {
    if (!room) room = _kdiRemoteObjectSize(from, to, reinterpret_cast<const DskBuffer*>(in.data()));
    std::vector<uint8_t> out(KdiBufferHeaderSize + room - KdiObjectIdSize, 0xEE);
    Bytes field;
    field.u32(room);
    std::memcpy(out.data() + KdiBufferLengthOffset, field.get().data(), 4);
    unsigned sl = unsigned(in.size());
    unsigned dl = 0;
    const int r = _kdiConvertClassObject(from, reinterpret_cast<const DskBuffer*>(in.data()), sl,
                                         to, reinterpret_cast<DskBuffer*>(out.data()), dl);
    if (r == 0) out.resize(dl);
    return BufferResult{r, sl, dl, out};
}

class ObjectConversion : public ::testing::Test {
protected:
    const KDI_HostDataDescription* big = peer(KdiBigEndian);
    const KDI_HostDataDescription* wideBig = peer(KdiBigEndian, 2, KdiBigEndian);
};

TEST_F(ObjectConversion, DataOfEveryKindRoundTrips) {
    unsigned size = 0;
    const std::vector<uint8_t> layout = everyKindElements(size);
    KDI_ObjectDescription* d = nullptr;
    ASSERT_EQ(kdiRegisterDataDescription(asDescription(layout), &d), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->fixedLength, size);
    struct Peer {
        const char* name;
        const KDI_HostDataDescription* host;
        unsigned size; // the data's size on that host
    };
    for (const Peer& p :
         {Peer{"big-endian", big, size}, Peer{"two-byte characters", wideBig, size + 5 + 1}}) {
        SCOPED_TRACE(p.name);
        const std::vector<uint8_t> data = everyKindData(7);
        std::vector<uint8_t> there(p.size + 8, 0xEE);
        unsigned sl = unsigned(data.size());
        unsigned dl = unsigned(there.size());
        ASSERT_EQ(_kdiConvertDataObjectToRemoteFormat(p.host, d, data.data(), sl, there.data(), dl),
                  0);
        EXPECT_EQ(sl, size);
        EXPECT_EQ(dl, p.size);
        EXPECT_NE(there[4], data[4]); // the 16-bit integer's bytes are swapped
        std::vector<uint8_t> back(size, 0xEE);
        sl = dl;
        dl = unsigned(back.size());
        ASSERT_EQ(
            _kdiConvertDataObjectFromRemoteFormat(p.host, d, there.data(), sl, back.data(), dl), 0);
        EXPECT_EQ(dl, size);
        EXPECT_EQ(back, data);
    }
    EXPECT_EQ(kdiDeleteDataDescription(d), 0);
}

TEST_F(ObjectConversion, DataArraysTakeTheirCountFromTheCaller) {
    const std::vector<uint8_t> layout =
        descriptionBytes({{KdiArray, 0, arrayOf(2)}, {KdiInt32, 0, 4}, {KdiString, 4, 3}});
    KDI_ObjectDescription* d = nullptr;
    ASSERT_EQ(kdiRegisterDataDescription(asDescription(layout), &d), 0);
    EXPECT_EQ(d->entryLength, 7u);
    const std::vector<uint8_t> data =
        Bytes().u32(1).text("abc").u32(0x01020304).text("def").u32(3).text("ghi");
    std::vector<uint8_t> there(64), back(64);
    unsigned sl = unsigned(data.size()), dl = 64;
    ASSERT_EQ(_kdiConvertDataArrayToRemoteFormat(wideBig, d, 3, data.data(), sl, there.data(), dl),
              0);
    EXPECT_EQ(dl, 3u * (4 + 6));
    EXPECT_EQ(there[4], 0); // 'a', most significant byte first
    EXPECT_EQ(there[5], 'a');
    sl = dl;
    dl = 64;
    ASSERT_EQ(
        _kdiConvertDataArrayFromRemoteFormat(wideBig, d, 3, there.data(), sl, back.data(), dl), 0);
    back.resize(dl);
    EXPECT_EQ(back, data);

    const std::vector<uint8_t> plain = descriptionBytes({{KdiInt32, 0, 4}});
    KDI_ObjectDescription* p = nullptr;
    ASSERT_EQ(kdiRegisterDataDescription(asDescription(plain), &p), 0);
    sl = 4;
    dl = 64;
    EXPECT_EQ(_kdiConvertDataArrayToRemoteFormat(big, p, 1, data.data(), sl, there.data(), dl),
              KdiErrNotArray);
    kdiDeleteDataDescr(p);
    kdiDeleteDataDescr(d);
}

TEST_F(ObjectConversion, ClassObjectBuffersRoundTrip) {
    unsigned size = 0;
    const std::vector<uint8_t> layout = everyKindElements(size);
    ASSERT_EQ(kdiRegisterClassDescription(200, asDescription(layout)), 0);
    const std::vector<uint8_t> original =
        buffer(Bytes().oid(200, 41, 0, 0, 0, 2), everyKindData(3));
    for (const auto* host : {big, wideBig}) {
        const uint32_t remote = _kdiRemoteObjectSize(
            local(), host, reinterpret_cast<const DskBuffer*>(original.data()));
        EXPECT_EQ(remote, 14 + size + (host == wideBig ? 6 : 0));
        const BufferResult there = convertBuffer(local(), original, host);
        ASSERT_EQ(there.result, 0);
        EXPECT_EQ(there.sourceLength, original.size());
        EXPECT_EQ(there.destinationLength, KdiBufferHeaderSize + remote - 14);
        EXPECT_EQ(lengthOf(there.bytes, true), remote);
        EXPECT_EQ(std::vector<uint8_t>(there.bytes.begin(), there.bytes.begin() + 5),
                  hex({0, 3, 1, 2, 7})); // file number and cache bits swapped, state copied
        const BufferResult back = convertBuffer(host, there.bytes, local());
        ASSERT_EQ(back.result, 0);
        EXPECT_EQ(back.bytes, original);

        // The header alone: its object length becomes the other host's.
        std::vector<uint8_t> header(KdiBufferHeaderSize);
        unsigned sl = unsigned(original.size()), dl = 0;
        ASSERT_EQ(_kdiConvertDskBuffer(local(), original.data(), sl, host, header.data(), dl,
                                       nullptr),
                  0);
        EXPECT_EQ(sl, 43u);
        EXPECT_EQ(dl, 43u);
        EXPECT_EQ(lengthOf(header, true), remote);
        EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.begin() + 43),
                  std::vector<uint8_t>(there.bytes.begin(), there.bytes.begin() + 43));
        sl = 42;
        EXPECT_EQ(_kdiConvertDskBuffer(local(), original.data(), sl, host, header.data(), dl,
                                       nullptr),
                  KdiErrMalformed);
    }
    kdiDeleteClassDescription(200);
}

TEST_F(ObjectConversion, ClassLayoutsDropEmptyElementsAndKeepTheFirstRegistration) {
    // A string of 10 characters and an integer, supplied out of order with
    // an element of length 0.
    const std::vector<uint8_t> layout =
        descriptionBytes({{KdiInt32, 10, 4}, {KdiBinary, 14, 0}, {KdiString, 0, 10}});
    ASSERT_EQ(kdiRegisterClassDescription(201, asDescription(layout)), 0);
    const std::vector<uint8_t> other = descriptionBytes({{KdiInt32, 0, 4}});
    ASSERT_EQ(kdiRegisterClassDescription(201, asDescription(other)), 0);

    const std::vector<uint8_t> object =
        buffer(Bytes().oid(201, 1), Bytes().text("0123456789").u32(0x01020304));
    const auto* wide = peer(KdiLittleEndian, 2, KdiLittleEndian);
    EXPECT_EQ(
        _kdiRemoteObjectSize(local(), wide, reinterpret_cast<const DskBuffer*>(object.data())),
        14u + 24u);
    const BufferResult there = convertBuffer(local(), object, wide);
    ASSERT_EQ(there.result, 0);
    // Sorted by offset: the text first, then the integer.
    EXPECT_EQ(std::vector<uint8_t>(there.bytes.begin() + 43, there.bytes.begin() + 47),
              hex({'0', 0, '1', 0}));
    EXPECT_EQ(std::vector<uint8_t>(there.bytes.end() - 4, there.bytes.end()), hex({4, 3, 2, 1}));
    kdiDeleteClassDescr(201);
    EXPECT_EQ(kdiDeleteClassDescription(201), 0); // gone already: nothing to do
}

TEST_F(ObjectConversion, RegistrationRefusesLayoutsObjectsCannotHave) {
    struct Case {
        const char* what;
        std::vector<uint8_t> layout;
    };
    const Case cases[] = {
        {"an identifier element", descriptionBytes({{KdiObjectId, 0, 14}})},
        {"a carried-only kind", descriptionBytes({{12, 0, 6}})},
        {"a kind beyond the table", descriptionBytes({{40, 0, 4}})},
        {"an array without its elements",
         descriptionBytes({{KdiInt32, 0, 4}, {KdiArray, 4, arrayOf(2)}, {KdiInt32, 0, 4}})},
        {"two array markers", descriptionBytes({{KdiArray, 0, arrayOf(1)}, {KdiArray, 0, 0}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KDI_ObjectDescription* d = nullptr;
        EXPECT_EQ(kdiRegisterDataDescription(asDescription(c.layout), &d), KdiErrNotConvertible);
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(kdiRegisterCollBlockDescription(210, asDescription(c.layout)),
                  KdiErrNotConvertible);
    }
}

// A collection block: a byte, the owner's key, the limit and the count,
// then the entries (one text of 4 characters each).
std::vector<uint8_t> blockLayout() {
    return descriptionBytes({{KdiByte, 0, 1},
                             {KdiOidKey, 1, 10},
                             {KdiInt32, 11, 4},
                             {KdiInt32, 15, 4},
                             {KdiArray, 19, arrayOf(1)},
                             {KdiInt32, 15, 4},
                             {KdiString, 0, 4}});
}

std::vector<uint8_t> blockData(uint16_t ownerClass, uint32_t limit,
                               const std::vector<std::string>& entries) {
    Bytes b;
    b.u8(1).key(ownerClass, 77).u32(limit).u32(uint32_t(entries.size()));
    for (const std::string& e : entries)
        b.text(e);
    b.zeros(4 * (limit - entries.size()));
    return b;
}

TEST_F(ObjectConversion, CollectionBlocksKeepTheirRoom) {
    ASSERT_EQ(kdiRegisterCollBlockDescription(300, asDescription(blockLayout())), 0);
    const std::vector<uint8_t> block =
        buffer(Bytes().oid(300, 5, 300, 0, 0, 1), blockData(300, 3, {"abcd", "efgh"}));
    ASSERT_EQ(lengthOf(block), 14u + 19u + 12u);
    const auto* wide = peer(KdiLittleEndian, 2, KdiLittleEndian);
    EXPECT_EQ(_kdiRemoteObjectSize(local(), wide, reinterpret_cast<const DskBuffer*>(block.data())),
              14u + 19u + 24u);
    for (const auto* host : {big, wide, wideBig}) {
        const BufferResult there = convertBuffer(local(), block, host);
        ASSERT_EQ(there.result, 0);
        EXPECT_EQ(_kdiRemoteObjectSize(host, local(),
                                       reinterpret_cast<const DskBuffer*>(there.bytes.data())),
                  45u);
        const BufferResult back = convertBuffer(host, there.bytes, local());
        ASSERT_EQ(back.result, 0);
        EXPECT_EQ(back.bytes, block);
    }
    // Room beyond the entries in use is zeroed, not passed on.
    std::vector<uint8_t> dirty = block;
    std::fill(dirty.end() - 4, dirty.end(), 'z');
    const BufferResult there = convertBuffer(local(), dirty, wide);
    ASSERT_EQ(there.result, 0);
    EXPECT_EQ(std::vector<uint8_t>(there.bytes.end() - 8, there.bytes.end()),
              std::vector<uint8_t>(8, 0));
    kdiDeleteCollBlockDescription(300);
}

TEST_F(ObjectConversion, DynamicDictionariesAreFoundByTheirKey) {
    // Registered under the key's folded class identifier (1793 = 514 + 1279).
    const OidKey key{1793, 77, 0, 0, 0};
    ASSERT_EQ(_kdiRegisterDynaDictDescr(key, asDescription(blockLayout())), 0);
    const std::vector<uint8_t> block =
        buffer(Bytes().oid(514, 6, 514, 0, 0, 1), blockData(514, 2, {"wxyz", "1234"}));
    const BufferResult there = convertBuffer(local(), block, wideBig);
    ASSERT_EQ(there.result, 0);
    EXPECT_EQ(lengthOf(there.bytes, true), 14u + 19u + 16u);
    const BufferResult back = convertBuffer(wideBig, there.bytes, local());
    ASSERT_EQ(back.result, 0);
    EXPECT_EQ(back.bytes, block);

    const OidKey lookup{514, 77, 0, 0, 0};
    std::vector<uint8_t> out(64);
    const std::vector<uint8_t> data = dataOf(block);
    unsigned sl = unsigned(data.size()), dl = 64;
    EXPECT_EQ(_kdiConvertDynaDictToRemoteFormat(big, lookup, data.data(), sl, out.data(), dl), 0);
    EXPECT_EQ(kdiDeleteDynaDictDescription(lookup), 0);
    sl = unsigned(data.size());
    dl = 64;
    EXPECT_EQ(_kdiConvertDynaDictToRemoteFormat(big, lookup, data.data(), sl, out.data(), dl),
              KDI_INVALID_CLASSID);
    EXPECT_EQ(_kdiDeleteDynaDictDescr(lookup), KDI_INVALID_CLASSID);
}

TEST_F(ObjectConversion, LargeObjectValuesAreTextOnlyWhereTheClassSaysSo) {
    ASSERT_EQ(kdiRegisterClassDescription(
                  301, asDescription(descriptionBytes(
                           {{KdiInt32, 0, 4}, {KdiStringRef, 4, largeObject(1, 2)}}))),
              0);
    const auto* wide = peer(KdiLittleEndian, 2, KdiLittleEndian);
    const std::vector<uint8_t> text = buffer(Bytes().oid(0, 5, 301, 2, 1), Bytes().text("hello"));
    EXPECT_EQ(_kdiRemoteObjectSize(local(), wide, reinterpret_cast<const DskBuffer*>(text.data())),
              14u + 10u);
    const BufferResult there = convertBuffer(local(), text, wide);
    ASSERT_EQ(there.result, 0);
    EXPECT_EQ(dataOf(there.bytes), hex({'h', 0, 'e', 0, 'l', 0, 'l', 0, 'o', 0}));
    EXPECT_EQ(convertBuffer(wide, there.bytes, local()).bytes, text);

    // Another sub-object number: bytes, copied.
    const std::vector<uint8_t> bytes = buffer(Bytes().oid(0, 5, 301, 2, 3), Bytes().text("hello"));
    EXPECT_EQ(_kdiRemoteObjectSize(local(), wide, reinterpret_cast<const DskBuffer*>(bytes.data())),
              14u + 5u);
    const BufferResult copied = convertBuffer(local(), bytes, wide);
    ASSERT_EQ(copied.result, 0);
    EXPECT_EQ(dataOf(copied.bytes), dataOf(bytes));
    kdiDeleteClassDescription(301);
}

TEST_F(ObjectConversion, TooSmallADestinationGetsTheNeededLength) {
    unsigned size = 0;
    const std::vector<uint8_t> layout = everyKindElements(size);
    ASSERT_EQ(kdiRegisterClassDescription(202, asDescription(layout)), 0);
    const std::vector<uint8_t> original = buffer(Bytes().oid(202, 1), everyKindData(5));
    const BufferResult there = convertBuffer(local(), original, wideBig);
    ASSERT_EQ(there.result, 0);
    const BufferResult small = convertBuffer(wideBig, there.bytes, local(), 14 + 5);
    EXPECT_EQ(small.result, KdiErrBufferTooSmall);
    EXPECT_EQ(lengthOf(small.bytes), 14u + size);
    kdiDeleteClassDescription(202);
}

// The conversion-error callback of the calling thread.
struct Reported {
    int calls = 0;
    DskObjectId oid{};
    unsigned offset = 0;
    int error = 0;
    DskBuffer* buffer = nullptr;
};
Reported reported;

int recordError(KDIErrorInfo* registration, DskObjectId oid, unsigned offset, int error) {
    ++reported.calls;
    reported.oid = oid;
    reported.offset = offset;
    reported.error = error;
    reported.buffer = registration->buffer;
    return 0;
}

TEST_F(ObjectConversion, ErrorsGoToTheThreadsCallback) {
    EXPECT_EQ(kdiInvokeConversionErrorCB(DskObjectId{}, 43, 5701, 0), 5701);
    KDIErrorInfo info{};
    EXPECT_EQ(kdiRegisterConversionErrorCB(&info, nullptr), 1);
    ASSERT_EQ(kdiRegisterConversionErrorCB(&info, recordError), 0);
    KDIErrorInfo second{};
    EXPECT_EQ(kdiRegisterConversionErrorCB(&second, recordError), 1);

    reported = Reported{};
    std::vector<uint8_t> unknown = buffer(Bytes().oid(999, 4, 0, 0, 0, 8), Bytes().u32(1));
    kdiSetConversionErrorCBDskBuffer(reinterpret_cast<DskBuffer*>(unknown.data()));
    const BufferResult r = convertBuffer(local(), unknown, big, 14 + 4);
    EXPECT_EQ(r.result, 0); // the callback's answer
    EXPECT_EQ(reported.calls, 1);
    EXPECT_EQ(reported.error, KDI_INVALID_CLASSID);
    EXPECT_EQ(reported.offset, 43u);
    EXPECT_EQ(unsigned(reported.oid.classId), 999u);
    EXPECT_EQ(unsigned(reported.oid.edition), 8u);
    EXPECT_EQ(reported.buffer, reinterpret_cast<DskBuffer*>(unknown.data()));

    EXPECT_EQ(kdiUnregisterConversionErrorCB(), 0);
    EXPECT_EQ(convertBuffer(local(), unknown, big, 14 + 4).result, KDI_INVALID_CLASSID);
}

TEST_F(ObjectConversion, UnknownLayoutsAndMalformedPeerBuffers) {
    std::vector<uint8_t> out(256);
    unsigned sl, dl;
    // A block of an unknown collection class from a peer: its first 11
    // bytes (the byte and the owner's key) are still converted.
    const std::vector<uint8_t> fromPeer = hex({1, 0x01, 0x30, 0, 0, 0, 77, 0, 0, 0, 0, 9, 9});
    sl = unsigned(fromPeer.size());
    dl = 256;
    EXPECT_EQ(_kdiConvertCollBlockFromRemoteFormat(big, 304, fromPeer.data(), sl, out.data(), dl),
              KDI_INVALID_CLASSID);
    EXPECT_EQ(dl, 11u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 11),
              hex({1, 0x30, 0x01, 77, 0, 0, 0, 0, 0, 0, 0}));
    sl = unsigned(fromPeer.size());
    dl = 256;
    EXPECT_EQ(_kdiConvertCollBlockToRemoteFormat(big, 304, fromPeer.data(), sl, out.data(), dl),
              KDI_INVALID_CLASSID);
    const DskObjectId unknownClass{998, 1, 0, 0, 0, 0};
    sl = 4;
    dl = 256;
    EXPECT_EQ(_kdiConvertClassObjectFromRemoteFormat(big, unknownClass, fromPeer.data(), sl,
                                                     out.data(), dl),
              KDI_INVALID_CLASSID);

    // A 16-byte real has no conversion between hosts.
    ASSERT_EQ(kdiRegisterClassDescription(
                  203, asDescription(descriptionBytes({{KdiInt32, 0, 4}, {KdiReal16, 4, 16}}))),
              0);
    const std::vector<uint8_t> real = buffer(Bytes().oid(203, 1), std::vector<uint8_t>(20, 1));
    EXPECT_EQ(convertBuffer(local(), real, big).result, KdiErrNotConvertible);
    kdiDeleteClassDescription(203);

    // A peer's object length beyond the bytes it sent.
    ASSERT_EQ(kdiRegisterClassDescription(204, asDescription(descriptionBytes({{KdiInt32, 0, 4}}))),
              0);
    std::vector<uint8_t> longer = buffer(Bytes().oid(204, 1), Bytes().u32(1), 14 + 4);
    std::vector<uint8_t> peerForm = convertBuffer(local(), longer, big).bytes;
    peerForm[KdiBufferLengthOffset + 2] = 0x10; // 4096 + 18 bytes claimed
    EXPECT_EQ(convertBuffer(big, peerForm, local(), 14 + 4096).result, KdiErrMalformed);
    // A peer's object data shorter than its class layout.
    std::vector<uint8_t> shortData = buffer(Bytes().oid(204, 1), Bytes().u16(1), 14 + 2);
    EXPECT_EQ(convertBuffer(local(), shortData, big, 14 + 4).result, KdiErrMalformed);
    kdiDeleteClassDescription(204);

    // A block whose entry count runs past the entries sent.
    ASSERT_EQ(kdiRegisterCollBlockDescription(305, asDescription(blockLayout())), 0);
    std::vector<uint8_t> block =
        buffer(Bytes().oid(305, 5, 305, 0, 0, 1), blockData(305, 2, {"abcd", "efgh"}));
    std::vector<uint8_t> peerBlock = convertBuffer(local(), block, big).bytes;
    peerBlock[KdiBufferHeaderSize + 15 + 2] = 0x03; // 770 entries claimed
    EXPECT_EQ(convertBuffer(big, peerBlock, local(), 14 + 19 + 8).result, KdiErrMalformed);
    kdiDeleteCollBlockDescription(305);
}

// The binary cell that convertIt hands the converted buffer to.
std::vector<uint8_t> handedOver;
int keepBytes(int operation, DskParam*, void** data, uint32_t* length) {
    if (operation != DSKOP_BYTES_SET) return 1000;
    const auto* p = static_cast<const uint8_t*>(*data);
    handedOver.assign(p, p + *length);
    return 0;
}

TEST_F(ObjectConversion, ConvertItChecksAnObjectThroughAPeer) {
    ASSERT_EQ(kdiRegisterClassDescription(
                  205, asDescription(descriptionBytes({{KdiInt32, 0, 4}, {KdiInt16, 4, 2}}))),
              0);
    std::vector<uint8_t> object = buffer(Bytes().oid(205, 3), Bytes().u32(0x01020304).u16(0x0506));
    DskParam handle{}, binary{}, list{}, result{};
    handle.header.format = DSKINTEGER;
    handle.body.integer = int32_t(kdiHostDataHandleNumber(big));
    binary.header.format = DSKKELPBINARY;
    binary.body.kelpValue.handler = keepBytes;
    list.header.format = DSKPARAMLIST;
    list.body.parameterList.entries = 2;
    list.body.parameterList.param[0] = &handle;
    list.body.parameterList.param[1] = &binary;
    result.header.format = DSKINTEGER;

    handedOver.clear();
    EXPECT_EQ(convertIt(reinterpret_cast<DskBuffer*>(object.data()), &list, &result), 0);
    EXPECT_EQ(result.body.integer, 0);
    ASSERT_EQ(handedOver.size(), object.size());
    EXPECT_EQ(dataOf(handedOver), hex({1, 2, 3, 4, 5, 6}));

    handle.header.format = DSKSTRING;
    EXPECT_EQ(convertIt(reinterpret_cast<DskBuffer*>(object.data()), &list, &result), 0);
    EXPECT_EQ(result.body.integer, 1);
    EXPECT_EQ(kdiDataBufferSize(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(kdiGetRemoteBufferSize(nullptr, nullptr, nullptr), 0);
    kdiDeleteClassDescription(205);
}

} // namespace
