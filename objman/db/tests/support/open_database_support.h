// Test helper: a real database directory in a fresh temporary directory —
// the ini file's [PersistentDb] settings pointing the journals, system files
// and activity logs into it, a control file and the system files 21 to 30
// (26 and 27 left out) with a chosen version — and a walk over its journal.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/db_msg_log.h"
#include "base/db_names.h"
#include "database/database.h"
#include "database/db_file_table.h"
#include "file_services.h"
#include "files/control_file.h"
#include "files/db_file.h"
#include "kelp_test_db_log.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "tests/support/journal_walk.h"

namespace opentest {

struct DatabaseDir {
    kelptest::TempDir temp;
    std::string path = temp.file("db") + "/";
    std::string journals = temp.file("journals") + "/";
    std::string logs = temp.file("activity") + "/";

    // Rewrites the ini file with the directories and the extra lines of
    // [PersistentDb].
    void writeIni(const std::string& extra = "") const {
        kelptest::IniEnvironment::writeIni(
            "[PersistentDb]\nJournalRootDirectory=" + temp.file("journals") +
            "\nSystemFileDirectory=" + temp.file("db") + "\nActivityLogDirectory=" +
            temp.file("activity") + "\nJournalMaxSize=1048576\n" + extra);
    }

    explicit DatabaseDir(const std::string& extra = "") {
        kosCreateDirectory(path.c_str());
        kosCreateDirectory(logs.c_str());
        writeIni(extra);
    }

    std::string currentJournal(uint32_t number) const {
        char name[zev::JournalFileNameSize];
        return journals + "current/" + zev::formatJournalFileName(number, name, false);
    }

    // The control header as on disk.
    zev::ControlHeader controlHeader() const {
        zev::ControlHeader header;
        std::string bytes = kelptest::readFile(path + zev::ControlFile::FileName);
        EXPECT_GE(bytes.size(), size_t(zev::ControlHeader::Size));
        if (bytes.size() >= zev::ControlHeader::Size)
            std::memcpy(header.bytes, bytes.data(), zev::ControlHeader::Size);
        return header;
    }
};

// A log with a file of its own that captures what a database logs (chain it
// to the database's log).
struct CaptureLog : kelptest::DbLogCapture {
    explicit CaptureLog(const kelptest::TempDir& dir, const char* name = "capture.log")
        : DbLogCapture(dir, name) {}
};

// Creates the database: a new control file and the system files with the
// version (file 22 with its own when given). Closed cleanly afterwards.
inline void createDatabase(const DatabaseDir& dir, uint32_t version = zev::EngineFileVersion,
                           uint32_t file22Version = 0) {
    zev::Database db;
    ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), zev::DbOpenCreate), 0);
    zev::ControlFile* control = db.getControlFile();
    ASSERT_NE(control, nullptr);
    for (uint16_t n = zev::FirstSystemFileNumber; n <= zev::LastSystemFileNumber; ++n) {
        if (zev::isOptionalSystemFileNumber(n)) continue;
        char name[16];
        std::snprintf(name, sizeof name, "sys%02u", unsigned(n));
        ASSERT_EQ(control->assignControlRecord(n, "", name, zev::ControlFlagNew), 0);
        ASSERT_EQ(db.openDbFileByNumber(n), 0) << n;
        zev::DbFile* file = nullptr;
        ASSERT_EQ(db.getOpenDbFile(n, file), 0);
        ASSERT_EQ(file->setPatchVersion(n == 22 && file22Version ? file22Version : version), 0);
        ASSERT_EQ(db.closeDbFile(n, true), 0);
    }
    ASSERT_EQ(db.finaliseDb(), 0);
}

// createDatabase, then file `number` assigned as "data<number>" in the
// database directory and made, by a sign-on with update rights.
inline void createDatabaseWithFile(const DatabaseDir& dir, const char* name, uint16_t number) {
    createDatabase(dir);
    zev::Database db;
    ASSERT_EQ(db.initialiseDb(name, dir.path.c_str(), 0), 0);
    DskHandle handle;
    ASSERT_EQ(db.signOn(handle, "creator", zev::DbModeShared, zev::DbUsageUpdate, false), 0);
    const std::string file = "data" + std::to_string(number);
    ASSERT_EQ(
        db.getControlFile()->assignControlRecord(number, "", file.c_str(), zev::ControlFlagNew), 0);
    ASSERT_EQ(db.openDbFileByNumber(number), 0);
    ASSERT_EQ(db.signOff(handle), 0);
    ASSERT_EQ(db.finaliseDb(), 0);
}

// The control records (type 3) and transaction-information records (16) of
// a journal, as "c<subtype>" and "t<checkpoint end flag>".
inline std::vector<std::string> controlRecords(const std::string& journal) {
    std::vector<std::string> out;
    journaltest::JournalWalk walk = journaltest::walkJournal(journal);
    for (const journaltest::WalkedRecord& r : walk.records) {
        const zev::AuditRecord* record = r.record();
        if (record->getType() == zev::LOG_CONTROL)
            out.push_back(std::string("c") + char(record->getSubtype()));
        else if (record->getType() == zev::LOG_TRANINFO)
            out.push_back(std::string("t") +
                          char('0' + r.bytes[zev::TranInfoOffset::CheckpointEnd]));
    }
    return out;
}

inline zev::KomLSN lsnOfLast(const std::string& journal, uint8_t type, uint8_t subtype) {
    zev::KomLSN found;
    for (const journaltest::WalkedRecord& r : journaltest::walkJournal(journal).records)
        if (r.record()->getType() == type && r.record()->getSubtype() == subtype)
            found = r.record()->getThisLSN();
    return found;
}

} // namespace opentest
