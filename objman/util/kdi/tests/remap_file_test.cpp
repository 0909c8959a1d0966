// The object-identifier remap file: loading, mapping in both directions,
// malformed files, and the process-wide mode (in child processes, since the
// first decision holds for the life of a process).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "remap_file.h"

KELPTEST_OWN_INI_FILE();

namespace {

using kelptest::TempDir;

// What the process log gained while a step ran.
template <class Step> std::string loggedBy(Step step) {
    size_t before = kelptest::processLogText().size();
    step();
    std::string after = kelptest::processLogText();
    return after.size() > before ? after.substr(before) : std::string();
}

DskObjectId oid(ClassID classId, InstanceID instId, ClassID parClassId = 0, uint8_t subLevel = 0,
                SubID subId = 0, Edition edition = 0) {
    return DskObjectId{classId, instId, parClassId, subLevel, subId, edition};
}

bool sameOid(const DskObjectId& a, const DskObjectId& b) {
    return a.classId == b.classId && a.instId == b.instId && a.parClassId == b.parClassId &&
           a.subLevel == b.subLevel && a.subId == b.subId && a.edition == b.edition;
}

class RemapTableTest : public ::testing::Test {
protected:
    std::string write(const std::string& content) {
        std::string path = dir.file("remap" + std::to_string(++files) + ".txt");
        kelptest::writeFile(path, content);
        return path;
    }
    // The mapping of an identifier, or the marker identifier when none.
    DskObjectId mapped(const OidRemapTable& table, const DskObjectId& source, bool incoming) {
        DskObjectId result = oid(0xEEEE, 0xEEEEEEEE);
        if (!table.map(source, result, incoming)) {
            EXPECT_TRUE(sameOid(result, oid(0xEEEE, 0xEEEEEEEE))) << "result changed";
        }
        return result;
    }

    TempDir dir;
    int files = 0;
};

TEST_F(RemapTableTest, MapsForwardAndBackAndSkipsIdentityLines) {
    OidRemapTable table;
    ASSERT_TRUE(table.load(write("37.5 37.5\n37.6 40.9\n").c_str()));
    EXPECT_EQ(table.count(), 1u);

    // The edition and the other fields of a top-level identifier stay.
    EXPECT_TRUE(sameOid(mapped(table, oid(37, 6, 0, 0, 0, 3), true), oid(40, 9, 0, 0, 0, 3)));
    EXPECT_TRUE(sameOid(mapped(table, oid(40, 9, 0, 0, 0, 3), false), oid(37, 6, 0, 0, 0, 3)));
    DskObjectId none = oid(0xEEEE, 0xEEEEEEEE);
    EXPECT_TRUE(sameOid(mapped(table, oid(40, 9), true), none));
    EXPECT_TRUE(sameOid(mapped(table, oid(37, 6), false), none));
    EXPECT_TRUE(sameOid(mapped(table, oid(37, 5), true), none)); // the skipped line
}

TEST_F(RemapTableTest, SubObjectsMapThroughTheirParent) {
    OidRemapTable table;
    ASSERT_TRUE(table.load(write("37.6 40.9\n").c_str()));
    // Sub-level, sub-object number and edition stay; the class identifier of
    // a sub-object (null) too.
    EXPECT_TRUE(sameOid(mapped(table, oid(0, 6, 37, 1, 4, 7), true), oid(0, 9, 40, 1, 4, 7)));
    EXPECT_TRUE(sameOid(mapped(table, oid(0, 9, 40, 2, 1, 0), false), oid(0, 6, 37, 2, 1, 0)));
    // Sub-level 0 with a parent class is not looked up.
    EXPECT_TRUE(sameOid(mapped(table, oid(0, 6, 37, 0, 4, 7), true), oid(0xEEEE, 0xEEEEEEEE)));
}

TEST_F(RemapTableTest, KeysOfOneBucketStayApart) {
    // Keys whose class number plus instance number agree modulo 7919 share a
    // bucket: class identifiers 5 and 0x4005 both hold class number 5, and
    // instance numbers a multiple of 7919 apart land together. Enough of
    // them to grow a bucket several times.
    std::string lines;
    std::vector<std::pair<DskObjectId, DskObjectId>> pairs;
    for (unsigned i = 0; i < 40; ++i) {
        ClassID classId = i % 2 ? 0x4005 : 5;
        InstanceID instId = 7 + 7919 * (i / 2);
        pairs.push_back({oid(classId, instId), oid(100 + i, 1000 + i)});
        lines += std::to_string(classId) + "." + std::to_string(instId) + " " +
                 std::to_string(100 + i) + "." + std::to_string(1000 + i) + "\n";
    }
    OidRemapTable table;
    ASSERT_TRUE(table.load(write(lines).c_str()));
    EXPECT_EQ(table.count(), 40u);
    for (const auto& [from, to] : pairs) {
        EXPECT_TRUE(sameOid(mapped(table, from, true), to)) << from.classId << "." << from.instId;
        EXPECT_TRUE(sameOid(mapped(table, to, false), from)) << to.classId << "." << to.instId;
    }
}

TEST_F(RemapTableTest, AcceptsLineEndsBlankLinesAndExtremeNumbers) {
    OidRemapTable table;
    ASSERT_TRUE(table.load(write("\n37.6 40.9\r\n   \n65535.4294967295 1.1  \t\n2.3 4.5").c_str()));
    EXPECT_EQ(table.count(), 3u);
    EXPECT_TRUE(sameOid(mapped(table, oid(37, 6), true), oid(40, 9)));
    EXPECT_TRUE(sameOid(mapped(table, oid(65535, 4294967295u), true), oid(1, 1)));
    EXPECT_TRUE(sameOid(mapped(table, oid(4, 5), false), oid(2, 3))); // no line end at the end
}

TEST_F(RemapTableTest, MalformedLineFailsTheLoadAndNamesTheLine) {
    const char* malformed[] = {
        "37.6 40.9x",       "37.6  40.9", "37.6,40.9", "37.6\t40.9",    " 37.6 40.9",
        "0.6 40.9",         "37.0 40.9",  "37.6 0.9",  "37.6 40.0",     "65536.1 2.2",
        "1.4294967296 2.2", "37.6",       "37 6 40 9", "37.6 40.9 1.1", "-1.5 2.2",
        "+1.5 2.2",         "abc",        "37.6 40.",  ".6 40.9",
    };
    for (const char* line : malformed) {
        SCOPED_TRACE(line);
        OidRemapTable table;
        std::string path = write(std::string("1.1 2.2\n") + line + "\n3.3 4.4\n");
        bool loaded = true;
        std::string logged = loggedBy([&] { loaded = table.load(path.c_str()); });
        EXPECT_FALSE(loaded);
        EXPECT_NE(logged.find("error in BootStrapReplicate file " + path + ", line 2"),
                  std::string::npos)
            << logged;
        // The lines before it stay loaded, none after it.
        EXPECT_EQ(table.count(), 1u);
        EXPECT_TRUE(sameOid(mapped(table, oid(1, 1), true), oid(2, 2)));
    }
}

TEST_F(RemapTableTest, OverlongLineIsRefused) {
    OidRemapTable table;
    // Read in chunks of 255 characters, none of which is a pair.
    std::string path = write("1.1 2.2\n" + std::string(300, '1') + "\n");
    std::string logged = loggedBy([&] { EXPECT_FALSE(table.load(path.c_str())); });
    EXPECT_NE(logged.find("line 2: line too long"), std::string::npos) << logged;
    EXPECT_EQ(table.count(), 1u);
}

TEST_F(RemapTableTest, UnopenableFilesAreLogged) {
    struct Case {
        const char* what;
        std::string path;
        const char* log;
    } cases[] = {
        {"missing", dir.file("missing.txt"), "error opening BootStrapReplicate file "},
        // A cut path would name another file: refused whole.
        {"too long", "/" + std::string(300, 'a'), "error opening BootStrapReplicate file "},
        {"directory", dir.path(), "BootStrapReplicate file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OidRemapTable table;
        std::string logged = loggedBy([&] { EXPECT_FALSE(table.load(c.path.c_str())); });
        EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
        EXPECT_EQ(table.count(), 0u);
        EXPECT_TRUE(sameOid(mapped(table, oid(1, 1), true), oid(0xEEEE, 0xEEEEEEEE)));
    }
}

TEST_F(RemapTableTest, LoadLogsWhatItLoaded) {
    OidRemapTable table;
    std::string path = write("1.1 2.2\n3.3 4.4\n");
    std::string logged = loggedBy([&] { EXPECT_TRUE(table.load(path.c_str())); });
    EXPECT_NE(logged.find("BootStrapReplicate: loading oid mappings " + path), std::string::npos);
    EXPECT_NE(logged.find("BootStrapReplicate: 2 oid mappings loaded"), std::string::npos);
}

// The process-wide mode, decided by [KelpCommandLine] bootstrapReplicate on
// the first call, in a child process of its own.
class RemapModeTest : public ::testing::Test {
protected:
    struct Run {
        std::string out;
        std::string log;
    };
    Run run(const std::vector<std::string>& extraArgs) {
        std::string ini = dir.file("Kelp.ini");
        kelptest::writeFile(ini, "[KelpLog]\nLogDirectory=" + dir.file("logs") + "\n");
        std::vector<std::string> args{kelptest::program("kdi_remap_probe"), "ini=" + ini};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        auto child = kelptest::Child::spawn(args, {}, dir.file("out.txt"));
        EXPECT_TRUE(child.wait());
        EXPECT_EQ(child.status(), 0);
        // The child's log files (numbered when NumberedFiles is set).
        std::string log;
        if (std::filesystem::is_directory(dir.file("logs")))
            for (const auto& entry : std::filesystem::directory_iterator(dir.file("logs")))
                log += kelptest::readFile(entry.path().string());
        return Run{kelptest::readFile(dir.file("out.txt")), log};
    }
    static size_t occurrences(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    TempDir dir;
};

TEST_F(RemapModeTest, WithoutTheKeyNothingIsMapped) {
    Run r = run({});
    EXPECT_EQ(r.out, "mode 0 0\n"
                     "in 37.6 -> none\n"
                     "out 40.9 -> none\n"
                     "in 40.9 -> none\n"
                     "in sub 37.6/1 -> none\n"
                     "in sub 37.6/0 -> none\n");
}

TEST_F(RemapModeTest, LoadedFileMapsBothWays) {
    std::string file = dir.file("remap.txt");
    kelptest::writeFile(file, "37.5 37.5\n37.6 40.9\n");
    Run r = run({"bootstrapReplicate=" + file});
    EXPECT_EQ(r.out, "mode 1 1\n"
                     "in 37.6 -> 40.9 parent 0 level 0 sub 0 edition 3\n"
                     "out 40.9 -> 37.6 parent 0 level 0 sub 0 edition 3\n"
                     "in 40.9 -> none\n"
                     "in sub 37.6/1 -> 0.9 parent 40 level 1 sub 2 edition 5\n"
                     "in sub 37.6/0 -> none\n");
    EXPECT_EQ(occurrences(r.log, "BootStrapReplicate: 1 oid mappings loaded"), 1u) << r.log;
}

TEST_F(RemapModeTest, FailedLoadLeavesTheModeOffForGood) {
    std::string missing = dir.file("missing.txt");
    Run r = run({"bootstrapReplicate=" + missing});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "mode 0 0");
    EXPECT_EQ(occurrences(r.out, "-> none"), 5u) << r.out;
    // Decided once: the opening error is logged once.
    EXPECT_EQ(occurrences(r.log, "error opening BootStrapReplicate file " + missing), 1u) << r.log;

    std::string malformed = dir.file("malformed.txt");
    kelptest::writeFile(malformed, "37.6 40.9\n37.7 0.1\n");
    r = run({"bootstrapReplicate=" + malformed});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "mode 0 0");
    EXPECT_EQ(occurrences(r.out, "-> none"), 5u) << r.out;
}

} // namespace
