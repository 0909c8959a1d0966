// Test helper of the crash and power-loss tests: opens the database (restart
// recovery runs at the open when needed) and runs random transactions on
// file 11 — objects, large objects across 16 KiB segments, collection
// blocks that grow and shrink, deletes, aborts, checkpoints and forced
// journal switches — reporting on a pipe what it is about to change and
// each commit that returned (the lines of db_crash_support.h).
//
// It drives the database as the object manager does, through the database
// agent: open and close, sign-on, the file, transactions, objects and the
// journal switch. The agent has no checkpoint, and no reading of the
// journal position: those two are asked of the agent's database itself.
//
// Arguments: <ini file> <database path> <pipe fd> <seed> <transactions>
// then options:
//   point <name> <n>       SIGKILL at the n-th pass of the named crash point
//   killop <n>             SIGKILL at the n-th file write/resize/sync made
//                          while restart recovery runs
//   cut <sector> <n> <dir> power cut at the n-th file operation, recording
//                          the files below <dir>
//   noaborts               commit every transaction
//   nodeletes              never delete
//   nocheckpoints          no checkpoints and no forced switches of its own
//   flushkill              after the transactions write the cache out, say
//                          "F" and SIGKILL itself (no close)
//   recover                only open (and recover) and close again
// Ends 0 after its transactions and a clean close, 77 at a power cut, 10+
// on a failure.
//
// "--layer-check <dir> <sector> <drop|random>" instead checks the fault
// layer alone: "f" gets 8192 'A' synced, then 4096 'B' at 4096 and 1024 'D'
// at 8192 unsynced; "g" (write-through) 4096 'C'; then the power is cut.
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "base/crash_points.h"
#include "database/database.h"
#include "db_agent.h"
#include "kos_config.h"
#include "kos_file.h"
#include "kos_file_faults.h"
#include "tests/support/db_crash_support.h"

using namespace crashtest;

namespace {

int pipeFd = -1;

void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) return;
    if (n > int(sizeof line) - 2) n = int(sizeof line) - 2;
    line[n++] = '\n';
    if (::write(pipeFd, line, size_t(n)) != n) std::_Exit(11);
}

[[noreturn]] void fail(const char* what, int rc, uint32_t key = 0) {
    report("E %s %d key %u", what, rc, key);
    std::_Exit(12);
}

// ---- kill hooks

const char* pointName = nullptr;
long pointHits = 0;

void onCrashPoint(const char* name) {
    if (pointName && std::strcmp(name, pointName) == 0 && --pointHits == 0)
        ::kill(::getpid(), SIGKILL);
}

// The agent's database while it exists (the kill hook reads it).
zev::Database* database = nullptr;
bool noAborts = false;
bool noDeletes = false;
bool noCheckpoints = false;
bool flushKill = false;
long killOp = 0;
uint32_t cutSector = 512;
uint64_t cutSeed = 0;
KosFileFaults faults;

void onRecoveryOperation(KosFileFaults::Operation, uint64_t, void*) {
    if (database && database->isInRecovery() && --killOp == 0) ::kill(::getpid(), SIGKILL);
}

constexpr int CutExit = 77;

void onCutOperation(KosFileFaults::Operation, uint64_t number, void*) {
    if (number == uint64_t(killOp)) faults.cutPower(cutSector, cutSeed, CutExit);
}

int layerCheck(const std::string& dir, uint32_t sector, bool dropAll) {
    faults.addRecordedPrefix(dir + "/");
    faults.setCutChoice(dropAll ? KosFileFaults::CutDropAll : KosFileFaults::CutRandom);
    KosFileFaults::install(&faults);
    const std::string a(8192, 'A'), b(4096, 'B'), c(4096, 'C'), d(1024, 'D');
    KOSRandomFile f, g;
    if (f.open((dir + "/f").c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
               KOSFile::AccessNormal, KOSFile::OpenCreate | KOSFile::OpenReplace) != 0 ||
        f.write(a.data(), 0, 8192) != 0 || f.commit() != 0 || f.write(b.data(), 4096, 4096) != 0 ||
        f.write(d.data(), 8192, 1024) != 0)
        return 14;
    if (g.open((dir + "/g").c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
               KOSFile::AccessNormal,
               KOSFile::OpenCreate | KOSFile::OpenReplace | KOSFile::OpenWriteThrough) != 0 ||
        g.write(c.data(), 0, 4096) != 0)
        return 15;
    faults.cutPower(sector, uint64_t(std::random_device{}()), CutExit);
}

// ---- the workload

struct Child {
    zev::DbAgent* agent = nullptr;
    DskHandle handle;
    std::mt19937 random;
    std::map<uint32_t, ItemState> items;
    std::map<uint32_t, uint32_t> lastEdition; // survives deletes
    bool abortsUndo = false;

    explicit Child(unsigned seed) : random(seed) {}

    uint32_t pick(uint32_t n) { return uint32_t(random() % n); }

    // The current state of every item of the pool, read from the database.
    void loadItems() {
        for (uint32_t kind = 0; kind < 3; ++kind) {
            for (uint32_t inst = 1; inst <= PoolSize[kind]; ++inst) {
                const uint32_t key = keyOf(Kind(kind), inst);
                Buffer probe(key, 0, 0);
                int rc = agent->getEdition(handle, probe.b());
                ItemState s;
                if (rc == 0) {
                    s.exists = true;
                    s.edition = probe.b()->oid.edition;
                    // An object's length is its schema's; getEdition gives
                    // the stored length only for large objects and blocks.
                    s.length = kind == KindObject ? objectLength(inst) : probe.b()->length - 14;
                } else if (rc != 4) {
                    fail("getEdition", rc, key);
                }
                items[key] = s;
                lastEdition[key] = s.edition + 1000; // past any lost edition
            }
        }
    }

    // Does an abort take back a create? (Not while no undo is registered.)
    void probeAbort(unsigned seed) {
        uint64_t id = 0;
        if (int rc = agent->beginTransaction(handle, false, id); rc != 0) fail("begin probe", rc);
        Buffer made(0, 1, 16);
        made.b()->oid = DskObjectId{ProbeClass, 1 + seed % 1000000, 0, 0, 0, 1};
        made.fill(seed);
        if (int rc = agent->createObject(handle, made.b()); rc != 0) fail("probe create", rc);
        if (int rc = agent->abortTransaction(handle); rc != 0) fail("probe abort", rc);
        Buffer read(0, 0, 16);
        read.b()->oid = made.b()->oid;
        read.b()->oid.edition = 0;
        abortsUndo = agent->getObject(handle, read.b()) == 4;
        report("U %d", abortsUndo ? 1 : 0);
    }

    uint32_t chooseLength(Kind kind, uint32_t inst) {
        switch (kind) {
        case KindBlob: {
            static const uint32_t sizes[] = {0, 100, 16383, 16384, 16385, 32768, 40000};
            uint32_t n = pick(9);
            return n < 7 ? sizes[n] : 1 + pick(MaxDataLength);
        }
        case KindBlock:
            return 1 + pick(pick(4) == 0 ? 6000 : 400);
        default:
            return objectLength(inst);
        }
    }

    void change() {
        const Kind kind = Kind(pick(10) < 5 ? 0 : pick(2) + 1);
        const uint32_t key = keyOf(kind, 1 + pick(PoolSize[kind]));
        ItemState& s = items[key];
        if (s.exists && !noDeletes && pick(5) == 0) {
            report("D %u", key);
            Buffer gone(key, s.edition, s.length);
            if (int rc = agent->deleteObject(handle, gone.b()); rc != 0) fail("delete", rc, key);
            s = ItemState{};
            return;
        }
        ItemState next;
        next.exists = true;
        next.edition = s.exists ? s.edition + 1 : ++lastEdition[key];
        next.length = chooseLength(kind, instOf(key));
        next.seed = uint32_t(random());
        report("W %u %u %u %u", key, next.edition, next.length, next.seed);
        Buffer buffer(key, next.edition, next.length);
        buffer.fill(next.seed);
        int rc = s.exists ? agent->updateObject(handle, buffer.b())
                          : agent->createObject(handle, buffer.b());
        if (rc != 0) fail(s.exists ? "update" : "create", rc, key);
        if (next.edition > lastEdition[key]) lastEdition[key] = next.edition;
        s = next;
    }

    void transaction() {
        const auto before = items;
        uint64_t id = 0;
        if (int rc = agent->beginTransaction(handle, false, id); rc != 0) fail("begin", rc);
        report("B %" PRIu64, id);
        const uint32_t changes = 1 + pick(5);
        for (uint32_t i = 0; i < changes; ++i) change();
        if (abortsUndo && !noAborts && pick(8) == 0) {
            if (int rc = agent->abortTransaction(handle); rc != 0) fail("abort", rc);
            items = before;
            report("A %" PRIu64, id);
        } else {
            zev::KomLSN first, last;
            database->getCurrentJournalAddress(first);
            // Start commit, then commit.
            if (int rc = agent->commitTransaction(handle); rc != 0) fail("start commit", rc);
            if (int rc = agent->endTransaction(handle); rc != 0) fail("commit", rc);
            database->getCurrentJournalAddress(last);
            report("C %" PRIu64 " %u %u", id, first.number, last.number);
        }
        if (pick(15) == 0 && !noCheckpoints) database->checkpoint();
        if (pick(25) == 0 && !noCheckpoints) {
            if (int rc = agent->closeCurrentJournal(); rc != 0) fail("switch", rc);
        }
    }

    // Opens the database (recovering it when needed), signs on and opens
    // file 11 under the name and directory its control record gives.
    void open(const char* path) {
        agent = static_cast<zev::DbAgent*>(DbAgentInterface::getPersistentDbAgentInterface());
        if (!agent) fail("agent", 3018);
        // The database object first, so that the kill hook sees recovery.
        if (int rc = agent->createDatabase(); rc != 0) fail("open", rc);
        database = agent->getDatabase();
        int rc = agent->initialize("crash", path, 0);
        database = agent->getDatabase();
        if (rc != 0) fail("open", rc);
        report("O");
        if (int rc = agent->userSignOn(handle, "crash", zev::DbModeShared, zev::DbUsageUpdate,
                                       false);
            rc != 0)
            fail("sign on", rc);
        constexpr int NameField = 7, DirectoryField = 8; // of a file's control record
        KelpTextString name, directory;
        uint64_t unused1 = 0, unused2 = 0;
        if (int rc = agent->getFileControlRecField(handle, DataFile, NameField, DirectoryField,
                                                   name, directory, unused1, unused2);
            rc != 0)
            fail("open file", rc);
        int32_t updateTime = 0;
        if (int rc = agent->openFile(handle, DataFile, name.c_string(), directory.c_string(), 0,
                                     updateTime);
            rc != 0)
            fail("open file", rc);
    }

    void close() {
        if (int rc = agent->userSignOff(handle); rc != 0) fail("sign off", rc);
        database = nullptr; // finalize destroys it
        if (int rc = agent->finalize(); rc != 0) fail("close", rc);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--layer-check")
        return layerCheck(argv[2], uint32_t(std::atol(argv[3])), std::string(argv[4]) == "drop");
    if (argc < 6) return 10;
    const char* ini = argv[1];
    const char* path = argv[2];
    pipeFd = std::atoi(argv[3]);
    const unsigned seed = unsigned(std::strtoul(argv[4], nullptr, 10));
    const long transactions = std::atol(argv[5]);
    bool recoverOnly = false;
    for (int i = 6; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "point" && i + 2 < argc) {
            pointName = argv[i + 1];
            pointHits = std::atol(argv[i + 2]);
            i += 2;
        } else if (option == "killop" && i + 1 < argc) {
            killOp = std::atol(argv[++i]);
            faults.setOperationHook(onRecoveryOperation, nullptr);
            KosFileFaults::install(&faults);
        } else if (option == "cut" && i + 3 < argc) {
            cutSector = uint32_t(std::atol(argv[i + 1]));
            killOp = std::atol(argv[i + 2]);
            cutSeed = seed;
            faults.addRecordedPrefix(argv[i + 3]);
            faults.setOperationHook(onCutOperation, nullptr);
            KosFileFaults::install(&faults);
            i += 3;
        } else if (option == "noaborts") {
            noAborts = true;
        } else if (option == "nodeletes") {
            noDeletes = true;
        } else if (option == "nocheckpoints") {
            noCheckpoints = true;
        } else if (option == "flushkill") {
            flushKill = true;
        } else if (option == "recover") {
            recoverOnly = true;
        } else {
            return 13;
        }
    }
    if (pointName) zev::setCrashPointHook(onCrashPoint);
    setIniFileName(ini, true);

    Child child(seed);
    child.open(path);
    if (!recoverOnly) {
        child.loadItems();
        child.probeAbort(seed);
        for (long t = 0; t < transactions; ++t) child.transaction();
        if (flushKill) {
            database->flushCache();
            report("F");
            ::kill(::getpid(), SIGKILL);
        }
    }
    child.close();
    KosFileFaults::install(nullptr);
    DbAgentInterface::destroy(child.agent);
    return 0;
}
