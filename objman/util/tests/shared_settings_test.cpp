// Small shared settings: the free-number finder, the process-wide texts and
// the volatility texts.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "shared_settings.h"

namespace {

struct HoleCase {
    const char* what;
    uint32_t size, first;
    std::initializer_list<uint32_t> marked;
    uint32_t firstFree, next;
};

TEST(HoleFinder, FindsTheLowestUnmarkedNumber) {
    const HoleCase cases[] = {
        {"holes below the size", 5, 1, {1, 2, 4}, 3, 6},
        {"a number above the size", 5, 1, {1, 2, 4, 9}, 3, 3},
        {"all marked and one above", 5, 1, {1, 2, 3, 4, 5, 9}, 6, 6},
        {"all marked", 5, 1, {1, 2, 3, 4, 5}, 6, 6},
        {"nothing marked", 5, 1, {}, 1, 6},
        {"zero is ignored", 3, 1, {0}, 1, 4},
        {"first above the holes", 6, 4, {4, 5}, 6, 7},
        {"first 0 counts as 1", 3, 0, {}, 1, 4},
        {"first beyond the size", 3, 5, {9}, 4, 4},
        {"size 0", 0, 1, {1, 2}, 1, 1},
        {"size 0 without overflow", 0, 1, {}, 1, 1},
    };
    for (const HoleCase& c : cases) {
        HoleFinder finder(c.size, c.first);
        for (uint32_t n : c.marked)
            finder.markSlot(n);
        EXPECT_EQ(finder.getFirstFreeSlot(), c.firstFree) << c.what;
        EXPECT_EQ(finder.getNextSlot(), c.next) << c.what;
    }
}

TEST(SharedTexts, DbPathAndServerTypeAreCopiedAndCut) {
    std::string path = "/db/x";
    setDbPath(path.c_str());
    path[1] = 'Z'; // the stored text is a copy
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(getDbPath(buffer, 4), buffer);
    EXPECT_STREQ(buffer, "/db");
    EXPECT_EQ(buffer[4], '#');
    EXPECT_STREQ(getDbPath(nullptr, 0), "/db/x");
    EXPECT_STREQ(getDbPath(buffer, sizeof buffer), "/db/x");
    buffer[0] = '#';
    EXPECT_EQ(getDbPath(buffer, 0), buffer);
    EXPECT_EQ(buffer[0], '#');

    setServerType("Application");
    EXPECT_STREQ(getServerType(nullptr, 0), "Application");
    EXPECT_STREQ(getServerType(buffer, 1), "");
    setServerType(nullptr);
    EXPECT_STREQ(getServerType(nullptr, 0), "");
}

TEST(SharedTexts, ServerNodeSpecificationsAreNullWhileEmpty) {
    EXPECT_EQ(incRestoreServerNodeSpecifications(), nullptr);
    incSaveServerNodeSpecifications("node1:5000,node2:5000");
    EXPECT_STREQ(incRestoreServerNodeSpecifications(), "node1:5000,node2:5000");
    incSaveServerNodeSpecifications("");
    EXPECT_EQ(incRestoreServerNodeSpecifications(), nullptr);
    incSaveServerNodeSpecifications("x");
    incSaveServerNodeSpecifications(nullptr);
    EXPECT_EQ(incRestoreServerNodeSpecifications(), nullptr);
}

TEST(VolatilityTexts, EachValueHasItsText) {
    const struct {
        uint32_t value;
        const char* object;
        const char* db;
    } cases[] = {
        {0, "Volatile", "Transparent"},     {1, "Unknown", "Volatile"}, {4, "Frozen", "Unknown"},
        {5, "Unknown", "Frozen"},           {8, "Stable", "Unknown"},   {9, "Unknown", "Stable"},
        {0xFFFFFFFF, "Unknown", "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(decodeVolatility(c.value), c.object) << c.value;
        EXPECT_STREQ(decodeDbVolatility(c.value), c.db) << c.value;
    }
}

} // namespace
