// Test helper of restart_recovery_test: opens the database (restart
// recovery runs at the open when needed), runs a scripted set of
// transactions on file 11 and kills itself with SIGKILL, leaving a crashed
// database.
//
// Arguments: <ini file> <database path> <script> [killop <n>]
//   crash       T1 creates A and B, T2 updates A (both committed); T3
//               updates B and creates C, its records durable, the cache
//               flushed by a checkpoint; then SIGKILL (T3 is a loser).
//   abortcrash  T1 creates A; T2 updates A and creates C and is aborted at
//               run time (exit 20 when the abort left A or C changed); T3
//               updates A and commits; the cache is written out (no
//               checkpoint); T4 updates A, durable; then SIGKILL.
//   embed:<dir> journals a 40000-byte file as embedded under <dir>, then
//               T1 creates A; then SIGKILL.
//   cpkill      T1 creates A and B, a checkpoint; T2 updates A, a
//               checkpoint; then a checkpoint killed after its flush,
//               before the file headers are written.
//   cpkill:changed  as cpkill, with T3 updating B (committed) before the
//               killed checkpoint.
//   blobdelete:<n>  T1 creates a large object of n bytes, a checkpoint; T2
//               deletes it, a checkpoint writes the delete out; then
//               SIGKILL (T2 is a loser).
//   switchkill  T1 creates A (committed), a checkpoint; T2 updates A and
//               writes large objects until the journal fills and its
//               switch is killed with the next journal open (T2 a loser).
//   blobgrow:<n>:<m>  T1 creates a large object of n bytes, a checkpoint;
//               T2 rewrites it with m bytes; a checkpoint killed after its
//               flush (T2 a loser).
//   bigrewrite:<n>:<at>  T1 creates object A of n data bytes, a checkpoint
//               and a journal switch; T2 creates small objects until the
//               journal reaches offset <at>, then rewrites A in place (a
//               change record about twice A's length); a checkpoint killed
//               after its flush (T2 a loser).
//   volatility  T1 creates A, a checkpoint; file 11 closed; its object
//               volatility set to Frozen (and file 12's) by journal records
//               only; then SIGKILL (the restart replays them).
//   noaudit     T1 creates A, a checkpoint; a record of auditing switched
//               off; T2 creates B; then SIGKILL.
//   open        only opens (and recovers) and closes again.
// killop <n>: SIGKILL at the n-th file write, resize or sync made while
// restart recovery runs. Exit 0 when the script ends without a kill.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/crash_points.h"
#include "database/database.h"
#include "database/object_mgr.h"
#include "dsk_buffer.h"
#include "journal/auditor.h"
#include "kos_config.h"
#include "kos_file.h"
#include "kos_file_faults.h"

namespace {

constexpr uint16_t DataFile = 11;
constexpr ClassID TestClass = 2500;

zev::Database* database = nullptr;
long killOp = 0;

void killAfterCheckpointFlush(const char* point) {
    if (std::strcmp(point, zev::crashpoint::CheckpointFlushed) == 0) ::kill(::getpid(), SIGKILL);
}

void onOperation(KosFileFaults::Operation, uint64_t, void*) {
    if (database && database->isInRecovery() && --killOp == 0) ::kill(::getpid(), SIGKILL);
}

struct Image {
    std::vector<uint8_t> bytes;
    Image(uint32_t instance, uint32_t edition, uint8_t fill) : bytes(DskBuffer::HeaderSize + 64) {
        DskBuffer* b = buffer();
        b->file = DataFile;
        b->oid = DskObjectId{TestClass, instance, 0, 0, 0, edition};
        b->length = 14 + 48;
        std::memset(b->data(), fill, 48);
    }
    DskBuffer* buffer() { return reinterpret_cast<DskBuffer*>(bytes.data()); }
};

struct Child {
    zev::Database db;
    zev::DbUser* user = nullptr;
    zev::ObjectMgr* mgr = nullptr;

    void check(int rc, int code) {
        if (rc != 0) std::_Exit(code);
    }
    void begin() {
        uint64_t id = 0;
        check(db.beginTransaction(user, false, id), 30);
    }
    void commit() {
        check(db.startCommit(user), 31);
        check(db.commitTransaction(user), 32);
    }
    void create(uint32_t instance, uint8_t fill) {
        Image image(instance, 1, fill);
        check(mgr->createObject(user, image.buffer()), 33);
    }
    void update(uint32_t instance, uint32_t edition, uint8_t fill) {
        Image image(instance, edition, fill);
        check(mgr->updateObject(user, image.buffer()), 34);
    }
    // 0 and the fill byte, or the get's error.
    int read(uint32_t instance, uint8_t& fill) {
        Image image(instance, 0, 0);
        int rc = mgr->getObject(user, image.buffer());
        if (rc == 0) fill = image.buffer()->data()[0];
        return rc;
    }
    // Creates and commits instance 1 as a pattern of `length` bytes (a
    // large object when `large`) in `bytes` (room for `room` bytes of data),
    // then takes a checkpoint; the buffer stays for the script's change.
    DskBuffer* committedPattern(std::vector<uint8_t>& bytes, uint32_t length, uint32_t room,
                                bool large) {
        bytes.assign(DskBuffer::HeaderSize + std::max(length, room), 0);
        DskBuffer* b = reinterpret_cast<DskBuffer*>(bytes.data());
        b->file = DataFile;
        b->oid =
            large ? DskObjectId{0, 1, TestClass, 1, 1, 1} : DskObjectId{TestClass, 1, 0, 0, 0, 1};
        b->length = 14 + length;
        for (uint32_t i = 0; i < length; ++i)
            b->data()[i] = uint8_t(i * 13 + i / 509);
        begin();
        check(mgr->createObject(user, b), 35);
        commit();
        db.checkpoint();
        return b;
    }
    [[noreturn]] void crash() {
        db.getAuditor()->syncAll();
        ::kill(::getpid(), SIGKILL);
        for (;;)
            pause();
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 10;
    const std::string script = argv[3];
    if (argc == 6 && std::string(argv[4]) == "killop") killOp = std::atol(argv[5]);
    KosFileFaults faults;
    if (killOp > 0) {
        faults.setOperationHook(onOperation, nullptr);
        KosFileFaults::install(&faults);
    }
    setIniFileName(argv[1], true);
    Child child;
    database = &child.db;
    if (child.db.initialiseDb("restart", argv[2], 0) != 0) return 11;
    KosFileFaults::install(nullptr);
    DskHandle handle;
    if (child.db.signOn(handle, "restart", zev::DbModeShared, zev::DbUsageUpdate, false) != 0)
        return 12;
    if (child.db.openDbFileByNumber(DataFile) != 0) return 13;
    if (child.db.enterUserCall(handle, child.user) != 0) return 14;
    child.mgr = &child.db.getObjectMgr();

    if (script == "crash") {
        child.begin();
        child.create(1, 'a');
        child.create(2, 'b');
        child.commit();
        child.begin();
        child.update(1, 2, 'A');
        child.commit();
        child.begin();
        child.update(2, 2, 'X');
        child.create(3, 'c');
        child.db.checkpoint();
        child.crash();
    } else if (script == "abortcrash") {
        child.begin();
        child.create(1, 'a');
        child.commit();
        child.begin();
        child.update(1, 2, 'x');
        child.create(3, 'c');
        if (child.db.abortTransaction(child.user) != 0) return 21;
        uint8_t fill = 0;
        if (child.read(1, fill) != 0 || fill != 'a' || child.read(3, fill) != 4) return 20;
        child.begin();
        child.update(1, 2, 'B');
        child.commit();
        // Written out without a checkpoint: the redo starts before the abort.
        child.db.flushCache();
        child.begin();
        child.update(1, 3, 'Z');
        child.crash();
    } else if (script.rfind("embed:", 0) == 0) {
        // A file of 40000 pattern bytes journalled in chunks under the
        // directory text after "embed:", then a committed change of A.
        const std::string source = std::string(argv[2]) + "source.bin";
        std::vector<uint8_t> bytes(40000);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 7 + i / 251);
        KOSRandomFile file;
        if (file.open(source.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                      KOSFile::AccessNormal, KOSFile::OpenCreate | KOSFile::OpenReplace) != 0 ||
            file.write(bytes.data(), 0, unsigned(bytes.size())) != 0)
            return 22;
        std::vector<uint8_t> buffer(16384);
        child.db.getAuditor()->auditEmbeddedFile(&file, "emb.bin", script.c_str() + 6, nullptr,
                                                 buffer.data(), uint32_t(buffer.size()));
        file.close();
        child.begin();
        child.create(1, 'e');
        child.commit();
        child.crash();
    } else if (script == "cpkill" || script == "cpkill:changed") {
        child.begin();
        child.create(1, 'a');
        child.create(2, 'b');
        child.commit();
        child.db.checkpoint();
        child.begin();
        child.update(1, 2, 'A');
        child.commit();
        child.db.checkpoint();
        if (script == "cpkill:changed") {
            child.begin();
            child.update(2, 2, 'B');
            child.commit();
        }
        zev::setCrashPointHook(killAfterCheckpointFlush);
        child.db.checkpoint();
        return 18; // not killed
    } else if (script.rfind("blobdelete:", 0) == 0) {
        const uint32_t length = uint32_t(std::atol(script.c_str() + 11));
        std::vector<uint8_t> bytes;
        DskBuffer* b = child.committedPattern(bytes, length, 0, true);
        child.begin();
        child.check(child.mgr->deleteObject(child.user, b), 36);
        child.db.checkpoint();
        child.crash();
    } else if (script == "switchkill") {
        child.begin();
        child.create(1, 'a');
        child.commit();
        child.db.checkpoint();
        zev::setCrashPointHook([](const char* point) {
            if (std::strcmp(point, zev::crashpoint::JournalSwitch) == 0)
                ::kill(::getpid(), SIGKILL);
        });
        child.begin();
        child.update(1, 2, 'X');
        std::vector<uint8_t> bytes(DskBuffer::HeaderSize + 40000, 'z');
        DskBuffer* b = reinterpret_cast<DskBuffer*>(bytes.data());
        for (uint32_t n = 1; n < 200; ++n) {
            b->file = DataFile;
            b->oid = DskObjectId{0, n, TestClass, 1, 1, 1};
            b->length = 14 + 40000;
            child.check(child.mgr->createObject(child.user, b), 37);
        }
        return 19; // not killed
    } else if (script.rfind("blobgrow:", 0) == 0) {
        const uint32_t first = uint32_t(std::atol(script.c_str() + 9));
        const uint32_t second = uint32_t(std::atol(std::strchr(script.c_str() + 9, ':') + 1));
        std::vector<uint8_t> bytes;
        DskBuffer* b = child.committedPattern(bytes, first, second, true);
        child.begin();
        b->oid.edition = 2;
        b->length = 14 + second;
        std::memset(b->data(), 'n', second);
        child.check(child.mgr->updateObject(child.user, b), 38);
        zev::setCrashPointHook(killAfterCheckpointFlush);
        child.db.checkpoint();
        return 18; // not killed
    } else if (script.rfind("bigrewrite:", 0) == 0) {
        const uint32_t length = uint32_t(std::atol(script.c_str() + 11));
        const uint32_t at = uint32_t(std::atol(std::strchr(script.c_str() + 11, ':') + 1));
        std::vector<uint8_t> bytes;
        DskBuffer* b = child.committedPattern(bytes, length, 0, false);
        // A fresh journal: its write buffers start at its beginning.
        child.check(child.db.closeCurrentJournal(), 39);
        child.begin();
        zev::KomLSN position;
        for (uint32_t instance = 100;; ++instance) {
            child.db.getCurrentJournalAddress(position);
            if (position.offset >= at) break;
            child.create(instance, 'p');
        }
        b->oid.edition = 2;
        std::memset(b->data(), 'n', length);
        child.check(child.mgr->updateObject(child.user, b), 38);
        zev::setCrashPointHook(killAfterCheckpointFlush);
        child.db.checkpoint();
        return 18; // not killed
    } else if (script == "volatility") {
        child.begin();
        child.create(1, 'a');
        child.commit();
        child.db.checkpoint();
        child.check(child.db.closeDbFile(DataFile, true), 40);
        child.db.getAuditor()->auditSetVolatility(5, DataFile, "data11");
        child.db.getAuditor()->auditSetVolatility(5, 12, "locks");
        child.crash();
    } else if (script == "noaudit") {
        child.begin();
        child.create(1, 'a');
        child.commit();
        child.db.checkpoint();
        child.db.getAuditor()->auditDiscontinuity(zev::MISC_NO_AUDIT_DISCONTINUITY);
        child.begin();
        child.create(2, 'b');
        child.commit();
        child.crash();
    } else if (script != "open") {
        return 15;
    }
    child.db.leaveUserCall(0, child.user);
    if (child.db.signOff(handle) != 0) return 16;
    if (child.db.finaliseDb() != 0) return 17;
    return 0;
}
