// The recovery manager over journals an auditor writes: object images,
// blob segments and a transaction's next record read back (also across a
// journal switch), the refusals (3029) and their report lines, the journal
// list, the transaction snapshot, the error reports and the image check.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/db_msg_log.h"
#include "base/db_names.h"
#include "database/database.h"
#include "files/db_record.h"
#include "journal/auditor.h"
#include "journal/delta_image.h"
#include "journal/read_journal.h"
#include "journal/transaction_table.h"
#include "kelp_test_db_log.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_date.h"
#include "kos_direct_file.h"
#include "recovery/recovery_mgr.h"

KELPTEST_OWN_INI_FILE();

namespace {

using zev::AuditRecord;
using zev::KomLSN;
using zev::RecoveryMgr;
using zev::Transaction;
using Bytes = std::vector<uint8_t>;

using CaptureLog = kelptest::DbLogCapture;

// A stored record image: leading tag, data, checksum trailer.
Bytes recordImage(uint8_t type, uint32_t dataLength, uint8_t seed) {
    Bytes image(dataLength + zev::RecordOverhead);
    image[0] = type;
    zev::le::putU32(&image[1], uint32_t(image.size()));
    for (uint32_t i = 0; i < dataLength; ++i)
        image[5 + i] = uint8_t(seed + i * 7);
    zev::setRecordChecksum(image.data());
    return image;
}

class RecoveryMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string d = dir.path() + "/";
        db.setJournalDirectories(d.c_str(), d.c_str());
        db.getLog().setChainedLog(&capture.log);
        ASSERT_EQ(db.initialiseJobQueue(), 0);
        zev::AuditorSettings s;
        s.journalMaxSize = 0x100000;
        ASSERT_EQ(audit.initialise(1, s), 0);
        ASSERT_EQ(audit.createJournal(1, kosGetSystemTime()), 0);
        audit.setEnabled(true);
        buffer = std::make_unique<DirectBuffer>();
    }
    void TearDown() override {
        recovery.reset();
        audit.closeJournal(false);
        db.stopWorker();
        db.getLog().setChainedLog(nullptr);
    }

    KomLSN update(Transaction& tran, uint8_t subtype, uint32_t kind, const Bytes& a,
                  const Bytes& b = {}, uint8_t flags = zev::AUDIT_REDO | zev::AUDIT_UNDO) {
        KomLSN lsn;
        audit.auditUpdate({.tran = &tran,
                           .subtype = subtype,
                           .kind = kind,
                           .fileNumber = 21,
                           .fileAddress = 0x2000,
                           .data1 = a.data(),
                           .length1 = uint32_t(a.size()),
                           .data2 = b.empty() ? nullptr : b.data(),
                           .length2 = uint32_t(b.size()),
                           .flags = flags},
                          &lsn);
        return lsn;
    }
    KomLSN control(Transaction& tran, uint8_t subtype) {
        uint64_t stamp;
        KomLSN lsn;
        audit.auditControl(tran.getId(), subtype, tran.getLastLSN(), 1, false, stamp, &lsn);
        return lsn;
    }
    RecoveryMgr& manager() {
        if (!recovery) recovery = std::make_unique<RecoveryMgr>(db, nullptr, &audit);
        return *recovery;
    }

    kelptest::TempDir dir;
    CaptureLog capture{dir, "database.log"};
    zev::Database db;
    zev::Auditor audit{&db};
    std::unique_ptr<RecoveryMgr> recovery;
    std::unique_ptr<DirectBuffer> buffer;
    Transaction tranA{0x100000001ull, KomLSN(), KomLSN(), KomLSN()};
    Transaction tranB{0x200000002ull, KomLSN(), KomLSN(), KomLSN()};
};

TEST_F(RecoveryMgrTest, ObjectImagesComeFromBeforeDeleteAndBeforeImageDeltaRecords) {
    const Bytes before = recordImage(1, 120, 3);
    const Bytes deleted = recordImage(1, 64, 9);
    const Bytes deltaBefore = recordImage(1, 200, 17);
    Bytes oid(zev::OidKeyLength, 0x5A);

    // A before-image delta: prefix (header, object id), then the stored
    // before image and the entries.
    Bytes after = deltaBefore;
    after[40] ^= 0xFF;
    Bytes deltaBytes(deltaBefore.size() + after.size() + 64);
    zev::DeltaHeader header;
    zev::buildBiDelta(deltaBytes.data(), uint32_t(deltaBytes.size()), header, deltaBefore.data(),
                      uint32_t(deltaBefore.size()), after.data() + 5, 10, after.data() + 15,
                      uint32_t(after.size() - 20));
    deltaBytes.resize(header.length);
    Bytes prefix(zev::DeltaPrefixLength, 0);
    header.encode(prefix.data());

    const KomLSN begin = control(tranA, zev::CTL_TRAN_BEGIN);
    const KomLSN atBefore = update(tranA, zev::UPD_BEFORE, 1, before);
    const KomLSN atDelete = update(tranA, zev::UPD_DELETE, 1, oid, deleted);
    const KomLSN atDelta = update(tranA, zev::UPD_BI_DELTA, 1, prefix, deltaBytes);
    const KomLSN atAfter = update(tranA, zev::UPD_AFTER, 1, before);
    const KomLSN atSegment = update(tranA, zev::UPD_BEFORE, 3, before);
    ASSERT_EQ(manager().openJournalIfNeeded(1), 0);

    struct Case {
        KomLSN at;
        const Bytes* image;
        KomLSN next;
    } cases[] = {{atBefore, &before, atDelete}, {atDelete, &deleted, atDelta},
                 {atDelta, &deltaBefore, atAfter}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at.offset);
        KomLSN lsn = c.at;
        uint64_t tranId = 0;
        uint32_t length = uint32_t(c.image->size());
        const uint8_t* image = nullptr;
        ASSERT_EQ(manager().getAuditedObjectImage(lsn, tranId, length, buffer.get(), image), 0);
        ASSERT_EQ(length, c.image->size());
        EXPECT_EQ(Bytes(image, image + length), *c.image);
        EXPECT_EQ(tranId, tranA.getId());
        EXPECT_EQ(lsn, c.next);
        EXPECT_EQ(manager().checkJournalImage("test", image, length), 0);
    }

    // An after image, a blob segment and a control record are wrong records.
    for (KomLSN wrong : {atAfter, atSegment, begin}) {
        KomLSN lsn = wrong;
        uint64_t tranId = 0;
        uint32_t length = 130;
        const uint8_t* image = nullptr;
        EXPECT_EQ(manager().getAuditedObjectImage(lsn, tranId, length, buffer.get(), image), 3029);
        EXPECT_EQ(image, nullptr);
    }
    const std::string log = capture.text();
    EXPECT_NE(log.find("*** wrong audit record @ offset " + std::to_string(atAfter.offset)),
              std::string::npos);
    EXPECT_NE(log.find("*** found audit record:"), std::string::npos);
    EXPECT_FALSE(manager().hasFatalJournalError());
}

TEST_F(RecoveryMgrTest, UnlistedJournalIsNotAvailable) {
    const Bytes before = recordImage(1, 40, 1);
    const KomLSN at = update(tranA, zev::UPD_BEFORE, 1, before);
    KomLSN lsn = at;
    uint64_t tranId = 0;
    uint32_t length = uint32_t(before.size());
    const uint8_t* image = nullptr;
    EXPECT_EQ(manager().getAuditedObjectImage(lsn, tranId, length, buffer.get(), image), 3029);
    AuditRecord* record = nullptr;
    EXPECT_EQ(manager().getAuditedRecord(at, 200, buffer.get(), record), 3029);
    const std::string log = capture.text();
    EXPECT_NE(log.find("*** RecoveryMgr::getAuditedObjectImage - read journal 1 not avail ***"),
              std::string::npos);
    EXPECT_NE(log.find("*** RecoveryMgr::getAuditedRecord - read journal 1 not avail ***"),
              std::string::npos);
    EXPECT_EQ(lsn, at); // unchanged
}

TEST_F(RecoveryMgrTest, BlobSegmentScanSkipsOtherRecordsAndStopsAtTheTransactionsControl) {
    const Bytes segmentA = recordImage(3, 300, 5);
    const Bytes segmentB = recordImage(3, 80, 6);
    const Bytes object = recordImage(1, 50, 7);
    control(tranA, zev::CTL_TRAN_BEGIN);
    // From the first update on (the begin record would end the scan).
    const KomLSN start = update(tranA, zev::UPD_BEFORE, 1, object); // not a segment
    update(tranA, zev::UPD_BEFORE, 3, segmentB, {}, zev::AUDIT_REDO); // cannot be undone
    const KomLSN atB = update(tranB, zev::UPD_BEFORE, 3, segmentB);
    update(tranA, zev::UPD_BEFORE, 3, segmentA);
    const KomLSN afterA = update(tranB, zev::UPD_AFTER, 1, object);
    control(tranA, zev::CTL_TRAN_COMMIT);
    ASSERT_EQ(manager().openJournalIfNeeded(1), 0);

    KomLSN lsn = start;
    uint32_t length = uint32_t(segmentA.size());
    const uint8_t* image = nullptr;
    ASSERT_EQ(manager().getAuditedBlobSegment(lsn, tranA.getId(), length, buffer.get(), image), 0);
    EXPECT_EQ(Bytes(image, image + length), segmentA);
    EXPECT_EQ(lsn, afterA);

    lsn = start;
    length = uint32_t(segmentB.size());
    ASSERT_EQ(manager().getAuditedBlobSegment(lsn, tranB.getId(), length, buffer.get(), image), 0);
    EXPECT_EQ(Bytes(image, image + length), segmentB);
    EXPECT_GT(lsn, atB);

    // Past tran A's last segment its commit record ends the scan.
    lsn = afterA;
    length = 300;
    EXPECT_EQ(manager().getAuditedBlobSegment(lsn, tranA.getId(), length, buffer.get(), image),
              3029);
    EXPECT_NE(capture.text().find("*** Blob segment before image record not found ***"),
              std::string::npos);
}

TEST_F(RecoveryMgrTest, NextAuditRecordFollowsTheTransactionAcrossAJournalSwitch) {
    const Bytes image = recordImage(1, 60, 2);
    const KomLSN start = control(tranA, zev::CTL_TRAN_BEGIN);
    const KomLSN atB = update(tranB, zev::UPD_AFTER, 1, image);
    const KomLSN firstA = update(tranA, zev::UPD_AFTER, 1, image);
    ASSERT_EQ(audit.switchJournal(true, false, 0), 0);
    ASSERT_EQ(audit.getCurrentJournalNumber(), 2u);
    update(tranB, zev::UPD_AFTER, 1, image);
    const KomLSN secondA = update(tranA, zev::UPD_BEFORE, 1, image);
    control(tranA, zev::CTL_TRAN_COMMIT);
    ASSERT_EQ(manager().openJournalIfNeeded(1), 0);
    manager().listJournal(2);

    KomLSN lsn = start;
    AuditRecord* record = nullptr;
    // The begin record is a control record of the transaction: not an update.
    EXPECT_EQ(manager().getNextAuditRecord(lsn, tranA.getId(), 200, buffer.get(), record), 3029);

    // From tran B's record on: tran A's update in journal 1.
    lsn = atB;
    ASSERT_EQ(manager().getNextAuditRecord(lsn, tranA.getId(), 200, buffer.get(), record), 0);
    EXPECT_EQ(record->getThisLSN(), firstA);

    // After it: the switch record, then journal 2 from offset 128, where
    // tran B's record is passed over.
    lsn = record->getNextLSN();
    ASSERT_EQ(manager().getNextAuditRecord(lsn, tranA.getId(), 200, buffer.get(), record), 0);
    EXPECT_EQ(record->getThisLSN(), secondA);
    EXPECT_EQ(secondA.number, 2u);
    EXPECT_EQ(lsn, secondA);

    // After the last update only the commit follows.
    lsn = record->getNextLSN();
    EXPECT_EQ(manager().getNextAuditRecord(lsn, tranA.getId(), 200, buffer.get(), record), 3029);
    EXPECT_NE(capture.text().find("*** next audit record for tran not found ***"),
              std::string::npos);
}

TEST_F(RecoveryMgrTest, JournalListIsOrderedAndRemovalUnlists) {
    RecoveryMgr& m = manager();
    ASSERT_EQ(m.openJournalRange(3, 6), 0); // files absent: listed, not open
    m.listJournal(1);
    ASSERT_EQ(m.openJournalIfNeeded(1), 0); // already listed
    auto numbers = m.listedJournals();
    ASSERT_EQ(numbers.size(), 4u);
    EXPECT_EQ(numbers[0], 1u);
    EXPECT_EQ(numbers[1], 3u);
    EXPECT_EQ(numbers[3], 5u);
    EXPECT_NE(m.findJournal(KomLSN(4, 200)), nullptr);
    EXPECT_EQ(m.findJournalByNumber(2), nullptr);
    EXPECT_EQ(std::string(m.getJournalName(KomLSN(4, 0)).c_string()), "db0000000004.log");
    EXPECT_EQ(std::string(m.getJournalName(KomLSN(2, 0)).c_string()), "");
    EXPECT_EQ(m.getJournalSize(KomLSN(4, 0)), 0u); // not open

    EXPECT_EQ(m.removeJournal(4), 0);
    EXPECT_EQ(m.findJournalByNumber(4), nullptr);
    EXPECT_EQ(m.listedJournals().size(), 3u);
    // A journal that cannot be found is not listed by openJournalIfNeeded.
    EXPECT_NE(m.openJournalIfNeeded(9), 0);
    EXPECT_EQ(m.findJournalByNumber(9), nullptr);

    // Journal 1 exists in the current directory: located there.
    KelpTextString directory;
    EXPECT_TRUE(m.locateJournalDirectory(1, directory));
    EXPECT_EQ(std::string(directory.c_string()), dir.path() + "/");
}

TEST_F(RecoveryMgrTest, TransactionListSnapshotsTheLiveTransactions) {
    RecoveryMgr& m = manager();
    uint32_t count = 7;
    zev::TranInfoEntry* entries = reinterpret_cast<zev::TranInfoEntry*>(1);
    ASSERT_EQ(m.getTransactionList(count, entries), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(entries, nullptr);

    m.getTransactions().allocateTransaction(0x500000001ull, KomLSN(1, 128), KomLSN(1, 400),
                                            KomLSN(1, 300));
    m.getTransactions().allocateTransaction(0x100000002ull, KomLSN(1, 200), KomLSN(2, 128),
                                            KomLSN());
    ASSERT_EQ(m.getTransactionList(count, entries), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(entries[0].tranId, 0x100000002ull); // in id order
    EXPECT_EQ(entries[0].lastLSN, KomLSN(2, 128));
    EXPECT_EQ(entries[1].tranId, 0x500000001ull);
    EXPECT_EQ(entries[1].firstLSN, KomLSN(1, 128));
    EXPECT_EQ(entries[1].undoNextLSN, KomLSN(1, 300));
    EXPECT_EQ(entries[1].userNumber, 0u);
    zev::heap().free(entries);
}

TEST_F(RecoveryMgrTest, ErrorReportsUseTheirWords) {
    const Bytes image = recordImage(1, 30, 4);
    const KomLSN at = update(tranA, zev::UPD_AFTER, 1, image);
    audit.syncAll(); // this reader does not sync the journal itself
    RecoveryMgr& m = manager();
    ASSERT_EQ(m.openJournalIfNeeded(1), 0);
    AuditRecord* record = nullptr;
    ASSERT_EQ(m.getAuditedRecord(at, 200, buffer.get(), record), 0);

    m.recoveryError(true, 3029, "/data/db/file11.dat", record);
    EXPECT_NE(m.getErrorTime(), 0u);
    m.fatalAuditError(3098, 4242, 17, &at);
    EXPECT_TRUE(m.hasFatalJournalError());
    m.recoveryError(false, 3098, nullptr, record);
    db.setDatabaseRole(zev::DB_Secondary);
    m.recoveryError(false, 3098, "/x", record);
    m.replayError(3065, 99, record);
    m.fatalAuditSequenceError(512, 18);
    EXPECT_EQ(m.auditVersionError(3097, 128, 19, "header"), 3097);

    const std::string log = capture.text();
    for (const char* line :
         {"*** Recovery REDO error 3029 in file: '", "*** Db file: /data/db/file11.dat cannot be "
                                                     "recovered ***",
          "*** Processing audit record:", "*** FATAL *** audit error - ",
          "(3098) @ journal offset 4242, line: 17", "*** Journal: db0000000001.log",
          "*** Recovery UNDO error 3098 in journal: '", "*** Recovery UNDO failed ***",
          "*** Replay UNDO failed ***", "*** Audit replay error : ", "(3065) @99 ***",
          "*** journal: db0000000001.log", "*** FATAL *** audit sequence error @ journal offset "
                                           "512, line: 18",
          "*** Current journal: ", "Audit Error - ", "This is not the most current version of "
                                                     "recovery journal "}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

TEST_F(RecoveryMgrTest, ImageCheckRefusesImagesWithoutAGoodChecksumTrailer) {
    RecoveryMgr& m = manager();
    Bytes good = recordImage(1, 40, 8);
    EXPECT_EQ(m.checkJournalImage("REDO", good.data(), uint32_t(good.size())), 0);
    EXPECT_FALSE(m.hasFatalJournalError());

    Bytes plain = good;
    plain[plain.size() - 5] = 1; // a closing tag instead of a checksum trailer
    zev::le::putU32(&plain[plain.size() - 4], uint32_t(plain.size()));
    Bytes flipped = good;
    flipped[20] ^= 1;
    Bytes shortTag = good;
    zev::le::putU32(&shortTag[1], 9999); // tag longer than the image held
    for (const Bytes* bad : {&plain, &flipped, &shortTag})
        EXPECT_EQ(m.checkJournalImage("UNDO", bad->data(), uint32_t(bad->size())), 3114);
    EXPECT_TRUE(m.hasFatalJournalError());
    EXPECT_NE(capture.text().find("*** [UNDO] encountered checksum error in journal audit image ***"),
              std::string::npos);
}

} // namespace
