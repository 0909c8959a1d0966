// The fault handler: crash logs and cores of crashing child programs, the
// handler's settings, and the instruction decoder of the crash log.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "instruction_decoder.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_fault_handler.h"
#include "kos_version.h"
#include "thread_manager.h"

KELPTEST_OWN_INI_FILE();

extern char** environ;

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

std::string corePattern() {
    std::string pattern = kelptest::readFile("/proc/sys/kernel/core_pattern");
    while (!pattern.empty() && pattern.back() == '\n')
        pattern.pop_back();
    return pattern;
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

// One run of fault_probe with its own ini file, crash log and dump folders.
struct Crash {
    int status = 0;     // as waitpid reports it
    std::string errors; // its standard error
    std::string log;    // the crash log, empty when none
    std::string logName;
    size_t logs = 0; // crash logs written
    std::vector<std::string> dumps;
};

class FaultProbe {
public:
    FaultProbe() {
        crash_ = dir_.file("crash");
        dumps_ = dir_.file("dumps");
        ini_ = dir_.file("probe.ini");
    }

    const std::string& crashFolder() const { return crash_; }
    const std::string& dumpFolder() const { return dumps_; }
    const TempDir& dir() const { return dir_; }

    // The ini file: logs, crash logs and dumps in the test's folder, then
    // the given lines of [FaultHandling].
    void writeIni(const std::string& faultHandling, bool withFolders = true) const {
        std::string text = "[KelpLog]\nLogDirectory=" + dir_.file("logs") + "\n[FaultHandling]\n";
        if (withFolders)
            text += "CrashLogDirectory=" + crash_ + "\nProcessDumpDirectory=" + dumps_ + "\n";
        kelptest::writeFile(ini_, text + faultHandling);
    }

    pid_t start(const std::string& mode, const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {kelptest::program("fault_probe"), "ini=" + ini_,
                                         "mode=" + mode};
        args.insert(args.end(), more.begin(), more.end());
        // The sanitizers leave the fault signals to the program and let it
        // dump core.
        std::vector<std::string> env;
        std::string asan = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                           "handle_abort=0:disable_coredump=0";
        for (char** e = environ; *e; ++e) {
            if (!std::strncmp(*e, "ASAN_OPTIONS=", 13))
                asan = std::string(*e + 13) + ":" + asan;
            else
                env.push_back(*e);
        }
        env.push_back("ASAN_OPTIONS=" + asan);
        std::vector<char*> argv, envp;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string errors = dir_.file("stderr");
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        return pid;
    }

    Crash finish(pid_t pid) {
        Crash crash;
        bool ended = kelptest::waitFor([&] { return waitpid(pid, &crash.status, WNOHANG) == pid; },
                                       std::chrono::seconds(120));
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &crash.status, 0);
            ADD_FAILURE() << "the probe did not end";
        }
        crash.errors = kelptest::readFile(dir_.file("stderr"));
        std::vector<std::string> logs = entries(crash_);
        crash.logs = logs.size();
        if (!logs.empty()) {
            crash.logName = logs[0];
            crash.log = kelptest::readFile(crash_ + "/" + logs[0]);
        }
        crash.dumps = entries(dumps_);
        return crash;
    }

    Crash run(const std::string& mode, const std::vector<std::string>& more = {}) {
        return finish(start(mode, more));
    }

private:
    TempDir dir_;
    std::string crash_, dumps_, ini_;
};

bool diedBy(const Crash& crash, int sig) {
    return WIFSIGNALED(crash.status) && WTERMSIG(crash.status) == sig;
}

std::string section(const std::string& log, const std::string& title) {
    size_t start = log.find(title);
    if (start == std::string::npos) return "";
    size_t end = log.find("\r\n====", start + title.size() + 80);
    return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Whether a stack row names the function, or a part the compiler split off
// it ("main.cold").
bool namesFunction(const std::string& stack, const std::string& function) {
    return stack.find(" " + function + " +0x") != std::string::npos ||
           stack.find(" " + function + ".cold +0x") != std::string::npos;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        out.push_back(text.substr(at, end - at));
    return out;
}

// The functions of an ELF file (its full symbol table, else the dynamic
// one), by name: the first address of the first load segment, and each
// function's start and size.
struct ElfFunctions {
    uint64_t firstLoad = 0;
    std::map<std::string, std::pair<uint64_t, uint64_t>> functions;
};

ElfFunctions readFunctions(const std::string& path) {
    ElfFunctions out;
    std::string file = kelptest::readFile(path);
    if (file.size() < sizeof(Elf64_Ehdr)) return out;
    auto at = [&](uint64_t offset, uint64_t size) {
        return offset + size <= file.size() ? file.data() + offset : nullptr;
    };
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    for (int i = 0; i < header.e_phnum; ++i) {
        const char* p = at(header.e_phoff + uint64_t(i) * sizeof(Elf64_Phdr), sizeof(Elf64_Phdr));
        if (!p) break;
        Elf64_Phdr ph;
        std::memcpy(&ph, p, sizeof ph);
        if (ph.p_type == PT_LOAD) {
            out.firstLoad = ph.p_vaddr & ~uint64_t(4095);
            break;
        }
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (int i = 0; i < header.e_shnum; ++i) {
        const char* p = at(header.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr), sizeof(Elf64_Shdr));
        if (!p) return out;
        std::memcpy(&sections[size_t(i)], p, sizeof(Elf64_Shdr));
    }
    for (uint32_t kind : {uint32_t(SHT_SYMTAB), uint32_t(SHT_DYNSYM)}) {
        for (const Elf64_Shdr& table : sections) {
            if (table.sh_type != kind || table.sh_link >= sections.size()) continue;
            const Elf64_Shdr& strings = sections[table.sh_link];
            for (uint64_t k = 0; k < table.sh_size / sizeof(Elf64_Sym); ++k) {
                const char* p = at(table.sh_offset + k * sizeof(Elf64_Sym), sizeof(Elf64_Sym));
                if (!p) break;
                Elf64_Sym symbol;
                std::memcpy(&symbol, p, sizeof symbol);
                if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || !symbol.st_size ||
                    symbol.st_name >= strings.sh_size)
                    continue;
                const char* name = at(strings.sh_offset + symbol.st_name, 1);
                if (name)
                    out.functions.emplace(name, std::make_pair(symbol.st_value, symbol.st_size));
            }
        }
        if (!out.functions.empty()) break;
    }
    return out;
}

// Every row of the crash log's stack history that names a function of a
// module in its module list gives an address inside that function (the
// first row the faulting instruction itself, every later one a return
// address just after its call), with the displacement printed beside it.
void expectRowsInTheirFunctions(const std::string& log) {
    std::map<std::string, std::pair<uint64_t, std::string>> modules; // name: base, path
    for (const std::string& line : lines(section(log, "* Process Module List *"))) {
        unsigned long low = 0, high = 0;
        size_t tab = line.find('\t');
        if (std::sscanf(line.c_str(), "0x%lx-0x%lx", &low, &high) != 2 || tab == std::string::npos)
            continue;
        std::string path = line.substr(tab + 1);
        modules.emplace(path.substr(path.rfind('/') + 1), std::make_pair(low, path));
    }
    ASSERT_FALSE(modules.empty());
    std::map<std::string, ElfFunctions> files;
    std::vector<std::string> rows = lines(section(log, "* Stack History *"));
    auto header = std::find(rows.begin(), rows.end(), "StkFrame ReturnAddr");
    ASSERT_NE(header, rows.end());
    size_t checked = 0;
    bool first = true;
    for (auto row = header + 1; row != rows.end() && !row->empty(); ++row) {
        unsigned long frame = 0, address = 0, displacement = 0;
        char name[256] = "", module[256] = "";
        int fields = std::sscanf(row->c_str(), "%lx %lx %255s +0x%lx in %255s", &frame, &address,
                                 name, &displacement, module);
        bool exact = first;
        first = false;
        if (fields != 5 || !modules.count(module)) continue;
        const auto& [base, path] = modules[module];
        if (!files.count(path)) files[path] = readFunctions(path);
        const ElfFunctions& elf = files[path];
        auto function = elf.functions.find(name);
        if (function == elf.functions.end()) continue;
        uint64_t offset = address - base + elf.firstLoad;
        uint64_t inside = exact ? offset : offset - 1;
        auto [start, size] = function->second;
        EXPECT_TRUE(inside >= start && inside < start + size) << *row;
        EXPECT_EQ(offset - start, displacement) << *row;
        ++checked;
    }
    EXPECT_GE(checked, 2u) << section(log, "* Stack History *");
}

struct FaultCase {
    const char* mode;
    int signal;
    const char* codeLine;
    const char* addressLine; // or null
    const char* module;      // the module named in "Failed in:"
    const char* function;    // a frame of the stack history
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.mode;
}

class FaultLog : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultLog, NamesTheFaultTheModuleAndTheStack) {
    const FaultCase& c = GetParam();
    FaultProbe probe;
    probe.writeIni("SuppressProcessDump=true\n");
    Crash crash = probe.run(c.mode);
    EXPECT_TRUE(diedBy(crash, c.signal)) << std::hex << crash.status << "\n" << crash.errors;
    ASSERT_EQ(crash.logs, 1u) << crash.errors;
    EXPECT_TRUE(matchesStamped(crash.logName, "fault_probe_", ".log")) << crash.logName;
    const std::string& log = crash.log;
    EXPECT_NE(log.find(c.codeLine), std::string::npos) << log.substr(0, 600);
    if (c.addressLine) {
        EXPECT_NE(log.find(c.addressLine), std::string::npos) << log.substr(0, 600);
    }
    EXPECT_NE(log.find(std::string("\r\nFailed in:\t\t") + c.module + "\r\n"), std::string::npos)
        << log.substr(0, 600);
    EXPECT_NE(log.find("Process Name:\t\tfault_probe ( ** Process ID: 0x"), std::string::npos);

    // The sections, in their order.
    size_t at = 0;
    for (const char* title :
         {"* System Information *", "* Registers *", "Top of Stack Frame Esp-Ebp",
          "* Stack History *", "* Stack Trace *", "* Raw Stack Dump *",
          "* Failing Instruction Sequence *", "* Process Module List *"}) {
        size_t found = log.find(title, at);
        EXPECT_NE(found, std::string::npos) << title;
        if (found != std::string::npos) at = found;
    }
    std::string history = section(log, "* Stack History *");
    EXPECT_NE(history.find(std::string(" ") + c.function + " +0x"), std::string::npos) << history;
    EXPECT_TRUE(namesFunction(history, "main")) << history;
    EXPECT_NE(history.find(" in fault_probe"), std::string::npos) << history;
    expectRowsInTheirFunctions(log);
    std::string modules = section(log, "* Process Module List *");
    // The module line carries the version from the library's own resource.
    KosModuleVersion version = kosBuildVersion();
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "  %u.%02u.%04u.%04u  ", version.major, version.minor,
                  version.build, version.fourth);
    size_t komos = modules.find("/libkomos.so");
    ASSERT_NE(komos, std::string::npos) << modules;
    size_t lineStart = modules.rfind("\r\n", komos);
    EXPECT_NE(modules.substr(lineStart, komos - lineStart).find(numbers), std::string::npos)
        << numbers << "\n"
        << modules;
    EXPECT_NE(log.find("===> "), std::string::npos);

    // The announcement, and no fault box by default.
    bool breakpoint = c.signal == SIGTRAP;
    EXPECT_NE(crash.errors.find(std::string(breakpoint ? "---> *Assertion Failed*"
                                                       : "---> *Fatal Software Exception*") +
                                " - refer to exception log: " + probe.crashFolder() + "/" +
                                crash.logName),
              std::string::npos)
        << crash.errors;
    EXPECT_EQ(crash.errors.find("Dr. Vorel Trap"), std::string::npos);
    EXPECT_TRUE(crash.dumps.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultLog,
    ::testing::Values(
        FaultCase{"write", SIGSEGV, "Exception code:\t\tc0000005 (* write access violation *)\r\n",
                  "Write address:\t\t00000010\r\n", "fault_probe", "faultProbeWrite"},
        FaultCase{"read", SIGSEGV, "Exception code:\t\tc0000005 (* read access violation *)\r\n",
                  "Read address:\t\t00000010\r\n", "fault_probe", "faultProbeRead"},
        FaultCase{"library", SIGSEGV, "(* read access violation *)", "Read address:\t\t00000010",
                  "libc.so.6", "faultProbeLibrary"},
        FaultCase{"abort", SIGABRT, "Exception code:\t\t40000015 (* Aborted *)\r\n", nullptr,
                  "libc.so.6", "abort"},
        FaultCase{"trap", SIGTRAP, "Exception code:\t\t80000003 (* breakpoint *)\r\n", nullptr,
                  "fault_probe", "faultProbeTrap"},
        FaultCase{"divide", SIGFPE, "Exception code:\t\tc0000094 (* integer divide by zero *)\r\n",
                  nullptr, "fault_probe", "faultProbeDivide"},
        FaultCase{"illegal", SIGILL, "Exception code:\t\tc000001d (* illegal instruction *)\r\n",
                  nullptr, "fault_probe", "faultProbeIllegal"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.mode); });

TEST(FaultHandler, ASegfaultLeavesACrashLogAndACore) {
    FaultProbe probe;
    probe.writeIni("");
    Crash crash = probe.run("write");
    ASSERT_TRUE(diedBy(crash, SIGSEGV)) << std::hex << crash.status << "\n" << crash.errors;
    ASSERT_EQ(crash.logs, 1u);
    EXPECT_NE(crash.log.find("Failed in:\t\tfault_probe"), std::string::npos);
    EXPECT_NE(crash.log.find("faultProbeWrite"), std::string::npos);
    // The faulting instruction: mov dword [0x10], 1.
    EXPECT_NE(crash.log.find("===> "), std::string::npos);
    EXPECT_NE(crash.log.find("c7 04 25 10 00 00 00 01 00 00 00"), std::string::npos);

    std::string pattern = corePattern();
    EXPECT_NE(crash.errors.find(">>> Process Dump requested <<<"), std::string::npos)
        << crash.errors;
    if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/') {
        // The kernel hands the core to a collecting program or a fixed
        // folder: only the crash log and the death by the signal are ours.
        std::cout << "core pattern \"" << pattern
                  << "\": the core is not written into the dump folder; checked the crash log "
                     "and the death by SIGSEGV only\n";
        return;
    }
    EXPECT_TRUE(WCOREDUMP(crash.status));
    ASSERT_EQ(crash.dumps.size(), 1u);
    EXPECT_TRUE(isCoreFile(probe.dumpFolder() + "/" + crash.dumps[0])) << crash.dumps[0];
}

// The line of the source file that holds the text (counted from 1), or 0.
int sourceLine(const std::string& path, const std::string& text) {
    std::string file = kelptest::readFile(path);
    size_t at = file.find(text);
    return at == std::string::npos
               ? 0
               : int(std::count(file.begin(), file.begin() + long(at), '\n')) + 1;
}

// The first row of a stack section that names the function.
std::string rowOf(const std::string& stack, const std::string& function) {
    for (const std::string& line : lines(stack))
        if (line.find(" " + function + " +0x") != std::string::npos ||
            line.find(" " + function + ".cold +0x") != std::string::npos)
            return line;
    return "";
}

TEST(FaultHandler, StackRowsCarryTheirSourceFilesAndLines) {
    FaultProbe probe;
    probe.writeIni("SuppressProcessDump=true\n");
    Crash crash = probe.run("write");
    ASSERT_EQ(crash.logs, 1u) << crash.errors;
    const std::string source = kelptest::sourceDir() + "/programs/fault_probe.cpp";
    int faultLine = sourceLine(source, "asm volatile(\"movl $1, 0x10\" ::: \"memory\");");
    int callLine = sourceLine(source, "if (mode == \"write\") faultProbeWrite();");
    ASSERT_GT(faultLine, 0);
    ASSERT_GT(callLine, 0);

    // The first row is the faulting instruction.
    unsigned long faultAddress = 0;
    size_t at = crash.log.find("Fault address:\t\t");
    ASSERT_NE(at, std::string::npos);
    std::sscanf(crash.log.c_str() + at, "Fault address:\t\t%lx", &faultAddress);
    for (const char* title : {"* Stack History *", "* Stack Trace *"}) {
        SCOPED_TRACE(title);
        std::string stack = section(crash.log, title);
        std::string fault = rowOf(stack, "faultProbeWrite");
        unsigned long frame = 0, address = 0;
        ASSERT_EQ(std::sscanf(fault.c_str(), "%lx %lx", &frame, &address), 2) << stack;
        EXPECT_EQ(address, faultAddress) << stack;
        EXPECT_EQ(stack.find(fault), stack.find("StkFrame ReturnAddr\r\n") + 21) << stack;
        std::string line = "/fault_probe.cpp line " + std::to_string(faultLine);
        EXPECT_EQ(fault.size() >= line.size() ? fault.substr(fault.size() - line.size()) : "", line)
            << stack;
        std::string caller = rowOf(stack, "main");
        line = "/fault_probe.cpp line " + std::to_string(callLine);
        EXPECT_EQ(caller.size() >= line.size() ? caller.substr(caller.size() - line.size()) : "",
                  line)
            << stack;
    }
}

TEST(FaultHandler, SuppressedLogAndDump) {
    struct Case {
        const char* settings;
        bool log;
        bool dump;
    } cases[] = {{"SuppressFaultLog=true\n", false, true},
                 {"SuppressProcessDump=true\n", true, false},
                 {"SuppressFaultLog=true\nSuppressProcessDump=true\n", false, false}};
    std::string pattern = corePattern();
    bool coresHere = !pattern.empty() && pattern[0] != '|' && pattern[0] != '/';
    for (const Case& c : cases) {
        FaultProbe probe;
        probe.writeIni(c.settings);
        Crash crash = probe.run("write");
        EXPECT_TRUE(diedBy(crash, SIGSEGV)) << c.settings;
        EXPECT_EQ(crash.logs, c.log ? 1u : 0u) << c.settings;
        if (!c.dump) {
            EXPECT_FALSE(WCOREDUMP(crash.status)) << c.settings;
        }
        if (coresHere) {
            EXPECT_EQ(crash.dumps.size(), c.dump ? 1u : 0u) << c.settings;
        }
    }
}

TEST(FaultHandler, TheFaultBoxEndsTheProcessButNeverForABreakpoint) {
    FaultProbe probe;
    probe.writeIni("SuppressProcessDump=true\nShowMessageBox=quietlydisguised\n");
    Crash crash = probe.run("write");
    ASSERT_TRUE(WIFEXITED(crash.status)) << std::hex << crash.status;
    EXPECT_EQ(WEXITSTATUS(crash.status), 255);
    EXPECT_EQ(crash.logs, 1u);
    EXPECT_NE(crash.errors.find("fault_probe - Dr. Vorel Trap"), std::string::npos) << crash.errors;
    EXPECT_NE(crash.errors.find("Exception code:\t\tc0000005 (* write access violation *)"),
              std::string::npos);
    EXPECT_NE(crash.errors.find("\n\nCrash log: " + probe.crashFolder() + "/" + crash.logName +
                                "\n\nOK\t\t- to terminate now\nCancel\t\t- pass to next handler\n"),
              std::string::npos)
        << crash.errors;

    FaultProbe trap;
    trap.writeIni("SuppressProcessDump=true\nShowMessageBox=QuietlyDisguised\n");
    Crash assertion = trap.run("trap");
    EXPECT_TRUE(diedBy(assertion, SIGTRAP));
    EXPECT_EQ(assertion.errors.find("Dr. Vorel Trap"), std::string::npos);
    EXPECT_EQ(assertion.logs, 1u);
}

// The probe's process log: every file of its log folder.
std::string processLog(const FaultProbe& probe) {
    std::string text;
    for (const std::string& name : entries(probe.dir().file("logs")))
        text += kelptest::readFile(probe.dir().file("logs") + "/" + name);
    return text;
}

// A failed assertion raises a breakpoint: the handler writes the dump and the
// crash log, and the assertion then ends the process with exit code 255.
TEST(FaultHandler, AFailedAssertionLeavesACrashLogMarkedAsAnAssertion) {
    struct Case {
        const char* settings;
        bool log;
        bool dump;
    } cases[] = {
        {"ShowMessageBox=false\n", true, true},
        {"ShowMessageBox=false\nSuppressProcessDump=true\n", true, false},
        {"ShowMessageBox=false\nSuppressFaultLog=true\nSuppressProcessDump=true\n", false, false}};
    std::string pattern = corePattern();
    bool coresHere = !pattern.empty() && pattern[0] != '|' && pattern[0] != '/';
    const std::string announcement = "---> *Assertion Failed* - refer to exception log: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        FaultProbe probe;
        probe.writeIni(c.settings);
        Crash crash = probe.run("assert");
        ASSERT_TRUE(WIFEXITED(crash.status)) << std::hex << crash.status << "\n" << crash.errors;
        EXPECT_EQ(WEXITSTATUS(crash.status), 255);
        std::string processLogText = processLog(probe);
        size_t failure =
            processLogText.find("Assertion failed: (value == 2) in fault_probe, File ");
        EXPECT_NE(failure, std::string::npos) << processLogText;
        EXPECT_EQ(crash.errors.find("Fatal Software Exception"), std::string::npos);
        EXPECT_EQ(crash.errors.find("Exception code"), std::string::npos) << crash.errors;

        EXPECT_EQ(processLogText.find(">>> Process Dump requested <<<") != std::string::npos,
                  c.dump)
            << processLogText;
        if (coresHere) {
            ASSERT_EQ(crash.dumps.size(), c.dump ? 1u : 0u);
            if (c.dump) {
                EXPECT_TRUE(isCoreFile(probe.dumpFolder() + "/" + crash.dumps[0]))
                    << crash.dumps[0];
            }
        }

        ASSERT_EQ(crash.logs, c.log ? 1u : 0u) << crash.errors;
        if (!c.log) {
            EXPECT_EQ(crash.errors.find(announcement), std::string::npos) << crash.errors;
            EXPECT_EQ(processLogText.find(announcement), std::string::npos) << processLogText;
            continue;
        }
        const std::string path = probe.crashFolder() + "/" + crash.logName;
        EXPECT_NE(crash.log.find("Exception code:\t\t80000003 (* breakpoint *)\r\n"),
                  std::string::npos)
            << crash.log.substr(0, 600);
        // The stack leads from the failed check into the assertion.
        std::string history = section(crash.log, "* Stack History *");
        for (const char* function : {"kosAssertFail", "faultProbeAssert", "main"}) {
            EXPECT_TRUE(namesFunction(history, function)) << function << "\n" << history;
        }
        expectRowsInTheirFunctions(crash.log);
        // Announced on standard error and, after the failure, in the process log.
        EXPECT_NE(crash.errors.find(announcement + path + "\n"), std::string::npos) << crash.errors;
        size_t announced = processLogText.find(announcement + path + "\r\n");
        ASSERT_NE(announced, std::string::npos) << processLogText;
        EXPECT_LT(failure, announced);
    }
}

TEST(FaultHandler, ARelativeCrashLogFolderLiesBesideTheProgramsFolder) {
    FaultProbe probe;
    std::string name = "crashlogs-" + std::to_string(getpid());
    std::string bin = kelptest::binDir();
    std::string expected = bin.substr(0, bin.rfind('/') + 1) + name;
    probe.writeIni("CrashLogDirectory=" + name + "\nSuppressProcessDump=true\n", false);
    Crash crash = probe.run("write");
    std::vector<std::string> logs = entries(expected);
    for (const std::string& log : logs)
        unlink((expected + "/" + log).c_str());
    rmdir(expected.c_str());
    EXPECT_TRUE(diedBy(crash, SIGSEGV));
    EXPECT_EQ(logs.size(), 1u);
    EXPECT_NE(crash.errors.find("refer to exception log: " + expected + "/fault_probe_"),
              std::string::npos)
        << crash.errors;
}

TEST(FaultHandler, SettingsAreReadAtStartNotAtTheFault) {
    FaultProbe probe;
    probe.writeIni("SuppressProcessDump=true\n");
    std::string ready = probe.dir().file("ready"), go = probe.dir().file("go");
    pid_t pid = probe.start("wait", {"ready=" + ready, "go=" + go});
    ASSERT_TRUE(kelptest::waitFor([&] { return kelptest::fileExists(ready); }));
    // Changed after the start: the fault still follows the first settings.
    probe.writeIni("SuppressFaultLog=true\nSuppressProcessDump=true\n");
    kelptest::writeFile(go, "go");
    Crash crash = probe.finish(pid);
    EXPECT_TRUE(diedBy(crash, SIGSEGV));
    EXPECT_EQ(crash.logs, 1u);
}

TEST(FaultHandler, TwoThreadsFaultingTogetherLeaveOneLog) {
    FaultProbe probe;
    probe.writeIni("SuppressProcessDump=true\n");
    Crash crash = probe.run("threads");
    EXPECT_TRUE(diedBy(crash, SIGSEGV));
    EXPECT_EQ(crash.logs, 1u);
    size_t announcements = 0;
    for (size_t at = crash.errors.find("---> *Fatal"); at != std::string::npos;
         at = crash.errors.find("---> *Fatal", at + 1))
        ++announcements;
    EXPECT_EQ(announcements, 1u) << crash.errors;
}

TEST(FaultHandler, AStackOverflowIsPassedOnUntouched) {
    FaultProbe probe;
    probe.writeIni("SuppressProcessDump=true\n");
    Crash crash = probe.run("overflow");
    EXPECT_TRUE(diedBy(crash, SIGSEGV)) << std::hex << crash.status;
    EXPECT_EQ(crash.logs, 0u);
}

TEST(FaultHandler, AFaultOutsideEveryModule) {
    FaultProbe probe;
    probe.writeIni("SuppressProcessDump=true\n");
    Crash crash = probe.run("nullcall");
    EXPECT_TRUE(diedBy(crash, SIGSEGV));
    ASSERT_EQ(crash.logs, 1u);
    EXPECT_NE(crash.log.find("Fault address:\t\t00000000 \r\n"), std::string::npos);
    EXPECT_EQ(crash.log.find("Failed in:"), std::string::npos);
    EXPECT_NE(crash.log.find("* Exception record contains an invalid instruction address *"),
              std::string::npos);
    EXPECT_NE(crash.log.find("*** Suspicious instruction pointer: 00000000 *"), std::string::npos);
}

TEST(FaultHandler, AFaultWhileLoggingEndsOnlyThatSection) {
    FaultProbe probe;
    probe.writeIni("SuppressProcessDump=true\n");
    Crash crash = probe.run("badstack");
    EXPECT_TRUE(diedBy(crash, SIGSEGV)) << std::hex << crash.status;
    ASSERT_EQ(crash.logs, 1u);
    std::string stars(51, '*');
    EXPECT_NE(crash.log.find(stars + "\r\nstackTrace caused an exception (0xc0000005)\r\n" + stars),
              std::string::npos)
        << crash.log;
    // The sections after it are written.
    EXPECT_NE(crash.log.find("* Raw Stack Dump *"), std::string::npos);
    EXPECT_NE(crash.log.find("* Process Module List *"), std::string::npos);
    EXPECT_NE(crash.log.find("Failed in:\t\tfault_probe"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The source-line resolver, on crash logs made here

__attribute__((noinline)) uintptr_t returnAddress() {
    uintptr_t address = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    asm volatile("" ::: "memory");
    return address;
}

int runResolver(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {kelptest::program("crashlines")};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CrashLines, AddsEachRowsSourceLineOnceAndLeavesTheRestAlone) {
    const int callLine = __LINE__ + 1;
    uintptr_t address = returnAddress();
    Dl_info info = {};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&returnAddress), &info), 0);
    char program[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", program, sizeof program - 1), 0);
    uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    char text[8192];
    // The first row is looked up exactly (an address in no module here); the
    // second is a return address in this file; the raw trace is no stack
    // section of the resolver's.
    std::snprintf(text, sizeof text,
                  "Thread ID:\t\t0x1\r\n"
                  "StkFrame ReturnAddr\r\n"
                  "7ffc0000 00000010 nowhere\r\n"
                  "Possible params: [00000000, 00000000, 00000000, 00000000]\r\n"
                  "7ffc0040 %08lx caller +0x10 in test\r\n"
                  "\r\n"
                  "StkFrame ReturnAddr Possible Parameters:\r\n"
                  "7ffc0040 %08lx   [00000000, 00000000, 00000000, 00000000]\r\n"
                  "\r\n"
                  "Base\t   Limit\tVersion\t\tTimestamp\t\tPath\r\n"
                  "0x%08lx-0x%08lx  0.00.0000.0000  \t%s\r\n"
                  "0x7f0000000000-0x7f0000001000  0.00.0000.0000  \t/nonexistent/libgone.so\r\n"
                  "\r\n",
                  static_cast<unsigned long>(address), static_cast<unsigned long>(address),
                  static_cast<unsigned long>(base), static_cast<unsigned long>(address + 4096),
                  program);
    TempDir dir;
    std::string log = dir.file("probe_20240101_000000.log");
    kelptest::writeFile(log, text);
    ASSERT_EQ(runResolver({log}), 0);
    std::string resolved = kelptest::readFile(log);
    std::string expected = text;
    std::string row = "caller +0x10 in test";
    size_t at = expected.find(row) + row.size();
    size_t end = resolved.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    std::string added = resolved.substr(at, end - at);
    std::string suffix = "/kos_fault_handler_test.cpp line " + std::to_string(callLine);
    EXPECT_EQ(added.substr(0, 2), "  ") << resolved;
    EXPECT_TRUE(added.size() > suffix.size() &&
                added.compare(added.size() - suffix.size(), suffix.size(), suffix) == 0)
        << added;
    // Nothing else changed.
    EXPECT_EQ(resolved.substr(0, at) + resolved.substr(end), expected) << resolved;
    EXPECT_EQ(entries(dir.path()).size(), 1u); // no file left beside it

    // A second run finds every line there already.
    ASSERT_EQ(runResolver({log}), 0);
    EXPECT_EQ(kelptest::readFile(log), resolved);

    // Rows in a module whose file is gone: the log is left as it is.
    std::string gone = text;
    gone.replace(gone.find(program), std::strlen(program), "/nonexistent/program");
    kelptest::writeFile(log, gone);
    EXPECT_EQ(runResolver({log}), 0);
    EXPECT_EQ(kelptest::readFile(log), gone);

    // Failures: no such log, a wrong command line.
    EXPECT_EQ(runResolver({dir.file("missing.log")}), 1);
    EXPECT_EQ(runResolver({}), 2);
    EXPECT_EQ(runResolver({log, log}), 2);
}

// ---------------------------------------------------------------------------
// In this process

TEST(FaultHandlerInProcess, InstalledOnAnAlternateStackAndPutBackByFinalize) {
    struct sigaction current = {};
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &current), 0);
    ASSERT_TRUE(current.sa_flags & SA_SIGINFO);
    ASSERT_TRUE(current.sa_flags & SA_ONSTACK);
    void* ours = reinterpret_cast<void*>(current.sa_sigaction);
    stack_t stack = {};
    ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
    EXPECT_FALSE(stack.ss_flags & SS_DISABLE);

    // Threads of the thread manager get an alternate stack too.
    static stack_t seen;
    Thread* thread = ThreadManager::createThread(
        "altstack", [](void*) -> uint32_t { return sigaltstack(nullptr, &seen) == 0 ? 0 : 1; },
        nullptr, true, false, ThreadPriorityDefault, ThreadStackDefault);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(thread->waitForEndThread(60000));
    EXPECT_FALSE(seen.ss_flags & SS_DISABLE);
    EXPECT_GE(seen.ss_size, size_t(32 * 1024));

    KSysExceptionHandler::instance().finalize();
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) {
        ASSERT_EQ(sigaction(sig, nullptr, &current), 0);
        EXPECT_NE(reinterpret_cast<void*>(current.sa_sigaction), ours) << sig;
    }
    EXPECT_TRUE(KSysExceptionHandler::instance().install());
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &current), 0);
    EXPECT_EQ(reinterpret_cast<void*>(current.sa_sigaction), ours);
    EXPECT_FALSE(KSysExceptionHandler::instance().install()); // once
}

// ---------------------------------------------------------------------------
// The instruction decoder

struct Instruction {
    std::vector<uint8_t> bytes;
    uint32_t length; // 0: not an instruction
    const char* mnemonic;
};

TEST(InstructionDecoder, LengthsAndNames) {
    const Instruction cases[] = {
        {{0x55}, 1, "push"},
        {{0x48, 0x89, 0xe5}, 3, "mov"},
        {{0xc3}, 1, "ret"},
        {{0xcc}, 1, "int3"},
        {{0x0f, 0x0b}, 2, "ud2"},
        {{0xe8, 0x00, 0x01, 0x00, 0x00}, 5, "call"},
        {{0x74, 0xfe}, 2, "je"},
        {{0x0f, 0x84, 0x10, 0x00, 0x00, 0x00}, 6, "je"},
        {{0x0f, 0x1f, 0x44, 0x00, 0x00}, 5, "nop"},
        {{0x66, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}, 9, "nop"},
        {{0xf3, 0x0f, 0x1e, 0xfa}, 4, "endbr64"},
        {{0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, "mov"},
        {{0x66, 0xb8, 0x34, 0x12}, 4, "mov"},
        {{0xc7, 0x04, 0x25, 0x10, 0, 0, 0, 1, 0, 0, 0}, 11, "mov"},
        {{0x8b, 0x44, 0x24, 0x08}, 4, "mov"},       // SIB + disp8
        {{0x8b, 0x84, 0x24, 0, 1, 0, 0}, 7, "mov"}, // SIB + disp32
        {{0x8b, 0x05, 0, 0, 0, 0}, 6, "mov"},       // RIP-relative
        {{0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, 9, "mov"}, // absolute address
        {{0x67, 0xa1, 1, 2, 3, 4}, 6, "mov"},
        {{0xf7, 0xf1}, 2, "div"},
        {{0xf7, 0xc0, 1, 0, 0, 0}, 6, "test"},
        {{0xf6, 0xc1, 1}, 3, "test"},
        {{0x83, 0xec, 0x10}, 3, "sub"},
        {{0x48, 0x81, 0xec, 0, 1, 0, 0}, 7, "sub"},
        {{0xc8, 0x10, 0x00, 0x01}, 4, "enter"},
        {{0x0f, 0xaf, 0xc1}, 3, "imul"},
        {{0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x08}, 6, "sse"}, // palignr: three bytes and imm8
        {{0x66, 0x0f, 0x38, 0x00, 0xc1}, 5, "sse"},       // pshufb
        {{0xc5, 0xf8, 0x77}, 3, "vex"},                   // vzeroupper
        {{0xc5, 0xfd, 0x6f, 0x04, 0x24}, 5, "vex"},       // vmovdqa ymm0, [rsp]
        {{0xc4, 0xe3, 0x79, 0x16, 0xc0, 0x01}, 6, "vex"}, // vpextrd: map 3, imm8
        {{0x62, 0xf1, 0x7c, 0x48, 0x10, 0x00}, 6, "evex"},
        {{0x06}, 0, nullptr},             // push es: not in 64-bit mode
        {{0x48}, 0, nullptr},             // a prefix alone
        {{0xe8, 0x00, 0x01}, 0, nullptr}, // cut short
        {{0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90,
          0x90},
         15,
         "nop"},
        {{0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
          0x90},
         0,
         nullptr}, // longer than 15 bytes
    };
    for (const Instruction& c : cases) {
        const char* name = nullptr;
        uint32_t length = kosInstructionLength(c.bytes.data(), uint32_t(c.bytes.size()), &name);
        std::string shown;
        for (uint8_t b : c.bytes)
            shown += std::to_string(b) + " ";
        EXPECT_EQ(length, c.length) << shown;
        if (c.mnemonic && length) {
            EXPECT_STREQ(name, c.mnemonic) << shown;
        }
    }
}

TEST(InstructionDecoder, DecodesMemoryOfTheProcess) {
    // A page of code followed by a page that cannot be read.
    long page = sysconf(_SC_PAGESIZE);
    auto* memory = static_cast<uint8_t*>(mmap(nullptr, size_t(page) * 2, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(memory, MAP_FAILED);
    ASSERT_EQ(mprotect(memory + page, size_t(page), PROT_NONE), 0);
    uint8_t* code = memory + page - 8;
    const uint8_t bytes[] = {0x55, 0xe8, 0x10, 0x00, 0x00, 0x00, 0xc3, 0xe8};
    std::memcpy(code, bytes, sizeof bytes);

    uintptr_t address = reinterpret_cast<uintptr_t>(code);
    char text[256];
    ASSERT_TRUE(decodeInstruction(nullptr, address, text, sizeof text, 1));
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(code) + 1);
    char start[32];
    std::snprintf(start, sizeof start, "%016lx  55 ", static_cast<unsigned long>(address - 1));
    EXPECT_EQ(std::string(text).find(start), 0u) << text;
    EXPECT_NE(std::string(text).find("push"), std::string::npos);

    // A call names its target.
    ASSERT_TRUE(decodeInstruction(nullptr, address, text, sizeof text, 1));
    char target[32];
    std::snprintf(target, sizeof target, "call 0x%016lx",
                  static_cast<unsigned long>(address + 0x10));
    EXPECT_NE(std::string(text).find(target), std::string::npos) << text;
    ASSERT_TRUE(decodeInstruction(nullptr, address, text, sizeof text, 1));
    EXPECT_NE(std::string(text).find("ret"), std::string::npos);
    // The last byte begins a call that runs into the unreadable page.
    uintptr_t before = address;
    EXPECT_FALSE(decodeInstruction(nullptr, address, text, sizeof text, 1));
    EXPECT_EQ(address, before);
    // No memory at all.
    uintptr_t nowhere = 0x10;
    EXPECT_FALSE(decodeInstruction(nullptr, nowhere, text, sizeof text, 1));
    // A short buffer takes what fits.
    address = reinterpret_cast<uintptr_t>(code);
    char small[8];
    ASSERT_TRUE(decodeInstruction(nullptr, address, small, sizeof small, 1));
    EXPECT_EQ(std::strlen(small), 7u);
    munmap(memory, size_t(page) * 2);
}

} // namespace
