// Starting programs with kosCreateProcess, process dumps as core files, and
// the registers of a saved context.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_process.h"
#include "kos_services.h"

KELPTEST_OWN_INI_FILE();

namespace {

using kelptest::TempDir;

// Whether the name is prefix, then digit runs of the given lengths joined
// by "_", then suffix ("x_[0-9]{8}_[0-9]{6}.log").
bool matchesStamped(const std::string& name, const std::string& prefix, const std::string& suffix) {
    if (name.size() != prefix.size() + 15 + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix))
        return false;
    for (size_t i = 0; i < 15; ++i) {
        char c = name[prefix.size() + i];
        if (i == 8 ? c != '_' : (c < '0' || c > '9')) return false;
    }
    return true;
}

std::string hexOf(const std::string& text) {
    std::string out;
    char hex[3];
    for (unsigned char c : text) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    return out;
}

// The probe's report: each key with its values in order.
std::multimap<std::string, std::string> readReport(const std::string& path) {
    std::multimap<std::string, std::string> report;
    std::istringstream in(kelptest::readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        size_t equals = line.find('=');
        if (equals != std::string::npos)
            report.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return report;
}

std::string first(const std::multimap<std::string, std::string>& report, const std::string& key) {
    auto found = report.find(key);
    return found == report.end() ? std::string() : found->second;
}

using kelptest::processLogText;

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The probe's environment variables for one test (the child inherits the
// caller's environment).
class ProbeEnvironment {
public:
    explicit ProbeEnvironment(const std::map<std::string, std::string>& values) {
        for (const char* name : {"PROBE_OUT", "PROBE_EXIT", "PROBE_FD", "PROBE_SIGNAL"})
            unsetenv(name);
        for (const auto& [name, value] : values)
            setenv(name.c_str(), value.c_str(), 1);
    }
    ~ProbeEnvironment() {
        for (const char* name : {"PROBE_OUT", "PROBE_EXIT", "PROBE_FD", "PROBE_SIGNAL"})
            unsetenv(name);
    }
};

TEST(CreateProcess, PassesTheArgumentVectorExactly) {
    TempDir dir;
    std::string out = dir.file("report");
    ProbeEnvironment env({{"PROBE_OUT", out}});
    std::string probe = kelptest::program("proc_argv_probe");
    // Blanks, quotes of both kinds, empty words, tabs, backslashes, shell
    // characters and non-ASCII text reach the program unchanged.
    std::vector<std::string> words = {
        probe,       "a b",           "",        "\"quoted\"", "'single'",
        "tab\there", "back\\slash\\", "$HOME",   "*",          "semi;colon && echo x",
        "ünïcödé €", "  lead",        "trail  ", "new\nline"};
    std::vector<const char*> argv;
    for (const std::string& word : words)
        argv.push_back(word.c_str());
    argv.push_back(nullptr);

    int exitCode = -1;
    ASSERT_TRUE(kosCreateProcess("", "probe", argv.data(), true, exitCode, 1));
    EXPECT_EQ(exitCode, 0);
    auto report = readReport(out);
    EXPECT_EQ(first(report, "argc"), std::to_string(words.size()));
    std::vector<std::string> received;
    for (auto [it, end] = report.equal_range("arg"); it != end; ++it)
        received.push_back(it->second);
    ASSERT_EQ(received.size(), words.size());
    for (size_t i = 0; i < words.size(); ++i)
        EXPECT_EQ(received[i], hexOf(words[i])) << i;
}

TEST(CreateProcess, RunsInItsOwnGroupAndFolderWithACleanStart) {
    TempDir dir;
    std::string out = dir.file("report");
    // A descriptor the caller holds without close-on-exec, and a blocked
    // signal of the calling thread, do not pass to the program.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    ProbeEnvironment env({{"PROBE_OUT", out}, {"PROBE_FD", std::to_string(leaked)}});
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    std::string probe = kelptest::program("proc_argv_probe");
    const char* argv[] = {probe.c_str(), nullptr};
    int exitCode = -1;
    bool started = kosCreateProcess(dir.path().c_str(), "probe", argv, true, exitCode, 0);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(leaked);
    ASSERT_TRUE(started);
    auto report = readReport(out);
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(dir.path().c_str(), real));
    EXPECT_EQ(first(report, "cwd"), real);
    EXPECT_EQ(first(report, "pgrp_is_pid"), "1");
    EXPECT_EQ(first(report, "fd"), "closed");
    EXPECT_EQ(first(report, "sigblk"), "0000000000000000");
}

TEST(CreateProcess, ResolvesARelativeProgramFromTheCallersFolder) {
    TempDir dir;
    std::string out = dir.file("report");
    ProbeEnvironment env({{"PROBE_OUT", out}});
    char cwd[PATH_MAX];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(kelptest::binDir().c_str()), 0);
    const char* argv[] = {"./proc_argv_probe", nullptr};
    int exitCode = -1;
    bool started = kosCreateProcess(dir.path().c_str(), "probe", argv, true, exitCode, 0);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(started);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(kelptest::fileExists(out));
}

TEST(CreateProcess, ReportsExitCodesAndSignals) {
    std::string probe = kelptest::program("proc_argv_probe");
    const char* argv[] = {probe.c_str(), nullptr};
    struct Case {
        std::map<std::string, std::string> env;
        int expected;
    } cases[] = {
        {{{"PROBE_EXIT", "3"}}, 3},
        {{{"PROBE_EXIT", "255"}}, 255},
        {{{"PROBE_SIGNAL", std::to_string(SIGTERM)}}, 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        ProbeEnvironment env(c.env);
        int exitCode = -1;
        EXPECT_TRUE(kosCreateProcess("", "probe", argv, true, exitCode, 0));
        EXPECT_EQ(exitCode, c.expected);
    }
}

TEST(CreateProcess, FailureGivesTheOsErrorAndOneLogLine) {
    TempDir dir;
    std::string missing = dir.file("no such program");
    struct Case {
        std::vector<const char*> argv;
        int error;
        const char* line;
    } cases[] = {
        {{missing.c_str(), "x", nullptr}, ENOENT, ""},
        {{"kelp-no-such-program-on-the-path", nullptr}, ENOENT, ""},
        {{nullptr}, EINVAL, ""},
    };
    for (Case& c : cases) {
        std::string before = processLogText();
        int exitCode = 0;
        EXPECT_FALSE(kosCreateProcess("", "missing", c.argv.data(), true, exitCode, 0));
        EXPECT_EQ(exitCode, c.error);
        EXPECT_EQ(kosGetLastError(), c.error);
        std::string after = processLogText().substr(before.size());
        EXPECT_EQ(countOf(after, "Create Process \""), 1u) << after;
        EXPECT_NE(after.find("failed, lastError=" + std::to_string(c.error)), std::string::npos)
            << after;
    }
    // The failing command line names the words as given.
    std::string log = processLogText();
    EXPECT_NE(log.find("Create Process \"" + missing + " x\" failed, lastError=2"),
              std::string::npos);
    // A working directory that does not exist fails the start.
    std::string probe = kelptest::program("proc_argv_probe");
    const char* argv[] = {probe.c_str(), nullptr};
    int exitCode = 0;
    EXPECT_FALSE(kosCreateProcess(dir.file("gone").c_str(), "probe", argv, true, exitCode, 0));
    EXPECT_EQ(exitCode, ENOENT);
}

bool isZombie(pid_t pid) {
    std::string stat = kelptest::fileExists("/proc/" + std::to_string(pid) + "/stat")
                           ? kelptest::readFile("/proc/" + std::to_string(pid) + "/stat")
                           : std::string();
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(CreateProcess, AProgramNotWaitedForIsReapedByALaterCall) {
    TempDir dir;
    std::string out = dir.file("report");
    std::string probe = kelptest::program("proc_argv_probe");
    const char* argv[] = {probe.c_str(), nullptr};
    pid_t pid = 0;
    {
        ProbeEnvironment env({{"PROBE_OUT", out}});
        int exitCode = -1;
        ASSERT_TRUE(kosCreateProcess("", "probe", argv, false, exitCode, 0));
        EXPECT_EQ(exitCode, 0);
        ASSERT_TRUE(kelptest::waitFor([&] { return kelptest::fileExists(out); }));
        pid = std::atoi(first(readReport(out), "pid").c_str());
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(kelptest::waitFor([&] { return isZombie(pid); }));
    }
    int exitCode = -1;
    ASSERT_TRUE(kosCreateProcess("", "probe", argv, true, exitCode, 0));
    EXPECT_FALSE(kelptest::fileExists("/proc/" + std::to_string(pid)));
}

TEST(ProcessIdentity, IdAndDaemon) {
    EXPECT_EQ(kosGetProcessId(), uint32_t(getpid()));
    EXPECT_FALSE(kosMakeDaemon(true));
}

// ---------------------------------------------------------------------------
// Process dumps

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, ".."))
                names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

bool isCoreFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    Elf64_Ehdr header = {};
    bool ok = read(fd, &header, sizeof header) == ssize_t(sizeof header) &&
              std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_type == ET_CORE;
    close(fd);
    return ok;
}

std::string corePattern() {
    std::string pattern = kelptest::readFile("/proc/sys/kernel/core_pattern");
    while (!pattern.empty() && pattern.back() == '\n')
        pattern.pop_back();
    return pattern;
}

class ProcessDump : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kosIsProcessDumpAvailable()) GTEST_SKIP() << "this system writes no cores";
        pattern_ = corePattern();
        relative_ = !pattern_.empty() && pattern_[0] != '|' && pattern_[0] != '/';
        if (!relative_)
            std::cout << "core pattern \"" << pattern_
                      << "\" sends cores elsewhere: only the result and the log are checked\n";
    }
    void TearDown() override { kelptest::IniEnvironment::writeIni(""); }

    std::string pattern_;
    bool relative_ = false;
};

TEST_F(ProcessDump, WritesANamedCoreOfTheRunningProcess) {
    TempDir dir;
    kelptest::IniEnvironment::writeIni("[FaultHandling]\nProcessDumpDirectory=" + dir.path() +
                                       "\n");
    std::string before = processLogText();
    ASSERT_TRUE(kosProcessDump(ProcessDumpFullMemory));
    std::string log = processLogText().substr(before.size());
    EXPECT_NE(log.find(">>> Process Dump requested <<<"), std::string::npos);
    EXPECT_NE(log.find(">>> Dumping Process memory and O/S handles ...."), std::string::npos);
    EXPECT_NE(log.find(">>> Process Dump complete, dump file: "), std::string::npos);
    if (!relative_) return;
    std::vector<std::string> names = entries(dir.path());
    ASSERT_EQ(names.size(), 1u);
    char pid[16];
    std::snprintf(pid, sizeof pid, "%x", unsigned(getpid()));
    EXPECT_TRUE(
        matchesStamped(names[0], "komos_kos_process_test_" + std::string(pid) + "_", ".dmp"))
        << names[0];
    EXPECT_TRUE(isCoreFile(dir.file(names[0])));
    EXPECT_NE(log.find(dir.file(names[0])), std::string::npos);
    // The caller goes on; a dump of the same second replaces the first.
    EXPECT_TRUE(kosProcessDump(ProcessDumpStacks));
    EXPECT_LE(entries(dir.path()).size(), 2u);
}

TEST_F(ProcessDump, ARelativeFolderLiesBesideTheProgramsFolder) {
    if (!relative_) GTEST_SKIP() << "cores are not written into the dump folder here";
    char exe[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string program(exe);
    std::string bin = program.substr(0, program.rfind('/'));
    std::string name = "procdumps-" + std::to_string(getpid());
    std::string expected = bin.substr(0, bin.rfind('/') + 1) + name;
    kelptest::IniEnvironment::writeIni("[FaultHandling]\nProcessDumpDirectory=" + name + "\n");
    bool written = kosProcessDump(ProcessDumpStacks);
    std::vector<std::string> names = entries(expected);
    for (const std::string& entry : names)
        unlink((expected + "/" + entry).c_str());
    rmdir(expected.c_str());
    EXPECT_TRUE(written);
    EXPECT_EQ(names.size(), 1u);
}

TEST_F(ProcessDump, WithoutACoreLimitNoDumpIsPossible) {
    TempDir dir;
    std::string ini = dir.file("probe.ini");
    kelptest::writeFile(ini, "[KelpLog]\nLogDirectory=" + dir.file("logs") +
                                 "\n[FaultHandling]\nProcessDumpDirectory=" + dir.file("dumps") +
                                 "\n");
    kelptest::Child child =
        kelptest::Child::spawn({kelptest::program("fault_probe"), "ini=" + ini, "mode=nodump"});
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status(), 1);
    std::string logs;
    for (const std::string& name : entries(dir.file("logs")))
        logs += kelptest::readFile(dir.file("logs/" + name));
    EXPECT_NE(logs.find("*** Process Dump not possible ***"), std::string::npos) << logs;
    EXPECT_TRUE(entries(dir.file("dumps")).empty());
}

// ---------------------------------------------------------------------------
// Registers

TEST(ContextRegisters, NamesAndNumbers) {
    struct Case {
        const char* name;
        int number;
    } cases[] = {{"gs", 0},     {"eax", 9},  {"eip", 11},  {"ss", 15},  {"di", 100}, {"ah", 117},
                 {"iopl", 118}, {"zf", 124}, {"vif", 129}, {"EAX", -1}, {"rax", -1}, {"", -1}};
    for (const Case& c : cases)
        EXPECT_EQ(getContextRegisterNumber(c.name), c.number) << c.name;
    EXPECT_EQ(getContextRegisterNumber(nullptr), -1);
}

TEST(ContextRegisters, FieldsOfASavedContext) {
    ucontext_t context;
    std::memset(&context, 0, sizeof context);
    greg_t* r = context.uc_mcontext.gregs;
    r[REG_RAX] = 0x12345678;
    r[REG_RBX] = 0xAABBCCDD;
    r[REG_RDI] = 0x1111222233334444;
    r[REG_RSI] = 0x5555666677778888;
    r[REG_RIP] = 0x401000;
    // zf, if, iopl 3 and vip.
    r[REG_EFL] = (1 << 6) | (1 << 9) | (3 << 12) | (1 << 20);
    // cs 0x33, gs 0, fs 0, ss 0x2b.
    r[REG_CSGSFS] = greg_t(0x33) | (greg_t(0x2b) << 48);
    uint64_t frame[2] = {0, 0xDEADBEEF};
    r[REG_RBP] = greg_t(reinterpret_cast<uintptr_t>(frame));

    struct Case {
        int number;
        uint64_t value;
    } cases[] = {
        {9, 0x12345678},
        {6, 0xAABBCCDD},
        {11, 0x401000},
        {12, 0x33},
        {15, 0x2b},
        {2, 0},
        {20, 0},
        {42, 0xDEADBEEF},
        {100, 0x4444},
        {101, 0x8888},
        {105, 0x5678},
        {113, 0x78},
        {110, 0xDD},
        {117, 0x56},
        {114, 0xCC},
        {118, 3},
        {124, 1},
        {127, 0},
        {121, 1},
        {128, 1},
        {129, 0},
        {130, 0},
        {4, 0x1111222233334444},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getContextRegisterField(&context, c.number), c.value) << c.number;
    // The value form gives whole registers, and low words only for 100 and 101.
    EXPECT_EQ(getContextRegisterValue(&context, 105), 0u);
    EXPECT_EQ(getContextRegisterValue(&context, 100), 0x4444u);
    // An unreadable frame gives no return address.
    r[REG_RBP] = 0x10;
    EXPECT_EQ(getContextRegisterValue(&context, 42), 0u);
}

} // namespace
