// Platform identification and download lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_platform.h"

// Own ini file: a failed assertion leaves its crash log in a temporary folder.
KELPTEST_OWN_INI_FILE();

namespace {

using KomOs::OSDownloadFile;
using KomOs::OSIdentification;
using KomOs::OSIdentity;

TEST(PlatformTest, TextsAndIdsMapBothWays) {
    for (int id = 0; id < KomOs::OSID_UNKNOWN; ++id) {
        const char* text = OSIdentification::idToString(OSIdentity(id));
        ASSERT_NE(text, nullptr) << id;
        EXPECT_EQ(OSIdentification::osStringToId(text), id);
        EXPECT_STREQ(OSIdentification::idToDirname(OSIdentity(id)), text);
    }
    EXPECT_STREQ(OSIdentification::idToString(KomOs::OSID_I686_MSOFT_WIN32_6X_UNICODE),
                 "i686-msoft-win32_6x-unicode");
    EXPECT_EQ(OSIdentification::idToString(KomOs::OSID_UNKNOWN), nullptr);
    // Case counts; texts that are no platform's give 22.
    EXPECT_EQ(OSIdentification::osStringToId("I686-msoft-win32-ansi"), KomOs::OSID_UNKNOWN);
    EXPECT_EQ(OSIdentification::osStringToId(""), KomOs::OSID_UNKNOWN);
    EXPECT_EQ(OSIdentification::osStringToId("i686-msoft-win32-ansi "), KomOs::OSID_UNKNOWN);
    EXPECT_STREQ(OSIdentification::getMyOsString(), "i686-msoft-win32-ansi");
    EXPECT_STREQ(OSIdentification::getAltOsDirname("anything"), "altos");
    EXPECT_STREQ(OSIdentification::getAltOsDirname(nullptr), "altos");
    OSIdentification a, b;
    a = b; // assignment does nothing, and may be done
}

TEST(PlatformDeathTest, OutOfRangeIdsAndNullTextsAreProgrammingErrors) {
    EXPECT_EXIT(OSIdentification::idToString(OSIdentity(23)), ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(OSIdentification::idToString(OSIdentity(-1)), ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(OSIdentification::osStringToId(nullptr), ::testing::ExitedWithCode(255), "");
}

std::vector<std::string> downloadNames(OSIdentity id) {
    std::vector<std::string> names;
    int position = 0;
    while (const OSDownloadFile* file = OSIdentification::osGetNextDownloadFile(id, true, position))
        names.push_back(file->fileName);
    return names;
}

TEST(PlatformTest, DownloadListsPerPlatform) {
    struct Case {
        int id;
        int count;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {1, 19, "komos.dll", "keldinst.exe"},      {9, 19, "komos.dll", "keldinst.exe"},
        {16, 8, "komosce.dll", "keldinstce.exe"},  {18, 8, "komosce.dll", "keldinstce.exe"},
        {21, 8, "komosce.dll", "keldinstce.exe"},  {14, 10, "libkomos.so", "libfreeimage.so"},
        {0, 10, "libkomos.so", "libfreeimage.so"}, {22, 10, "libkomos.so", "libfreeimage.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        OSIdentity id = OSIdentity(c.id);
        EXPECT_EQ(OSIdentification::osDownloadFileCount(id, false), c.count);
        std::vector<std::string> names = downloadNames(id);
        ASSERT_EQ(int(names.size()), c.count);
        EXPECT_EQ(names.front(), c.first);
        EXPECT_EQ(names.back(), c.last);
        EXPECT_STREQ(OSIdentification::osDownloadFileList(id)->fileName, c.first);
    }
    // Entries and their fields, and the end of a list.
    const OSDownloadFile* windows = OSIdentification::osDownloadFileList(KomOs::OSIdentity(1));
    EXPECT_STREQ(windows[6].fileName, "kelp.exe");
    EXPECT_EQ(windows[6].firstFlag, 0);
    EXPECT_EQ(windows[6].patchNumbered, 1);
    EXPECT_EQ(windows[6].kind, 3);
    EXPECT_EQ(windows[7].kind, 1);
    EXPECT_EQ(windows[14].patchNumbered, 0);
    EXPECT_EQ(windows[18].patchIndex, 18);
    EXPECT_EQ(windows[19].fileName, nullptr);
    const OSDownloadFile* other = OSIdentification::osDownloadFileList(KomOs::OSIdentity(3));
    EXPECT_EQ(other[5].firstFlag, 1);
    EXPECT_EQ(other[6].firstFlag, 0);
    EXPECT_EQ(other[9].patchNumbered, 0);
    EXPECT_EQ(other[9].kind, 2);

    int position = 17;
    const OSDownloadFile* file =
        OSIdentification::osGetNextDownloadFile(KomOs::OSIdentity(1), false, position);
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(file->fileName, "ssleay32.dll");
    EXPECT_EQ(position, 18);
    EXPECT_NE(OSIdentification::osGetNextDownloadFile(KomOs::OSIdentity(1), false, position),
              nullptr);
    EXPECT_EQ(OSIdentification::osGetNextDownloadFile(KomOs::OSIdentity(1), false, position),
              nullptr);
    EXPECT_EQ(position, 19);
    position = 500; // past the end: stays at the end
    EXPECT_EQ(OSIdentification::osGetNextDownloadFile(KomOs::OSIdentity(16), false, position),
              nullptr);
    EXPECT_EQ(position, 8);
}

TEST(PlatformTest, PatchNumbers) {
    const OSIdentity win32 = OSIdentity(1);
    EXPECT_EQ(OSIdentification::osGetFilePatchNumber(win32, 0), -2);
    EXPECT_EQ(OSIdentification::osGetFilePatchNumber(win32, 19), -3);
    EXPECT_EQ(OSIdentification::osGetFilePatchNumber(win32, -1), -3);
    EXPECT_EQ(OSIdentification::osGetFilePatchNumber(OSIdentity(22), 0), -3);
    EXPECT_EQ(OSIdentification::osGetFilePatchNumber(OSIdentity(-1), 0), -3);
    OSIdentification::osSetFilePatchNumber(win32, 0, 41);
    OSIdentification::osSetFilePatchNumber(OSIdentity(21), 18, 7);
    OSIdentification::osSetFilePatchNumber(win32, 19, 99);         // ignored
    OSIdentification::osSetFilePatchNumber(OSIdentity(22), 0, 99); // ignored
    EXPECT_EQ(OSIdentification::osGetFilePatchNumber(win32, 0), 41);
    EXPECT_EQ(OSIdentification::osGetFilePatchNumber(OSIdentity(21), 18), 7);
    EXPECT_EQ(OSIdentification::osGetFilePatchNumber(win32, 1), -2);
    EXPECT_EQ(OSIdentification::osGetFilePatchNumber(OSIdentity(2), 0), -2);
}

TEST(PlatformTest, HybridModeTurnsTheBuildIntoItsSecondGeneration) {
    struct Case {
        const char* ini;
        const char* expected;
    };
    const Case cases[] = {
        {"", "1\n"},
        {"[FaultHandling]\nHybridMode=false\n", "1\n"},
        {"[FaultHandling]\nHybridMode=true\n", "16\n"},
    };
    for (const Case& c : cases) {
        kelptest::TempDir dir;
        kelptest::writeFile(dir.file("Kelp.ini"),
                            "[KelpLog]\nLogDirectory=" + dir.file("logs") + "\n" + c.ini);
        kelptest::Child child = kelptest::Child::spawn(
            {kelptest::program("kos_platform_probe"), "ini=" + dir.file("Kelp.ini")}, {},
            dir.file("out"));
        ASSERT_TRUE(child.wait());
        EXPECT_EQ(child.status(), 0);
        EXPECT_EQ(kelptest::readFile(dir.file("out")), c.expected) << c.ini;
    }
}

} // namespace
