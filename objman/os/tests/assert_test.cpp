// Failed assertions: the log line, the reaction chosen by FaultHandling
// ShowMessageBox, the fault handler's announcement of its crash log, and the
// end of the process with exit code 255.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_assert.h"
#include "kos_config.h"
#include "kos_services.h"

namespace {

class AssertEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir = std::make_unique<kelptest::TempDir>();
        writeIni("true");
        setIniFileName(dir->file("Kelp.ini").c_str(), true);
    }
    void TearDown() override { dir.reset(); }

    // ShowMessageBox is read once per process: by the death test's child.
    // The fault handler's folders and settings are taken when the ini file
    // is named, before the first test.
    static void writeIni(const std::string& showMessageBox) {
        kelptest::writeFile(dir->file("Kelp.ini"),
                            "[KelpLog]\nLogDirectory=" + dir->file("logs") +
                                "\n[FaultHandling]\nCrashLogDirectory=" + dir->file("crash") +
                                "\nSuppressProcessDump=true\nShowMessageBox=" + showMessageBox +
                                "\n");
    }
    static std::unique_ptr<kelptest::TempDir> dir;
};
std::unique_ptr<kelptest::TempDir> AssertEnvironment::dir;
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new AssertEnvironment);

// The process log, opened here so that the forked child of a death test
// writes the same file.
using kelptest::processLogName;

bool logHas(const std::string& line) {
    return kelptest::readFile(processLogName()).find(line + "\r\n") != std::string::npos;
}

// A text matched literally inside a death test's pattern.
std::string literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
        out += c;
    }
    return out;
}

// The fault handler's line on standard error when it took the assertion's
// breakpoint and wrote its crash log.
std::string announcementPattern() {
    return literal("---> *Assertion Failed* - refer to exception log: " +
                   AssertEnvironment::dir->file("crash") + "/komos_assert_test_") +
           "[0-9a-f_]+\\.log\n";
}

// The process log's last announcement of a crash log, or empty.
std::string announcedCrashLog() {
    const std::string mark = "---> *Assertion Failed* - refer to exception log: ";
    std::string log = kelptest::readFile(processLogName());
    size_t at = log.rfind(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    return log.substr(at, log.find("\r\n", at) - at);
}

// The failing checks, each with the line it fails on.
const int assertionLine = __LINE__ + 2;
void failAssertion(int value) {
    KOS_ASSERT(value == 2);
}
const int preconditionLine = __LINE__ + 2;
void failPrecondition(const char* pointer) {
    KOS_PRECONDITION(pointer != nullptr);
}
const int postconditionLine = __LINE__ + 2;
void failPostcondition(int count) {
    KOS_POSTCONDITION(count > 0);
}

TEST(AssertDeathTest, LogsTheFailureAndEndsTheProcess) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string logged;
    };
    const std::string at = ", File " + std::string(__FILE__) + ", Line ";
    const std::string longExpression(300, 'e');
    const Case cases[] = {
        {"assertion", [] { failAssertion(1); },
         "Assertion failed: (value == 2) in komos_assert_test" + at +
             std::to_string(assertionLine)},
        {"precondition", [] { failPrecondition(nullptr); },
         "Precondition contract violated: (pointer != nullptr) in komos_assert_test" + at +
             std::to_string(preconditionLine)},
        {"postcondition", [] { failPostcondition(0); },
         "Postcondition contract violated: (count > 0) in komos_assert_test" + at +
             std::to_string(postconditionLine)},
        {"no module", [] { kosAssertFail("Assertion failed", "x < y", nullptr, "config", 7); },
         "Assertion failed: (x < y) File config, Line 7"},
        {"long expression",
         [&] { kosAssertFail("Assertion failed", longExpression.c_str(), "mod", "f", 1); },
         "Assertion failed: (" + longExpression.substr(0, 200) + ") in mod, File f, Line 1"},
    };
    // No box: the log line, then the breakpoint, which leaves a crash log of
    // its own for each failure.
    AssertEnvironment::writeIni("false");
    std::string previousCrashLog;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        processLogName();
        EXPECT_EXIT(c.fail(), ::testing::ExitedWithCode(255), "^" + announcementPattern() + "$");
        EXPECT_TRUE(logHas(c.logged)) << c.logged;
        std::string crashLog = announcedCrashLog();
        EXPECT_NE(crashLog, previousCrashLog);
        EXPECT_NE(kelptest::readFile(crashLog).find("Exception code:\t\t80000003 (* breakpoint *)"),
                  std::string::npos)
            << crashLog;
        previousCrashLog = crashLog;
    }
}

// Message boxes of the child: each is written to standard error with its
// number and type, and answered from the list (the last answer repeats).
const int* boxAnswers = nullptr;
int boxCount = 0;
int answeringBox(const char* caption, const char* text, uint32_t flags) {
    ++boxCount;
    std::fprintf(stderr, "box %d type %u [%s] %s\n", boxCount, flags & 0xF, caption, text);
    int answer = boxAnswers[0];
    if (boxAnswers[1]) ++boxAnswers;
    return answer;
}

TEST(AssertDeathTest, ShowMessageBoxChoosesTheReaction) {
    static const int abort[] = {KOS_IDABORT, 0};
    static const int retryThenAbort[] = {KOS_IDRETRY, KOS_IDABORT, 0};
    static const int ignore[] = {KOS_IDIGNORE, 0};
    struct Case {
        const char* setting;
        const int* answers;
        std::string boxes;  // expected on standard error
        std::string logged; // the line after the failure
    };
    // The box (when any) comes first; the breakpoint then writes the crash
    // log. Retry breaks and shows the box again; Abort and Ignore do not break.
    const Case cases[] = {
        {"true", abort,
         "box 1 type 0 \\[KELP Runtime Error\\] A fatal software exception has occurred in "
         ".*komos_assert_test\n\nRefer to log: " +
             literal(processLogName()) + "\n\nAbnormal program termination\n" +
             announcementPattern() + "$",
         ""},
        {"QuietlyDisguised", retryThenAbort,
         "box 1 type 2 \\[Assertion failed\\] \\(value == 2\\)\n\nModule komos_assert_test, "
         "File .*, Line [0-9]+\n\nAbort - to terminate program\nRetry - to cause a breakpoint "
         "exception\nIgnore - to attempt to continue\n" +
             announcementPattern() +
             "box 2 type 2 [^>]*Ignore - to attempt to "
             "continue\n$",
         "Assertion aborted"},
        {"quietlydisguised", ignore, "^box 1 type 2 \\[Assertion failed\\][^[>]*$",
         "Assertion ignored"},
        {"Something", abort, "^" + announcementPattern() + "$", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        AssertEnvironment::writeIni(c.setting);
        processLogName();
        boxAnswers = c.answers;
        EXPECT_EXIT(
            {
                pKosMsgBoxCallBack = answeringBox;
                failAssertion(1);
            },
            ::testing::ExitedWithCode(255), c.boxes);
        if (!c.logged.empty()) {
            EXPECT_TRUE(logHas(c.logged)) << c.logged;
        }
    }
}

} // namespace
