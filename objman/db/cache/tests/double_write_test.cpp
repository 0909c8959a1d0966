// The torn-write side file: batches read back whole and in order, a torn
// or stale batch ends the list, a reset starts an empty generation that
// survives a reopen, and nothing is appended before the first reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/double_write.h"
#include "kelp_test_support.h"
#include "kos_file.h"

namespace {

using zev::DoubleWrite;

struct Replayed {
    uint16_t file;
    uint64_t offset;
    std::string bytes;
    bool operator==(const Replayed& o) const {
        return file == o.file && offset == o.offset && bytes == o.bytes;
    }
};

std::vector<Replayed> replay(DoubleWrite& dw) {
    std::vector<Replayed> out;
    uint32_t count = 0;
    EXPECT_EQ(dw.replay(
                  [&](uint16_t file, uint64_t offset, const uint8_t* bytes, uint32_t length) {
                      out.push_back({file, offset, std::string(bytes, bytes + length)});
                      return 0;
                  },
                  count),
              0);
    EXPECT_EQ(count, out.size());
    return out;
}

int append(DoubleWrite& dw, const std::vector<Replayed>& images) {
    std::vector<DoubleWrite::Image> list;
    for (const Replayed& r : images)
        list.push_back({r.file, r.offset, reinterpret_cast<const uint8_t*>(r.bytes.data()),
                        uint32_t(r.bytes.size())});
    return dw.append(list);
}

void patch(const std::string& path, uint64_t offset, const std::string& bytes) {
    KOSRandomFile f;
    ASSERT_EQ(
        f.open(path.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll, KOSFile::AccessNormal, 0),
        0);
    ASSERT_EQ(f.write(bytes.data(), offset, unsigned(bytes.size())), 0);
    f.close();
}

const std::vector<Replayed> First = {{11, 4096, std::string(300, 'a')}, {21, 119, "bb"}};
const std::vector<Replayed> Second = {{11, 4096, std::string(300, 'c')}};

TEST(DoubleWriteTest, BatchesComeBackInOrderAcrossAReopen) {
    kelptest::TempDir dir;
    {
        DoubleWrite dw;
        ASSERT_EQ(dw.open(dir.path() + "/"), 0);
        EXPECT_EQ(append(dw, First), 3002) << "nothing goes in before the first reset";
        ASSERT_EQ(dw.reset(), 0);
        ASSERT_EQ(append(dw, First), 0);
        ASSERT_EQ(append(dw, Second), 0);
        EXPECT_EQ(dw.touchedFiles(), (std::set<uint16_t>{11, 21}));
    }
    DoubleWrite dw;
    ASSERT_EQ(dw.open(dir.path() + "/"), 0);
    std::vector<Replayed> want = First;
    want.insert(want.end(), Second.begin(), Second.end());
    EXPECT_EQ(replay(dw), want);
    // A new generation hides the old batches, also after a reopen.
    ASSERT_EQ(dw.reset(), 0);
    EXPECT_TRUE(replay(dw).empty());
    ASSERT_EQ(append(dw, Second), 0);
    dw.close();
    ASSERT_EQ(dw.open(dir.path() + "/"), 0);
    EXPECT_EQ(replay(dw), Second) << "the old second batch lies beyond the new one";
}

TEST(DoubleWriteTest, ADamagedBatchEndsTheList) {
    const uint64_t firstEnd = DoubleWrite::HeaderArea + DoubleWrite::BatchHeaderSize +
                              2 * DoubleWrite::ImageHeaderSize + 302;
    struct Case {
        const char* what;
        uint64_t offset;
        std::string bytes;
        size_t kept; // batches still read back
    } cases[] = {
        {"payload byte of the second batch", firstEnd + DoubleWrite::BatchHeaderSize + 40, "X", 1},
        {"header of the second batch", firstEnd + 13, "X", 1},
        {"payload byte of the first batch", DoubleWrite::HeaderArea + 100, "X", 0},
        {"file header", 9, "X", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kelptest::TempDir dir;
        {
            DoubleWrite dw;
            ASSERT_EQ(dw.open(dir.path() + "/"), 0);
            ASSERT_EQ(dw.reset(), 0);
            ASSERT_EQ(append(dw, First), 0);
            ASSERT_EQ(append(dw, Second), 0);
        }
        patch(dir.file(DoubleWrite::FileName), c.offset, c.bytes);
        DoubleWrite dw;
        ASSERT_EQ(dw.open(dir.path() + "/"), 0);
        std::vector<Replayed> got = replay(dw);
        EXPECT_EQ(got.size(), c.kept == 0 ? 0u : First.size());
    }
}

// Each batch records the journal's durable position; a reader finds the
// highest among the whole batches of the current generation, read only,
// before an open holds the file.
TEST(DoubleWriteTest, TheHighestDurablePositionOfTheGenerationIsReadBack) {
    kelptest::TempDir dir;
    DoubleWrite dw;
    ASSERT_EQ(dw.open(dir.path() + "/"), 0);
    ASSERT_EQ(dw.reset(), 0);
    auto list = [](const std::vector<Replayed>& images) {
        std::vector<DoubleWrite::Image> out;
        for (const Replayed& r : images)
            out.push_back({r.file, r.offset, reinterpret_cast<const uint8_t*>(r.bytes.data()),
                           uint32_t(r.bytes.size())});
        return out;
    };
    ASSERT_EQ(dw.append(list(First), zev::KomLSN(3, 9000)), 0);
    ASSERT_EQ(dw.append(list(Second), zev::KomLSN(4, 200)), 0);
    ASSERT_EQ(dw.append(list(Second), zev::KomLSN(4, 150)), 0);
    dw.close();
    zev::KomLSN durable;
    ASSERT_EQ(DoubleWrite::durablePositionIn(dir.path() + "/", durable), 0);
    EXPECT_EQ(durable, zev::KomLSN(4, 200));
    ASSERT_EQ(dw.open(dir.path() + "/"), 0);
    ASSERT_EQ(dw.reset(), 0);
    dw.close();
    ASSERT_EQ(DoubleWrite::durablePositionIn(dir.path() + "/", durable), 0);
    EXPECT_TRUE(durable.isNull()) << "an older generation says nothing";
    kelptest::TempDir none;
    EXPECT_NE(DoubleWrite::durablePositionIn(none.path() + "/", durable), 0);
    EXPECT_TRUE(durable.isNull());
}

TEST(DoubleWriteTest, AReplayStopsAtTheSinksError) {
    kelptest::TempDir dir;
    DoubleWrite dw;
    ASSERT_EQ(dw.open(dir.path() + "/"), 0);
    ASSERT_EQ(dw.reset(), 0);
    ASSERT_EQ(append(dw, First), 0);
    uint32_t count = 0;
    EXPECT_EQ(dw.replay([](uint16_t, uint64_t, const uint8_t*, uint32_t) { return 3065; }, count),
              3065);
    EXPECT_EQ(count, 0u);
}

} // namespace
