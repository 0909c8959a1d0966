// Texts of the engine's coded values, the journal file names, durations and
// times of day, packed versions, and the map from file-layer errors to the
// database's numbers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/db_names.h"
#include "files/base_file.h"

namespace {

using namespace zev;

struct NameCase {
    int64_t value;
    const char* text;
};

void checkTable(const char* what, const std::function<const char*(int64_t)>& name,
                const std::vector<NameCase>& cases) {
    for (const NameCase& c : cases)
        EXPECT_STREQ(name(c.value), c.text) << what << " " << c.value;
}

TEST(DbNamesTest, NameTablesWithTheirDefaults) {
    checkTable("extension", [](int64_t v) { return dbFileExtension(uint16_t(v)); },
               {{1, ".dat"}, {20, ".dat"}, {21, ".bin"}, {30, ".bin"}, {31, ".dat"}});
    checkTable("mode", [](int64_t v) { return databaseModeName(uint16_t(v)); },
               {{0, "Shared"},
                {1, "Exclusive"},
                {2, "Reorg"},
                {3, "Recovery"},
                {4, "Archive"},
                {5, "Upgrade"},
                {6, "Unknown"},
                {8, "Unknown"},
                {9, "Default"},
                {10, "Unknown"}});
    checkTable("usage", [](int64_t v) { return databaseUsageName(uint16_t(v)); },
               {{0, "Update"},
                {1, "Read Only"},
                {2, "No Audit"},
                {3, "ODBC Login"},
                {4, "Update(No Locks)"},
                {5, "Unknown"}});
    checkTable("object state", [](int64_t v) { return objectStateName(uint32_t(v)); },
               {{0, "committed"},
                {1, "committed(prior edition)"},
                {2, "committed"},
                {3, "created"},
                {4, "updated"},
                {5, "deleted"},
                {6, "recreated"},
                {7, "committed"}});
    checkTable("takeover", [](int64_t v) { return takeoverKindName(uint32_t(v)); },
               {{0, "Unknown"},
                {1, "Conditional"},
                {2, "Forced"},
                {3, "Wait"},
                {4, "Hostile"},
                {5, "Unknown"}});
    checkTable("file status", [](int64_t v) { return fileStatusName(uint32_t(v)); },
               {{0, "closed"},
                {1, "open inquiry"},
                {2, "open update"},
                {3, "in use"},
                {4, "open reorg"},
                {5, "synchronising"},
                {6, "dual update"},
                {7, "reorged"},
                {8, "unvalidated"},
                {9, "Unknown"}});
    checkTable("control flag", [](int64_t v) { return controlFileFlagName(int32_t(v)); },
               {{0, "null"},
                {0xAA, "unmapped"},
                {0xCC, "deleted"},
                {0xF0, "new"},
                {0xFE, "assigned"},
                {0xFF, "unassigned"},
                {1, "Unknown"},
                {-1, "Unknown"}});
    checkTable("subrole", [](int64_t v) { return databaseSubroleName(int32_t(v)); },
               {{0, "unknown"}, {1, "All"}, {2, "Native"}, {3, "Relational"}, {4, "unknown"}});
    checkTable("rps action", [](int64_t v) { return rpsActionName(int32_t(v)); },
               {{0, "unknown"}, {1, "SuppressDeletes"}, {2, "unknown"}});

    const std::vector<NameCase> reasons = {{1, "Admin Audited"},     {2, "Admin Direct"},
                                           {3, "RPS Snapshot"},      {4, "RPS Admin Halt"},
                                           {5, "Schema Transition"}, {9, "User reason: 9"},
                                           {0, "User reason: 0"}};
    for (const NameCase& c : reasons) {
        KelpTextString text("previous");
        EXPECT_STREQ(formatStopTrackingReason(text, uint32_t(c.value)).c_string(), c.text);
    }
}

TEST(DbNamesTest, JournalFileNames) {
    char name[JournalFileNameSize];
    EXPECT_STREQ(formatJournalFileName(42, name, false), "db0000000042.log");
    EXPECT_STREQ(formatJournalFileName(42, name, true), "db0000000042.lo_");
    EXPECT_STREQ(formatJournalFileName(0xFFFFFFFFu, name, false), "db4294967295.log");
    EXPECT_STREQ(formatJournalBaseName(7, name), "db0000000007");
}

TEST(DbNamesTest, DurationsAndTimesOfDay) {
    char text[TimeTextSize];
    EXPECT_STREQ(formatTimeOfDay(36612345678ull, text), "01:01:01.234567");
    // More than a day: the time within its last day.
    EXPECT_STREQ(formatTimeOfDay(3 * 864000000000ull + 36612345678ull, text), "01:01:01.234567");
    EXPECT_STREQ(formatTimeOfDay(864000000000ull - 1, text), "23:59:59.999999");
    EXPECT_STREQ(formatElapsedTime(0, text), "00:00:00.000000");
    EXPECT_STREQ(formatElapsedTime(3723004, text), "01:02:03.004000");
    // Hours are not wrapped at a day, up to the largest duration.
    EXPECT_STREQ(formatElapsedTime(90000000, text), "25:00:00.000000");
    EXPECT_STREQ(formatElapsedTime(0xFFFFFFFFu, text), "1193:02:47.295000");
}

TEST(DbNamesTest, PackedVersions) {
    VersionParts parts = splitVersion(0x6100D002);
    EXPECT_EQ(parts.first, 6u);
    EXPECT_EQ(parts.second, 1u);
    EXPECT_EQ(parts.third, 13u);
    EXPECT_EQ(parts.fourth, 2u);
    KelpTextString text;
    EXPECT_STREQ(formatVersion(text, 0x6100D002).c_string(), "6.1.13.2");
    EXPECT_STREQ(formatVersion(text, 0xFFFFFFFF).c_string(), "15.15.4095.4095");
}

TEST(BaseFileErrorTest, FileLayerErrorsMapToDatabaseErrors) {
    const std::vector<std::pair<int, int>> cases = {
        {5001, 3021},
        {5002, 3020},
        {5003, 3036},
        {5008, 3071},
        {5009, 3060},
        {5024, 3074},
        {5027, 3045},
        {5029, 3053},
        {5030, 3028},
        {5031, 3033},
        {5032, 3056},
        {5033, 3062},
        {5040, 3111},
        {5041, 3111},
        {5042, 3111},
        {5043, 3111},
        {5044, 3111},
        // Unchanged: success, unmapped file errors and other numbers.
        {0, 0},
        {4, 4},
        {5004, 5004},
        {5039, 5039},
        {5045, 5045},
        {3018, 3018}};
    for (const auto& [from, to] : cases)
        EXPECT_EQ(BaseFile::mapIOError(from), to) << from;
}

} // namespace
