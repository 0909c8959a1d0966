// Compression and base64: implode/explode and zlib round trips through the
// cell front ends and the stream front end, the header bytes, known streams,
// damaged input (refused, never overrun: the build runs under AddressSanitizer),
// the zlib binding's failure modes, the CRC-32 and the base64 codec.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "compression.h"
#include "dsk_param.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kom_log.h"
#include "kos_direct_file.h"
#include "kos_services.h"
#include "param_cells.h"

KELPTEST_OWN_INI_FILE();

namespace {

using Bytes = std::string;

const unsigned char* u8(const Bytes& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// A handler-held result cell, made in place (its owner is itself) and freed
// at the end.
struct Cell {
    DskParam cell;
    explicit Cell(PFormat format = DSKKELPBINARY) {
        std::memset(&cell, 0xCD, sizeof cell);
        if (format == DSKKELPSTRING)
            EXPECT_EQ(0, paramCreateKelpString(&cell, nullptr, 0, 0xFFFFFFFFu));
        else if (format == DSKANY)
            EXPECT_EQ(0, paramCreateKelpAny(&cell));
        else
            EXPECT_EQ(0, paramCreateKelpBinary(&cell, nullptr, 0, 0xFFFFFFFFu));
    }
    ~Cell() { paramDeleteKelpAny(&cell); }
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;

    // So that &result reads as it does with a plain DskParam.
    DskParam* operator&() { return &cell; }
    PFormat format() const { return cell.header.format; }
    Bytes value() const {
        if (!cell.body.kelpValue.item) return {};
        bool text = cell.header.format == DSKKELPSTRING;
        void* data = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(0, cell.body.kelpValue.handler(text ? DSKOP_TEXT_GET : DSKOP_BYTES_GET,
                                                 cell.body.kelpValue.owner, &data, &length));
        return Bytes(static_cast<const char*>(data), length);
    }
};

Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes s(n, '\0');
    for (char& c : s)
        c = char(rng());
    return s;
}

Bytes textLike(size_t n, unsigned seed) {
    static const char* words[] = {"object ", "manager ", "journal ", "page ",  "cache ",
                                  "the ",    "of ",      "and\r\n",  "value ", "Kelp "};
    std::mt19937 rng(seed);
    Bytes s;
    while (s.size() < n)
        s += words[rng() % 10];
    s.resize(n);
    return s;
}

// Inputs every round trip runs over: empty, one byte, odd sizes, large,
// incompressible, highly compressible and text.
struct Sample {
    const char* name;
    Bytes data;
};

std::vector<Sample> samples() {
    return {
        {"empty", ""},
        {"one byte", "A"},
        {"two bytes", Bytes("\0\xff", 2)},
        {"odd random", randomBytes(12345, 1)},
        {"random at the dictionary bound", randomBytes(16384, 2)},
        {"random past the dictionary bound", randomBytes(16385, 3)},
        {"large random", randomBytes(300001, 4)},
        {"zeros", Bytes(200003, '\0')},
        {"short period",
         [] {
             Bytes s;
             while (s.size() < 100000)
                 s += "ab";
             return s;
         }()},
        {"text", textLike(70001, 5)},
        {"all byte values",
         [] {
             Bytes s;
             for (int r = 0; r < 40; ++r)
                 for (int i = 0; i < 256; ++i)
                     s += char(i);
             return s;
         }()},
    };
}

// The bits of a stream written in order, first bit into bit 0 of each byte.
Bytes packBits(const std::string& bits) {
    Bytes out((bits.size() + 7) / 8, '\0');
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') out[i / 8] = char(out[i / 8] | (1 << (i % 8)));
    return out;
}

std::string bitsOf(unsigned value, unsigned count) {
    std::string s;
    for (unsigned i = 0; i < count; ++i)
        s += (value >> i) & 1 ? '1' : '0';
    return s;
}

using kelptest::LogCapture;

int expandWithRealZlib(const Bytes& stream, size_t expectedSize, Bytes& out) {
    out.assign(expectedSize + 1, '\0');
    uLongf length = out.size();
    int rc = komutilZLib().uncompress(reinterpret_cast<Bytef*>(out.data()), &length, u8(stream),
                                      stream.size());
    out.resize(length);
    return rc;
}

} // namespace

// ---------------------------------------------------------------------------
// implode / explode

TEST(Implode, RoundTripsWithTheHeaderOfModeAndDictionary) {
    for (const Sample& s : samples()) {
        for (bool text : {false, true}) {
            SCOPED_TRACE(std::string(s.name) + (text ? " as text" : " as bytes"));
            Cell packed;
            ASSERT_EQ(0, doCompress(text, u8(s.data), unsigned(s.data.size()), &packed));
            Bytes stream = packed.value();
            ASSERT_GE(stream.size(), 2u);
            EXPECT_EQ(text ? 1 : 0, stream[0]) << "literal mode";
            EXPECT_EQ(s.data.size() < 16385 ? 4 : 6, stream[1]) << "dictionary size";

            Cell unpacked(text ? DSKKELPSTRING : DSKKELPBINARY);
            unsigned produced = 12345;
            ASSERT_EQ(
                0, doUncompress(text, u8(stream), unsigned(stream.size()), &unpacked, &produced));
            EXPECT_EQ(s.data.size(), produced);
            EXPECT_TRUE(unpacked.value() == s.data);
        }
    }
}

TEST(Implode, CompressesRepetitiveDataAndBoundsIncompressibleData) {
    Bytes zeros(100000, '\0');
    Bytes text = textLike(100000, 9);
    Bytes noise = randomBytes(100000, 9);
    Cell a, b, c;
    ASSERT_EQ(0, doCompress(false, u8(zeros), unsigned(zeros.size()), &a));
    ASSERT_EQ(0, doCompress(true, u8(text), unsigned(text.size()), &b));
    ASSERT_EQ(0, doCompress(false, u8(noise), unsigned(noise.size()), &c));
    EXPECT_LT(a.value().size(), zeros.size() / 50);
    EXPECT_LT(b.value().size(), text.size() / 2);
    // Literals cost nine bits in binary mode.
    EXPECT_LE(c.value().size(), noise.size() * 9 / 8 + 8);
}

TEST(Implode, ExpandsKnownStreams) {
    struct Case {
        const char* name;
        Bytes stream;
        Bytes expected;
    };
    const std::string end = "1"
                            "0000000"
                            "11111111"; // length 519
    const Case cases[] = {
        // Binary literals 'A' 'I', then length 11 at distance 2.
        {"published example", Bytes("\x00\x04\x82\x24\x25\x8f\x80\x7f", 8), "AIAIAIAIAIAIA"},
        // 'a' 'b', then a length-2 match (two low distance bits) at distance 2.
        {"length two",
         Bytes("\x00\x04", 2) + packBits("0" + bitsOf('a', 8) + "0" + bitsOf('b', 8) +
                                         "1"
                                         "101"
                                         "11"
                                         "10" +
                                         end),
         "abab"},
        // A 4096-byte dictionary: six low distance bits (distance 64 + 1).
        {"large dictionary",
         Bytes("\x00\x06", 2) +
             [&] {
                 std::string bits;
                 for (int i = 0; i < 65; ++i)
                     bits += "0" + bitsOf('a' + i % 26, 8);
                 // Length 3 (code 00, sent 11), distance 65: high part 1 (code 0100,
                 // sent 1011), low six bits 0.
                 return packBits(bits +
                                 "1"
                                 "11"
                                 "1011" +
                                 bitsOf(0, 6) + end);
             }(),
         [] {
             Bytes s;
             for (int i = 0; i < 65; ++i)
                 s += char('a' + i % 26);
             return s + s.substr(0, 3);
         }()},
        {"nothing", Bytes("\x01\x05", 2) + packBits(end), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cell out;
        unsigned produced = 0;
        ASSERT_EQ(0, doUncompress(false, u8(c.stream), unsigned(c.stream.size()), &out, &produced));
        EXPECT_EQ(c.expected, out.value());
        EXPECT_EQ(c.expected.size(), produced);
        // The same stream behind the implode header byte.
        Cell alt;
        Bytes block = "\x0A" + c.stream;
        ASSERT_EQ(0, doAltUncompress(false, u8(block), unsigned(block.size()), &alt));
        EXPECT_EQ(c.expected, alt.value());
    }
}

TEST(Implode, RefusesDamagedStreams) {
    Bytes data = textLike(5000, 11) + randomBytes(3000, 11);
    Cell packed;
    ASSERT_EQ(0, doCompress(true, u8(data), unsigned(data.size()), &packed));
    const Bytes good = packed.value();
    const std::string end = "1"
                            "0000000"
                            "11111111";

    struct Case {
        std::string name;
        Bytes stream;
    };
    std::vector<Case> cases = {
        {"empty", ""},
        {"header only", Bytes("\x00\x04", 2)},
        {"one header byte", Bytes("\x00", 1)},
        {"unknown mode", Bytes("\x02\x04", 2) + packBits(end)},
        {"dictionary too small", Bytes("\x00\x03", 2) + packBits(end)},
        {"dictionary too large", Bytes("\x00\x07", 2) + packBits(end)},
        {"distance before the start", Bytes("\x00\x04", 2) + packBits("1"
                                                                      "11"
                                                                      "11"
                                                                      "0000" +
                                                                      end)},
        {"distance past the output so far", Bytes("\x00\x04", 2) + packBits("0" + bitsOf('x', 8) +
                                                                            "1"
                                                                            "11"
                                                                            "11"
                                                                            "1000" +
                                                                            end)},
    };
    for (size_t cut : {size_t(3), good.size() / 2, good.size() - 1})
        cases.push_back({"cut to " + std::to_string(cut), good.substr(0, cut)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cell out;
        EXPECT_EQ(KOM_ERR_EXPAND_FAILED,
                  doUncompress(false, u8(c.stream), unsigned(c.stream.size()), &out, nullptr));
    }

    // Every prefix lacks the end code; every single damaged byte is refused
    // or expanded within bounds.
    for (size_t cut = 0; cut < good.size(); cut += 97) {
        Cell out;
        ASSERT_EQ(KOM_ERR_EXPAND_FAILED,
                  doUncompress(false, u8(good), unsigned(cut), &out, nullptr))
            << "cut " << cut;
    }
    std::mt19937 rng(12);
    for (int i = 0; i < 300; ++i) {
        Bytes bad = good;
        bad[rng() % bad.size()] ^= char(1 + rng() % 255);
        Cell out;
        int rc = doUncompress(true, u8(bad), unsigned(bad.size()), &out, nullptr);
        ASSERT_TRUE(rc == 0 || rc == KOM_ERR_EXPAND_FAILED) << rc;
    }
    for (int i = 0; i < 200; ++i) {
        Bytes noise = Bytes(i % 2 ? "\x01\x06" : "\x00\x04", 2) +
                      randomBytes(1 + rng() % 3000, 100 + unsigned(i));
        Cell out;
        int rc = doUncompress(false, u8(noise), unsigned(noise.size()), &out, nullptr);
        ASSERT_TRUE(rc == 0 || rc == KOM_ERR_EXPAND_FAILED) << rc;
    }
}

TEST(Implode, ResultCellsMustTakeAppendedData) {
    DskParam integer;
    std::memset(&integer, 0, sizeof integer);
    integer.header.format = DSKINTEGER;
    EXPECT_EQ(1000, doCompress(false, u8(Bytes("abc")), 3, &integer));
    EXPECT_EQ(1000, doUncompress(false, u8(Bytes("abc")), 3, &integer, nullptr));

    // An untyped cell becomes a byte string with the first append.
    Cell any(DSKANY);
    ASSERT_EQ(0, doCompress(false, u8(Bytes("abcabcabc")), 9, &any));
    EXPECT_EQ(DSKKELPBINARY, any.format());
}

// ---------------------------------------------------------------------------
// Self-describing blocks

TEST(AltCompress, ZlibBlocksRoundTripAndAreRealZlibStreams) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        Cell packed;
        ASSERT_EQ(0, doAltCompress(false, u8(s.data), unsigned(s.data.size()),
                                   KOM_CMP_METHOD_ZLIB + 6 * 256, &packed));
        Bytes block = packed.value();
        ASSERT_GE(block.size(), 3u);
        EXPECT_EQ(0x09, block[0]);
        EXPECT_EQ(0x78, static_cast<unsigned char>(block[1]));
        EXPECT_EQ(0x9C, static_cast<unsigned char>(block[2])) << "zlib level 6";

        Bytes viaZlib;
        ASSERT_EQ(Z_OK, expandWithRealZlib(block.substr(1), s.data.size(), viaZlib));
        EXPECT_TRUE(viaZlib == s.data);

        Cell unpacked;
        ASSERT_EQ(0, doAltUncompress(false, u8(block), unsigned(block.size()), &unpacked));
        EXPECT_TRUE(unpacked.value() == s.data);
    }
}

TEST(AltCompress, MethodSelectsAlgorithmLevelAndHeader) {
    const Bytes data = textLike(20000, 21);
    struct Case {
        int method;
        unsigned char header;
        unsigned char second; // zlib: the level flags; implode: the literal mode
    };
    const Case cases[] = {
        {KOM_CMP_METHOD_ZLIB + 9 * 256, 0x09, 0xDA},
        {KOM_CMP_METHOD_ZLIB + 1 * 256, 0x09, 0x01},
        {KOM_CMP_METHOD_IMPLODE, 0x0A, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        Cell packed;
        ASSERT_EQ(0, doAltCompress(true, u8(data), unsigned(data.size()), c.method, &packed));
        Bytes block = packed.value();
        ASSERT_GE(block.size(), 3u);
        EXPECT_EQ(c.header, static_cast<unsigned char>(block[0]));
        EXPECT_EQ(c.second, static_cast<unsigned char>(block[c.header == 0x09 ? 2 : 1]));
        // Expanded as text into a text cell.
        Cell unpacked(DSKKELPSTRING);
        ASSERT_EQ(0, doAltUncompress(true, u8(block), unsigned(block.size()), &unpacked));
        EXPECT_EQ(DSKKELPSTRING, unpacked.format());
        EXPECT_TRUE(unpacked.value() == data);
        // Readers look at bits 0 to 2 only.
        block[0] = char(block[0] & 0x07);
        Cell again;
        ASSERT_EQ(0, doAltUncompress(false, u8(block), unsigned(block.size()), &again));
        EXPECT_TRUE(again.value() == data);
    }

    Cell out;
    EXPECT_EQ(1002, doAltCompress(false, u8(data), 10, 'x', &out));
    EXPECT_EQ(1002, doAltUncompress(false, u8(Bytes("\x0B\x78\x9C")), 3, &out));
    EXPECT_EQ(1002, doAltUncompress(false, u8(Bytes("\x08\x78\x9C")), 3, &out));
    EXPECT_EQ(KOM_ERR_COMPRESS_FAILED,
              doAltCompress(false, u8(data), 10, KOM_CMP_METHOD_ZLIB + 10 * 256, &out))
        << "no zlib level 10";
}

TEST(AltCompress, RefusesDamagedZlibBlocks) {
    const Bytes data = textLike(90000, 31) + randomBytes(20000, 31);
    Cell packed;
    ASSERT_EQ(0, doAltCompress(false, u8(data), unsigned(data.size()),
                               KOM_CMP_METHOD_ZLIB + 6 * 256, &packed));
    const Bytes good = packed.value();

    LogCapture log;
    std::vector<Bytes> bad = {
        "",
        "\x09",
        Bytes("\x09\x78", 2),
        "\x09" + Bytes(40, 'x'),
        good.substr(0, good.size() / 2),
        good.substr(0, good.size() - 1), // the checksum cut short
    };
    for (const Bytes& b : bad) {
        Cell out;
        EXPECT_EQ(KOM_ERR_EXPAND_FAILED, doAltUncompress(false, u8(b), unsigned(b.size()), &out))
            << "length " << b.size();
    }
    EXPECT_NE(std::string::npos, log.text().find("ZlibUncompress: inflate failed - "));

    std::mt19937 rng(32);
    for (int i = 0; i < 200; ++i) {
        Bytes b = good;
        b[1 + rng() % (b.size() - 1)] ^= char(1 + rng() % 255);
        Cell out;
        int rc = doAltUncompress(false, u8(b), unsigned(b.size()), &out);
        ASSERT_TRUE(rc == 0 || rc == KOM_ERR_EXPAND_FAILED) << rc;
        if (rc == 0) {
            EXPECT_TRUE(out.value() == data) << "a damaged stream passed its checksum";
        }
    }
}

// ---------------------------------------------------------------------------
// The stream front end

namespace {

// Hands out an input in DirectBuffers of varying sizes and collects the
// output; records how it was called.
struct StreamIo {
    Bytes input;
    std::vector<size_t> chunkSizes; // cycled
    size_t position = 0;
    size_t chunkIndex = 0;
    DirectBuffer buffer;
    Bytes output;
    int releases = 0;
    int readsAfterEnd = 0;
    bool endGiven = false;
    size_t failWriteAfter = SIZE_MAX; // bytes accepted before the writer refuses
    int reads = 0;
    int writes = 0;

    static unsigned read(DirectBuffer** buffer, void* user, bool* end) {
        StreamIo& io = *static_cast<StreamIo*>(user);
        ++io.reads;
        if (*end) { // the release call
            ++io.releases;
            *buffer = nullptr;
            return 0;
        }
        if (io.endGiven) ++io.readsAfterEnd;
        size_t want = io.chunkSizes[io.chunkIndex++ % io.chunkSizes.size()];
        size_t n = std::min(want, io.input.size() - io.position);
        EXPECT_EQ(0, io.buffer.changeSize(unsigned(n ? n : 1)));
        if (n) {
            EXPECT_EQ(0, io.buffer.putData(io.input.data() + io.position, 0, unsigned(n)));
        }
        io.position += n;
        *end = io.endGiven = io.position == io.input.size();
        *buffer = &io.buffer;
        return unsigned(n);
    }
    static unsigned write(char* data, unsigned* length, void* user) {
        StreamIo& io = *static_cast<StreamIo*>(user);
        ++io.writes;
        if (io.output.size() + *length > io.failWriteAfter) return 5;
        io.output.append(data, *length);
        return 0;
    }
};

} // namespace

TEST(StreamCompression, RoundTripsThroughCallbacksAtEachLevel) {
    struct Case {
        const char* name;
        Bytes data;
        CompressionLevel level;
        unsigned char levelFlags;
        std::vector<size_t> inChunks;
        std::vector<size_t> outChunks;
    };
    const Case cases[] = {
        {"one byte", "z", CompressionLevel::Normal, 0x5E, {64}, {1}},
        {"text", textLike(250000, 41), CompressionLevel::Maximum, 0xDA, {65536}, {7, 4096, 1}},
        {"random",
         randomBytes(150001, 42),
         CompressionLevel::Fast,
         0x01,
         {1000, 33, 70000},
         {65536}},
        {"zeros", Bytes(500000, '\0'), CompressionLevel::InvalidLevel, 0x01, {4096}, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamIo in;
        in.input = c.data;
        in.chunkSizes = c.inChunks;
        ASSERT_EQ(0, cmpCompressBinary(StreamIo::read, StreamIo::write, c.level, &in));
        EXPECT_EQ(1, in.releases);
        EXPECT_EQ(0, in.readsAfterEnd);
        ASSERT_GE(in.output.size(), 2u);
        EXPECT_EQ(0x78, static_cast<unsigned char>(in.output[0]));
        EXPECT_EQ(c.levelFlags, static_cast<unsigned char>(in.output[1]));

        Bytes viaZlib;
        ASSERT_EQ(Z_OK, expandWithRealZlib(in.output, c.data.size(), viaZlib));
        EXPECT_TRUE(viaZlib == c.data);

        StreamIo out;
        out.input = in.output;
        out.chunkSizes = c.outChunks;
        ASSERT_EQ(0, cmpExpandBinary(StreamIo::read, StreamIo::write, &out));
        EXPECT_EQ(1, out.releases);
        EXPECT_TRUE(out.output == c.data);
    }
}

TEST(StreamCompression, FailuresAreReportedNotSwallowed) {
    const Bytes data = textLike(200000, 51);
    StreamIo packed;
    packed.input = data;
    packed.chunkSizes = {10000};
    ASSERT_EQ(0,
              cmpCompressBinary(StreamIo::read, StreamIo::write, CompressionLevel::Fast, &packed));
    const Bytes stream = packed.output;

    LogCapture log;
    {
        SCOPED_TRACE("empty input");
        StreamIo io;
        io.chunkSizes = {100};
        EXPECT_EQ(KOM_ERR_COMPRESS_FAILED, cmpCompressBinary(StreamIo::read, StreamIo::write,
                                                             CompressionLevel::Normal, &io));
        EXPECT_EQ(1, io.releases);
        EXPECT_EQ(0, io.writes);
    }
    {
        SCOPED_TRACE("compressed output refused");
        StreamIo io;
        io.input = data;
        io.chunkSizes = {1000};
        io.failWriteAfter = 0;
        EXPECT_EQ(KOM_ERR_COMPRESS_FAILED, cmpCompressBinary(StreamIo::read, StreamIo::write,
                                                             CompressionLevel::Normal, &io));
        EXPECT_EQ(1, io.writes);
        EXPECT_EQ(1, io.releases);
    }
    {
        SCOPED_TRACE("expanded output refused");
        StreamIo io;
        io.input = stream;
        io.chunkSizes = {5000};
        io.failWriteAfter = 40000;
        EXPECT_EQ(KOM_ERR_EXPAND_FAILED, cmpExpandBinary(StreamIo::read, StreamIo::write, &io));
        EXPECT_EQ(2, io.writes) << "stops at the first refusal";
        EXPECT_EQ(1, io.releases);
    }
    for (size_t cut : {size_t(0), size_t(1), stream.size() / 3, stream.size() - 4}) {
        SCOPED_TRACE("cut to " + std::to_string(cut));
        StreamIo io;
        io.input = stream.substr(0, cut);
        io.chunkSizes = {777};
        EXPECT_EQ(KOM_ERR_EXPAND_FAILED, cmpExpandBinary(StreamIo::read, StreamIo::write, &io));
        EXPECT_EQ(1, io.releases);
    }
    {
        SCOPED_TRACE("damaged");
        StreamIo io;
        io.input = stream;
        io.input[stream.size() / 2] ^= 0x5A;
        io.chunkSizes = {4096};
        EXPECT_EQ(KOM_ERR_EXPAND_FAILED, cmpExpandBinary(StreamIo::read, StreamIo::write, &io));
    }
    std::string lines = log.text();
    EXPECT_NE(std::string::npos, lines.find("cmpCompressBinary: implode failed - 99"));
    EXPECT_NE(std::string::npos, lines.find("cmpExpandBinary: explode failed - "));
}

TEST(StreamCompression, OneShotCallsAreZlibs) {
    const Bytes data = textLike(30000, 61);
    ASSERT_EQ(0, doZlibInit());
    Bytes packed(data.size() + data.size() / 100 + 64, '\0');
    unsigned long packedLength = packed.size();
    ASSERT_EQ(Z_OK, doZlibCompress(reinterpret_cast<unsigned char*>(packed.data()), &packedLength,
                                   u8(data), data.size(), 9));
    packed.resize(packedLength);

    Bytes back(data.size(), '\0');
    unsigned long backLength = back.size();
    ASSERT_EQ(Z_OK, doZlibUncompress(reinterpret_cast<unsigned char*>(back.data()), &backLength,
                                     u8(packed), packed.size()));
    EXPECT_EQ(data.size(), backLength);
    EXPECT_TRUE(back == data);

    // zlib's own results come back unchanged.
    unsigned long small = 10;
    EXPECT_EQ(Z_BUF_ERROR, doZlibUncompress(reinterpret_cast<unsigned char*>(back.data()), &small,
                                            u8(packed), packed.size()));

    // The one-shot stream is a zlib block's stream.
    Cell out;
    Bytes block = "\x09" + packed;
    ASSERT_EQ(0, doAltUncompress(false, u8(block), unsigned(block.size()), &out));
    EXPECT_TRUE(out.value() == data);
}

// ---------------------------------------------------------------------------
// The zlib binding

TEST(ZLibDescTest, BindsTheLibraryOnceAndCopiesItsVersion) {
    ZLibDesc z(true);
    EXPECT_EQ(0, z.getLoadResult());
    ASSERT_TRUE(z.isProcLoaded());
    const char* version = z.zlibVersion();
    ASSERT_NE(nullptr, version);
    EXPECT_EQ('1', version[0]);

    ZLibDesc copy(z);
    EXPECT_TRUE(copy.isProcLoaded());
    EXPECT_NE(version, copy.zlibVersion()) << "a copy has its own version text";
    EXPECT_STREQ(version, copy.zlibVersion());
    z.allowLibReload();
    EXPECT_TRUE(z.isProcLoaded());
}

TEST(ZLibDescTest, MissingLibraryOrEntriesGiveTheLoadError) {
    struct Case {
        const char* library;
        int error;
    };
    const Case cases[] = {
        {"libkelp_absent_zlib.so.1", 1006},
        {"libm.so.6", 1008}, // loads, but has none of the entry points
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        LogCapture log;
        ZLibDesc z(true, c.library);
        kosSetLastError(0);
        EXPECT_FALSE(z.isProcLoaded());
        EXPECT_EQ(c.error, kosGetLastError());
        EXPECT_EQ(c.error, z.getLoadResult());
        // Not retried: still the same answer without a new attempt.
        kosSetLastError(0);
        EXPECT_FALSE(z.isProcLoaded());
        EXPECT_EQ(c.error, kosGetLastError());

        z_stream zs{};
        kosSetLastError(0);
        EXPECT_EQ(-1, z.deflateInit_(&zs, 6, "1.2.2", int(sizeof zs)));
        EXPECT_EQ(1008, kosGetLastError());
        uLongf length = 0;
        EXPECT_EQ(-1, z.uncompress(nullptr, &length, nullptr, 0));
        EXPECT_EQ(nullptr, z.zlibVersion());
        if (c.error == 1008) {
            std::string lines = log.text();
            EXPECT_NE(std::string::npos,
                      lines.find("ZLibDesc: Unable to get address of 'deflate' in 'libm.so.6'"));
            EXPECT_NE(std::string::npos, lines.find("'zlibVersion'"));
        }
    }
}

// ---------------------------------------------------------------------------
// CRC-32

TEST(Crc32, MatchesTheCheckValueAndChains) {
    const char* check = "123456789";
    unsigned length = 9;
    unsigned crc = 0xFFFFFFFFu;
    EXPECT_EQ(0x340BC6D9u, cmpCRC32(check, &length, &crc)) << "no final inversion";
    EXPECT_EQ(0xCBF43926u, ~crc);
    EXPECT_EQ(9u, length);

    // In chunks: the same running value.
    const Bytes data = randomBytes(10007, 71);
    unsigned whole = 0xFFFFFFFFu, chunked = 0xFFFFFFFFu;
    unsigned all = unsigned(data.size());
    cmpCRC32(data.data(), &all, &whole);
    for (size_t at = 0; at < data.size(); at += 1000) {
        unsigned n = unsigned(std::min<size_t>(1000, data.size() - at));
        cmpCRC32(data.data() + at, &n, &chunked);
    }
    EXPECT_EQ(whole, chunked);

    unsigned none = 0;
    unsigned value = 0x12345678u;
    EXPECT_EQ(0x12345678u, cmpCRC32("", &none, &value));
}

// ---------------------------------------------------------------------------
// Base64

namespace {

std::string encode(const Bytes& data, bool oneLine, int* rc = nullptr) {
    char* text = nullptr;
    int length = -1;
    int result = base64Encode(u8(data), unsigned(data.size()), &text, &length, oneLine);
    if (rc) *rc = result;
    if (result) return "<" + std::to_string(result) + ">";
    EXPECT_EQ(std::strlen(text), size_t(length));
    std::string s(text, size_t(length));
    base64Free(text);
    return s;
}

int decode(const std::string& text, Bytes& out) {
    unsigned char* bytes = nullptr;
    int length = -1;
    int rc = base64Decode(text.c_str(), &bytes, &length);
    out.assign(reinterpret_cast<const char*>(bytes), bytes ? size_t(length) : 0);
    if (!bytes) {
        EXPECT_EQ(0, length);
    }
    base64Free(bytes);
    return rc;
}

} // namespace

TEST(Base64, PassesTheStandardVectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
    };
    for (const auto& [plain, coded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(coded, encode(plain, false));
        Bytes back;
        EXPECT_EQ(0, decode(coded, back));
        EXPECT_EQ(plain, back);
    }
    EXPECT_EQ("AA==", encode(Bytes(1, '\0'), true));
    EXPECT_EQ("+/8=", encode(Bytes("\xfb\xff", 2), true)) << "the last two letters";
}

TEST(Base64, BreaksLinesAfterSeventySixCharacters) {
    struct Case {
        size_t bytes;
        bool oneLine;
        size_t length;
        std::vector<size_t> breaksAt;
    };
    const Case cases[] = {
        {57, false, 76, {}},     {58, false, 82, {76}},        {58, true, 80, {}},
        {114, false, 154, {76}}, {115, false, 160, {76, 154}}, {1000, true, 1336, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + (c.oneLine ? " one line" : ""));
        const Bytes data = randomBytes(c.bytes, unsigned(c.bytes));
        std::string text = encode(data, c.oneLine);
        EXPECT_EQ(c.length, text.size());
        std::vector<size_t> breaks;
        for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
            breaks.push_back(at);
        EXPECT_EQ(c.breaksAt, breaks);
        Bytes back;
        EXPECT_EQ(0, decode(text, back)) << "line breaks are skipped";
        EXPECT_TRUE(back == data);
    }
    for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(4095), size_t(100000)}) {
        const Bytes data = randomBytes(n, unsigned(n) + 7);
        Bytes back;
        ASSERT_EQ(0, decode(encode(data, false), back));
        EXPECT_TRUE(back == data) << n;
    }
}

TEST(Base64, DecodingChecksThePadding) {
    struct Case {
        const char* text;
        int rc;
        Bytes bytes;
    };
    const Case cases[] = {
        {"YQ", 1420, ""},        {"YQ==", 0, "a"},
        {"Y Q==", 0, "a"},       {"YQ= =", 1420, ""},
        {"YWJj=rest", 0, "abc"}, {"YWI=", 0, "ab"},
        {"YWJjZA", 1420, "abc"}, // the partial result is handed out
        {"Y===", 1420, ""},      {"=", 0, ""},
        {"*** \r\n", 0, ""},     {"Zm9v\r\nYmFy", 0, "foobar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes out;
        EXPECT_EQ(c.rc, decode(c.text, out));
        EXPECT_EQ(c.bytes, out);
    }
    unsigned char* bytes = reinterpret_cast<unsigned char*>(1);
    int length = 7;
    EXPECT_EQ(0, base64Decode(nullptr, &bytes, &length));
    EXPECT_EQ(nullptr, bytes);
    EXPECT_EQ(0, length);
}
