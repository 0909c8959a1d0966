// OS services: error texts, message-box routing and default answers, clocks,
// identity, directories, the OS version, temporary files, memory tests and
// the standard exit codes.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <filesystem>
#include <iterator>
#include <locale.h>
#include <pwd.h>
#include <string>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dsk_param.h"
#include "intl_text.h"
#include "kelp_test_locale.h"
#include "kelp_test_support.h"
#include "kom_exception.h"
#include "kos_config.h"
#include "kos_services.h"

namespace {

std::string programFileName() {
    return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

// ---------------------------------------------------------------------------
// Errors

TEST(ErrorText, FitsShortFormOrUntouchedByBufferSize) {
    struct Case {
        uint32_t size;
        std::string expected;
    } cases[] = {
        {100, std::string(strerrordesc_np(ENOENT)) + " (2)"},
        {16, "Error: 2"},
        {10, "#########"}, // too small for either form: left as it was
    };
    for (const Case& c : cases) {
        char buffer[128];
        std::memset(buffer, '#', sizeof buffer);
        buffer[c.size - 1] = '\0';
        EXPECT_EQ(kosGetErrorText(ENOENT, buffer, c.size), buffer);
        EXPECT_EQ(std::string(buffer), c.expected) << "size " << c.size;
    }
}

TEST(ErrorText, UnknownNumberIsNamedAndCutToTheBuffer) {
    char buffer[100];
    kosGetErrorText(98765, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "Unknown error: 98765 [error: 22 obtaining message text]");
    char small[21];
    kosGetErrorText(98765, small, sizeof small);
    EXPECT_STREQ(small, "Unknown error: 98765");
}

TEST(ErrorText, SystemErrorTextAndLastError) {
    EXPECT_STREQ(kosGetSystemErrorText(EACCES).c_string(),
                 (std::string(strerrordesc_np(EACCES)) + " (13)").c_str());
    kosSetLastError(EBUSY);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(kosGetLastError(), EBUSY);
    // Logging reports the last error and leaves it as it was.
    EXPECT_EQ(kosLogError("probe"), EBUSY);
    EXPECT_EQ(kosGetLastError(), EBUSY);
    EXPECT_EQ(kosLogSysError(ENOSPC, "probe"), ENOSPC);
    EXPECT_EQ(kosGetLastError(), EBUSY);
}

// ---------------------------------------------------------------------------
// Message boxes

TEST(MessageBox, DefaultButtonByBoxType) {
    struct Case {
        uint32_t flags;
        int button;
    } cases[] = {
        {KOS_MB_OK, KOS_IDOK},
        {KOS_MB_OKCANCEL, KOS_IDCANCEL},
        {KOS_MB_ABORTRETRYIGNORE, KOS_IDABORT},
        {KOS_MB_YESNOCANCEL, KOS_IDCANCEL},
        {KOS_MB_YESNO, KOS_IDYES},
        {KOS_MB_RETRYCANCEL, KOS_IDCANCEL},
        {0x6, KOS_IDOK},
        {KOS_MB_YESNO | KOS_MB_ICONSTOP | KOS_MB_LOCAL, KOS_IDYES},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kosDefaultButton(c.flags), c.button) << c.flags;
}

struct BoxCall {
    std::string caption;
    std::string text;
    uint32_t flags = 0;
    pid_t thread = 0;
    int calls = 0;
};
BoxCall lastBox;

int recordingBox(const char* caption, const char* text, uint32_t flags) {
    lastBox.caption = caption;
    lastBox.text = text;
    lastBox.flags = flags;
    lastBox.thread = gettid();
    ++lastBox.calls;
    return KOS_IDRETRY;
}

class MessageBoxRouting : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = pKosMsgBoxCallBack;
        pKosMsgBoxCallBack = recordingBox;
        lastBox = BoxCall();
    }
    void TearDown() override { pKosMsgBoxCallBack = saved_; }
    KosMsgBoxCallBack saved_ = nullptr;
};

TEST_F(MessageBoxRouting, BoxGoesThroughTheCallbackWithForegroundFlag) {
    EXPECT_EQ(kosMessageBoxEx(KOS_MB_YESNO | KOS_MB_LOCAL, "Cap", "n=%d %s", 5, "x"), KOS_IDRETRY);
    EXPECT_EQ(lastBox.caption, "Cap");
    EXPECT_EQ(lastBox.text, "n=5 x");
    EXPECT_EQ(lastBox.flags, KOS_MB_YESNO | 0x10000u); // the local flag is dropped
    EXPECT_EQ(lastBox.thread, gettid());
}

TEST_F(MessageBoxRouting, TextIsCutAt1024Characters) {
    std::string longText(3000, 'a');
    kosMessageBoxEx(KOS_MB_OK, "Cap", "%s", longText.c_str());
    EXPECT_EQ(lastBox.text, std::string(1024, 'a'));
}

TEST_F(MessageBoxRouting, PlainBoxNamesTheProgram) {
    EXPECT_EQ(kosMessageBox("Cap", "hello %d", 1), KOS_IDRETRY);
    EXPECT_EQ(lastBox.caption, programFileName() + " - Cap");
    EXPECT_EQ(lastBox.text, "hello 1");
    EXPECT_EQ(lastBox.flags, 0x2030u | 0x10000u);
}

TEST_F(MessageBoxRouting, ThreadBoxRunsOnAnotherThread) {
    EXPECT_EQ(kosThreadMessageBox(KOS_MB_OKCANCEL, "Cap", "t%d", 2), KOS_IDRETRY);
    EXPECT_EQ(lastBox.calls, 1);
    EXPECT_NE(lastBox.thread, gettid());
    EXPECT_EQ(lastBox.caption, programFileName() + " - Cap");
    EXPECT_EQ(lastBox.text, "t2");
    EXPECT_EQ(lastBox.flags, KOS_MB_OKCANCEL | 0x10000u);
}

TEST(MessageBoxDefault, WritesTheBoxAndAnswersTheDefaultButton) {
    kelptest::TempDir dir;
    struct Case {
        uint32_t flags;
        int exitCode;
    } cases[] = {{KOS_MB_YESNO, KOS_IDYES}, {KOS_MB_ABORTRETRYIGNORE, KOS_IDABORT}};
    for (const Case& c : cases) {
        std::string err = dir.file("stderr" + std::to_string(c.flags));
        auto child = kelptest::Child::spawn(
            {kelptest::program("os_services_probe"), "msgbox", std::to_string(c.flags)}, {}, "",
            err);
        ASSERT_TRUE(child.wait());
        EXPECT_EQ(child.status(), c.exitCode);
        EXPECT_NE(kelptest::readFile(err).find("Probe caption: Probe text 7"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// Clocks

TEST(Clocks, MonotonicClocksAgreeAndAdvance) {
    uint64_t ms = kosGetRelativeTime();
    uint64_t us = kosGetRelativeMicrosec();
    uint32_t tick = kosGetTickCount();
    EXPECT_GE(us / 1000, ms);
    EXPECT_GE(uint32_t(kosGetRelativeTime()), tick); // same clock, cut to 32 bits
    kosSleep(20);
    EXPECT_GE(kosGetRelativeTime(), ms + 20);
    EXPECT_GE(kosGetRelativeMicrosec(), us + 20000);
}

TEST(Clocks, FileTimeCountsFrom1601) {
    time_t before = time(nullptr);
    uint64_t fileTime = kosGetSystemTimeAsFileTime();
    time_t after = time(nullptr);
    int64_t seconds = int64_t(fileTime / 10000000u) - 11644473600ll;
    EXPECT_GE(seconds, int64_t(before));
    EXPECT_LE(seconds, int64_t(after));
}

TEST(Clocks, CpuTimesAddUp) {
    volatile uint64_t spin = 0;
    for (int i = 0; i < 20000000; ++i)
        spin = spin + uint64_t(i);
    uint64_t kernel = 1, user = 1;
    uint64_t total = kosGetThreadCpuTimes(kernel, user);
    EXPECT_EQ(total, kernel + user);
    EXPECT_GT(total, 0u);
    uint64_t processTotal = kosGetProcessCpuTimes(kernel, user);
    EXPECT_EQ(processTotal, kernel + user);
    EXPECT_GE(processTotal, total);
    EXPECT_GE(kosGetProcessCpuTime(), total / 1000);
}

// ---------------------------------------------------------------------------
// Identity and environment

TEST(Identity, ProcessAndThreadIds) {
    EXPECT_EQ(kosGetCurrentProcessId(), uint32_t(getpid()));
    EXPECT_EQ(kosGetCurrentThreadId(), uint32_t(gettid()));
    uint32_t other = 0;
    std::thread([&] { other = kosGetCurrentThreadId(); }).join();
    EXPECT_NE(other, kosGetCurrentThreadId());
}

TEST(Identity, UserAndComputerNames) {
    const passwd* entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof host);
    using Getter = bool (*)(char*, uint32_t&);
    struct Case {
        Getter get;
        std::string expected;
    } cases[] = {{kosGetUserName, entry->pw_name},
                 {kosGetComputerName, host},
                 {kosGetComputerNameAppServer, host}};
    for (const Case& c : cases) {
        char buffer[300];
        uint32_t size = sizeof buffer;
        ASSERT_TRUE(c.get(buffer, size));
        EXPECT_EQ(std::string(buffer), c.expected);
        EXPECT_EQ(size, c.expected.size());
        // A buffer without room for the terminator fails and is emptied.
        size = uint32_t(c.expected.size());
        std::strcpy(buffer, "stale");
        EXPECT_FALSE(c.get(buffer, size));
        EXPECT_EQ(size, 0u);
        EXPECT_STREQ(buffer, "");
    }
}

TEST(Environment, ValueLengthAndMissingVariable) {
    std::string name = "KOSSVC_TEST_" + std::to_string(getpid());
    setenv(name.c_str(), "value12", 1);
    char buffer[32];
    EXPECT_EQ(kosGetEnvironmentVariable(name.c_str(), buffer, sizeof buffer), 7u);
    EXPECT_STREQ(buffer, "value12");
    char small[4] = "xx";
    EXPECT_EQ(kosGetEnvironmentVariable(name.c_str(), small, sizeof small), 7u);
    EXPECT_STREQ(small, "");
    KelpTextString text;
    EXPECT_EQ(kosGetEnvironmentVariable(name.c_str(), text), 7u);
    EXPECT_STREQ(text.c_string(), "value12");
    unsetenv(name.c_str());
    EXPECT_EQ(kosGetEnvironmentVariable(name.c_str(), buffer, sizeof buffer), 0u);
    EXPECT_EQ(kosGetEnvironmentVariable(name.c_str(), text), 0u);
    EXPECT_TRUE(text.isEmpty());
}

// ---------------------------------------------------------------------------
// Programs and directories

TEST(InstallDirectories, InstallDirectoryIsTheLibraryFolderAndHomeItsParent) {
    std::filesystem::path bin = std::filesystem::canonical(kelptest::binDir());
    char buffer[PATH_MAX];
    EXPECT_EQ(kosGetInstallDirectory(buffer, sizeof buffer), buffer);
    EXPECT_EQ(std::string(buffer), bin.string());
    kosGetDefaultSystemDirectory(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), bin.string());
    kosGetHomeDirectory(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), bin.parent_path().string());
    char small[5];
    kosGetInstallDirectory(small, sizeof small);
    EXPECT_EQ(std::string(small), bin.string().substr(0, 4));
}

TEST(InstallDirectories, ProgramAndModuleNames) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(std::string(kosGetProgramPath().c_string()), self);
    char buffer[PATH_MAX];
    EXPECT_EQ(kosGetModuleFileName(nullptr, buffer, sizeof buffer), self.size());
    EXPECT_EQ(std::string(buffer), self);
    // A buffer too small gets the cut path and the answer is its size.
    char small[8];
    EXPECT_EQ(kosGetModuleFileName(nullptr, small, sizeof small), 8u);
    EXPECT_EQ(std::string(small), self.substr(0, 7));

    std::string library = kelptest::binDir() + "/libkomos.so";
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    uint32_t n = kosGetModuleFileName(module, buffer, sizeof buffer);
    dlclose(module);
    EXPECT_EQ(std::filesystem::canonical(std::string(buffer, n)),
              std::filesystem::canonical(library));
}

TEST(InstallDirectories, ExecutableNameStopsAtTheFirstPoint) {
    kosSetExecutableName(""); // none stored: the program's own name
    EXPECT_STREQ(kosGetExecutableName(), programFileName().c_str());
    kosSetExecutableName("tool.v2.exe");
    EXPECT_STREQ(kosGetExecutableName(), "tool");
    kosSetExecutableName("");
}

TEST(Memory, PhysicalMemoryIsReported) {
    EXPECT_EQ(kosGetMaxPhysicalMemory(),
              uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE)));
}

TEST(Memory, ReadAndCodePointerTests) {
    std::vector<char> heap(10000, 'x');
    long page = sysconf(_SC_PAGESIZE);
    void* guarded = mmap(nullptr, size_t(page) * 2, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guarded, MAP_FAILED);
    char* second = static_cast<char*>(guarded) + page;
    ASSERT_EQ(mprotect(second, size_t(page), PROT_NONE), 0);

    EXPECT_FALSE(kosIsBadReadPtr(heap.data(), heap.size()));
    EXPECT_TRUE(kosIsValidReadPtr(heap.data(), heap.size()));
    EXPECT_FALSE(kosIsBadReadPtr(nullptr, 0));
    EXPECT_TRUE(kosIsBadReadPtr(nullptr, 1));
    EXPECT_FALSE(kosIsBadReadPtr(guarded, size_t(page)));
    EXPECT_TRUE(kosIsBadReadPtr(second - 10, 20)); // runs into the unreadable page
    EXPECT_TRUE(kosIsBadReadPtr(second, 1));

    EXPECT_FALSE(kosIsBadCodePtr(reinterpret_cast<const void*>(&kosGetTickCount)));
    EXPECT_TRUE(kosIsBadCodePtr(heap.data()));
    EXPECT_TRUE(kosIsBadCodePtr(nullptr));
    munmap(guarded, size_t(page) * 2);
}

// ---------------------------------------------------------------------------
// Temporary files

class TempPath : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        hadTmpdir_ = old != nullptr;
        if (old) oldTmpdir_ = old;
    }
    void TearDown() override {
        if (hadTmpdir_)
            setenv("TMPDIR", oldTmpdir_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    bool hadTmpdir_ = false;
    std::string oldTmpdir_;
};

TEST_F(TempPath, LengthLeavesOutTheFinalSlash) {
    struct Case {
        const char* tmpdir;
        const char* path;
    } cases[] = {{"/x/TEMP/", "/x/TEMP/"}, {"/x/TEMP", "/x/TEMP/"}, {"", "/tmp/"}};
    for (const Case& c : cases) {
        setenv("TMPDIR", c.tmpdir, 1);
        char buffer[64];
        EXPECT_EQ(kosGetTempPath(sizeof buffer, buffer), std::strlen(c.path) - 1);
        EXPECT_STREQ(buffer, c.path);
        KelpTextString text;
        EXPECT_EQ(kosGetTempPath(text), std::strlen(c.path));
        EXPECT_STREQ(text.c_string(), c.path);
        EXPECT_EQ(kosGetRemoteTempPath(sizeof buffer, buffer), std::strlen(c.path) - 1);
    }
    setenv("TMPDIR", "/x/TEMP/", 1);
    char small[8];
    EXPECT_EQ(kosGetTempPath(sizeof small, small), 0u);
}

TEST(TempFileName, GivenNumberFormsTheNameAndZeroCreatesAFile) {
    kelptest::TempDir dir;
    char buffer[260];
    EXPECT_EQ(kosGetTempFileName(dir.path().c_str(), "abcdef", 0x1a2b, buffer), 0x1a2bu);
    EXPECT_EQ(std::string(buffer), dir.path() + "/abc1A2B.tmp");
    EXPECT_FALSE(kelptest::fileExists(buffer));

    uint32_t first = kosGetTempFileName(dir.path().c_str(), "k", 0, buffer);
    ASSERT_NE(first, 0u);
    EXPECT_TRUE(kelptest::fileExists(buffer));
    std::string firstName = buffer;
    uint32_t second = kosGetTempFileName((dir.path() + "/").c_str(), "k", 0, buffer);
    ASSERT_NE(second, 0u);
    EXPECT_NE(std::string(buffer), firstName);
    EXPECT_TRUE(kelptest::fileExists(buffer));

    EXPECT_EQ(kosGetTempFileName(dir.file("missing").c_str(), "k", 0, buffer), 0u);
}

// ---------------------------------------------------------------------------
// Locales

constexpr uint32_t German = 0x0407, English = 0x0409, Invariant = 0x007F;

class Locales : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        available =
            kelptest::provideLocale("de_DE.UTF-8") && kelptest::provideLocale("en_US.UTF-8");
    }
    void SetUp() override {
        ASSERT_TRUE(available) << "de_DE.UTF-8 and en_US.UTF-8 could not be generated (is the "
                                  "locales package installed?)";
    }
    // Runs body on a new thread whose locale is set first, so no other
    // thread's locale changes.
    template <typename Body> static void inThreadLocale(uint32_t locale, Body body) {
        std::thread([&] {
            ASSERT_EQ(kosSetThreadLocale(locale), 0);
            body();
        }).join();
    }
    static std::string number(const char* value, const NumberFormat* format = nullptr) {
        char buffer[128];
        int n = kosGetNumberFormat(value, format, buffer, sizeof buffer);
        return n > 0 && size_t(n) == std::strlen(buffer) ? buffer : "fail";
    }
    static std::string currency(const char* value, const CurrencyFormat* format = nullptr) {
        char buffer[128];
        int n = kosGetCurrencyFormat(value, format, buffer, sizeof buffer);
        return n > 0 && size_t(n) == std::strlen(buffer) ? buffer : "fail";
    }
    static std::string info(uint32_t locale, uint32_t item) {
        char buffer[128];
        int n = kosGetLocaleInfo(locale, item, buffer, sizeof buffer);
        return n > 0 && size_t(n) == std::strlen(buffer) + 1 ? buffer : "fail";
    }
    static inline bool available = false;
};

TEST_F(Locales, ThreadLocaleIsTheThreadsOwnAndReachesTheLocaleForms) {
    const uint32_t before = kosGetThreadLocale();
    EXPECT_EQ(before, intlGetDefaultLocaleId());
    char mainText[32];
    intlDoubleToString(mainText, sizeof mainText, 1.5, 1);

    inThreadLocale(German, [] {
        EXPECT_EQ(kosGetThreadLocale(), German);
        char text[32];
        EXPECT_STREQ(intlDoubleToString(text, sizeof text, 1.5, 1), "1,5");
        EXPECT_STREQ(intlDoubleToStringFixed(text, sizeof text, 1.5, 1), "1.5");
        // German collation puts a-umlaut before b; code point order after it.
        EXPECT_EQ(intlStrnicmp("\xC3\xA4", "B", 10), -1);
        // A failed change keeps the locale.
        EXPECT_EQ(kosSetThreadLocale(0x0099), EINVAL);
        EXPECT_EQ(kosGetThreadLocale(), German);
        EXPECT_EQ(number("1234.5"), "1.234,50");
    });
    inThreadLocale(Invariant, [] {
        EXPECT_EQ(kosGetThreadLocale(), Invariant);
        EXPECT_EQ(intlStrnicmp("\xC3\xA4", "B", 10), 1);
        EXPECT_EQ(number("1234.5"), "1234.50");
    });
    // The user's default is resolved to its id.
    inThreadLocale(0x0400, [] { EXPECT_EQ(kosGetThreadLocale(), intlGetDefaultLocaleId()); });

    // The calling thread kept its locale.
    EXPECT_EQ(kosGetThreadLocale(), before);
    char text[32];
    EXPECT_STREQ(intlDoubleToString(text, sizeof text, 1.5, 1), mainText);
}

TEST_F(Locales, ThreadsFormatInTheirOwnLocalesAtTheSameTime) {
    struct Worker {
        uint32_t locale;
        const char* number;
        const char* currency;
    } workers[] = {
        {German, "-1.234.567,89", "-1.234.567,89 \xE2\x82\xAC"},
        {English, "-1,234,567.89", "-$1,234,567.89"},
        {Invariant, "-1234567.89", "-1234567.89"},
    };
    std::vector<std::thread> threads;
    std::vector<int> mismatches(std::size(workers), 0);
    for (size_t i = 0; i < std::size(workers); ++i)
        threads.emplace_back([&, i] {
            ASSERT_EQ(kosSetThreadLocale(workers[i].locale), 0);
            for (int round = 0; round < 200; ++round)
                if (number("-1234567.891") != workers[i].number ||
                    currency("-1234567.891") != workers[i].currency)
                    ++mismatches[i];
        });
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 0; i < std::size(workers); ++i)
        EXPECT_EQ(mismatches[i], 0) << std::hex << workers[i].locale;
}

TEST_F(Locales, LocaleNotInstalledOrUnknownIsRefused) {
    inThreadLocale(German, [] {
        // Icelandic is known but not among the generated test locales.
        locale_t installed = newlocale(LC_ALL_MASK, "is_IS.UTF-8", locale_t(0));
        if (installed) freelocale(installed);
        if (!installed) {
            EXPECT_EQ(kosSetThreadLocale(0x040F), ENOENT);
            char buffer[16] = "x";
            EXPECT_EQ(kosGetLocaleInfo(0x040F, KOS_LOCALE_DECIMAL, buffer, sizeof buffer), 0);
            EXPECT_EQ(kosGetLastError(), ENOENT);
            EXPECT_STREQ(buffer, "");
        }
        EXPECT_EQ(kosSetThreadLocale(0x0099), EINVAL);
        EXPECT_EQ(kosGetThreadLocale(), German);
    });
}

TEST_F(Locales, NumberFormatRoundsGroupsAndOrdersTheSign) {
    NumberFormat plain{2, 3, ".", ",", 1, true};
    struct Case {
        const char* value;
        NumberFormat format;
        const char* expected;
    } cases[] = {
        {"1234567.891", plain, "1,234,567.89"},
        {"-1234.5", plain, "-1,234.50"},
        {"0.005", plain, "0.01"},
        {"999.995", plain, "1,000.00"},
        {"-0.004", plain, "0.00"}, // a zero keeps no sign
        {".5", plain, "0.50"},
        {"007", plain, "7.00"},
        {"123", plain, "123.00"},
        {"1234567", {2, 32, ".", ",", 1, true}, "12,34,567.00"},
        {"1234567", {2, 30, ".", ",", 1, true}, "1234,567.00"},
        {"1234567", {2, 0, ".", ",", 1, true}, "1234567.00"},
        {"1234.5", {0, 3, ".", ",", 1, true}, "1,235"},
        {"0.5", {2, 3, ".", ",", 1, false}, ".50"},
        {"0.5", {0, 3, ".", ",", 1, false}, "1"},
        {"1234.5", {3, 3, "·", "'", 1, true}, "1'234·500"},
        {"-1.5", {1, 3, ".", ",", 0, true}, "(1.5)"},
        {"-1.5", {1, 3, ".", ",", 2, true}, "- 1.5"},
        {"-1.5", {1, 3, ".", ",", 3, true}, "1.5-"},
        {"-1.5", {1, 3, ".", ",", 4, true}, "1.5 -"},
    };
    inThreadLocale(Invariant, [&] {
        for (const Case& c : cases)
            EXPECT_EQ(number(c.value, &c.format), c.expected) << c.value;
    });
}

TEST_F(Locales, CurrencyFormatOrders) {
    const char* positive[] = {"$1.1", "1.1$", "$ 1.1", "1.1 $"};
    const char* negative[] = {"($1.1)", "-$1.1",  "$-1.1",   "$1.1-",  "(1.1$)", "-1.1$",
                              "1.1-$",  "1.1$-",  "-1.1 $",  "-$ 1.1", "1.1 $-", "$ 1.1-",
                              "$ -1.1", "1.1- $", "($ 1.1)", "(1.1 $)"};
    inThreadLocale(Invariant, [&] {
        for (uint32_t order = 0; order < std::size(positive); ++order) {
            CurrencyFormat f{1, 3, ".", ",", 0, order, "$", true};
            EXPECT_EQ(currency("1.06", &f), positive[order]) << order;
        }
        for (uint32_t order = 0; order < std::size(negative); ++order) {
            CurrencyFormat f{1, 3, ".", ",", order, 0, "$", true};
            EXPECT_EQ(currency("-1.06", &f), negative[order]) << order;
        }
        CurrencyFormat euro{2, 3, ",", ".", 8, 3, "\xE2\x82\xAC", true};
        EXPECT_EQ(currency("1234567.5", &euro), "1.234.567,50 \xE2\x82\xAC");
    });
}

TEST_F(Locales, LocaleSettingsWithoutAFormat) {
    struct Case {
        uint32_t locale;
        const char* number;
        const char* positive;
        const char* negative;
    } cases[] = {
        {German, "1.234.567,89", "1.234,50 \xE2\x82\xAC", "-1.234,50 \xE2\x82\xAC"},
        {English, "1,234,567.89", "$1,234.50", "-$1,234.50"},
        {Invariant, "1234567.89", "1234.50", "-1234.50"},
    };
    for (const Case& c : cases)
        inThreadLocale(c.locale, [&] {
            SCOPED_TRACE(c.locale);
            EXPECT_EQ(number("1234567.891"), c.number);
            EXPECT_EQ(currency("1234.5"), c.positive);
            EXPECT_EQ(currency("-1234.5"), c.negative);
        });
}

TEST_F(Locales, FormatFailuresEmptyTheBuffer) {
    const NumberFormat good{2, 3, ".", ",", 1, true};
    const NumberFormat badFormats[] = {
        {10, 3, ".", ",", 1, true},
        {2, 3, nullptr, ",", 1, true},
        {2, 3, ".", nullptr, 1, true},
        {2, 3, ".", ",", 5, true},
    };
    char buffer[32];
    for (const char* value : {"", "-", ".", "+1", "1e5", "1.2.3", " 1", "1 ", "1,5", "abc"}) {
        std::strcpy(buffer, "stale");
        EXPECT_EQ(kosGetNumberFormat(value, &good, buffer, sizeof buffer), 0) << value;
        EXPECT_EQ(kosGetLastError(), EINVAL) << value;
        EXPECT_STREQ(buffer, "") << value;
    }
    EXPECT_EQ(kosGetNumberFormat(nullptr, &good, buffer, sizeof buffer), 0);
    for (const NumberFormat& f : badFormats) {
        std::strcpy(buffer, "stale");
        EXPECT_EQ(kosGetNumberFormat("1", &f, buffer, sizeof buffer), 0);
        EXPECT_EQ(kosGetLastError(), EINVAL);
        EXPECT_STREQ(buffer, "");
    }
    const CurrencyFormat badCurrencies[] = {
        {2, 3, ".", ",", 16, 0, "$", true},
        {2, 3, ".", ",", 0, 4, "$", true},
        {2, 3, ".", ",", 0, 0, nullptr, true},
    };
    for (const CurrencyFormat& f : badCurrencies) {
        std::strcpy(buffer, "stale");
        EXPECT_EQ(kosGetCurrencyFormat("1", &f, buffer, sizeof buffer), 0);
        EXPECT_EQ(kosGetLastError(), EINVAL);
        EXPECT_STREQ(buffer, "");
    }
    // "1,234.50" takes 9 bytes with its nul.
    std::strcpy(buffer, "stale");
    EXPECT_EQ(kosGetNumberFormat("1234.5", &good, buffer, 8), 0);
    EXPECT_EQ(kosGetLastError(), ERANGE);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(kosGetNumberFormat("1234.5", &good, buffer, 9), 8);
    EXPECT_STREQ(buffer, "1,234.50");
}

TEST_F(Locales, LocaleItems) {
    struct Case {
        uint32_t locale, item;
        const char* expected;
    } cases[] = {
        {German, KOS_LOCALE_LANGUAGE_ID, "0407"},
        {German, KOS_LOCALE_LANGUAGE, "German (Germany)"},
        {German, KOS_LOCALE_NATIVE_LANGUAGE, "Deutsch"},
        {German, KOS_LOCALE_ENGLISH_LANGUAGE, "German"},
        {German, KOS_LOCALE_ENGLISH_COUNTRY, "Germany"},
        {German, KOS_LOCALE_NATIVE_COUNTRY, "Deutschland"},
        {German, KOS_LOCALE_COUNTRY_ABBREV, "DEU"},
        {German, KOS_LOCALE_COUNTRY_CODE, "49"},
        {German, KOS_LOCALE_MEASURE, "0"},
        {German, KOS_LOCALE_DECIMAL, ","},
        {German, KOS_LOCALE_THOUSAND, "."},
        {German, KOS_LOCALE_GROUPING, "3;0"},
        {German, KOS_LOCALE_DIGITS, "2"},
        {German, KOS_LOCALE_NEGATIVE_NUMBER, "1"},
        {German, KOS_LOCALE_CURRENCY, "\xE2\x82\xAC"},
        {German, KOS_LOCALE_INTL_SYMBOL, "EUR"},
        {German, KOS_LOCALE_MON_DECIMAL, ","},
        {German, KOS_LOCALE_MON_GROUPING, "3;0"},
        {German, KOS_LOCALE_CURRENCY_DIGITS, "2"},
        {German, KOS_LOCALE_POSITIVE_CURRENCY, "3"},
        {German, KOS_LOCALE_NEGATIVE_CURRENCY, "8"},
        {German, KOS_LOCALE_POSITIVE_SYMBOL_FIRST, "0"},
        {German, KOS_LOCALE_POSITIVE_SYMBOL_SPACE, "1"},
        {German, KOS_LOCALE_NEGATIVE_SIGN_POS, "1"},
        {German, KOS_LOCALE_NEGATIVE_SIGN, "-"},
        {German, KOS_LOCALE_POSITIVE_SIGN, ""},
        {German, KOS_LOCALE_DAY_NAME, "Montag"},
        {German, KOS_LOCALE_DAY_NAME + 6, "Sonntag"},
        {German, KOS_LOCALE_ABBREV_DAY_NAME, "Mo"},
        {German, KOS_LOCALE_MONTH_NAME + 2, "M\xC3\xA4rz"},
        {German, KOS_LOCALE_ABBREV_MONTH_NAME + 2, "M\xC3\xA4r"},
        {German, KOS_LOCALE_MONTH_NAME + 11, "Dezember"},
        {German, KOS_LOCALE_FIRST_DAY_OF_WEEK, "0"},
        {German, KOS_LOCALE_ANSI_CODE_PAGE, "65001"},
        {German, 0x80000000u | KOS_LOCALE_DECIMAL, ","}, // no user overrides here
        {0x0007, KOS_LOCALE_LANGUAGE_ID, "0407"},        // a bare language
        {English, KOS_LOCALE_LANGUAGE_ID, "0409"},
        {English, KOS_LOCALE_ENGLISH_COUNTRY, "United States"},
        {English, KOS_LOCALE_COUNTRY_CODE, "1"},
        {English, KOS_LOCALE_MEASURE, "1"},
        {English, KOS_LOCALE_CURRENCY, "$"},
        {English, KOS_LOCALE_POSITIVE_CURRENCY, "0"},
        {English, KOS_LOCALE_NEGATIVE_CURRENCY, "1"},
        {English, KOS_LOCALE_FIRST_DAY_OF_WEEK, "6"},
        {English, KOS_LOCALE_DAY_NAME + 2, "Wednesday"},
        {English, KOS_LOCALE_AM, "AM"},
        {Invariant, KOS_LOCALE_LANGUAGE_ID, "007f"},
        {Invariant, KOS_LOCALE_DECIMAL, "."},
        {Invariant, KOS_LOCALE_GROUPING, "0"},
        {Invariant, KOS_LOCALE_CURRENCY, ""},
        {Invariant, KOS_LOCALE_CURRENCY_DIGITS, "2"},
        {Invariant, KOS_LOCALE_NEGATIVE_CURRENCY, "1"},
        {Invariant, KOS_LOCALE_FIRST_DAY_OF_WEEK, "6"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(info(c.locale, c.item), c.expected) << std::hex << c.locale << "/" << c.item;
}

TEST_F(Locales, LocaleItemCountsAndFailures) {
    char buffer[16];
    std::strcpy(buffer, "stale");
    EXPECT_EQ(kosGetLocaleInfo(German, KOS_LOCALE_LANGUAGE_ID, nullptr, 0), 5);
    EXPECT_EQ(kosGetLocaleInfo(German, KOS_LOCALE_LANGUAGE_ID, buffer, 0), 5);
    EXPECT_STREQ(buffer, "stale");
    EXPECT_EQ(kosGetLocaleInfo(German, KOS_LOCALE_LANGUAGE_ID, buffer, 5), 5);
    EXPECT_STREQ(buffer, "0407");
    EXPECT_EQ(kosGetLocaleInfo(German, KOS_LOCALE_POSITIVE_SIGN, buffer, 1), 1);

    struct Case {
        uint32_t locale, item;
        int size, error;
    } failures[] = {
        {German, KOS_LOCALE_LANGUAGE_ID, 4, ERANGE},
        {German, 0x9999, 16, EINVAL},
        {0x0099, KOS_LOCALE_DECIMAL, 16, EINVAL},
    };
    for (const Case& c : failures) {
        std::strcpy(buffer, "stale");
        EXPECT_EQ(kosGetLocaleInfo(c.locale, c.item, buffer, c.size), 0) << c.item;
        EXPECT_EQ(kosGetLastError(), c.error) << c.item;
        EXPECT_STREQ(buffer, "") << c.item;
    }

    // The user's default follows the environment.
    const char* previous = std::getenv("LC_ALL");
    std::string saved = previous ? previous : "";
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(info(0x0400, KOS_LOCALE_LANGUAGE_ID), "0407");
    EXPECT_EQ(info(0, KOS_LOCALE_DECIMAL), ",");
    if (previous)
        setenv("LC_ALL", saved.c_str(), 1);
    else
        unsetenv("LC_ALL");
}

// ---------------------------------------------------------------------------
// Version, byte order, exceptions, process end

TEST(Version, KernelVersionOnTheServerPlatform) {
    utsname names;
    ASSERT_EQ(uname(&names), 0);
    unsigned major = 0, minor = 0, build = 0;
    std::sscanf(names.release, "%u.%u.%u", &major, &minor, &build);
    OSVersionInfo info{};
    EXPECT_EQ(kosGetVersion(&info), 2);
    EXPECT_EQ(kosGetVersion(nullptr), 2);
    EXPECT_EQ(info.platform, 2u);
    EXPECT_EQ(info.major, major);
    EXPECT_EQ(info.minor, minor);
    EXPECT_EQ(info.build, build);
    OSVersionInfo remote{};
    EXPECT_EQ(kosGetVersionRemote(&remote), 2);
    EXPECT_EQ(remote.build, info.build);

    char expected[200];
    std::snprintf(expected, sizeof expected, "Linux %u.%02u build %04u (%s)", major, minor, build,
                  names.release);
    KelpTextString text;
    kosGetOSVersionString(text);
    EXPECT_STREQ(text.c_string(), expected);
    EXPECT_STREQ(kosGetDefaultEolRemote(), "\n");
}

// ---------------------------------------------------------------------------
// Thin-client statistics, desktop settings, windows

TEST(ThinClientStatistics, EveryEntrysValueIsClearedAndNothingElse) {
    DskParam entries[5];
    DskParam list = {};
    list.header.format = DSKPARAMLIST;
    list.body.parameterList.entries = 6;
    for (int i = 0; i < 5; ++i) {
        std::memset(&entries[i], 0xA5, sizeof entries[i]);
        entries[i].header = {DSKINTEGER, USAGE_OUTPUT, 0};
        list.body.parameterList.param[i] = &entries[i];
    }
    list.body.parameterList.param[5] = nullptr; // an empty slot is passed over
    EXPECT_EQ(kosGetThinClientStatistics(&list), 0);
    for (const DskParam& entry : entries) {
        EXPECT_EQ(entry.header.format, DSKINTEGER);
        EXPECT_EQ(entry.header.usage, USAGE_OUTPUT);
        int64_t value = -1;
        std::memcpy(&value, entry.body.bytes, sizeof value);
        EXPECT_EQ(value, 0);
        EXPECT_EQ(entry.body.bytes[8], 0xA5); // only the 64-bit value
    }

    // Not a list, too long a list, no cell: refused, nothing touched.
    DskParam single = {};
    single.header.format = DSKINTEGER;
    single.body.integer = 7;
    EXPECT_EQ(kosGetThinClientStatistics(&single), DSK_WRONG_FORMAT);
    EXPECT_EQ(single.body.integer, 7);
    EXPECT_EQ(kosGetThinClientStatistics(nullptr), DSK_WRONG_FORMAT);
    entries[0].body.integer = 9;
    list.body.parameterList.entries = DSKPARAMLIST_MAX_ENTRIES + 1;
    EXPECT_EQ(kosGetThinClientStatistics(&list), 1002);
    EXPECT_EQ(entries[0].body.integer, 9);
}

TEST(SystemParameters, OnlyTheSnapToTheDefaultButtonIsAnsweredAndItIsOff) {
    int32_t value = 0x55555555;
    EXPECT_TRUE(kosGetSystemParamInfo(KOS_SPI_GETSNAPTODEFBUTTON, 0, &value, 0));
    EXPECT_EQ(value, 0);
    for (uint32_t action : {0x0u, 0x60u, 0x2Au, 0x1000u}) {
        value = 0x55555555;
        kosSetLastError(0);
        EXPECT_FALSE(kosGetSystemParamInfo(action, 0, &value, 0)) << action;
        EXPECT_EQ(kosGetLastError(), EINVAL) << action;
        EXPECT_EQ(value, 0x55555555) << action;
    }
    EXPECT_FALSE(kosGetSystemParamInfo(KOS_SPI_GETSNAPTODEFBUTTON, 0, nullptr, 0));
    EXPECT_EQ(kosGetLastError(), EINVAL);
}

struct SentMessage {
    void* window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};
std::vector<SentMessage> sentMessages;
int firstWindow, secondWindow;

intptr_t recordingWindow(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    sentMessages.push_back({window, message, wParam, lParam});
    // The first window passes every message on to the second one.
    if (window == &firstWindow) return 1000 + kosSendMessage(&secondWindow, message + 1);
    return message;
}

TEST(Windows, AMessageReachesTheWindowsProcedureWithBothParametersZero) {
    sentMessages.clear();
    ASSERT_TRUE(kosSetWindowProc(&firstWindow, recordingWindow));
    ASSERT_TRUE(kosSetWindowProc(&secondWindow, recordingWindow));
    EXPECT_EQ(kosSendMessage(&firstWindow, 16), 1017);
    ASSERT_EQ(sentMessages.size(), 2u);
    EXPECT_EQ(sentMessages[0].window, &firstWindow);
    EXPECT_EQ(sentMessages[0].message, 16u);
    EXPECT_EQ(sentMessages[1].window, &secondWindow);
    EXPECT_EQ(sentMessages[1].message, 17u);
    for (const SentMessage& sent : sentMessages) {
        EXPECT_EQ(sent.wParam, 0u);
        EXPECT_EQ(sent.lParam, 0);
    }

    // A window without a procedure: 0, EBADF, nothing called.
    sentMessages.clear();
    ASSERT_TRUE(kosSetWindowProc(&secondWindow, nullptr));
    kosSetLastError(0);
    EXPECT_EQ(kosSendMessage(&secondWindow, 5), 0);
    EXPECT_EQ(kosGetLastError(), EBADF);
    EXPECT_EQ(kosSendMessage(nullptr, 5), 0);
    EXPECT_TRUE(sentMessages.empty());
    EXPECT_FALSE(kosSetWindowProc(nullptr, recordingWindow));
    EXPECT_EQ(kosGetLastError(), EINVAL);
    ASSERT_TRUE(kosSetWindowProc(&firstWindow, nullptr));
}

TEST(ByteOrder, NetworkOrderRoundTrip) {
    uint32_t network = koshtonl(0x01020304u);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&network)[0], 0x01);
    EXPECT_EQ(kosntohl(network), 0x01020304u);
}

TEST(StackHeadroom, ShrinksAsTheStackGrows) {
    size_t outer = kosGetStackHeadroom();
    EXPECT_GT(outer, 0u);
    size_t inner = 0;
    auto deeper = [&] {
        volatile char pad[4096];
        pad[0] = 1;
        inner = kosGetStackHeadroom();
        return pad[0];
    };
    deeper();
    EXPECT_LT(inner, outer);
}

TEST(RaiseException, ThrowsTheSystemExceptionWithItsArgument) {
    struct Case {
        uint32_t code;
        uintptr_t argument;
    } cases[] = {{0xE0000001u, 4711}, {0xE0000003u, uintptr_t(-100)}};
    for (const Case& c : cases) {
        try {
            kosRaiseException(c.code, &c.argument);
            ADD_FAILURE() << "no exception";
        } catch (const KomException& e) {
            EXPECT_EQ(e.getCode(), c.code);
            EXPECT_EQ(e.getSubCode(), int(intptr_t(c.argument)));
        }
    }
}

TEST(ProcessEnd, TerminateAndKillExitCodes) {
    struct Case {
        const char* mode;
        int status;
    } cases[] = {{"terminate", 247}, {"kill", 255}};
    for (const Case& c : cases) {
        auto child = kelptest::Child::spawn({kelptest::program("os_services_probe"), c.mode});
        ASSERT_TRUE(child.wait());
        EXPECT_EQ(child.status(), c.status) << c.mode;
    }
}

// ---------------------------------------------------------------------------
// Exit codes

class ExitCodes : public ::testing::Test {
protected:
    void SetUp() override {
        iniPath_ = dir_.file("Kelp.ini");
        int zero = 0;
        userExitCode(true, zero);
        systemExitCode(true, zero);
    }
    void TearDown() override {
        int zero = 0;
        userExitCode(true, zero);
        systemExitCode(true, zero);
    }
    void useIni(const std::string& content) {
        kelptest::writeFile(iniPath_, content);
        setIniFileName(iniPath_.c_str(), true);
    }
    void setUser(int code) { userExitCode(true, code); }

    kelptest::TempDir dir_;
    std::string iniPath_;
};

constexpr const char* StandardIni = "[FaultHandling]\n"
                                    "StandardExitValues=true\n"
                                    "CustomExitValue7100=40\n"
                                    "CustomExitValue7200=70\n";

TEST_F(ExitCodes, StandardTableLookUps) {
    useIni(StandardIni);
    struct Case {
        int result;
        int exitCode;
    } cases[] = {
        {0, 0},      {3405, 112}, {3404, 5},   {3413, 6},    {4600, 109}, {4100, 120},
        {-110, 127}, {2, 63},     {1, 63},     {4, 105},     {8510, 1},   {8511, 4},
        {8514, 2},   {8525, 7},   {8550, 126}, {8723, 3},    {8700, 111}, {36000, 63},
        {-100, 63},  {7100, 40},  {7200, 118}, {12999, 127}, {5050, 114}, {33550, 112},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getStandardExitCode(c.result), c.exitCode) << "result " << c.result;
}

TEST_F(ExitCodes, PlainModeReturnsTheResult) {
    useIni("[FaultHandling]\nStandardExitValues=false\nCustomExitValue7100=40\n");
    for (int result : {0, 3405, 7100, 2})
        EXPECT_EQ(getStandardExitCode(result), result) << "result " << result;
}

TEST_F(ExitCodes, MissingSettingMeansPlainModeAndIsWrittenBack) {
    useIni("[Other]\nKey=1\n");
    EXPECT_EQ(getStandardExitCode(3405), 3405);
    std::string content = kelptest::readFile(iniPath_);
    EXPECT_NE(content.find("StandardExitValues"), std::string::npos) << content;
}

TEST_F(ExitCodes, UserAndSystemExitCodes) {
    struct Case {
        const char* ini;
        int user;
        int system;
        int result;
        int exitCode;
    } cases[] = {
        {StandardIni, 5, 0, 0, 5},
        {"[FaultHandling]\nStandardExitValues=false\n", 5, 0, 0, 5},
        {StandardIni, 200, 0, 0, 63},
        {StandardIni, -1, 0, 0, 63},
        {"[FaultHandling]\nStandardExitValues=false\n", 200, 0, 0, 200},
        {StandardIni, 5, 0, 3404, 5}, // a non-zero result wins over the user code
        {StandardIni, 0, 3404, 0, 5}, // the system code stands in for a zero result
        {StandardIni, 9, 3404, 0, 5},
        {"[FaultHandling]\nStandardExitValues=false\n", 0, 3404, 0, 3404},
    };
    for (const Case& c : cases) {
        useIni(c.ini);
        setUser(c.user);
        int system = c.system;
        systemExitCode(true, system);
        EXPECT_EQ(getStandardExitCode(c.result), c.exitCode)
            << "user " << c.user << " system " << c.system << " result " << c.result;
    }
}

TEST_F(ExitCodes, ExitCodeValuesAreExchanged) {
    int code = 17;
    EXPECT_EQ(userExitCode(true, code), 0);
    code = 0;
    EXPECT_EQ(userExitCode(false, code), 17);
    EXPECT_EQ(code, 17);
    code = 3;
    EXPECT_EQ(systemExitCode(true, code), 0);
    EXPECT_EQ(systemExitCode(false, code), 3);
}

TEST_F(ExitCodes, MapStandardExitCodeOnlyInStandardMode) {
    useIni(StandardIni);
    EXPECT_EQ(mapStandardExitCode(3405, 112), 112);
    useIni("[FaultHandling]\nStandardExitValues=false\n");
    EXPECT_EQ(mapStandardExitCode(3405, 112), 3405);
}

std::string readLogs(const std::string& directory) {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec))
        all += kelptest::readFile(entry.path().string());
    return all;
}

TEST_F(ExitCodes, ProgramEndsWithTheCodeAndItsTerminationLine) {
    struct Case {
        bool standard;
        const char* result;
        const char* user;
        int status;
        const char* finished;
    } cases[] = {
        {true, "3405", "0", 112, "exit code 3405 remapped to 112"},
        {true, "3404", "0", 5, "exit code 3404 remapped to 5"},
        {true, "7100", "0", 40, "exit code 7100 custom remapped to 40"},
        {true, "7200", "0", 118, "exit code 7200 remapped to 118"},
        {true, "0", "5", 5, "exit code 5 by user request"},
        {true, "0", "200", 63, "exit code 63 by user request, bad request value 200"},
        {true, "0", "0", 0, "exit code 0"},
        {false, "3405", "0", 3405 & 0xFF, "exit code 3405"},
        {false, "0", "5", 5, "exit code 5 by user request"},
    };
    int index = 0;
    for (const Case& c : cases) {
        std::string logs = dir_.file("logs" + std::to_string(++index));
        std::string ini = dir_.file("Kelp" + std::to_string(index) + ".ini");
        kelptest::writeFile(
            ini,
            std::string(c.standard ? StandardIni : "[FaultHandling]\nStandardExitValues=false\n") +
                "[KelpLog]\nLogDirectory=" + logs + "\n");
        auto child = kelptest::Child::spawn(
            {kelptest::program("os_services_probe"), "exitcode", ini, c.result, c.user});
        ASSERT_TRUE(child.wait());
        EXPECT_EQ(child.status(), c.status) << c.result << "/" << c.user;
        std::string text = readLogs(logs);
        std::string line = std::string("Finished: ") + c.finished;
        size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_TRUE(text[at + line.size()] == '\r' || text[at + line.size()] == '\n') << text;
    }
}

} // namespace
