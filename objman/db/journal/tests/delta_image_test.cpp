// Delta images: the entries a comparison produces, the two delta forms, and
// redo and undo of random updates (with length changes) giving back the
// after and the before image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "journal/delta_image.h"
#include "journal/journal_records.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using Bytes = std::vector<uint8_t>;

// A record image around data: type 1, length, data, closing tag.
Bytes imageOf(const Bytes& data) {
    Bytes image(data.size() + ImageOverhead);
    image[0] = 1;
    le::putU32(image.data() + 1, uint32_t(image.size()));
    if (!data.empty()) std::memcpy(image.data() + ImageTagLength, data.data(), data.size());
    image[image.size() - 5] = 1;
    le::putU32(image.data() + image.size() - 4, uint32_t(image.size()));
    return image;
}

Bytes dataOf(const Bytes& image, uint32_t dataLength) {
    return Bytes(image.begin() + ImageTagLength, image.begin() + ImageTagLength + dataLength);
}

struct Entry {
    uint32_t offset;
    Bytes bytes;
};
std::vector<Entry> entriesOf(const uint8_t* p, uint32_t count) {
    std::vector<Entry> entries;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t n = le::getU32(p + 4);
        entries.push_back({le::getU32(p), Bytes(p + 8, p + 8 + n)});
        p += 8 + n;
    }
    return entries;
}

struct FullDelta {
    DeltaHeader header;
    Bytes buffer;
};
FullDelta fullDelta(const Bytes& before, const Bytes& after) {
    FullDelta d;
    Bytes image = imageOf(before);
    d.buffer.resize(image.size() + after.size() + deltaOverhead());
    buildDelta(d.buffer.data(), uint32_t(d.buffer.size()), d.header, image.data(),
               uint32_t(image.size()), after.data(), uint32_t(after.size()));
    return d;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(DeltaImage, ComparisonEntries) {
    struct Case {
        const char* what;
        std::string before, after;
        bool newBytesOnly;
        std::vector<std::pair<uint32_t, std::string>> entries;
    } cases[] = {
        {"identical", "0123456789", "0123456789", false, {}},
        {"one byte", "0123456789", "0x23456789", false, {{1, "1x"}}},
        {"one byte, new bytes only", "0123456789", "0x23456789", true, {{1, "x"}}},
        {"8 equal bytes between changes: one entry", "abcdefghijkl", "aXcdefghijYl", false,
         {{1, "bcdefghijkXcdefghijY"}}},
        {"9 equal bytes between changes: two entries", "abcdefghijklm", "aXcdefghijkYm", false,
         {{1, "bX"}, {11, "lY"}}},
        {"trailing equal bytes stay out", "abcdef", "aXYdef", true, {{1, "XY"}}},
        {"shrinking full delta: tail of the before data", "0123456789", "0123456", false,
         {{7, "789"}}},
        {"growing full delta: tail of the after data", "0123", "0123xyz", false, {{4, "xyz"}}},
        {"shrinking new-bytes delta: no tail", "0123456789", "0x23456", true, {{1, "x"}}},
        {"growing new-bytes delta: tail", "0123", "0x23ab", true, {{1, "x"}, {4, "ab"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes before = bytesOf(c.before), after = bytesOf(c.after);
        Bytes buffer(before.size() + after.size() + 64);
        DeltaHeader h;
        diffImages(buffer.data(), uint32_t(buffer.size()), 0, h, c.newBytesOnly, before.data(),
                   uint32_t(before.size()), after.data(), uint32_t(after.size()));
        ASSERT_EQ(h.count, c.entries.size());
        uint32_t length = 0;
        std::vector<Entry> got = entriesOf(buffer.data(), h.count);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].offset, c.entries[i].first);
            EXPECT_EQ(std::string(got[i].bytes.begin(), got[i].bytes.end()), c.entries[i].second);
            length += 8 + uint32_t(got[i].bytes.size());
        }
        EXPECT_EQ(h.length, length);
    }
}

TEST(DeltaImage, FullDeltaHeaderAndTail) {
    FullDelta d = fullDelta(bytesOf("0123456789"), bytesOf("0123456"));
    EXPECT_EQ(d.header.beforeLength, 20u);
    EXPECT_EQ(d.header.afterLength, 17u);
    EXPECT_EQ(d.header.count, 1u);
    EXPECT_EQ(d.header.length, 11u);
    EXPECT_EQ(deltaOverhead(), 18u);

    // Undo restores the cut bytes; redo copies nothing for the tail.
    Bytes image = imageOf(bytesOf("0123456???"));
    ASSERT_EQ(applyDelta(image.data(), uint32_t(image.size()), false, d.header, d.buffer.data(),
                         d.header.length),
              0);
    EXPECT_EQ(dataOf(image, 10), bytesOf("0123456789"));
    Bytes redo = imageOf(bytesOf("0123456789"));
    ASSERT_EQ(applyDelta(redo.data(), uint32_t(redo.size()), true, d.header, d.buffer.data(),
                         d.header.length),
              0);
    EXPECT_EQ(dataOf(redo, 10), bytesOf("0123456789"));

    // Stored in a record prefix and read back.
    uint8_t stored[DeltaHeader::StoredSize];
    d.header.encode(stored);
    EXPECT_EQ(le::getU32(stored + 0), 11u);
    EXPECT_EQ(le::getU32(stored + 12), 17u);
    DeltaHeader back = DeltaHeader::decode(stored);
    EXPECT_EQ(back.count, 1u);
    EXPECT_EQ(back.beforeLength, 20u);
}

TEST(DeltaImage, BeforeImageDeltaStoresTheImageFirst) {
    Bytes before = bytesOf("HHHHbbbbbbbbbb");
    Bytes image = imageOf(before);
    Bytes newHeader = bytesOf("HxHH"), newBody = bytesOf("bbbbb");
    Bytes buffer(image.size() + newHeader.size() + newBody.size() + 24);
    DeltaHeader h;
    buildBiDelta(buffer.data(), uint32_t(buffer.size()), h, image.data(), uint32_t(image.size()),
                 newHeader.data(), uint32_t(newHeader.size()), newBody.data(),
                 uint32_t(newBody.size()));
    EXPECT_EQ(h.beforeLength, image.size());
    EXPECT_EQ(h.afterLength, 4u + 5u + 10u);
    EXPECT_EQ(std::memcmp(buffer.data(), image.data(), image.size()), 0);
    // The entries start after the stored image; a shrinking body has no tail.
    std::vector<Entry> entries = entriesOf(buffer.data() + image.size(), h.count);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].offset, 1u);
    EXPECT_EQ(entries[0].bytes, bytesOf("x"));
    EXPECT_EQ(h.length, image.size() + 9);

    Bytes target = image;
    ASSERT_EQ(applyBiDelta(target.data(), uint32_t(target.size()), true, h, buffer.data()), 0);
    EXPECT_EQ(dataOf(target, 9), bytesOf("HxHHbbbbb"));
    ASSERT_EQ(applyBiDelta(target.data(), uint32_t(target.size()), false, h, buffer.data()), 0);
    EXPECT_EQ(target, image);
}

// Random images, random edits and length changes: redo of the delta turns
// the before data into the after data, undo turns it back.
TEST(DeltaImage, RedoGivesTheAfterImageAndUndoTheBeforeImage) {
    std::mt19937 rng(20240611);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = uint8_t(rng() % 4); // few symbols: many equal runs
        return b;
    };
    for (int round = 0; round < 2000; ++round) {
        SCOPED_TRACE(round);
        const size_t beforeLength = rng() % 200;
        Bytes before = randomBytes(beforeLength);
        Bytes after = before;
        switch (rng() % 4) {
        case 0: after = randomBytes(rng() % 200); break; // unrelated
        case 1: after.resize(rng() % 200, 7); break;    // grow or shrink
        default: break;                                 // sparse edits only
        }
        for (int k = int(rng() % 6); k > 0 && !after.empty(); --k) after[rng() % after.size()] ^= 0x55;
        const uint32_t capacity = uint32_t(std::max(before.size(), after.size()) + ImageOverhead);

        // Full delta.
        FullDelta d = fullDelta(before, after);
        Bytes image = imageOf(before);
        image.resize(capacity);
        ASSERT_EQ(applyDelta(image.data(), capacity, true, d.header, d.buffer.data(), d.header.length), 0);
        ASSERT_EQ(dataOf(image, uint32_t(after.size())), after);
        ASSERT_EQ(applyDelta(image.data(), capacity, false, d.header, d.buffer.data(), d.header.length), 0);
        ASSERT_EQ(dataOf(image, uint32_t(before.size())), before);

        // Before-image delta with a random split of the new data into a
        // header (not longer than the old data) and a body.
        uint32_t headerLength = uint32_t(std::min(after.size(), before.size()));
        headerLength = headerLength ? uint32_t(rng() % (headerLength + 1)) : 0;
        Bytes beforeImage = imageOf(before);
        Bytes buffer(beforeImage.size() + after.size() + 24);
        DeltaHeader h;
        buildBiDelta(buffer.data(), uint32_t(buffer.size()), h, beforeImage.data(),
                     uint32_t(beforeImage.size()), after.data(), headerLength,
                     after.data() + headerLength, uint32_t(after.size() - headerLength));
        ASSERT_EQ(h.afterLength, after.size() + ImageOverhead);
        Bytes target = beforeImage;
        target.resize(capacity);
        ASSERT_EQ(applyBiDelta(target.data(), capacity, true, h, buffer.data()), 0);
        ASSERT_EQ(dataOf(target, uint32_t(after.size())), after);
        ASSERT_EQ(applyBiDelta(target.data(), capacity, false, h, buffer.data()), 0);
        ASSERT_EQ(Bytes(target.begin(), target.begin() + beforeImage.size()), beforeImage);
    }
}

TEST(DeltaImage, DamagedDeltasNeverWriteOutsideTheImage) {
    FullDelta d = fullDelta(bytesOf("0123456789"), bytesOf("0x23456789"));
    Bytes image = imageOf(bytesOf("0123456789"));
    const Bytes untouched = image;

    DeltaHeader beyondImage = d.header;
    Bytes entries = d.buffer;
    le::putU32(entries.data(), 10); // the change now ends past the data
    EXPECT_EQ(applyDelta(image.data(), 15, true, beyondImage, entries.data(), d.header.length), 3065);
    EXPECT_EQ(image, untouched);

    DeltaHeader tooMany = d.header;
    tooMany.count = 5; // entries run past the delta bytes
    EXPECT_EQ(applyDelta(image.data(), uint32_t(image.size()), true, tooMany, d.buffer.data(),
                         d.header.length),
              3065);
    DeltaHeader hugeCount = d.header;
    le::putU32(entries.data(), 1);
    le::putU32(entries.data() + 4, 0xFFFFFFF0u);
    EXPECT_EQ(applyDelta(image.data(), uint32_t(image.size()), true, hugeCount, entries.data(),
                         d.header.length),
              3065);

    DeltaHeader biShort;
    biShort.beforeLength = 40;
    biShort.length = 20;
    EXPECT_EQ(applyBiDelta(image.data(), uint32_t(image.size()), false, biShort, d.buffer.data()), 3065);
}

TEST(DeltaImageDeathTest, OverflowingTheBufferIsAnInternalError) {
    Bytes image = imageOf(bytesOf("0123456789"));
    Bytes after = bytesOf("abcdefghijklmnopqrstuvwxyz");
    Bytes small(10);
    DeltaHeader h;
    EXPECT_DEATH(buildDelta(small.data(), uint32_t(small.size()), h, image.data(),
                            uint32_t(image.size()), after.data(), uint32_t(after.size())),
                 "");
    std::string log = kelptest::processLogText();
    EXPECT_NE(log.find("pDeltaHdr->length <= buffSize"), std::string::npos);
}

} // namespace
