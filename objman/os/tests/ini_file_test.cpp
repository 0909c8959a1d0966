// The ini readers and writers against real files: command-line overrides,
// run-name variants, section resolution, write-back, limits and lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../command_line_internal.h"
#include "kelp_test_support.h"
#include "kos_config.h"
#include "kos_fault_handler.h"
#include "kos_services.h"

namespace {

// The text of a key's line in a file of one section, or null when it has none.
std::optional<std::string> rawValue(const std::string& file, const std::string& key) {
    std::string text = "\n" + kelptest::readFile(file);
    size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return std::nullopt;
    at += key.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

class IniFile : public ::testing::Test {
protected:
    void SetUp() override { useCommandLine(""); }
    // The process as if started with these arguments and our ini file.
    void useCommandLine(const std::string& args) {
        kosReparseCommandLine(("prog ini=" + ini + " " + args).c_str());
        ASSERT_EQ(std::string(getIniFileName()), ini);
    }
    std::string content() { return kelptest::readFile(ini); }
    void setContent(const std::string& text) { kelptest::writeFile(ini, text); }
    ino_t inode() {
        struct stat st;
        return ::stat(ini.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    std::string string(const char* section, const char* key, const char* def = "dflt") {
        char buffer[256];
        return getIniStringParam(section, key, def, buffer, sizeof buffer);
    }

    kelptest::TempDir dir;
    std::string ini = dir.file("Kelp.ini");
};

enum class Kind { Tokenizer, Boolean, Integer, UInteger, Size32, Size64 };
constexpr int64_t Low = INT64_MIN;    // the type's lowest value
constexpr uint64_t High = UINT64_MAX; // the type's highest value

struct ReaderCase {
    Kind kind;
    const char* input;    // tokenizer text, or the key's value in the file (null: no key)
    const char* expected; // "key|value|rest", or the value read
    const char* after;    // the key's value in the file after the read (null: none)
    int64_t defaultValue = 0;
    int64_t minimum = Low;
    uint64_t maximum = High;
};

// One table for the tokenizer and the boolean, integer and size readers; the
// readers run with write-back on.
TEST_F(IniFile, TokenizerAndReaderCases) {
    const ReaderCase cases[] = {
        {Kind::Tokenizer, "key=value rest", "key|value|rest", nullptr},
        {Kind::Tokenizer, "key = value rest", "key|value|rest", nullptr},
        {Kind::Tokenizer, "key=\"a b\" rest", "key|a b|rest", nullptr},
        {Kind::Tokenizer, "key='a \"b\"'   rest", "key|a \"b\"|rest", nullptr},
        {Kind::Tokenizer, "key=\"\" rest", "key||rest", nullptr},
        {Kind::Tokenizer, "bare next=1", "bare||next=1", nullptr},
        {Kind::Tokenizer, "k=a,b", "k|a|b", nullptr},
        {Kind::Tokenizer, ",,k=v", "k|v|", nullptr},
        {Kind::Tokenizer, "k='a,b' x", "k|a,b|x", nullptr},
        {Kind::Tokenizer, "k=v=w", "k|v=w|", nullptr},
        {Kind::Tokenizer, "\"k=x\"=v", "k=x|v|", nullptr},
        {Kind::Tokenizer, "a\tb", "a||b", nullptr},

        {Kind::Boolean, "Yes please", "1", "Yes please"},
        {Kind::Boolean, "maybe", "0", "false", 1},
        {Kind::Boolean, "Yesterday", "0", "false", 1},
        {Kind::Boolean, "<default>", "1", "<default>", 1},
        {Kind::Boolean, nullptr, "1", "true", 1},
        {Kind::Boolean, "", "0", "false", 0},
        {Kind::Boolean, "ON", "1", "ON"},
        {Kind::Boolean, "off", "0", "off", 1},
        {Kind::Boolean, "n", "0", "n", 1},
        {Kind::Boolean, "1", "1", "1"},
        {Kind::Boolean, "0", "0", "0", 1},

        {Kind::Integer, "0x10", "16", "0x10"},
        {Kind::Integer, "010", "8", "010"},
        {Kind::Integer, "50", "10", "10", 0, 1, 10},
        {Kind::Integer, "-5", "1", "1", 0, 1, 10},
        {Kind::Integer, nullptr, "7", "7", 7},
        {Kind::Integer, "<default>", "7", "7", 7},
        {Kind::Integer, "99999999999", "2147483647", "99999999999"},
        {Kind::Integer, "-42", "-42", "-42"},
        {Kind::UInteger, "-1", "4294967295", "-1"},
        {Kind::UInteger, "0xFFFFFFFF", "4294967295", "0xFFFFFFFF"},
        {Kind::UInteger, "3", "5", "5", 0, 5, 9},

        {Kind::Size32, "1.5M", "1048576", "1M"},
        {Kind::Size32, "2048K", "2097152", "2M"},
        {Kind::Size32, "3T", "3", "3"},
        {Kind::Size32, "1000", "1000", "1000"},
        {Kind::Size32, "1024", "1024", "1K"},
        {Kind::Size32, "4 KB", "4", "4 KB"},
        {Kind::Size32, "5X", "5", "5X"},
        {Kind::Size32, "5G", "4294967295", "4294967295"},
        {Kind::Size32, "99999999999", "4294967295", "4294967295"},
        {Kind::Size32, "10M", "1048576", "1M", 0, 0, 1048576},
        {Kind::Size32, nullptr, "65536", "64K", 65536},
        {Kind::Size32, "<default>", "3072", "3K", 3072},
        {Kind::Size64, "3T", "3298534883328", "3T"},
        {Kind::Size64, "2p", "2251799813685248", "2p"},
        {Kind::Size64, "16384P", "18446744073709551615", "16384P"},
    };
    const std::string file = dir.file("cases.ini");
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.input ? c.input : "(no key)");
        if (c.kind == Kind::Tokenizer) {
            char key[256], value[256];
            const char* rest = getCommand(c.input, key, value);
            EXPECT_EQ(std::string(key) + "|" + value + "|" + rest, c.expected);
            continue;
        }
        kelptest::writeFile(file, std::string("[S]\n") +
                                      (c.input ? "k=" + std::string(c.input) + "\n" : ""));
        const char* f = file.c_str();
        std::string result;
        switch (c.kind) {
        case Kind::Boolean:
            result = std::to_string(getIniFileBooleanParam(f, "S", "k", c.defaultValue != 0, true));
            break;
        case Kind::Integer:
            result = std::to_string(getIniFileIntegerParam(
                f, "S", "k", int(c.defaultValue), true, c.minimum == Low ? INT_MIN : int(c.minimum),
                c.maximum == High ? INT_MAX : int(c.maximum)));
            break;
        case Kind::UInteger:
            result = std::to_string(
                getIniFileUIntegerParam(f, "S", "k", uint32_t(c.defaultValue), true,
                                        c.minimum == Low ? 0 : uint32_t(c.minimum),
                                        c.maximum == High ? UINT32_MAX : uint32_t(c.maximum)));
            break;
        case Kind::Size32:
            result = std::to_string(
                getIniFileMetricUnitsParam(f, "S", "k", uint32_t(c.defaultValue), true,
                                           c.minimum == Low ? 0 : uint32_t(c.minimum),
                                           c.maximum == High ? UINT32_MAX : uint32_t(c.maximum)));
            break;
        case Kind::Size64:
            result = std::to_string(getIniFileMetricUnitsParam64(
                f, "S", "k", uint64_t(c.defaultValue), true,
                c.minimum == Low ? 0 : uint64_t(c.minimum), c.maximum));
            break;
        case Kind::Tokenizer:
            break;
        }
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(rawValue(file, "k"),
                  c.after ? std::optional<std::string>(c.after) : std::nullopt);
    }
}

TEST_F(IniFile, ReadersWithoutWriteBackLeaveTheFileAlone) {
    setContent("[S]\nb=maybe\ni=50\nz=2048K\n");
    const char* f = ini.c_str();
    EXPECT_FALSE(getIniFileBooleanParam(f, "S", "b", true, false));
    EXPECT_EQ(getIniFileIntegerParam(f, "S", "i", 0, false, 0, 10), 10);
    EXPECT_EQ(getIniFileMetricUnitsParam(f, "S", "z", 0, false, 0, UINT32_MAX), 2097152u);
    EXPECT_EQ(getIniFileIntegerParam(f, "S", "missing", 3, false, 0, 10), 3);
    bool found = true;
    EXPECT_TRUE(getIniFileBooleanParam2(f, "S", "missing", true, false, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(content(), "[S]\nb=maybe\ni=50\nz=2048K\n");
}

TEST_F(IniFile, SectionResolutionPrefersTheFirstOfNameOrShortName) {
    struct {
        const char* file;
        const char* section;
        int expected;
    } cases[] = {
        {"[Server]\nX=5\n", "KelpServer", 5},
        {"[Foo]\nX=6\n", "KomFoo", 6},
        {"[Server]\nX=1\n[KelpServer]\nX=2\n", "KelpServer", 1},
        {"[KelpServer]\nX=2\n[Server]\nX=1\n", "KelpServer", 2},
        {"[Kelp]\nX=3\n", "Kelp", 3},
        {"[server]\nX=4\n", "KelpServer", -1}, // the short name matches in exact case only
        {"[KELPSERVER]\nX=8\n", "KelpServer", 8},
    };
    for (auto& c : cases) {
        setContent(c.file);
        EXPECT_EQ(getIniFileIntegerParam(ini.c_str(), c.section, "X", -1, false, INT_MIN, INT_MAX),
                  c.expected)
            << c.file;
    }

    setContent("[Server]\nX=5\n\n[Other]\n");
    EXPECT_TRUE(getIniSection("KelpServer"));
    EXPECT_FALSE(getIniSection("KelpMissing"));
    EXPECT_EQ(getIniIntegerParam("KelpServer", "Y", 9, 0, 100), 9);
    EXPECT_EQ(content(), "[Server]\nX=5\nY=9\n\n[Other]\n") << "write-back goes to the short name";
}

TEST_F(IniFile, RunNameVariantWinsAndWriteBackGoesToThePlainSection) {
    useCommandLine("name=A");
    setContent("[KelpServer]\nX=1\n[A.KelpServer]\nX=2\nL=50\n");
    EXPECT_EQ(getIniIntegerParam("KelpServer", "X", 0, 0, 100), 2);
    EXPECT_EQ(getIniIntegerParam(".KelpServer", "X", 0, 0, 100), 1) << "a leading point: plain";
    EXPECT_EQ(getIniIntegerParam("KelpServer", "Y", 7, 0, 100), 7);
    EXPECT_EQ(getIniIntegerParam("KelpServer", "L", 0, 0, 10), 10);
    EXPECT_EQ(content(), "[KelpServer]\nX=1\nY=7\n[A.KelpServer]\nX=2\nL=10\n");

    // Only the current ini file has variants.
    std::string other = dir.file("other.ini");
    kelptest::writeFile(other, "[KelpServer]\nX=1\n[A.KelpServer]\nX=2\n");
    EXPECT_EQ(getIniFileIntegerParam(other.c_str(), "KelpServer", "X", 0, false, 0, 9), 1);

    // The variant of the resolved section.
    setContent("[A.Server]\nX=3\n[Server]\nX=1\n");
    EXPECT_EQ(getIniIntegerParam("KelpServer", "X", 0, 0, 100), 3);
}

TEST_F(IniFile, CommandLineOverridesAreReadButNeverWritten) {
    useCommandLine("name=A A.KelpServer.X=1 KelpServer.Y=2 Z=3 KelpServer.D=<default> "
                   "KelpServer.E=");
    EXPECT_EQ(getIniIntegerParam("KelpServer", "X", 0, 0, 100), 1);
    EXPECT_EQ(getIniIntegerParam("KelpServer", "Y", 0, 0, 100), 2);
    EXPECT_EQ(getIniIntegerParam("KelpServer", "D", 42, 0, 100), 42);
    EXPECT_EQ(getIniIntegerParam("KelpServer", "X", 0, 5, 100), 5) << "limited, not written";
    EXPECT_EQ(string("KelpServer", "E"), "") << "an empty value on the command line is found";
    EXPECT_TRUE(getIniBooleanParam("KelpServer", "E", false));
    EXPECT_EQ(string("KelpCommandLine", "Z"), "3");
    EXPECT_EQ(string("kelpcommandline", "executableName"), "prog");
    EXPECT_EQ(string("KelpCommandLine", "KelpCommandLine"), kosGetCommandLine());
    EXPECT_FALSE(setIniIntegerParam("KelpServer", "Y", 5));
    EXPECT_FALSE(kelptest::fileExists(ini)) << "nothing was written";
}

TEST_F(IniFile, KeyWriterKeepsTheRestOfTheFile) {
    setContent("; settings\n[A]\nk=1\n\n[B]\nj = 2 \n");
    EXPECT_TRUE(setIniStringParam("A", "n", "v"));
    EXPECT_TRUE(setIniStringParam("B", "J", "3"));
    EXPECT_TRUE(setIniStringParam("C", "x", "y"));
    EXPECT_EQ(content(), "; settings\n[A]\nk=1\nn=v\n\n[B]\nj=3\n\n[C]\nx=y\n");

    ino_t before = inode();
    EXPECT_TRUE(setIniStringParam("A", "k", "1"));
    EXPECT_EQ(inode(), before) << "the same value is not written again";

    EXPECT_TRUE(setIniStringParam("A", "k", nullptr));
    EXPECT_TRUE(setIniStringParam("B", nullptr, nullptr));
    EXPECT_EQ(content(), "; settings\n[A]\nn=v\n\n[C]\nx=y\n");

    EXPECT_FALSE(setIniStringParam("", "k", "v"));
    EXPECT_FALSE(setIniStringParam("A", "", "v"));
    EXPECT_FALSE(setIniStringParam("A", "k", "two\nlines")) << "a value can't add lines";
    EXPECT_FALSE(setIniStringParam("A", "k=x", "v"));
    EXPECT_EQ(content(), "; settings\n[A]\nn=v\n\n[C]\nx=y\n");

    ::chmod(ini.c_str(), 0444);
    EXPECT_FALSE(setIniStringParam("A", "n", "changed")) << "a read-only file is not replaced";
    EXPECT_EQ(content(), "; settings\n[A]\nn=v\n\n[C]\nx=y\n");

    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Kelp.ini", "Kelp.ini.lock"}))
        << "no temporary file is left behind";
}

TEST_F(IniFile, WritersFormatTheirValues) {
    setContent("[Server]\n");
    EXPECT_TRUE(setIniBooleanParam("S", "b", true));
    EXPECT_TRUE(setIniIntegerParam("S", "i", -3));
    EXPECT_TRUE(setIniUIntegerParam("S", "u", 4000000000u));
    EXPECT_TRUE(setIniWindowPosParam("S", "w", 1, -2, 300, 400));
    EXPECT_TRUE(setIniMetricUnitsParam("S", "m", 2097152));
    EXPECT_TRUE(setIniMetricUnitsParam("S", "n", 1000));
    EXPECT_TRUE(setIniMetricUnitsParam64("S", "t", uint64_t(3) << 40));
    EXPECT_FALSE(setIniMetricUnitsParam64("S", "x", UINT64_MAX)) << "too many digits";
    // The size writer goes straight into the named section; the key writer
    // into the resolved one.
    EXPECT_TRUE(setIniMetricUnitsParam("KelpServer", "s", 0));
    EXPECT_TRUE(setIniIntegerParam("KelpServer", "k", 1));
    EXPECT_EQ(content(), "[Server]\nk=1\n\n[S]\nb=true\ni=-3\nu=4000000000\nw=1,-2,300,400\n"
                         "m=2M\nn=1000\nt=3T\n\n[KelpServer]\ns=0\n");
}

TEST_F(IniFile, StringReaderCopiesCutsAndWritesDefaults) {
    setContent("[S]\nlong=abcdefghij\nd=<default>\nempty=\n");
    char buffer[5];
    EXPECT_STREQ(getIniStringParam("S", "long", "x", buffer, sizeof buffer), "abcd");
    EXPECT_STREQ(getIniStringParam("S", "d", "dflt", buffer, sizeof buffer), "dflt");
    EXPECT_STREQ(getIniStringParam("S", "empty", nullptr, buffer, sizeof buffer), "");
    std::strcpy(buffer, "mine");
    EXPECT_STREQ(getIniStringParam("S", "own", buffer, buffer, sizeof buffer), "mine");
    EXPECT_STREQ(getIniStringParam("S", "cut", "123456", buffer, sizeof buffer), "1234");
    EXPECT_EQ(content(), "[S]\nlong=abcdefghij\nd=<default>\nempty=\nown=mine\ncut=1234\n");
    // The death leaves its crash log here and writes no process dump.
    setContent("[FaultHandling]\nSuppressProcessDump=true\nCrashLogDirectory=" + dir.file("crash") +
               "\n");
    KSysExceptionHandler::instance().readSettings(false);
    EXPECT_DEATH(getIniStringParam("S", "long", "x", nullptr, 5), "");
}

TEST_F(IniFile, KeyAndSectionListsAreNulSeparated) {
    setContent("[S]\na=1\nb=\nc=3\n[T]\n");
    char buffer[64];
    getIniFileStringParam(ini.c_str(), "S", nullptr, "", false, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, 7), std::string("a\0b\0c\0\0", 7));
    getIniFileStringParam(ini.c_str(), "S", "!@#Schema::findRunnableApplication#@!", "", false,
                          buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, 7), std::string("a\0b\0c\0\0", 7));
    KelpTextString list;
    EXPECT_TRUE(kosGetProfileString(ini.c_str(), nullptr, "a", nullptr, list));
    EXPECT_EQ(std::string(list.c_string(), list.length()), std::string("S\0T\0", 4));
    EXPECT_FALSE(kosGetProfileString(ini.c_str(), "T", "", "none", list)) << "no keys in T";
    EXPECT_STREQ(list.c_string(), "none");
    // A list request never writes back.
    EXPECT_TRUE(getIniFileBooleanParam(ini.c_str(), "T", nullptr, true, true));
    EXPECT_EQ(content(), "[S]\na=1\nb=\nc=3\n[T]\n");
}

TEST_F(IniFile, WindowPositionsParseKeepAndStayOnScreen) {
    struct {
        const char* value; // null: no key
        std::vector<int> expected;
        const char* after;
    } cases[] = {
        {nullptr, {100, 100, 400, 300}, "100,100,400,300"},
        {"<default>", {100, 100, 400, 300}, "<default>"},
        {"10,20", {10, 20, 400, 300}, "10,20"},
        {"5000,20,400,300", {924, 20, 400, 300}, "5000,20,400,300"},
        {"10,5000,400,300", {10, 693, 400, 300}, "10,5000,400,300"},
        {"-400,20,400,300", {-300, 20, 400, 300}, "-400,20,400,300"},
        {"10,-300,400,300", {10, -225, 400, 300}, "10,-300,400,300"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(no key)");
        setContent(std::string("[W]\n") + (c.value ? "pos=" + std::string(c.value) + "\n" : ""));
        int x = 100, y = 100, w = 400, h = 300;
        getIniWindowPosParam("W", "pos", false, x, y, w, h);
        EXPECT_EQ((std::vector<int>{x, y, w, h}), c.expected);
        EXPECT_EQ(rawValue(ini, "pos"), c.after);
    }
}

TEST_F(IniFile, ProfileStringAndMaintenance) {
    setContent("[Old]\nk=v\nd=<default>\n[Keep]\nz=1\n");
    const char* f = ini.c_str();
    KelpTextString result;
    EXPECT_TRUE(kosGetProfileString(f, "Old", "k", "x", result));
    EXPECT_STREQ(result.c_string(), "v");
    EXPECT_TRUE(kosGetProfileString(f, "Old", "d", "x", result));
    EXPECT_STREQ(result.c_string(), "x");
    EXPECT_FALSE(kosGetProfileString(f, "Old", "none", nullptr, result));
    EXPECT_STREQ(result.c_string(), "");

    EXPECT_TRUE(kosMaintainIniFile(f, "Old", "k", "New", "k2", false, "dflt"));
    EXPECT_FALSE(kosMaintainIniFile(f, "Old", "gone", "New", "k3", false, "dflt"));
    EXPECT_TRUE(kosMaintainIniFile(f, "Old", "gone", "New", "k4", true, "dflt"));
    EXPECT_TRUE(kosMaintainIniFile(f, "Keep", "z", "", "", false, nullptr));
    EXPECT_EQ(content(), "[Old]\nd=<default>\n[Keep]\n\n[New]\nk2=v\nk4=dflt\n");
}

TEST_F(IniFile, WindowsProfileLivesInTheHomeDirectory) {
    char home[4096];
    std::string winIni = std::string(kosGetHomeDirectory(home, sizeof home)) + "/win.ini";
    std::string section = "IniFileTest" + std::to_string(::getpid());
    ASSERT_TRUE(kosSaveProfileString("windows", section.c_str(), "k", "v"));
    KelpTextString result;
    EXPECT_TRUE(kosGetProfileString("", section.c_str(), "k", nullptr, result));
    EXPECT_STREQ(result.c_string(), "v");
    EXPECT_NE(kelptest::readFile(winIni).find("[" + section + "]"), std::string::npos);
    EXPECT_TRUE(kosSaveProfileString("WINDOWS", section.c_str(), nullptr, nullptr));
    EXPECT_EQ(kelptest::readFile(winIni).find("[" + section + "]"), std::string::npos);
}

TEST_F(IniFile, SetIniFileNameMakesTheFaultHandlingDirectories) {
    std::string other = dir.file("other.ini");
    kelptest::writeFile(other, "[FaultHandling]\nCrashLogDirectory=" + dir.file("crash") +
                                   "\nProcessDumpDirectory=" + dir.file("dumps/deep") + "\n");
    EXPECT_STREQ(setIniFileName(other.c_str(), true), other.c_str());
    EXPECT_EQ(std::string(getIniFileName()), other);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("crash")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("dumps/deep")));
    EXPECT_EQ(kelptest::readFile(other),
              "[FaultHandling]\nCrashLogDirectory=" + dir.file("crash") +
                  "\nProcessDumpDirectory=" + dir.file("dumps/deep") +
                  "\nSuppressProcessDump=false\nSuppressFaultLog=false\n");

    std::string upper = other;
    upper.replace(upper.size() - 9, 5, "OTHER");
    setIniFileName(upper.c_str(), true);
    EXPECT_EQ(std::string(getIniFileName()), other) << "a name differing in case is the same";
    setIniFileDirectory("/elsewhere/");
    EXPECT_EQ(std::string(getIniFileName()), other);
}

// A program in <dir>/bin gets <dir>/CrashLogs and <dir>/ProcessDumps.
TEST_F(IniFile, RelativeFaultDirectoriesSitBesideTheProgramFolder) {
    std::filesystem::create_directory(dir.file("bin"));
    std::string probe = dir.file("bin/ini_probe");
    std::filesystem::copy_file(kelptest::program("ini_probe"), probe);
    auto child = kelptest::Child::spawn({probe, "ini=" + ini, "setIni=1"},
                                        {{"LD_LIBRARY_PATH", kelptest::binDir()}},
                                        dir.file("out.txt"), dir.file("err.txt"));
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status(), 0) << kelptest::readFile(dir.file("err.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("CrashLogs")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("ProcessDumps")));
    EXPECT_NE(content().find("CrashLogDirectory=CrashLogs\n"), std::string::npos) << content();
}

// Writers in several processes at once lose no update.
TEST_F(IniFile, ConcurrentWritersLoseNothing) {
    setContent("[Load]\n");
    constexpr int Writers = 4, Keys = 20;
    std::vector<kelptest::Child> children;
    for (int i = 0; i < Writers; ++i)
        children.push_back(kelptest::Child::spawn({kelptest::program("ini_probe"), "ini=" + ini,
                                                   "writes=" + std::to_string(Keys),
                                                   "prefix=p" + std::to_string(i) + "_"},
                                                  {}, "/dev/null"));
    for (auto& child : children) {
        ASSERT_TRUE(child.wait());
        EXPECT_EQ(child.status(), 0);
    }
    for (int i = 0; i < Writers; ++i)
        for (int k = 0; k < Keys; ++k) {
            std::string key = "p" + std::to_string(i) + "_" + std::to_string(k);
            EXPECT_EQ(getIniIntegerParam("Load", key.c_str(), -1, INT_MIN, INT_MAX), k) << key;
        }
}

} // namespace
