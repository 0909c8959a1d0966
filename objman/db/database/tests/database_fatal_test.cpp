// The database's fatal ends (death tests): fatalError's line and the end of
// the process, a failed journal switch on the worker, and a job put before
// the queue has its box.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "database/database.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "message_text.h"

KELPTEST_OWN_INI_FILE();

namespace {

using kelptest::IniEnvironment;
using zev::Database;
using zev::DbWorkerJob;

using kelptest::processLogText;

std::string messageText(int error) {
    char text[KomMessageTextSize];
    komGetMessageText(error, text, sizeof text);
    return text;
}

// A journal whose switch fails.
class FailingJournal : public zev::DbJournalService {
public:
    bool hasJournalWriter() override { return true; }
    uint32_t currentJournalNumber() override { return 3; }
    uint64_t currentJournalSize() override { return 1 << 20; }
    const char* currentJournalName() override { return "db0000000003.log"; }
    int switchJournal(bool) override { return 3085; }
    void createSpareJournal() override {}
};

class DatabaseFatalTest : public ::testing::Test {
protected:
    void SetUp() override {
        IniEnvironment::writeIni("[FaultHandling]\nShowMessageBox=false\n"
                                 "SuppressProcessDump=true\n");
    }
};

TEST_F(DatabaseFatalTest, FatalErrorLogsTheErrorAndEndsTheProcess) {
    EXPECT_EXIT(
        {
            Database db;
            db.fatalError("checkpoint flush", 3062, 4242);
        },
        ::testing::ExitedWithCode(255), "");
    std::string log = processLogText();
    EXPECT_NE(log.find("*** FATAL *** database checkpoint flush error - " + messageText(3062) +
                       " (3062), line: 4242"),
              std::string::npos);
    EXPECT_NE(log.find("*** Terminating process now ....... "), std::string::npos);
}

TEST_F(DatabaseFatalTest, AFailedJournalSwitchOnTheWorkerEndsTheProcess) {
    EXPECT_EXIT(
        {
            FailingJournal journal;
            Database db;
            db.setJournalService(&journal);
            if (db.initialiseJobQueue() == 0 && db.startWorker() == 0)
                db.queueJob(DbWorkerJob::make(zev::DbJobSwitchJournal, ThreadPriorityHigh, 3,
                                              zev::SwitchSize));
            // The worker ends the process; nothing here does.
            kelptest::waitFor([] { return false; }, std::chrono::seconds(60));
            std::exit(0);
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_NE(processLogText().find("*** FATAL *** database audit switch error - " +
                                    messageText(3085) + " (3085), line: "),
              std::string::npos);
}

TEST_F(DatabaseFatalTest, PuttingAJobBeforeTheQueueHasItsBoxIsABrokenPrecondition) {
    EXPECT_EXIT(
        {
            Database db;
            db.queueJob(DbWorkerJob::make(zev::DbJobCheckpoint, ThreadPriorityNormal));
        },
        ::testing::ExitedWithCode(255), "");
    std::string log = processLogText();
    EXPECT_NE(log.find("Precondition contract violated: (_box != 0) in komdb"), std::string::npos);
}

} // namespace
