// Death tests: a journal write or sync that fails (injected through the
// diagnostic direct file) ends the process with the auditor's FATAL line;
// the failure is never returned to the caller, and a failed fdatasync is
// never retried.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "database/database.h"
#include "journal/auditor.h"
#include "journal/transaction_table.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_date.h"

KELPTEST_OWN_INI_FILE();

namespace {

using kelptest::IniEnvironment;
using zev::KomLSN;

std::atomic<int> failOp{-1};
std::atomic<int> commits{0};

int inject(KOSFile::FileOp op, int, const KOSFile*, uint64_t, const void*, unsigned,
           const DirectBuffer*) {
    if (op == KOSFile::FileOpCommit) ++commits;
    return int(op) == failOp.load() ? EIO : 0;
}

using kelptest::processLogText;

enum class Step { BufferWrite, SyncWrite, DataSync };

// Opens journal 1 with diagnostics, then injects the failure and does the
// step; the process must end inside it.
void failDuring(const std::string& directory, Step step) {
    zev::Database db;
    std::string d = directory + "/";
    db.setJournalDirectories(d.c_str(), d.c_str());
    db.setDiagFileIOCallbacks(nullptr, inject);
    zev::Auditor audit(&db);
    zev::AuditorSettings s;
    s.journalMaxSize = 0x100000;
    s.suppressWriteThrough = step == Step::DataSync;
    if (audit.initialise(1, s) != 0 || audit.createJournal(1, kosGetSystemTime()) != 0)
        std::exit(3);
    audit.setEnabled(true);
    zev::Transaction tran(7, KomLSN(), KomLSN(), KomLSN());
    std::vector<uint8_t> data(200000, 5);
    switch (step) {
    case Step::BufferWrite:
        failOp = KOSFile::FileOpWrite;
        // Spans the first buffer, whose write then fails to start.
        audit.auditUpdate({.tran = &tran,
                           .subtype = zev::UPD_AFTER,
                           .kind = 1,
                           .fileNumber = 21,
                           .fileAddress = 64,
                           .data1 = data.data(),
                           .length1 = 100000,
                           .flags = zev::AUDIT_REDO},
                          nullptr);
        break;
    case Step::SyncWrite:
        failOp = KOSFile::FileOpWrite;
        audit.auditUpdate({.tran = &tran,
                           .subtype = zev::UPD_AFTER,
                           .kind = 1,
                           .fileNumber = 21,
                           .fileAddress = 64,
                           .data1 = data.data(),
                           .length1 = 500,
                           .flags = zev::AUDIT_REDO,
                           .sync = true},
                          nullptr);
        break;
    case Step::DataSync: {
        failOp = KOSFile::FileOpCommit;
        uint64_t stamp;
        audit.auditControl(7, zev::CTL_TRAN_COMMIT, KomLSN(), 1, true, stamp, nullptr);
        break;
    }
    }
    // Reaching here means the failure was returned or ignored.
    std::exit(commits.load() > 1 ? 5 : 0);
}

class AuditorFatalTest : public ::testing::Test {
protected:
    void SetUp() override {
        IniEnvironment::writeIni("[FaultHandling]\nShowMessageBox=false\n"
                                 "SuppressProcessDump=true\n");
    }
};

TEST_F(AuditorFatalTest, AFailedJournalWriteOrSyncEndsTheProcessWithTheFatalLine) {
    struct Case {
        Step step;
        const char* operation;
    };
    const Case cases[] = {
        {Step::BufferWrite, "write"}, {Step::SyncWrite, "sync"}, {Step::DataSync, "sync"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.step));
        kelptest::TempDir dir;
        EXPECT_EXIT(failDuring(dir.path(), c.step), ::testing::ExitedWithCode(255), "");
        std::string log = processLogText();
        std::string line = std::string("*** FATAL *** audit ") + c.operation + " error - ";
        EXPECT_NE(log.find(line), std::string::npos) << line;
        EXPECT_NE(log.find("*** Current journal: db0000000001.log"), std::string::npos);
        EXPECT_NE(log.find("*** Terminating process now"), std::string::npos);
    }
}

} // namespace
