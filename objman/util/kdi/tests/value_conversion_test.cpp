// Conversion of values, fixed records and parameter cells between hosts.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "kdi.h"
#include "kdi_test_hosts.h"
#include "kelp_test_ini.h"

KELPTEST_OWN_INI_FILE();

using namespace kditest;

namespace {

using Converter = int (*)(const KDI_HostDataDescription*, const void*, unsigned&,
                          const KDI_HostDataDescription*, void*, unsigned&);

struct Converted {
    int result;
    unsigned sourceLength;
    unsigned destinationLength;
    std::vector<uint8_t> bytes;
};

// Runs a converter with the whole input available and room bytes of room.
Converted run(Converter f, const KDI_HostDataDescription* from, const std::vector<uint8_t>& in,
              const KDI_HostDataDescription* to, unsigned room = 4096) {
    std::vector<uint8_t> out(room, 0xEE);
    unsigned sl = unsigned(in.size());
    unsigned dl = room;
    const int r = f(from, in.data(), sl, to, out.data(), dl);
    out.resize(r == 0 ? dl : 0);
    return Converted{r, sl, dl, out};
}

TEST(ValueConversion, IdentifierFromBigEndianHost) {
    const auto* big = peer(KdiBigEndian);
    const std::vector<uint8_t> wire =
        hex({0x00, 0x25, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03});
    Converted c = run(_kdiConvertDskObjectId, big, wire, local());
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(c.sourceLength, 14u);
    EXPECT_EQ(c.destinationLength, 14u);
    EXPECT_EQ(c.bytes, hex({0x25, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00,
                            0x00, 0x00}));
    // Sub-level and sub-object number are single bytes, never swapped.
    c = run(_kdiConvertDskObjectId, local(), Bytes().oid(0x0102, 0x03040506, 0x0708, 9, 10, 11),
            big);
    EXPECT_EQ(c.bytes, hex({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 9, 10, 0, 0, 0, 11}));
}

// Every fixed record goes to a big-endian host and comes back unchanged;
// fields the converter writes as zero are zero in the input.
TEST(ValueConversion, FixedRecordsRoundTripThroughBigEndian) {
    struct Case {
        const char* name;
        Converter f;
        unsigned size;
        std::vector<std::pair<unsigned, unsigned>> zeroed; // offset, length
        unsigned firstSwapped;                             // a multi-byte field's offset
    };
    const Case cases[] = {
        {"UInt16", _kdiConvertUInt16, 2, {}, 0},
        {"Int16", _kdiConvertInt16, 2, {}, 0},
        {"UInt32", _kdiConvertUInt32, 4, {}, 0},
        {"Int32", _kdiConvertInt32, 4, {}, 0},
        {"UInt64", _kdiConvertUInt64, 8, {}, 0},
        {"Int64", _kdiConvertInt64, 8, {}, 0},
        {"Real4", _kdiConvertReal4, 4, {}, 0},
        {"Real8", _kdiConvertReal8, 8, {}, 0},
        {"DskObjectId", _kdiConvertDskObjectId, 14, {}, 2},
        {"OidKey", _kdiConvertOidKey, 10, {}, 2},
        {"ShortDskObjectId", _kdiConvertShortDskObjectId, 6, {}, 0},
        {"ObjectVersion", _kdiConvertObjectVersion, 10, {}, 6},
        {"VersionInfo", _kdiConvertVersionInfo, 18, {}, 14},
        {"DskHandle", _kdiConvertDskHandle, 6, {}, 2},
        {"DskHandleEx", _kdiConvertDskHandleEx, 22, {}, 14},
        {"DskHeader", _kdiConvertDskHeader, 4, {}, 0},
        {"NotifyHdr", _kdiConvertNotifyHdr, 102, {}, 96},
        {"DskPoint", _kdiConvertDskPoint, 8, {}, 4},
        {"BinaryBlockPtr", _kdiConvertBinaryBlockPtr, 16, {}, 12},
        {"CharBlockPtr", _kdiConvertCharBlockPtr, 16, {}, 12},
        {"KomClassFeature", _kdiConvertKomClassFeature, 4, {}, 2},
        {"KomInterfaceFeature", _kdiConvertKomInterfaceFeature, 4, {}, 2},
        {"KomPrimFeature", _kdiConvertKomPrimFeature, 6, {}, 4},
        {"KomClassFeatureLevelHandle", _kdiConvertKomClassFeatureLevelHandle, 9, {{5, 4}}, 2},
        {"DskTime", _kdiConvertDskTime, 4, {}, 0},
        {"DskDate", _kdiConvertDskDate, 4, {}, 0},
        {"DskTimeStamp", _kdiConvertDskTimeStamp, 8, {}, 4},
        {"DskDecimal", _kdiConvertDskDecimal, 14, {}, 2},
        {"KomPropertyDesc", _kdiConvertKomPropertyDesc, 29, {}, 1},
        {"DbControlInfo", _kdiConvertDbControlInfo, 129, {}, 1},
        {"DbMethodDesc", _kdiConvertDbMethodDesc, 8, {}, 4},
    };
    const auto* big = peer(KdiBigEndian);
    std::mt19937 random(42);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> in(c.size);
        for (auto& b : in)
            b = uint8_t(random() | 1); // no zero byte, so every swap shows
        for (auto [at, n] : c.zeroed)
            std::fill_n(in.begin() + at, n, 0);
        const Converted there = run(c.f, local(), in, big);
        ASSERT_EQ(there.result, 0);
        EXPECT_EQ(there.sourceLength, c.size);
        EXPECT_EQ(there.destinationLength, c.size);
        EXPECT_NE(there.bytes[c.firstSwapped], in[c.firstSwapped]);
        const Converted back = run(c.f, big, there.bytes, local());
        ASSERT_EQ(back.result, 0);
        EXPECT_EQ(back.bytes, in);
    }
}

TEST(ValueConversion, HandleOfAFeatureLevelAlwaysArrivesZero) {
    const auto* big = peer(KdiBigEndian);
    const Converted c = run(_kdiConvertKomClassFeatureLevelHandle, big,
                            hex({0, 1, 0, 2, 3, 0xAA, 0xBB, 0xCC, 0xDD}), local());
    EXPECT_EQ(c.bytes, hex({1, 0, 2, 0, 3, 0, 0, 0, 0}));
}

TEST(ValueConversion, NotificationInfoCarriesItsCell) {
    const auto* big = peer(KdiBigEndian);
    std::vector<uint8_t> in(102);
    for (unsigned i = 0; i < in.size(); ++i)
        in[i] = uint8_t(i + 1);
    const std::vector<uint8_t> cell = Bytes().cell(DSKSTRING).u16(3).text("abc").zeros(11);
    in.insert(in.end(), cell.begin(), cell.end());
    const Converted there = run(_kdiConvertNotificationInfo, local(), in, big);
    ASSERT_EQ(there.result, 0);
    EXPECT_EQ(there.sourceLength, 122u);
    EXPECT_EQ(there.destinationLength, 122u);
    EXPECT_EQ(std::vector<uint8_t>(there.bytes.begin() + 102, there.bytes.begin() + 111),
              hex({0, DSKSTRING, 1, 0, 0, 3, 'a', 'b', 'c'}));
    const Converted back = run(_kdiConvertNotificationInfo, big, there.bytes, local());
    ASSERT_EQ(back.result, 0);
    EXPECT_EQ(std::vector<uint8_t>(back.bytes.begin(), back.bytes.begin() + 111),
              std::vector<uint8_t>(in.begin(), in.begin() + 111));
}

// One cell of every format the converter handles, in the local exchanged
// form: to a big-endian host and back gives the same bytes.
struct CellCase {
    const char* name;
    std::vector<uint8_t> cell;
    unsigned converted; // bytes reported on both sides (0: the whole cell)
};

std::vector<CellCase> everyFormat() {
    return {
        {"none", Bytes().cell(0), 0},
        {"DSKANY", Bytes().cell(DSKANY), 0},
        {"DSKNULL", Bytes().cell(DSKNULL), 0},
        {"DSKCSTRING", Bytes().cell(DSKCSTRING).u32(0).text("abc").u8(0), 0},
        {"DSKSTRING", Bytes().cell(DSKSTRING).u16(5).text("hello"), 0},
        {"DSKOBJECTID", Bytes().cell(DSKOBJECTID).oid(0x25, 7, 0x1234, 1, 2, 3), 0},
        {"DSKINTEGER", Bytes().cell(DSKINTEGER).u32(0x11223344), 0},
        {"DSKCHARACTER", Bytes().cell(DSKCHARACTER).u8('x'), 0},
        {"DSKBOOLEAN", Bytes().cell(DSKBOOLEAN).u8(1), 0},
        {"DSKPOINT", Bytes().cell(DSKPOINT).u32(uint32_t(-5)).u32(7), 0},
        {"DSKOIDKEYLIST", Bytes().cell(DSKOIDKEYLIST).u16(2).key(1, 2, 3, 4, 5).key(6, 7), 0},
        {"DSKINTEGERLIST", Bytes().cell(DSKINTEGERLIST).u16(3).u32(1).u32(0x10203).u32(9), 0},
        {"DSKBINARY", Bytes().cell(DSKBINARY).u16(4).u32(0xDEADBEEF), 0},
        {"DSKSHORTOIDLIST",
         Bytes().cell(DSKSHORTOIDLIST).u16(2).u16(1).u32(2).u16(0x8003).u32(0x40000), 0},
        {"DSKCHARBLOCKPOINTER", Bytes().cell(DSKCHARBLOCKPOINTER).u32(1).u32(2).u32(3).u32(4), 0},
        {"DSKCLASSFEATURE", Bytes().cell(DSKCLASSFEATURE).u16(300).u16(7), 0},
        {"DSKDATE", Bytes().cell(DSKDATE).u32(2305814), 0},
        {"DSKTIME", Bytes().cell(DSKTIME).u32(86399999), 0},
        {"DSKTIMESTAMP", Bytes().cell(DSKTIMESTAMP).u32(2460000).u32(1234), 0},
        {"DSKDECIMAL",
         Bytes().cell(DSKDECIMAL).u8(4).u8(2).u16(0x0102).u16(0x0304).zeros(6).zeros(2), 0},
        {"DSKREAL", Bytes().cell(DSKREAL).real4(1.5f), 0},
        {"DSKREAL8", Bytes().cell(DSKREAL8).real8(-2.25e100), 0},
        {"DSKSTRINGBLOCK", Bytes().cell(DSKSTRINGBLOCK).u32(1000).u16(4).text("wxyz"), 0},
        {"DSKSHORTOBJECTID", Bytes().cell(DSKSHORTOBJECTID).u16(0x25).u32(77), 0},
        {"DSKKELPSTRING", Bytes().cell(DSKKELPSTRING).u32(7).u32(3).text("xyz"), 0},
        {"DSKKELPSTRING output", Bytes().cell(DSKKELPSTRING, USAGE_OUTPUT).u32(7), 0},
        {"DSKPROPERTYDESC",
         Bytes()
             .cell(DSKPROPERTYDESC)
             .u8(1)
             .u16(2)
             .u32(3)
             .u32(4)
             .u16(5)
             .u16(6)
             .u16(7)
             .u16(8)
             .u8(9)
             .u8(10)
             .u8(11)
             .u8(12)
             .u16(13)
             .u32(14)
             .zeros(33),
         4 + 29},
        {"DSKKELPBINARY", Bytes().cell(DSKKELPBINARY).u32(9).u32(4).u32(0x01020304), 0},
        {"DSKKELPBINARY output", Bytes().cell(DSKKELPBINARY, USAGE_OUTPUT).u32(9), 0},
        {"DSKBINARYBLOCKPOINTER", Bytes().cell(DSKBINARYBLOCKPOINTER).u32(5).u32(6).u32(7).u32(8),
         0},
        {"DSKCLASSFEATURELEVEL", Bytes().cell(DSKCLASSFEATURELEVEL).u16(1).u16(2).u8(3).u32(0), 0},
        {"DSKINTERFACEFEATURE", Bytes().cell(DSKINTERFACEFEATURE).u16(11).u16(12), 0},
    };
}

TEST(CellConversion, EveryFormatRoundTripsThroughBigEndian) {
    const auto* big = peer(KdiBigEndian);
    for (const CellCase& c : everyFormat()) {
        SCOPED_TRACE(c.name);
        const unsigned size = c.converted ? c.converted : unsigned(c.cell.size());
        const Converted there = run(kdiConvertDskParam, local(), c.cell, big);
        ASSERT_EQ(there.result, 0);
        EXPECT_EQ(there.sourceLength, size);
        EXPECT_EQ(there.destinationLength, size);
        EXPECT_EQ(there.bytes[0], 0); // the format code, most significant byte first
        EXPECT_EQ(there.bytes[1], c.cell[0]);
        const Converted back = run(kdiConvertDskParam, big, there.bytes, local());
        ASSERT_EQ(back.result, 0);
        EXPECT_EQ(back.bytes, std::vector<uint8_t>(c.cell.begin(), c.cell.begin() + size));
        // Between equal hosts the cell is copied.
        const Converted same = run(kdiConvertDskParam, local(), c.cell, local());
        ASSERT_EQ(same.result, 0);
        EXPECT_EQ(same.bytes, c.cell);
    }
}

TEST(CellConversion, BodiesAsTheOtherHostHoldsThem) {
    const auto* big = peer(KdiBigEndian);
    EXPECT_EQ(run(kdiConvertDskParam, local(), Bytes().cell(DSKINTEGER).u32(0x11223344), big).bytes,
              hex({0, DSKINTEGER, 1, 0, 0x11, 0x22, 0x33, 0x44}));
    // Booleans and the address word of an inline text: copied, and zero.
    EXPECT_EQ(run(kdiConvertDskParam, big, hex({0, DSKBOOLEAN, 0, 0, 0x81}), local()).bytes,
              hex({DSKBOOLEAN, 0, 0, 0, 0x81}));
    EXPECT_EQ(
        run(kdiConvertDskParam, big, hex({0, DSKCSTRING, 1, 0, 1, 2, 3, 4, 'h', 'i', 0}), local())
            .bytes,
        hex({DSKCSTRING, 0, 1, 0, 0, 0, 0, 0, 'h', 'i', 0}));
    // Output-only handler-held text: the first word only.
    const Converted output = run(kdiConvertDskParam, local(),
                                 Bytes().cell(DSKKELPSTRING, USAGE_OUTPUT).u32(7).u32(99), big);
    EXPECT_EQ(output.sourceLength, 8u);
    // A key list with one key between equal hosts: 12 body bytes.
    const Converted keys = run(kdiConvertDskParam, local(),
                               Bytes().cell(DSKOIDKEYLIST).u16(1).key(3, 4).zeros(20), local());
    EXPECT_EQ(keys.sourceLength, 16u);
    EXPECT_EQ(keys.destinationLength, 16u);
}

TEST(CellConversion, TextWidensForATwoByteHost) {
    const auto* wide = peer(KdiLittleEndian, 2, KdiLittleEndian);
    const Converted c =
        run(kdiConvertDskParam, local(), Bytes().cell(DSKCSTRING).u32(0).text("abc").u8(0), wide);
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(c.destinationLength, 4u + 4u + 8u);
    EXPECT_EQ(std::vector<uint8_t>(c.bytes.begin() + 8, c.bytes.end()),
              hex({'a', 0, 'b', 0, 'c', 0, 0, 0}));

    const std::vector<uint8_t> text = Bytes().cell(DSKSTRING).u16(5).text("hello");
    const Converted there = run(kdiConvertDskParam, local(), text, wide);
    ASSERT_EQ(there.result, 0);
    EXPECT_EQ(there.destinationLength, 4u + 2u + 10u);
    EXPECT_EQ(there.bytes[4], 5); // the length word counts characters
    const Converted back = run(kdiConvertDskParam, wide, there.bytes, local());
    EXPECT_EQ(back.bytes, text);

    const std::vector<uint8_t> kelp = Bytes().cell(DSKKELPSTRING).u32(1).u32(2).text("ok");
    const Converted k = run(kdiConvertDskParam, local(), kelp, wide);
    EXPECT_EQ(k.destinationLength, 4u + 8u + 4u);
    EXPECT_EQ(run(kdiConvertDskParam, wide, k.bytes, local()).bytes, kelp);
}

// A translated text may hold fewer characters than the source bytes: the
// length words then count the characters the other host receives.
TEST(CellConversion, LengthWordsCountTheTranslatedCharacters) {
    const auto* wide = peer(KdiLittleEndian, 2, KdiLittleEndian);
    ASSERT_TRUE(kdiSetCodepage(65001));
    const Converted kelp = run(kdiConvertDskParam, local(),
                               Bytes().cell(DSKKELPSTRING).u32(0).u32(3).text("\xC3\xA9z"), wide);
    const Converted text =
        run(kdiConvertDskParam, local(), Bytes().cell(DSKSTRING).u16(3).text("\xC3\xA9z"), wide);
    ASSERT_TRUE(kdiSetCodepage(0));
    ASSERT_EQ(kelp.result, 0);
    EXPECT_EQ(kelp.bytes, Bytes().cell(DSKKELPSTRING).u32(0).u32(2).u16(0xE9).u16('z').get());
    ASSERT_EQ(text.result, 0);
    EXPECT_EQ(text.bytes, Bytes().cell(DSKSTRING).u16(2).u16(0xE9).u16('z').get());
}

TEST(CellConversion, RefusesMalformedPeerData) {
    const auto* big = peer(KdiBigEndian);
    struct Case {
        const char* what;
        std::vector<uint8_t> cell; // in the big-endian host's form
    };
    auto header = [](unsigned format, unsigned usage = 1) { return hex({0, format, usage, 0}); };
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"a header cut short", hex({0, DSKINTEGER, 1})},
        {"an integer cut short", cat(header(DSKINTEGER), hex({1, 2}))},
        {"52 keys in a key list",
         cat(cat(header(DSKOIDKEYLIST), hex({0, 52})), std::vector<uint8_t>(520, 1))},
        {"130 integers",
         cat(cat(header(DSKINTEGERLIST), hex({0, 130})), std::vector<uint8_t>(600, 1))},
        {"87 short identifiers",
         cat(cat(header(DSKSHORTOIDLIST), hex({0, 87})), std::vector<uint8_t>(600, 1))},
        {"more keys than the bytes sent",
         cat(cat(header(DSKOIDKEYLIST), hex({0, 3})), std::vector<uint8_t>(25, 1))},
        {"a text longer than a cell",
         cat(cat(header(DSKSTRING), hex({0x02, 0x03})), std::vector<uint8_t>(600, 'a'))},
        {"a text longer than the bytes sent",
         cat(cat(header(DSKSTRING), hex({0, 10})), std::vector<uint8_t>(5, 'a'))},
        {"bytes longer than a cell",
         cat(cat(header(DSKBINARY), hex({0x02, 0x07})), std::vector<uint8_t>(600, 1))},
        {"a block text longer than a cell",
         cat(cat(header(DSKSTRINGBLOCK), hex({0, 0, 0, 0, 0x02, 0x03})),
             std::vector<uint8_t>(600, 'a'))},
        {"an inline text without its NUL", cat(header(DSKCSTRING), hex({0, 0, 0, 0, 'a', 'b'}))},
        {"a handler-held text past the bytes sent",
         cat(header(DSKKELPSTRING), hex({0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xF0, 'a'}))},
        {"handler-held bytes past the bytes sent",
         cat(header(DSKKELPBINARY), hex({0, 0, 0, 1, 0, 0, 0, 9, 1, 2}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Converted r = run(kdiConvertDskParam, big, c.cell, local());
        EXPECT_EQ(r.result, KdiErrMalformed);
    }
    // The list converters hold their counts to a cell's lists, and to the
    // bytes given.
    std::vector<uint8_t> many = hex({0, 130});
    many.resize(2 + 130 * 4, 1);
    EXPECT_EQ(run(_kdiConvertIntegerList, big, many, local()).result, KdiErrMalformed);
    std::vector<uint8_t> keys = hex({0, 52});
    keys.resize(2 + 52 * 10, 1);
    EXPECT_EQ(run(_kdiConvertOidKeyList, big, keys, local()).result, KdiErrMalformed);
    const Converted list = run(_kdiConvertIntegerList, big, hex({0, 2, 0, 0, 0, 1}), local());
    EXPECT_EQ(list.result, KdiErrMalformed);
    const Converted name =
        run(_kdiConvertKomFeatureNameHandle, big, hex({0, 0, 0, 9, 0, 0, 0, 0, 'a', 'b'}), local());
    EXPECT_EQ(name.result, KdiErrMalformed);
}

TEST(CellConversion, FormatsWithoutConversionAreErrors) {
    const auto* big = peer(KdiBigEndian);
    for (unsigned format : {12u, 22u, 30u, 38u, 45u, 48u, 200u}) {
        SCOPED_TRACE(format);
        const std::vector<uint8_t> cell = Bytes().cell(format).zeros(16);
        std::vector<uint8_t> out(64);
        unsigned sl = unsigned(cell.size());
        unsigned dl = unsigned(out.size());
        EXPECT_EQ(kdiConvertDskParam(local(), cell.data(), sl, big, out.data(), dl),
                  KdiErrNotConvertible);
        EXPECT_EQ(sl, 4u);
        EXPECT_EQ(dl, 4u);
        EXPECT_EQ(out[1], format); // the header is converted
    }
    // A 16-byte real is held as an 8-byte one: copied between equal hosts.
    const std::vector<uint8_t> real = Bytes().cell(DSKREAL16).real8(3.5);
    EXPECT_EQ(run(kdiConvertDskParam, local(), real, local()).bytes, real);
}

TEST(CellConversion, DestinationTooSmallReportsTheRoomNeeded) {
    const auto* wide = peer(KdiLittleEndian, 2, KdiLittleEndian);
    const std::vector<uint8_t> cell = Bytes().cell(DSKKELPSTRING).u32(0).u32(10).text("0123456789");
    std::vector<uint8_t> out(20);
    unsigned sl = unsigned(cell.size());
    unsigned dl = 20;
    EXPECT_EQ(kdiConvertDskParam(local(), cell.data(), sl, wide, out.data(), dl),
              KdiErrBufferTooSmall);
    EXPECT_EQ(dl, 4u + 8u + 20u);
    // An inline text that would outgrow its cell for the wider host.
    const std::vector<uint8_t> longText =
        Bytes().cell(DSKSTRING).u16(300).text(std::string(300, 'x'));
    EXPECT_EQ(run(kdiConvertDskParam, local(), longText, wide).result, KdiErrMalformed);
}

TEST(ListConversion, ListsCarryTheirCounts) {
    const auto* big = peer(KdiBigEndian);
    const std::vector<uint8_t> entries = Bytes().u16(2).u32(0x01020304).u32(5);
    const Converted there = run(_kdiConvertDskParamList, local(), entries, big);
    ASSERT_EQ(there.result, 0);
    EXPECT_EQ(there.bytes, hex({0, 2, 1, 2, 3, 4, 0, 0, 0, 5}));
    EXPECT_EQ(run(_kdiConvertDskBufferList, big, there.bytes, local()).bytes, entries);
    const std::vector<uint8_t> name = Bytes().u32(0).u32(0).text("name").u8(0);
    const Converted n = run(_kdiConvertKomFeatureNameHandle, local(), name, big);
    ASSERT_EQ(n.result, 0);
    EXPECT_EQ(n.bytes, name);
}

} // namespace
