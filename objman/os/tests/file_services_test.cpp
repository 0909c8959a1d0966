// Path names, directories and whole-file operations, and the mapping of OS
// errors to file error numbers.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "file_services.h"
#include "kelp_test_support.h"
#include "kos_services.h"

namespace {

namespace fs = std::filesystem;

TEST(FileErrorMapping, MapsOsErrorsOrGivesTheDefault) {
    struct {
        int osError;
        int expected;
    } cases[] = {
        {ENOENT, 5003}, {ENOTDIR, 5028},      {EACCES, 5002}, {EPERM, 5002},     {EROFS, 5002},
        {EISDIR, 5002}, {ELOOP, 5027},        {EXDEV, 5014},  {EBUSY, 5030},     {ETXTBSY, 5030},
        {EEXIST, 5008}, {ENAMETOOLONG, 5029}, {ENOMEM, 5040}, {EMFILE, 5040},    {ENFILE, 5040},
        {ENOSPC, 5031}, {EDQUOT, 5031},       {EIO, 4711},    {ENOTEMPTY, 4711}, {0, 4711},
    };
    for (auto& c : cases)
        EXPECT_EQ(kosMapFileError("/some/file", "Test op", c.osError, 4711), c.expected)
            << c.osError;
}

TEST(PathNames, AbsoluteAndNormalisedForms) {
    struct {
        const char* path;
        bool absolute;
    } absolute[] = {{"/data", true}, {"\\data", true},  {"\\\\srv\\share", true},
                    {"data", false}, {"./data", false}, {"", false}};
    for (auto& c : absolute)
        EXPECT_EQ(kosIsAbsolutePath(c.path), c.absolute) << c.path;
    EXPECT_FALSE(kosIsAbsolutePath(nullptr));

    struct {
        const char* in;
        uint32_t size;
        const char* out;
    } buffers[] = {{"\\kelp\\logs", 64, "/kelp/logs/"},
                   {"/kelp/", 64, "/kelp/"},
                   {"", 64, ""},
                   {"abc", 5, "abc/"},
                   {"abc", 4, "abc"},
                   {"a\\b\\", 64, "a/b/"}};
    for (auto& c : buffers) {
        char buffer[64];
        std::strcpy(buffer, c.in);
        kosNormaliseDirectory(buffer, c.size);
        EXPECT_STREQ(buffer, c.out) << c.in << " in " << c.size;
    }

    KelpTextString text("\\kelp\\logs");
    EXPECT_TRUE(kosNormaliseDirectory(text));
    EXPECT_STREQ(text.c_string(), "/kelp/logs/");
    KelpTextString relative("logs");
    EXPECT_FALSE(kosNormaliseDirectory(relative));
    EXPECT_STREQ(relative.c_string(), "logs/");
    KelpTextString empty;
    EXPECT_FALSE(kosNormaliseDirectory(empty));
    EXPECT_TRUE(empty.isEmpty());

    EXPECT_TRUE(kosComparePathNames("\\kelp\\db", "/kelp/db/"));
    EXPECT_FALSE(kosComparePathNames("/Kelp/db", "/kelp/db")) << "Linux names keep their case";
}

TEST(PathNames, AbsoluteFormsAreBuiltBelowTheHomeDirectory) {
    char buffer[4096];
    std::string home = kosGetHomeDirectory(buffer, sizeof buffer);
    if (home.back() != '/') home += '/';

    KelpTextString bin("bin");
    EXPECT_EQ(kosNormaliseDirectoryAbs(bin), 0);
    EXPECT_EQ(std::string(bin.c_string()), home + "bin/");
    KelpTextString missing("no-such-dir-here");
    EXPECT_EQ(kosNormaliseDirectoryAbs(missing), 5024);
    EXPECT_EQ(std::string(missing.c_string()), home + "no-such-dir-here/");

    kelptest::TempDir dir;
    kelptest::writeFile(dir.file("f.txt"), "x");
    KelpTextString file((dir.path() + "\\f.txt").c_str());
    EXPECT_EQ(kosNormaliseFilenameAbs(file), 0);
    EXPECT_EQ(std::string(file.c_string()), dir.path() + "/f.txt");
    KelpTextString gone((dir.path() + "/nodir/f.txt").c_str());
    EXPECT_EQ(kosNormaliseFilenameAbs(gone), 5024);
    KelpTextString noFile((dir.path() + "/g.txt").c_str());
    EXPECT_EQ(kosNormaliseFilenameAbs(noFile), 5003);
}

TEST(Directories, CreateValidateAndDelete) {
    kelptest::TempDir dir;
    std::string d = dir.path();
    EXPECT_EQ(kosCreateDirectory((d + "/a/b/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(d + "/a/b"));
    EXPECT_EQ(kosCreateDirectory((d + "\\c\\d").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(d + "/c"));
    EXPECT_FALSE(fs::exists(d + "/c/d")) << "the last component needs a final separator";
    EXPECT_EQ(kosCreateDirectory((d + "/a/b/").c_str()), 0) << "existing: nothing to do";

    kelptest::writeFile(d + "/file", "x");
    EXPECT_EQ(kosValidateDirectory(d.c_str()), 0);
    EXPECT_EQ(kosValidateDirectory((d + "/missing").c_str()), 5024);
    EXPECT_EQ(kosValidateDirectory((d + "/file").c_str()), 5024);
    EXPECT_EQ(kosValidateDirectory((d + "/file/x").c_str()), 5024);
    EXPECT_EQ(kosCreateDirectory((d + "/file/x/").c_str()), 5008) << "a file in the way";

    EXPECT_EQ(kosDeleteDirectory((d + "/a").c_str()), 5025) << "not empty";
    EXPECT_EQ(kosDeleteDirectory((d + "/a/b").c_str()), 0);
    EXPECT_EQ(kosDeleteDirectory((d + "/a/b").c_str()), 5003);
}

TEST(Directories, CurrentDirectoryChangesAndReadsBack) {
    kelptest::TempDir dir;
    char before[PATH_MAX];
    ASSERT_EQ(kosGetCurrentDirectory(before, sizeof before), 0);
    ASSERT_EQ(kosSetCurrentDirectory(dir.path().c_str()), 0);
    char now[PATH_MAX];
    EXPECT_EQ(kosGetCurrentDirectory(now, sizeof now), 0);
    EXPECT_EQ(fs::canonical(now), fs::canonical(dir.path()));
    char tiny[2];
    EXPECT_EQ(kosGetCurrentDirectory(tiny, sizeof tiny), 5025);
    EXPECT_EQ(kosSetCurrentDirectory(dir.file("missing").c_str()), 5003);
    ASSERT_EQ(kosSetCurrentDirectory(before), 0);
}

TEST(Files, AccessDistinguishesMissingFilePathDirectoryAndReadOnly) {
    kelptest::TempDir dir;
    std::string d = dir.path();
    kelptest::writeFile(d + "/rw", "x");
    kelptest::writeFile(d + "/ro", "x");
    ::chmod((d + "/ro").c_str(), 0444);
    struct {
        std::string path;
        uint32_t flags;
        int expected;
    } cases[] = {
        {d + "/rw", 0x2, 0},    {d + "/ro", 0, 0},      {d + "/ro", 0x2, 5002},
        {d, 0, 5003},           {d + "/none", 0, 5003}, {d + "/none/f", 0, 5028},
        {d + "/rw/f", 0, 5028}, {d + "\\rw", 0x2, 0},   {d + "/" + std::string(300, 'n'), 0, 5029},
    };
    for (auto& c : cases)
        EXPECT_EQ(kosFileAccess(c.path.c_str(), c.flags, false), c.expected) << c.path;
}

TEST(Files, DeleteAndRenameNeverReplace) {
    kelptest::TempDir dir;
    std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
    kelptest::writeFile(a, "A");
    kelptest::writeFile(b, "B");
    EXPECT_EQ(kosFileRename(a.c_str(), b.c_str()), 5015);
    EXPECT_EQ(kelptest::readFile(b), "B");
    EXPECT_EQ(kosFileRename(a.c_str(), c.c_str()), 0);
    EXPECT_EQ(kelptest::readFile(c), "A");
    EXPECT_FALSE(kelptest::fileExists(a));
    EXPECT_EQ(kosFileRename(a.c_str(), dir.file("d").c_str()), 5015);

    EXPECT_EQ(kosFileDelete(c.c_str()), 0);
    EXPECT_FALSE(kelptest::fileExists(c));
    EXPECT_EQ(kosFileDelete(c.c_str()), 5003);
    EXPECT_EQ(kosFileDelete(dir.path().c_str()), 5002) << "a directory is not a file";
}

} // namespace
