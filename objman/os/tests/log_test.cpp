// The log writer: line format and line ends, trace masks, dumps, message
// length limits, file names, sharing and roll-over of files, and, through
// child processes, the process log's start-up and termination lines, two
// processes appending to one file, the console and the log server.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <semaphore.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_config.h"
#include "kos_services.h"

namespace {

// The log reads its [KelpLog] settings once per process, so the process log
// of this test program has one directory for all tests. Trace masks are read
// from the current ini file whenever a log asks, so tests rewrite it.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir = std::make_unique<kelptest::TempDir>();
        writeIni("");
        setIniFileName(iniFile().c_str(), true);
    }
    void TearDown() override { dir.reset(); }

    static std::string iniFile() { return dir->file("Kelp.ini"); }
    static void writeIni(const std::string& keys) {
        kelptest::writeFile(iniFile(),
                            "[KelpLog]\nLogDirectory=" + dir->file("logs") + "\n" + keys);
    }
    static std::unique_ptr<kelptest::TempDir> dir;
};
std::unique_ptr<kelptest::TempDir> LogEnvironment::dir;
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

std::vector<std::string> linesOf(const std::string& content) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(content.substr(start, end - start));
    if (start < content.size()) lines.push_back(content.substr(start)); // an unfinished line
    return lines;
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A log of its own file "<dir>/<name><extension>" with the given options and
// no numbering.
std::unique_ptr<KomLog> plainLog(const kelptest::TempDir& dir, const char* module, const char* name,
                                 uint32_t options = 0) {
    auto log =
        std::make_unique<KomLog>(module, dir.path().c_str(), name, ".log", 0, false, false, false);
    log->resetFlag(~0u);
    log->setFlag(options);
    return log;
}

// A small pattern match: '#' one digit, '%' one or more lower-case hex
// digits, '*' any run of characters, anything else itself.
bool matches(const char* pattern, const char* text) {
    switch (*pattern) {
    case '\0':
        return *text == '\0';
    case '#':
        return std::isdigit(static_cast<unsigned char>(*text)) && matches(pattern + 1, text + 1);
    case '%':
        if (!std::isxdigit(static_cast<unsigned char>(*text))) return false;
        for (++text; std::isxdigit(static_cast<unsigned char>(*text)); ++text)
            if (matches(pattern + 1, text)) return true;
        return matches(pattern + 1, text);
    case '*':
        for (;; ++text) {
            if (matches(pattern + 1, text)) return true;
            if (!*text) return false;
        }
    default:
        return *pattern == *text && matches(pattern + 1, text + 1);
    }
}
bool matches(const std::string& pattern, const std::string& text) {
    return matches(pattern.c_str(), text.c_str());
}

// Full line prefix: local date and time, process-thread and the module.
const std::string fullPrefix = "####/##/## ##:##:##.### %-% ";

std::string fileNameOf(KomLog& log) {
    char name[1024];
    return log.getLogFileName(name, sizeof name);
}

// The mutex name of a log file: the hash of its base name.
std::string mutexNameOf(const std::string& baseName) {
    uint32_t h = 0;
    for (char c : baseName)
        h = (h << 1) ^ uint32_t(int32_t(static_cast<signed char>(c)));
    if (int32_t(h) < 0) h = 0u - h;
    char name[32];
    std::snprintf(name, sizeof name, "KomLog%x", h);
    return name;
}

TEST(KomLog, LineEndsBecomeCrLf) {
    kelptest::TempDir dir;
    auto log = plainLog(dir, "LineMod", "lines");
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain\r\n"}, {"a\nb", "a\r\nb\r\n"}, {"c\r\nd\n", "c\r\nd\r\n"},
        {"", "\r\n"},           {"\n\n", "\r\n\r\n"},   {"e\r\n\nf", "e\r\n\r\nf\r\n"},
    };
    std::string expected;
    for (const auto& [text, written] : cases) {
        EXPECT_EQ(log->log(KelpTextString(text.c_str())), 0);
        expected += written;
    }
    EXPECT_EQ(kelptest::readFile(dir.file("lines.log")), expected);
}

TEST(KomLog, LinePrefixFollowsTheOptions) {
    const std::string dateTime = "####/##/## ##:##:##.###";
    const std::string timeOnly = "##:##:##.###";
    const std::string ids = " %-% PrefMod:";
    const std::pair<uint32_t, std::string> cases[] = {
        {0, "text"},
        {KomLog::FullHeader, dateTime + ids + " text"},
        {KomLog::FullHeader | KomLog::ThreadPrefix, dateTime + ids + " text"},
        {KomLog::DateTimePrefix, dateTime + " text"},
        {KomLog::DateTimePrefix | KomLog::TimePrefix, dateTime + " text"},
        {KomLog::TimePrefix, timeOnly + " text"},
        {KomLog::TimePrefix | KomLog::ThreadPrefix, timeOnly + "(%) text"},
        {KomLog::ThreadPrefix, "(%) text"},
    };
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    for (const auto& [options, pattern] : cases) {
        SCOPED_TRACE(options);
        kelptest::TempDir dir;
        auto log = plainLog(dir, "PrefMod", "prefix", options);
        ASSERT_EQ(log->log("text"), 0);
        std::string content = kelptest::readFile(dir.file("prefix.log"));
        ASSERT_TRUE(matches(pattern + "\r\n", content)) << content;
        if (options & KomLog::FullHeader) {
            EXPECT_EQ(std::stoul(content.substr(24), nullptr, 16), unsigned(getpid()));
        }
        if (options & (KomLog::FullHeader | KomLog::DateTimePrefix)) {
            EXPECT_EQ(std::stoi(content.substr(0, 4)), local.tm_year + 1900) << "local date";
        }
    }
}

TEST(KomLog, TraceMasksComeFromKelpLogAndSelectTraceCalls) {
    LogEnvironment::writeIni("TrHex=0x10\nTrOct=020\nTrDec=16\nTrInOut=3\n");
    struct Case {
        const char* module;
        uint32_t mask;
        std::vector<std::string> written;
    };
    const std::vector<std::string> hexWritten = {"trace", "item 0x10", "item 0", "item 0x30",
                                                 "dump"};
    const Case cases[] = {
        {"TrNone", 0, {}},
        {"TrHex", 0x10, hexWritten},
        {"TrOct", 0x10, hexWritten},
        {"TrDec", 0x10, hexWritten},
        {"TrInOut", 3, {"trace", "item 0", "in: entering", "out: leaving", "dump"}},
    };
    const std::vector<std::string> all = {"trace",     "item 0x10",    "item 0x20",    "item 0",
                                          "item 0x30", "in: entering", "out: leaving", "dump"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        kelptest::TempDir dir;
        auto log = plainLog(dir, c.module, "trace");
        EXPECT_EQ(log->getLogMask(), c.mask);
        EXPECT_EQ(log->trace("trace"), 0);
        EXPECT_EQ(log->traceItem(0x10, "item 0x10"), 0);
        EXPECT_EQ(log->traceItem(0x20, "item 0x20"), 0);
        EXPECT_EQ(log->traceItem(0, "item 0"), 0);
        EXPECT_EQ(log->traceItem(0x30, "item 0x30"), 0);
        EXPECT_EQ(log->traceIn("entering"), 0);
        EXPECT_EQ(log->traceOut("leaving"), 0);
        EXPECT_EQ(log->traceItemDump(0x12, "dump", 4), 0);
        std::string content = kelptest::readFile(dir.file("trace.log"));
        for (const std::string& text : all) {
            bool expected = std::find(c.written.begin(), c.written.end(), text) != c.written.end();
            std::string line = text == "dump" ? "64 75 6d 70 " : text + "\r\n";
            EXPECT_EQ(countOf(content, line), expected ? 1u : 0u) << text;
        }
    }
}

TEST(KomLog, ConnectionTraceLinesNeedAMaskAndTheOption) {
    LogEnvironment::writeIni("ConnMod=0x10\n");
    kelptest::TempDir dir;
    const std::string file = dir.file("conn.log");
    for (const char* module : {"ConnMod", "ConnNone"}) {
        auto log = std::make_unique<KomLog>(module, file.c_str(), false, true);
        log->reinitialise();
        log.reset();
    }
    {
        KomLog quiet("ConnMod", file.c_str(), false, false);
        quiet.reinitialise();
    }
    EXPECT_EQ(kelptest::readFile(file), "KomLog: - module ConnMod connected, bits=0x10\r\n"
                                        "reinitialise: - module ConnMod reset, bits=0x10\r\n"
                                        "~KomLog: - module ConnMod disconnected\r\n");
}

TEST(KomLog, SetAllAndReinitialiseAllReachEveryLog) {
    LogEnvironment::writeIni("SetA=0x1\n");
    kelptest::TempDir dir;
    auto a = plainLog(dir, "SetA", "a");
    auto b = plainLog(dir, "SetB", "b");
    ASSERT_EQ(a->getLogMask(), 0x1u);
    ASSERT_EQ(b->getLogMask(), 0u);

    komLogSetAll(0x40);
    EXPECT_EQ(a->getLogMask(), 0x40u);
    EXPECT_EQ(b->getLogMask(), 0x40u);
    EXPECT_EQ(kosProcessLog().getLogMask(), 0x40u);

    LogEnvironment::writeIni("SetA=0x1\nSetB=0x2\n");
    komLogReinitialiseAll();
    EXPECT_EQ(a->getLogMask(), 0x1u);
    EXPECT_EQ(b->getLogMask(), 0x2u);
    EXPECT_EQ(kosProcessLog().getLogMask(), 0u);
}

TEST(KomLog, DumpsWriteSixteenBytesALineWithOffsetsForLongBlocks) {
    kelptest::TempDir dir;
    auto log = plainLog(dir, "DumpMod", "dump");

    const char shortBlock[] = "0123456789abcdef\x01\x7f~ ";
    ASSERT_EQ(log->infoDump(shortBlock, 20), 0);
    std::vector<std::string> lines = linesOf(kelptest::readFile(dir.file("dump.log")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  >0123456789abcdef<");
    EXPECT_EQ(lines[1],
              "01 7f 7e 20 " + std::string(36, ' ') + " >..~ " + std::string(12, ' ') + "<");

    struct Case {
        uint32_t length;
        size_t lines;
        bool offsets;
    };
    const Case cases[] = {{1024, 64, false}, {2000, 125, true}, {1025, 65, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        kelptest::TempDir caseDir;
        auto dumpLog = plainLog(caseDir, "DumpMod", "dump");
        std::vector<unsigned char> block(c.length);
        for (uint32_t i = 0; i < c.length; ++i)
            block[i] = static_cast<unsigned char>(i * 7);
        ASSERT_EQ(dumpLog->logDump(block.data(), c.length), 0);
        lines = linesOf(kelptest::readFile(caseDir.file("dump.log")));
        ASSERT_EQ(lines.size(), c.lines);
        for (size_t i = 0; i < lines.size(); ++i) {
            char offset[16];
            std::snprintf(offset, sizeof offset, "%06d  ", int(i * 16));
            char firstByte[8];
            std::snprintf(firstByte, sizeof firstByte, "%02x ", block[i * 16]);
            std::string expectedStart = c.offsets ? std::string(offset) + firstByte : firstByte;
            ASSERT_EQ(lines[i].substr(0, expectedStart.size()), expectedStart) << i;
        }
    }
}

TEST(KomLog, LongMessagesAreCutAndOverlongFormatsWrittenRaw) {
    kelptest::TempDir dir;
    auto log = plainLog(dir, "LongMod", "long");
    log->setLogMask(0x1);
    const std::string overlong(10241, 'x');
    const std::string longest(10240, 'y');
    const std::string argument(20000, 'z');
    ASSERT_EQ(log->log(overlong.c_str()), 0);
    ASSERT_EQ(log->log(longest.c_str()), 0);
    ASSERT_EQ(log->log("%s", argument.c_str()), 0);
    ASSERT_EQ(log->traceIn(overlong.c_str()), 0);
    ASSERT_EQ(log->traceIn("%s", argument.c_str()), 0);
    std::vector<std::string> lines = linesOf(kelptest::readFile(dir.file("long.log")));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "KomLog: *** message too long *** - : " + overlong);
    EXPECT_EQ(lines[1], std::string(10239, 'y'));
    EXPECT_EQ(lines[2], std::string(10239, 'z'));
    EXPECT_EQ(lines[3], "KomLog: *** message too long *** - in: : " + overlong);
    EXPECT_EQ(lines[4], "in: " + std::string(10235, 'z'));
}

TEST(KomLog, FileNamesLowerCaseOnlyTheFilePart) {
    kelptest::TempDir dir;
    const std::string mixed = dir.file("MixedDir");
    std::filesystem::create_directory(mixed);
    struct Case {
        const char* file;
        const char* extension;
        std::string expected;
    };
    const Case cases[] = {
        {"MyApp.LOG", "", mixed + "/myapp.log"},
        {"Trace", "txt", mixed + "/trace.txt"},
        {"Data.Old.TXT", ".txt", mixed + "/data.old.txt"},
        {"NoExt", "", mixed + "/noext.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        KomLog log("NameMod", mixed.c_str(), c.file, c.extension, 0, false, false, false);
        EXPECT_EQ(log.log("named"), 0);
        EXPECT_EQ(fileNameOf(log), c.expected);
        EXPECT_EQ(kelptest::readFile(c.expected), "named\r\n");
    }

    // A bare name goes to the log directory, which keeps its own case.
    KomLog bare("BareMod", "Bare.Log", false, false);
    std::string directory = KomLog::getLogDirectory();
    ASSERT_FALSE(directory.empty());
    EXPECT_EQ(fileNameOf(bare), directory + "bare.log");
}

TEST(KomLog, LogsOfOneFileShareItAndItsProcessMutex) {
    kelptest::TempDir dir;
    auto first = plainLog(dir, "ShareA", "Shared");
    auto second = plainLog(dir, "ShareB", "shared");
    const std::string mutexFile = "/dev/shm/" + mutexNameOf(dir.file("shared"));
    ASSERT_EQ(first->log("one"), 0);
    ASSERT_EQ(second->log("two"), 0);
    EXPECT_TRUE(std::filesystem::exists(mutexFile));
    first.reset();
    ASSERT_EQ(second->log("three"), 0);
    EXPECT_EQ(kelptest::readFile(dir.file("shared.log")), "one\r\ntwo\r\nthree\r\n");
    EXPECT_EQ(second->closeLog(), 0);
    EXPECT_FALSE(second->isFileOpen());
    EXPECT_FALSE(std::filesystem::exists(mutexFile)) << "the last user removes the mutex";
    ASSERT_EQ(second->log("four"), 0) << "the next message opens the file again";
    EXPECT_EQ(kelptest::readFile(dir.file("shared.log")), "one\r\ntwo\r\nthree\r\nfour\r\n");
}

TEST(KomLog, NumberedFilesRollOverAtTheirMaximum) {
    kelptest::TempDir dir;
    KomLog log("RollMod", dir.path().c_str(), "roll", ".log", 1000, false, false, true);
    const std::string big(1100, 'b');
    ASSERT_EQ(log.log("%s", big.c_str()), 0);
    ASSERT_EQ(log.info("info after the maximum"), 0) << "info checks the size only each period";
    ASSERT_EQ(log.log("second"), 0) << "a log message checks the size at once";
    EXPECT_EQ(kelptest::readFile(dir.file("roll1.log")), big + "\r\ninfo after the maximum\r\n");
    EXPECT_EQ(kelptest::readFile(dir.file("roll2.log")), "second\r\n")
        << "the note of a roll-over inside a message is dropped";

    ASSERT_EQ(log.rollOverLog(), 0);
    ASSERT_EQ(log.log("third"), 0);
    EXPECT_EQ(fileNameOf(log), dir.file("roll3.log"));
    EXPECT_EQ(kelptest::readFile(dir.file("roll3.log")),
              "previous log saved as " + dir.file("roll2.log") + "\r\nthird\r\n");
}

TEST(KomLog, NumberedFileContinuesTheHighestNumber) {
    kelptest::TempDir dir;
    for (const char* name : {"app1.log", "app7.log", "app3.log", "appx.log", "app12.txt", "app.log",
                             "app9b.log", "app99.log.old"})
        kelptest::writeFile(dir.file(name), "old\r\n");
    KomLog log("NumMod", dir.path().c_str(), "App", ".log", 0, false, false, true);
    ASSERT_EQ(log.log("continued"), 0);
    EXPECT_EQ(fileNameOf(log), dir.file("app7.log"));
    EXPECT_EQ(kelptest::readFile(dir.file("app7.log")), "old\r\ncontinued\r\n");
}

TEST(KomLog, LogWithoutAFileWritesNothing) {
    kelptest::TempDir dir;
    KomLog log("NoFile", dir.file("missing").c_str(), "x", ".log", 0, false, false, false);
    EXPECT_EQ(log.log("lost"), KomLog::NoLogFile);
    EXPECT_EQ(fileNameOf(log), "");

    auto disabled = plainLog(dir, "Disabled", "off");
    komLogEnable(false);
    EXPECT_EQ(disabled->log("not written"), 0);
    komLogEnable(true);
    EXPECT_EQ(disabled->log("written"), 0);
    EXPECT_EQ(kelptest::readFile(dir.file("off.log")), "written\r\n");
}

// --- child processes writing the process log -------------------------------

struct WriterRun {
    int status = -1;
    std::string errors; // standard error
    std::string log;    // kommsg1.log
    pid_t pid = -1;
};

// Runs log_writer with an ini file of its own in dir and the given
// [KelpLog] keys.
WriterRun runWriter(const kelptest::TempDir& dir, const std::string& keys,
                    const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& env = {}) {
    kelptest::writeFile(dir.file("Kelp.ini"),
                        "[KelpLog]\nLogDirectory=" + dir.file("logs") + "\n" + keys);
    std::vector<std::string> args = {kelptest::program("log_writer"),
                                     "ini=" + dir.file("Kelp.ini")};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::string errors = dir.file("stderr.txt");
    kelptest::Child child = kelptest::Child::spawn(args, env, "", errors);
    WriterRun run;
    run.pid = child.pid();
    if (!child.wait()) return run;
    run.status = child.status();
    run.errors = kelptest::readFile(errors);
    if (kelptest::fileExists(dir.file("logs/kommsg1.log")))
        run.log = kelptest::readFile(dir.file("logs/kommsg1.log"));
    return run;
}

std::string computerName() {
    char name[256];
    uint32_t size = sizeof name;
    if (!kosGetComputerName(name, size)) return "";
    name[31] = '\0';
    return name;
}

TEST(KomLogProcess, TwoProcessesAppendWholeLines) {
    kelptest::TempDir dir;
    kelptest::writeFile(dir.file("Kelp.ini"), "[KelpLog]\nLogDirectory=" + dir.file("logs") + "\n");
    const int count = 2000;
    std::vector<kelptest::Child> writers;
    for (const char* tag : {"A", "B"})
        writers.push_back(kelptest::Child::spawn(
            {kelptest::program("log_writer"), "ini=" + dir.file("Kelp.ini"), "scenario=lines",
             "count=" + std::to_string(count), std::string("tag=") + tag}));
    for (kelptest::Child& writer : writers) {
        ASSERT_TRUE(writer.wait());
        EXPECT_EQ(writer.status(), 0);
    }
    std::string content = kelptest::readFile(dir.file("logs/kommsg1.log"));
    ASSERT_GE(content.size(), 2u);
    EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
    std::map<char, int> next = {{'A', 1}, {'B', 1}};
    for (const std::string& text : linesOf(content)) {
        size_t at = text.find(" line ");
        if (at == std::string::npos) continue; // start-up and end lines
        ASSERT_TRUE(matches(fullPrefix + "KomLog: * line ###### *", text) && at >= 1 &&
                    text.size() == at + 6 + 6 + 1 + 150)
            << "broken line: " << text;
        char tag = text[at - 1];
        ASSERT_TRUE(tag == 'A' || tag == 'B') << text;
        EXPECT_EQ(std::stoi(text.substr(at + 6, 6)), next[tag]++) << text;
        EXPECT_EQ(text.substr(at + 13), std::string(150, char('a' + tag % 26))) << text;
    }
    EXPECT_EQ(next['A'], count + 1);
    EXPECT_EQ(next['B'], count + 1);
    EXPECT_EQ(content.find('\n'), content.find("\r\n") + 1) << "no bare line feed";
}

TEST(KomLogProcess, StartupInvocationAndTerminationLines) {
    const std::string guid = "0123abcd-4567-89ef-0123-456789abcdef";
    for (bool suppress : {false, true}) {
        SCOPED_TRACE(suppress);
        kelptest::TempDir dir;
        WriterRun run = runWriter(
            dir, "",
            {"scenario=hello", std::string("suppress=") + (suppress ? "1" : "0"),
             "password=hunter2", "Db.ApiKey", "=", "s3cr3t value", "user=alice", "id=" + guid});
        ASSERT_EQ(run.status, 0) << run.errors;
        std::vector<std::string> lines = linesOf(run.log);
        ASSERT_EQ(lines.size(), 5u) << run.log;
        EXPECT_TRUE(matches(fullPrefix + computerName() +
                                ": (log_writer) Version 6.1.13 - ANSI, OS Version: Linux *",
                            lines[0]))
            << lines[0];
        const std::string& invocation = lines[1];
        EXPECT_NE(invocation.find(computerName() + ": Invocation: "), std::string::npos);
        EXPECT_NE(invocation.find("scenario=hello"), std::string::npos);
        EXPECT_NE(invocation.find("password=********"), std::string::npos) << invocation;
        EXPECT_NE(invocation.find("user=alice"), std::string::npos);
        EXPECT_EQ(invocation.find("hunter2"), std::string::npos);
        EXPECT_EQ(invocation.find("s3cr3t"), std::string::npos) << invocation;
        EXPECT_EQ(invocation.find(guid) == std::string::npos, suppress) << invocation;
        if (suppress) {
            EXPECT_NE(invocation.find("id=" + std::string(guid.size(), '*')), std::string::npos);
        }
        EXPECT_TRUE(matches(fullPrefix + "KomLog: hello from writer", lines[2])) << lines[2];
        EXPECT_EQ(lines[3], "plain line");
        EXPECT_TRUE(matches(fullPrefix + "KomLog: (log_writer) Finished: done 5", lines[4]))
            << lines[4];
    }
}

TEST(KomLogProcess, ProcessLogRollsAtMaxLogFileSize) {
    kelptest::TempDir dir;
    WriterRun run = runWriter(dir, "MaxLogFileSize=1000\n", {"scenario=hello", "big=1"});
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_NE(run.log.find(std::string(1200, 'z')), std::string::npos);
    EXPECT_EQ(run.log.find("hello from writer"), std::string::npos);
    std::string second = kelptest::readFile(dir.file("logs/kommsg2.log"));
    std::vector<std::string> lines = linesOf(second);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(matches(fullPrefix + "KomLog: hello from writer", lines[0])) << second;
}

TEST(KomLogProcess, ConsoleModeShowsMessagesOnStandardError) {
    kelptest::TempDir dir;
    WriterRun run = runWriter(dir, "UseLogServer=true\nLogServer=console\n", {"scenario=hello"});
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_NE(run.errors.find("hello from writer\n"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("plain line\n"), std::string::npos);
    EXPECT_NE(run.log.find("hello from writer\r\n"), std::string::npos) << "the file gets it too";
}

TEST(KomLogProcess, LogServerReceivesOneRecordPerLine) {
    kelptest::TempDir dir;
    const std::string pipe = "KelpLogTest" + std::to_string(getpid());
    const std::string records = dir.file("records.txt");
    kelptest::Child server = kelptest::Child::spawn(
        {kelptest::program("log_server_fake"), dir.file(pipe + "v02"), records});
    ASSERT_TRUE(kelptest::waitFor([&] { return kelptest::fileExists(records + ".ready"); }));

    uint64_t before = kosGetSystemTimeAsFileTime();
    WriterRun run = runWriter(dir, "UseLogServer=true\nLogPipeName=" + pipe + "\n",
                              {"scenario=hello"}, {{"XDG_RUNTIME_DIR", dir.path()}});
    uint64_t after = kosGetSystemTimeAsFileTime();
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    ASSERT_TRUE(kelptest::waitFor(
        [&] { return kelptest::readFile(records).find("Finished") != std::string::npos; }));

    const std::string pid = std::to_string(run.pid);
    std::string received = kelptest::readFile(records);
    std::vector<std::string> seen;
    size_t start = 0;
    for (size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string text = received.substr(start, end - start);
        unsigned type, recordPid, tid;
        unsigned long long time;
        char module[40];
        int textAt = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "type=%u pid=%u tid=%u time=%llu module=%39s text=%n",
                              &type, &recordPid, &tid, &time, module, &textAt),
                  5)
            << text;
        ASSERT_GT(textAt, 0) << text;
        EXPECT_EQ(std::to_string(recordPid), pid);
        EXPECT_TRUE(time >= before && time <= after) << text;
        seen.push_back(std::to_string(type) + " " + module + " " + text.substr(textAt));
    }
    ASSERT_EQ(seen.size(), 5u) << received;
    EXPECT_EQ(seen[0].substr(0, 2 + computerName().size() + 13),
              "2 " + computerName() + " (log_writer)");
    EXPECT_EQ(seen[2], "2 KomLog hello from writer\\r\\n");
    EXPECT_EQ(seen[3], "4 Plain plain line\\r\\n") << "type 4 for a log without full header";
    EXPECT_EQ(seen[4], "2 KomLog (log_writer) Finished: done 5\\r\\n");
    EXPECT_NE(run.log.find("hello from writer"), std::string::npos) << "the file gets it too";
}

TEST(KomLogProcess, UnreachableLogServerLeavesFileLoggingOnly) {
    struct Case {
        const char* name;
        bool startingEvent; // another process is taken to be starting the server
        std::string host;
        std::string message;
    };
    const Case cases[] = {
        {"no server", false, ".", "Unable to start Log Server ("},
        {"server starting", true, ".",
         "Assure Log Server (KOMDISP.EXE) is started (No such file or directory"},
        {"other host", false, "otherhost", "Unable to open pipe \\\\otherhost\\PIPE\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kelptest::TempDir dir;
        const std::string pipe = "KelpNoServer" + std::to_string(getpid());
        const std::string event = "/PipeEvent" + pipe + "v01";
        sem_t* starting = c.startingEvent ? sem_open(event.c_str(), O_CREAT, 0600, 0) : nullptr;
        WriterRun run =
            runWriter(dir, "UseLogServer=true\nLogHost=" + c.host + "\nLogPipeName=" + pipe + "\n",
                      {"scenario=hello"}, {{"XDG_RUNTIME_DIR", dir.path()}});
        if (starting) {
            sem_close(starting);
            sem_unlink(event.c_str());
        }
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.errors.find("KomLog Error: "), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
        EXPECT_EQ(countOf(run.errors, "KomLog Error"), 1u) << "shown once";
        EXPECT_NE(run.log.find("hello from writer"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists("/dev/shm/sem" + std::string(".") + event.substr(1)))
            << "the start-up event does not outlive the attempt";
    }
}

} // namespace
