// The database message log: formatting bounds and the failure text, echoes
// to the thread's log and the chained log, the thread slot, the failure and
// object-error families.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

#include "base/db_msg_log.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "message_text.h"

KELPTEST_OWN_INI_FILE();

namespace {

using zev::DbMsgLog;

std::vector<std::string> linesOf(const std::string& content) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(content.substr(start, end - start));
    if (start < content.size()) lines.push_back(content.substr(start));
    return lines;
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::string messageText(int error) {
    char text[KomMessageTextSize];
    komGetMessageText(error, text, sizeof text);
    return text;
}

// A log with a file of its own, written without line headers.
struct FileLog {
    explicit FileLog(const kelptest::TempDir& dir, const char* name)
        : path(dir.file(name)), log("ZEV", path.c_str(), false) {}
    std::vector<std::string> lines() {
        log.commitLog();
        return linesOf(kelptest::readFile(path));
    }
    std::string path;
    DbMsgLog log;
};

using kelptest::processLogText;

// Clears the calling thread's slot when the test ends, whatever happens.
struct ThreadLogScope {
    explicit ThreadLogScope(DbMsgLog& log) {
        DbMsgLog::allocateTLSForLog();
        log.setThreadLog();
    }
    ~ThreadLogScope() { DbMsgLog::clearThreadLog(); }
};

TEST(DbMsgLogTest, MessagesUpToTheBufferAreWholeLongerOnesGiveTheFailureText) {
    kelptest::TempDir dir;
    FileLog f(dir, "bounds.log");
    EXPECT_EQ(f.log.getBufferSize(), 8192u);
    const std::string fits(8191, 'a');
    const std::string tooLong(8192, 'b');
    f.log.logMessage("%s", fits.c_str());
    f.log.logMessage("%s<%d>", tooLong.c_str(), 1);
    f.log.infoLocal("after %d%%", 50);
    // The failure text starts with a line break and is written twice: at
    // once by the formatter, then as the message.
    const std::string failure =
        "DbMsgLog: *** message format error or truncation ***: fmt = %s<%d>";
    EXPECT_EQ(f.lines(), (std::vector<std::string>{fits, "", failure, "", failure, "after 50%"}));
}

TEST(DbMsgLogTest, WithoutABufferMessagesAreFormattedUnbuffered) {
    kelptest::TempDir dir;
    FileLog f(dir, "unbuffered.log");
    f.log.setBufferSize(0);
    EXPECT_EQ(f.log.getBufferSize(), 0u);
    // The next message tries the allocation again.
    f.log.logLocal("value %d", 7);
    EXPECT_EQ(f.log.getBufferSize(), 8192u);

    // The unbuffered form bounds the text by its own 8192 bytes.
    auto unbuffered = [&](const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        KelpTextString text("old");
        f.log.formatUnbuffered(fmt, args, text);
        va_end(args);
        return std::string(text.c_string(), text.length());
    };
    EXPECT_EQ(unbuffered("x=%d y=%s", 3, "z"), "x=3 y=z");
    const std::string big(9000, 'c');
    EXPECT_EQ(unbuffered("%s", big.c_str()), std::string(8191, 'c'));
    EXPECT_EQ(f.lines(), std::vector<std::string>{"value 7"});
}

TEST(DbMsgLogTest, EchoesGoUnchangedToTheThreadLogAndTheChainedLog) {
    kelptest::TempDir dir;
    FileLog main(dir, "main.log");
    FileLog thread(dir, "thread.log");
    FileLog chained(dir, "chained.log");
    main.log.setChainedLog(&chained.log);
    {
        ThreadLogScope scope(thread.log);
        // The formatted text holds "%" signs: echoed as they are.
        main.log.logMessage("ratio %d%% of %s", 95, "100%s%d");
        main.log.infoMessage("info %s", "%n%%");
        main.log.logLocal("local only");
        main.log.logFailure("Op", "obj", 3018);
        main.log.logFailureAt("Op", "obj", 3062, "file.cpp", 42);
    }
    main.log.logMessage("after the thread log went");
    const std::string failure = "Op obj failed due to error: " + messageText(3018) + " (3018)";
    const std::string failureAt =
        "Op obj failed due to error: " + messageText(3062) + " (3062) file.cpp(42)";
    EXPECT_EQ(main.lines(),
              (std::vector<std::string>{"ratio 95% of 100%s%d", "info %n%%", "local only", failure,
                                        failureAt, "after the thread log went"}));
    EXPECT_EQ(thread.lines(),
              (std::vector<std::string>{"ratio 95% of 100%s%d", "info %n%%", failure, failureAt}));
    EXPECT_EQ(chained.lines(),
              (std::vector<std::string>{"ratio 95% of 100%s%d", "info %n%%", failure, failureAt,
                                        "after the thread log went"}));
}

TEST(DbMsgLogTest, AThreadWritingToItsOwnLogGetsTheMessageTwice) {
    kelptest::TempDir dir;
    FileLog f(dir, "own.log");
    ThreadLogScope scope(f.log);
    f.log.logMessage("twice");
    f.log.logLocal("once");
    EXPECT_EQ(f.lines(), (std::vector<std::string>{"twice", "twice", "once"}));
}

TEST(DbMsgLogTest, TheThreadSlotBelongsToEachThread) {
    kelptest::TempDir dir;
    FileLog first(dir, "first.log");
    FileLog second(dir, "second.log");
    DbMsgLog::allocateTLSForLog();
    // An empty slot: installed, but the answer is false.
    EXPECT_FALSE(first.log.setThreadLog());
    EXPECT_EQ(DbMsgLog::getThreadLog(), &first.log);
    EXPECT_TRUE(second.log.setThreadLog());
    EXPECT_EQ(DbMsgLog::getThreadLog(), &second.log);

    // Another thread has a slot of its own: empty, so DbLog and a note.
    DbMsgLog* seen = nullptr;
    std::thread other([&] {
        seen = DbMsgLog::getThreadLog();
        zev::ZevLog.logMessage("from the other thread");
    });
    other.join();
    EXPECT_EQ(seen, &zev::DbLog);
    EXPECT_EQ(DbMsgLog::getThreadLog(), &second.log);
    DbMsgLog::clearThreadLog();
    EXPECT_EQ(DbMsgLog::getThreadLog(), &zev::DbLog);
    EXPECT_EQ(second.lines(), std::vector<std::string>{});
    EXPECT_GE(countOf(processLogText(), "getThreadLog() error: NO DbMsglog ->> using DbLog"), 2u);
}

TEST(DbMsgLogTest, ObjectErrorsNameTheIdentifierAndSkipNotFoundAndBufferTooSmall) {
    kelptest::TempDir dir;
    FileLog f(dir, "objects.log");
    DskObjectId oid{};
    oid.classId = 2112;
    oid.instId = 7;
    oid.edition = 1;
    EXPECT_EQ(f.log.logObjectError("get ", oid, 4, 10), 0);
    EXPECT_EQ(f.log.logObjectError("get ", oid, 3115, 11), 0);
    f.log.logObjectError("get ", oid, 3049, 12);
    EXPECT_EQ(f.lines(), std::vector<std::string>{"*** get [2112.7:1] error: " + messageText(3049) +
                                                  "(3049) @(12)"});
}

TEST(DbMsgLogTest, TheStaticLogsHaveTheirModules) {
    EXPECT_STREQ(zev::ZevLog.getSelector(), "ZEV");
    EXPECT_STREQ(zev::DbLog.getSelector(), "db");
    EXPECT_STREQ(zev::SdsLog.getSelector(), "SDS");
    EXPECT_STREQ(zev::SdsWorkLog.getSelector(), "SDS");
}

} // namespace
