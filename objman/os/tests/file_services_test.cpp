// Path names, directories and whole-file operations, and the mapping of OS
// errors to file error numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "file_services.h"
#include "kelp_test_support.h"
#include "kos_services.h"
#include "md5.h"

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
    EXPECT_EQ(kosCreateDirectory((d + "/e/f/").c_str(), 0x80u), 0) << "the flags change nothing";
    EXPECT_TRUE(fs::is_directory(d + "/e/f"));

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

namespace {

std::string md5Hex(const unsigned char digest[16]) {
    char text[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// The digest as the md5sum program gives it.
std::string md5sum(const kelptest::TempDir& dir, const std::string& path) {
    std::string out = dir.file("md5sum.out");
    auto child = kelptest::Child::spawn({"/usr/bin/md5sum", path}, {}, out);
    EXPECT_TRUE(child.wait());
    EXPECT_EQ(child.status(), 0);
    return kelptest::readFile(out).substr(0, 32);
}

std::string patternedContent(size_t size) {
    std::string content(size, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        content[i] = char(x);
    }
    return content;
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

} // namespace

TEST(FileCopy, CopiesContentModeAndModificationTime) {
    kelptest::TempDir dir;
    std::string from = dir.file("from"), to = dir.file("to");
    std::string content = patternedContent(200000);
    kelptest::writeFile(from, content);
    ::chmod(from.c_str(), 0640);
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 123456789}};
    ::utimensat(AT_FDCWD, from.c_str(), old, 0);

    ASSERT_EQ(kosFileCopy(from.c_str(), to.c_str(), true), 0);
    EXPECT_EQ(kelptest::readFile(to), content);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(modeOf(to), 0640u & ~mask) << "the source's permissions less the umask";
    struct stat st;
    ASSERT_EQ(::stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);

    // Overwriting a longer target leaves exactly the source's content.
    kelptest::writeFile(to, std::string(300000, 'z'));
    ASSERT_EQ(kosFileCopy((dir.path() + "\\from").c_str(), to.c_str(), false), 0);
    EXPECT_EQ(kelptest::readFile(to), content);
    kelptest::writeFile(from, "");
    ASSERT_EQ(kosFileCopy(from.c_str(), to.c_str(), false), 0);
    EXPECT_EQ(kelptest::readFile(to), "");
}

TEST(FileCopy, RefusalsKeepSourceAndTargetIntact) {
    kelptest::TempDir dir;
    std::string src = dir.file("src"), other = dir.file("other"), ro = dir.file("ro");
    kelptest::writeFile(src, "source");
    kelptest::writeFile(other, "other");
    kelptest::writeFile(ro, "");
    ::chmod(ro.c_str(), 0444);
    ::link(src.c_str(), dir.file("hardlink").c_str());
    ::mkdir(dir.file("subdir").c_str(), 0755);
    ::mkfifo(dir.file("fifo").c_str(), 0600);
    struct {
        std::string from;
        std::string to;
        bool failIfExists;
        int osError;
    } cases[] = {
        {src, other, true, EEXIST},
        {src, src, false, EINVAL},                  // onto itself
        {src, dir.file("hardlink"), false, EINVAL}, // the same file by another name
        {src, ro, false, EACCES},                   // read-only target, even for root
        {src, dir.file("subdir"), false, EISDIR},
        {dir.file("missing"), dir.file("new1"), false, ENOENT},
        {dir.path(), dir.file("new2"), false, EISDIR}, // a directory is not a file
        {src, dir.file("nodir/new3"), false, ENOENT},
        {dir.file("fifo"), dir.file("new4"), false, EINVAL}, // no hang on a pipe
        {src, dir.file("fifo"), false, ENXIO},               // nor on a pipe without reader
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(kosFileCopy(c.from.c_str(), c.to.c_str(), c.failIfExists), 5034) << c.to;
        EXPECT_EQ(errno, c.osError) << c.to;
    }
    EXPECT_EQ(kelptest::readFile(src), "source");
    EXPECT_EQ(kelptest::readFile(other), "other");
    EXPECT_EQ(kelptest::readFile(ro), "");
    EXPECT_TRUE(fs::is_directory(dir.file("subdir")));
    EXPECT_TRUE(fs::is_fifo(dir.file("fifo")));
    for (const char* name : {"new1", "new2", "new4"})
        EXPECT_FALSE(kelptest::fileExists(dir.file(name))) << name;
}

TEST(FileCopy, FailedCopyLeavesNoPartialTarget) {
    // A child whose file size limit stops the copy half way.
    kelptest::TempDir dir;
    std::string from = dir.file("big"), to = dir.file("copy");
    kelptest::writeFile(from, patternedContent(1 << 20));
    for (bool targetExists : {false, true}) {
        if (targetExists) kelptest::writeFile(to, "old content");
        auto child = kelptest::Child::spawn(
            {kelptest::program("file_copy_limited"), from, to, std::to_string(100000)});
        ASSERT_TRUE(child.wait());
        EXPECT_EQ(child.status(), 0) << "the copy must fail with 5034 and EFBIG";
        EXPECT_FALSE(kelptest::fileExists(to)) << "target existed: " << targetExists;
    }
}

TEST(FileCopy, CopyACLsDoesNothing) {
    EXPECT_EQ(kosCopyACLs("/no/such/a", "/no/such/b"), 0);
}

TEST(ExecutableImage, ScriptsAndElfExecutablesAndSharedObjects) {
    kelptest::TempDir dir;
    auto elf = [](bool bigEndian, unsigned type, size_t size) {
        std::string bytes(size, '\0');
        const char head[] = {0x7F, 'E', 'L', 'F', 2, char(bigEndian ? 2 : 1)};
        std::memcpy(bytes.data(), head, std::min(size, sizeof head));
        if (size >= 18) {
            bytes[16] = char(bigEndian ? type >> 8 : type & 0xFF);
            bytes[17] = char(bigEndian ? type & 0xFF : type >> 8);
        }
        return bytes;
    };
    struct {
        const char* name;
        std::string content;
        bool executable;
    } cases[] = {
        {"script", "#!/bin/sh\necho\n", true},
        {"shebang-only", "#!", true},
        {"exec", elf(false, 2, 64), true},
        {"shared", elf(false, 3, 18), true},
        {"object", elf(false, 1, 64), false},
        {"core", elf(false, 4, 64), false},
        {"exec-be", elf(true, 2, 64), true},
        {"swapped-be", elf(true, 0x200, 64), false}, // 2 in the wrong byte order
        {"short-elf", elf(false, 2, 17), false},
        {"windows", "MZ\x90\0\3\0\0\0", false},
        {"text", "# not a script\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        std::string path = dir.file(c.name);
        kelptest::writeFile(path, c.content);
        EXPECT_EQ(kosFileImageLooksExecutable(path.c_str()), c.executable) << c.name;
    }
    EXPECT_FALSE(kosFileImageLooksExecutable(dir.file("missing").c_str()));
    EXPECT_FALSE(kosFileImageLooksExecutable(dir.path().c_str()));
    EXPECT_TRUE(kosFileImageLooksExecutable("/proc/self/exe"));
    EXPECT_TRUE(kosFileImageLooksExecutable((kelptest::binDir() + "/libkomos.so").c_str()));
}

TEST(FileAttributes, ReadWhatTheFileAndNameSay) {
    kelptest::TempDir dir;
    std::string plain = dir.file("plain"), dot = dir.file(".dot"), ro = dir.file("ro");
    for (const std::string& path : {plain, dot, ro})
        kelptest::writeFile(path, "x");
    ::chmod(plain.c_str(), 0600);
    ::chmod(ro.c_str(), 0444);
    struct {
        std::string path;
        FileAttribute attribute;
        bool value;
    } cases[] = {
        {plain, FileAttributeReadOnly, false},
        {ro, FileAttributeReadOnly, true},
        {plain, FileAttributeHidden, false},
        {dot, FileAttributeHidden, true},
        {dir.path() + "/./", FileAttributeHidden, false},
        {plain, FileAttributeSystem, false},
        {plain, FileAttributeArchive, false},
        {plain, FileAttribute(4), false},
        {plain, FileAttribute(13), false},
        {plain, FileAttributeNormal, true},
        {plain, FileAttribute(99), true},
        {plain, FileAttribute(-1), true},
        {ro, FileAttributeNormal, false},
        {dot, FileAttributeNormal, false},
        {dir.path(), FileAttributeNormal, false},
    };
    for (const auto& c : cases) {
        bool value = !c.value;
        EXPECT_EQ(kosGetFileAttribute(c.path.c_str(), c.attribute, value), 0) << c.path;
        EXPECT_EQ(value, c.value) << c.path << " attribute " << int(c.attribute);
    }

    bool untouched = true;
    EXPECT_EQ(kosGetFileAttribute(dir.file("missing").c_str(), FileAttributeReadOnly, untouched),
              5003);
    EXPECT_TRUE(untouched);
    EXPECT_EQ(kosGetFileAttribute((plain + "/x").c_str(), FileAttributeReadOnly, untouched), 5028);
    EXPECT_TRUE(untouched);
}

TEST(FileAttributes, SettingChangesOnlyTheWriteBits) {
    kelptest::TempDir dir;
    std::string path = dir.file("f");
    kelptest::writeFile(path, "x");
    ::chmod(path.c_str(), 0664);
    bool value = false;

    ASSERT_EQ(kosSetFileAttribute(path.c_str(), FileAttributeReadOnly, true), 0);
    EXPECT_EQ(modeOf(path), 0444u);
    EXPECT_EQ(kosFileAccess(path.c_str(), 0x2, false), 5002);
    ASSERT_EQ(kosGetFileAttribute(path.c_str(), FileAttributeReadOnly, value), 0);
    EXPECT_TRUE(value);

    ASSERT_EQ(kosSetFileAttribute(path.c_str(), FileAttributeReadOnly, false), 0);
    EXPECT_EQ(modeOf(path), 0644u) << "the owner gets write permission back";
    ASSERT_EQ(kosSetFileAttribute(path.c_str(), FileAttributeReadOnly, false), 0);
    EXPECT_EQ(modeOf(path), 0644u) << "not read-only: nothing to change";

    // Attributes without a bit, hidden and clearing normal change nothing.
    for (int attribute : {1, 2, 3, 4, 13}) {
        for (bool set : {true, false})
            EXPECT_EQ(kosSetFileAttribute(path.c_str(), FileAttribute(attribute), set), 0);
    }
    EXPECT_EQ(kosSetFileAttribute(path.c_str(), FileAttributeNormal, false), 0);
    EXPECT_EQ(modeOf(path), 0644u);
    EXPECT_TRUE(kelptest::fileExists(path));

    // Setting normal resets a read-only file.
    ::chmod(path.c_str(), 0440);
    ASSERT_EQ(kosSetFileAttribute((dir.path() + "\\f").c_str(), FileAttributeNormal, true), 0);
    EXPECT_EQ(modeOf(path), 0640u);

    EXPECT_EQ(kosSetFileAttribute(dir.file("missing").c_str(), FileAttributeReadOnly, true), 5003);
    // The kernel's files refuse a change of mode.
    EXPECT_EQ(kosSetFileAttribute("/proc/self/stat", FileAttributeReadOnly, false), 5002);
}

TEST(FileOwnerGroup, CurrentUserAndAnonymousGroup) {
    char name[300];
    uint32_t size = sizeof name;
    ASSERT_TRUE(kosGetUserName(name, size));
    std::string expected = std::strlen(name) < 16 ? name : "";
    KelpTextString owner("stale"), group;
    EXPECT_EQ(kosGetFileOwnerGroup("/no/such/file", owner, group), 0);
    EXPECT_EQ(std::string(owner.c_string()), expected);
    EXPECT_STREQ(group.c_string(), "anonymous_group");
    EXPECT_EQ(kosSetFileOwner("/tmp", "root"), 1068);
    EXPECT_EQ(kosSetFileGroup("/tmp", "root"), 1068);
}

TEST(FileDigest, EqualsMd5sumAcrossBufferBoundaries) {
    kelptest::TempDir dir;
    for (size_t size : {size_t(0), size_t(1), size_t(16383), size_t(16384), size_t(16385),
                        size_t(3 * 16384 + 55), size_t((1 << 22) + 17)}) {
        std::string path = dir.file("data" + std::to_string(size));
        kelptest::writeFile(path, patternedContent(size));
        unsigned char digest[16];
        std::memset(digest, 0xAA, sizeof digest);
        ASSERT_EQ(kosMD5File(path.c_str(), digest), 0) << size;
        EXPECT_EQ(md5Hex(digest), md5sum(dir, path)) << size;
    }
}

TEST(FileDigest, FailedOpenClearsOnlyTheFirstFourBytes) {
    kelptest::TempDir dir;
    struct {
        std::string path;
        int error;
    } cases[] = {{dir.file("missing"), 5003}, {dir.file("nodir/missing"), 5003}};
    for (const auto& c : cases) {
        unsigned char digest[16];
        std::memset(digest, 0xAA, sizeof digest);
        EXPECT_EQ(kosMD5File(c.path.c_str(), digest), c.error) << c.path;
        EXPECT_EQ(md5Hex(digest), "00000000aaaaaaaaaaaaaaaaaaaaaaaa") << c.path;
    }
    unsigned char digest[16];
    EXPECT_NE(kosMD5File(dir.path().c_str(), digest), 0) << "a directory has no digest";
}

// ---------------------------------------------------------------------------
// Directory search

class DirectorySearch : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"a.txt", "b.txt", "ab.txt", "c.log", "noext", "README", ".hidden"})
            kelptest::writeFile(dir_.file(name), name);
        ::mkdir(dir_.file("sub").c_str(), 0755);
        ::symlink("sub", dir_.file("link").c_str());
        ::symlink("gone", dir_.file("dangling").c_str());
    }

    // Every (name, directory flag) the search gives, sorted.
    std::vector<std::pair<std::string, bool>> search(const std::string& pattern) {
        std::vector<std::pair<std::string, bool>> found;
        KosFileSearchInfo info;
        for (bool more = kosFileFindFirst(pattern.c_str(), info); more;
             more = kosFileFindNext(info)) {
            EXPECT_NE(info.handle, nullptr);
            found.emplace_back(info.fileName.c_string(), info.isDirectory);
        }
        EXPECT_EQ(kosFileFindClose(info), 0);
        std::sort(found.begin(), found.end());
        return found;
    }

    kelptest::TempDir dir_;
};

TEST_F(DirectorySearch, PatternsSelectEntriesWithTheirDirectoryFlags) {
    using Found = std::vector<std::pair<std::string, bool>>;
    const Found all = {{".", true},       {"..", true},     {".hidden", false},
                       {"README", false}, {"a.txt", false}, {"ab.txt", false},
                       {"b.txt", false},  {"c.log", false}, {"dangling", false},
                       {"link", true},    {"noext", false}, {"sub", true}};
    struct {
        const char* pattern;
        Found expected;
    } cases[] = {
        {"*", all},
        {"*.*", all},
        {"*.txt", {{"a.txt", false}, {"ab.txt", false}, {"b.txt", false}}},
        {"?.txt", {{"a.txt", false}, {"b.txt", false}}},
        {"a*", {{"a.txt", false}, {"ab.txt", false}}},
        {"*b*", {{"ab.txt", false}, {"b.txt", false}, {"sub", true}}},
        {"c.lo?", {{"c.log", false}}},
        {"c.lo??", {}},
        {"noext.*", {{"noext", false}}},
        {"*.TXT", {}}, // names keep their case
        {"sub", {{"sub", true}}},
        {"README", {{"README", false}}},
        {"nothing*", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(search(dir_.path() + "/" + c.pattern), c.expected) << c.pattern;
    EXPECT_EQ(search(dir_.path() + "\\*.log"), (Found{{"c.log", false}}));
    EXPECT_EQ(search(dir_.file("sub/*")), (Found{{".", true}, {"..", true}}));
}

TEST_F(DirectorySearch, NoMatchKeepsTheInvalidHandle) {
    KosFileSearchInfo info;
    for (std::string pattern :
         {dir_.file("none*"), dir_.file("missing/*"), dir_.path() + "/", dir_.file("a.txt/*")}) {
        EXPECT_FALSE(kosFileFindFirst(pattern.c_str(), info)) << pattern;
        EXPECT_EQ(info.handle, nullptr) << pattern;
        EXPECT_EQ(kosFileFindClose(info), 0);
    }
    EXPECT_FALSE(kosFileFindNext(info));
}

TEST_F(DirectorySearch, EndOfSearchAndRestart) {
    KosFileSearchInfo info;
    ASSERT_TRUE(kosFileFindFirst(dir_.file("c.log").c_str(), info));
    EXPECT_STREQ(info.fileName.c_string(), "c.log");
    EXPECT_FALSE(kosFileFindNext(info));
    EXPECT_FALSE(kosFileFindNext(info)) << "stays at the end";
    EXPECT_NE(info.handle, nullptr) << "open until closed";

    // A new search on the record ends the old one; the record's destructor
    // ends the last (the leak checker would report a lost search).
    ASSERT_TRUE(kosFileFindFirst(dir_.file("*.txt").c_str(), info));
    EXPECT_TRUE(std::string(info.fileName.c_string()).find(".txt") != std::string::npos);
    EXPECT_EQ(kosFileFindClose(info), 0);
    EXPECT_EQ(info.handle, nullptr);
    EXPECT_EQ(kosFileFindClose(info), 0);
    EXPECT_FALSE(kosFileFindNext(info));
    KosFileSearchInfo forgotten;
    ASSERT_TRUE(kosFileFindFirst(dir_.file("*").c_str(), forgotten));
}

TEST_F(DirectorySearch, RelativePatternSearchesTheCurrentDirectory) {
    char before[PATH_MAX];
    ASSERT_EQ(kosGetCurrentDirectory(before, sizeof before), 0);
    ASSERT_EQ(kosSetCurrentDirectory(dir_.path().c_str()), 0);
    auto found = search("*.log");
    auto inSub = search("sub/*");
    ASSERT_EQ(kosSetCurrentDirectory(before), 0);
    EXPECT_EQ(found, (std::vector<std::pair<std::string, bool>>{{"c.log", false}}));
    EXPECT_EQ(inSub.size(), 2u);
}

// ---------------------------------------------------------------------------
// Drives

TEST(Drives, MountedVolumesAndDeviceNumbers) {
    kelptest::TempDir dir;
    kelptest::writeFile(dir.file("f"), "x");
    EXPECT_TRUE(kosDriveMounted(dir.path().c_str()));
    EXPECT_TRUE(kosDriveMounted("/"));
    EXPECT_FALSE(kosDriveMounted(dir.file("missing").c_str()));
    EXPECT_EQ(kosGetLogicalDriveMask(), 0u);

    struct stat st;
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    uint64_t device = kosGetDeviceNumber(dir.path().c_str());
    EXPECT_EQ(device, uint64_t(st.st_dev));
    EXPECT_NE(device, 0u);
    EXPECT_EQ(kosGetDeviceNumber((dir.path() + "/").c_str()), device);
    EXPECT_EQ(kosGetDeviceNumber((dir.path() + "\\").c_str()), device);
    EXPECT_EQ(kosGetDeviceNumber(dir.file("f").c_str()), device);
    EXPECT_NE(kosGetDeviceNumber("/proc"), device) << "another file system";
    EXPECT_NE(kosGetDeviceNumber("/"), 0u);
    EXPECT_EQ(kosGetDeviceNumber(dir.file("missing").c_str()), 0u);
}

TEST(Drives, LocalFileSystemsAreNotNetworkDrives) {
    kelptest::TempDir dir;
    for (std::string path : {dir.path(), dir.file("missing/deeper"), std::string("/proc/self"),
                             std::string("/"), std::string("relative-name")})
        EXPECT_FALSE(kosIsNetworkDrive(path.c_str())) << path;
}
