// The command line: words, the table of overrides, the ini file name chosen
// from it, ranges, and the whole path from a real process's arguments.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "../command_line_internal.h"
#include "kelp_test_support.h"
#include "kos_config.h"
#include "kos_services.h"

namespace {

std::string tableValue(const char* key) {
    const char* v = cfgModule.find(key);
    return v ? v : "<absent>";
}

std::vector<std::string> words() {
    std::vector<std::string> w;
    for (int i = 0; i < kosGetArgc(); ++i)
        w.push_back(kosGetArgv(i));
    return w;
}

TEST(CommandLineTable, StoresKeysUnderTheirSectionsAndNormalisesServer) {
    kosReparseCommandLine("prog name=A server=MultiUser A.KelpServer.X=1 Mode=a mode=b");
    EXPECT_EQ(tableValue("KelpCommandLine.executableName"), "prog");
    EXPECT_EQ(tableValue("kelpcommandline.NAME"), "A");
    EXPECT_STREQ(cfgModule.runName(), "A");
    EXPECT_EQ(tableValue("KelpCommandLine.server"), "remoteServer");
    EXPECT_EQ(tableValue("a.kelpserver.x"), "1");
    EXPECT_EQ(tableValue("KelpCommandLine.mode"), "b") << "the last occurrence wins";

    struct {
        const char* given;
        const char* stored;
    } servers[] = {{"localServer", "SingleUser"},
                   {"singleuser", "SingleUser"},
                   {"remoteServer", "remoteServer"},
                   {"ReadOnlyUser", "localReadOnlyServer"},
                   {"localReadOnlyServer", "localReadOnlyServer"},
                   {"other", "other"}};
    for (auto& c : servers) {
        kosReparseCommandLine(("prog server=" + std::string(c.given)).c_str());
        EXPECT_EQ(tableValue("KelpCommandLine.server"), c.stored) << c.given;
    }
}

TEST(CommandLineTable, EndKelpLeavesTheRestToTheProgram) {
    kosReparseCommandLine("prog a=1 EndKelp b=2");
    EXPECT_EQ(tableValue("KelpCommandLine.a"), "1");
    EXPECT_EQ(tableValue("KelpCommandLine.b"), "<absent>");
    EXPECT_EQ(kosGetArgc(), 4) << "the words still hold everything";
}

TEST(CommandLineTable, RunNameIsCutTo31Characters) {
    std::string longName(40, 'n');
    kosReparseCommandLine(("prog name=" + longName).c_str());
    EXPECT_EQ(std::string(cfgModule.runName()), longName.substr(0, 31));
}

TEST(CommandLineWords, SplitsOnUnquotedBlanksAndDropsQuotes) {
    struct {
        const char* raw;
        std::vector<std::string> words;
    } cases[] = {
        {"prog a=1  b", {"prog", "a=1", "b"}},
        {"prog \"x y\" 'say \"hi\"'", {"prog", "x y", "say \"hi\""}},
        {"prog \"it's\"", {"prog", "it's"}},
        {"prog a ", {"prog", "a", ""}},
        {"prog\ta", {"prog", "a"}},
    };
    for (auto& c : cases) {
        kosReparseCommandLine(c.raw);
        EXPECT_EQ(words(), c.words) << c.raw;
        EXPECT_STREQ(kosGetArgv(kosGetArgc()), "") << "one empty word beyond the count";
    }
    EXPECT_STREQ(kosGetArgv(-1), "");
}

// Words as a process gets them come back from the table unchanged after the
// rebuild into one raw text.
TEST(CommandLineWords, RebuiltRawTextGivesTheWordsBack) {
    std::vector<std::string> argv = {"/opt/my prog", "path=/data/with blank", "title=say \"hi\"",
                                     "plain=1", "k.s.x=a b"};
    std::string raw = kosJoinCommandLine(argv);
    kosReparseCommandLine(raw.c_str());
    EXPECT_EQ(words(), argv) << raw;
    EXPECT_EQ(tableValue("KelpCommandLine.executableName"), "/opt/my prog");
    EXPECT_EQ(tableValue("KelpCommandLine.path"), "/data/with blank");
    EXPECT_EQ(tableValue("KelpCommandLine.title"), "say \"hi\"");
    EXPECT_EQ(tableValue("KelpCommandLine.plain"), "1");
    EXPECT_EQ(tableValue("k.s.x"), "a b");

    std::string longWord(5000, 'x');
    EXPECT_EQ(kosJoinCommandLine({"prog", longWord}).size(), 4096u);
}

TEST(CommandLineIniFile, ChosenFromIniPathAndRunName) {
    kelptest::TempDir dir;
    std::string d = dir.path();
    ::mkdir((d + "/conf").c_str(), 0755);
    char buffer[4096];
    std::string install = kosGetInstallDirectory(buffer, sizeof buffer);
    if (!install.empty() && install.back() == '/') install.pop_back();

    struct {
        std::string raw;
        std::string ini;
    } cases[] = {
        {"prog", install + "/Kelp.ini"},
        {"prog ini=my.ini path=" + d, d + "/my.ini"},
        {"prog ini=" + d + "/conf", d + "/conf/Kelp.ini"},
        {"prog ini=" + d + "/x.ini", d + "/x.ini"},
        {"prog name=A ini=" + d + "/plain.ini A.KelpCommandLine.ini=" + d + "/named.ini",
         d + "/named.ini"},
        {"prog name=A ini=" + d + "/plain.ini", d + "/plain.ini"},
        {"prog name=A ini=n.ini path=/nowhere A.KelpCommandLine.path=" + d, d + "/n.ini"},
    };
    for (auto& c : cases) {
        kosReparseCommandLine(c.raw.c_str());
        EXPECT_EQ(std::string(getIniFileName()), c.ini) << c.raw;
        EXPECT_EQ(tableValue("KelpCommandLine.ini"), c.ini) << c.raw;
    }
}

TEST(CommandLineIniFile, BufferCopyIsCutAndTerminated) {
    kosReparseCommandLine("prog ini=/x/abcdef.ini");
    char buffer[6];
    EXPECT_STREQ(getIniFileName(buffer, sizeof buffer), "/x/ab");
}

TEST(Range, ParsesNumbersAllAndMalformedRanges) {
    struct {
        const char* text;
        int result;
        uint32_t first, last;
    } cases[] = {
        {"all", 0, 0, 4294967295u},
        {" ALL rest", 0, 0, 4294967295u},
        {"5", 0, 5, 5},
        {"3 - 7", 0, 3, 7},
        {"3,7", 0, 3, 7},
        {"\t2--9 trailing", 0, 2, 9},
        {"4 -", 1, 4, 4},
        {"x", 1, 111, 222},
        {"", 1, 111, 222},
        {"8 9", 0, 8, 8},
    };
    for (auto& c : cases) {
        uint32_t first = 111, last = 222;
        EXPECT_EQ(kosGetRange(c.text, first, last), c.result) << c.text;
        EXPECT_EQ(first, c.first) << c.text;
        EXPECT_EQ(last, c.last) << c.text;
    }
}

// A real process: the table is built from its own arguments before main runs.
TEST(CommandLineProcess, ArgumentsOverrideTheIniFileWithoutWritingIt) {
    kelptest::TempDir dir;
    std::string ini = dir.file("Kelp.ini");
    kelptest::writeFile(ini, "[KelpServer]\nX=0\nZ=file\n");
    std::string out = dir.file("out.txt");
    auto child =
        kelptest::Child::spawn({kelptest::program("ini_probe"), "name=A", "A.KelpServer.X=1",
                                "ini=" + ini, "read=KelpServer:X KelpServer:Z KelpServer:New"},
                               {}, out);
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status(), 0);
    std::string text = kelptest::readFile(out);
    EXPECT_NE(text.find("argc=5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("argv[4]=read=KelpServer:X KelpServer:Z KelpServer:New\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ini=" + ini + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("KelpServer:X=1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("KelpServer:Z=file\n"), std::string::npos) << text;
    EXPECT_NE(text.find("KelpServer:New=dflt\n"), std::string::npos) << text;
    // The override stays out of the file; the missing key's default goes in.
    EXPECT_EQ(kelptest::readFile(ini), "[KelpServer]\nX=0\nZ=file\nNew=dflt\n");
}

} // namespace
