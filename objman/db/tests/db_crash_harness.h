// The parent side of the crash and power-loss tests: a database made for
// the child program (db_crash_child), the model of what its acknowledged
// commits left, the child's lines read with a time bound, the journals'
// commit records, and the verification of a reopened database (restart
// recovery runs at the open): every item byte for byte, the indexes and the
// free space clean.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "database/object_mgr.h"
#include "files/indexed_file.h"
#include "tests/support/db_crash_support.h"
#include "tests/support/open_database_support.h"

namespace crashtest {

// The ini lines of the crash databases: a small cache (evictions, flushes;
// KELP_CRASH_CACHE bytes, default 256 KiB) and 1 MiB journals (size
// switches).
inline std::string crashIniLines(const char* cacheBytes = nullptr) {
    const char* cache = cacheBytes ? cacheBytes : std::getenv("KELP_CRASH_CACHE");
    return "ObjectCacheSizeLimit=" + std::string(cache ? cache : "262144") +
           "\nJournalMaxSize=1048576\n";
}

inline int envCount(const char* name, int fallback) {
    const char* text = std::getenv(name);
    int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : fallback;
}

// A fresh database directory with the control file, the system files and
// file 11.
struct CrashDatabase {
    opentest::DatabaseDir dir;
    // cacheBytes: the cache size (null: KELP_CRASH_CACHE or 256 KiB); extra:
    // more lines of [PersistentDb].
    explicit CrashDatabase(const char* cacheBytes = nullptr, const std::string& extra = "")
        : dir(crashIniLines(cacheBytes) + extra) {
        opentest::createDatabaseWithFile(dir, "crash", DataFile);
    }
};

// The child's lines, applied to the model.
struct Model {
    std::map<uint32_t, ItemState> committed; // every key of the pool
    std::vector<std::pair<uint32_t, ItemState>> pending;
    uint64_t pendingId = 0; // a transaction without its end line
    // Acknowledged commits: the journals their records went to.
    std::map<uint64_t, std::pair<uint32_t, uint32_t>> acknowledged;
    std::string failure;
    bool opened = false;
    bool abortsUndo = false;
    size_t lines = 0;

    Model() {
        for (uint32_t kind = 0; kind < 3; ++kind)
            for (uint32_t inst = 1; inst <= PoolSize[kind]; ++inst)
                committed[keyOf(Kind(kind), inst)] = ItemState{};
    }
    std::vector<std::string> recent; // the last lines, for failure messages
    std::string history() const {
        std::string text;
        for (const std::string& line : recent)
            text += line + "\n";
        return text;
    }
    // Per item, the last lines that named it (with the run), for failures.
    std::map<uint32_t, std::vector<std::string>> trails;
    int run = 0;
    std::string trail(uint32_t key) const {
        std::string text = "\nlines of item " + std::to_string(key) + ":\n";
        auto it = trails.find(key);
        if (it != trails.end())
            for (const std::string& line : it->second)
                text += line + "\n";
        return text;
    }
    void apply(const std::string& line) {
        ++lines;
        if (line.size() > 2 && (line[0] == 'W' || line[0] == 'D')) {
            auto& t = trails[uint32_t(std::strtoul(line.c_str() + 2, nullptr, 10))];
            t.push_back("run " + std::to_string(run) + " tran " + std::to_string(pendingId) + ": " +
                        line);
            if (t.size() > 12) t.erase(t.begin());
        }
        recent.push_back(line);
        if (recent.size() > 400) recent.erase(recent.begin());
        std::istringstream in(line);
        char tag = 0;
        in >> tag;
        if (tag == 'U') {
            int on = 0;
            in >> on;
            abortsUndo = on != 0;
        } else if (tag == 'B') {
            in >> pendingId;
            pending.clear();
        } else if (tag == 'W') {
            uint32_t key = 0;
            ItemState s;
            s.exists = true;
            in >> key >> s.edition >> s.length >> s.seed;
            pending.emplace_back(key, s);
        } else if (tag == 'D') {
            uint32_t key = 0;
            in >> key;
            pending.emplace_back(key, ItemState{});
        } else if (tag == 'C') {
            uint64_t id = 0;
            uint32_t first = 0, last = 0;
            in >> id >> first >> last;
            acknowledged[id] = {first, last};
            commitPending();
        } else if (tag == 'A') {
            pending.clear();
            pendingId = 0;
        } else if (tag == 'O') {
            opened = true;
        } else if (tag == 'E') {
            failure = line;
        }
    }
    void commitPending() {
        for (auto& [key, s] : pending)
            committed[key] = s;
        pending.clear();
        pendingId = 0;
    }
    // The transaction in flight at the end: committed when its commit
    // record reached the journal whole, else gone.
    void settle(const std::set<uint64_t>& commitRecords) {
        if (pendingId != 0 && commitRecords.count(pendingId)) commitPending();
        pending.clear();
        pendingId = 0;
    }
};

// Reads the child's lines into the model until the pipe ends; the child is
// killed once `killAfter` lines were read (0: never). False when the child
// went silent for a minute (then it is killed).
inline bool readChild(int fd, kelptest::Child& child, Model& model, size_t killAfter) {
    std::string partial;
    char chunk[4096];
    bool killed = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 60000);
        if (ready == 0) {
            child.kill();
            return false;
        }
        if (ready < 0) continue;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        partial.append(chunk, size_t(n));
        size_t end;
        while ((end = partial.find('\n')) != std::string::npos) {
            model.apply(partial.substr(0, end));
            partial.erase(0, end + 1);
            if (!killed && killAfter != 0 && model.lines >= killAfter) {
                child.kill();
                killed = true;
            }
        }
    }
    child.wait(std::chrono::seconds(60));
    return true;
}

// Starts the child with a pipe for its lines, reads them, and returns its
// end status (-SIGKILL when killed).
inline int runChild(const CrashDatabase& database, unsigned seed, long transactions,
                    const std::vector<std::string>& options, Model& model, size_t killAfter,
                    std::string& errors) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::vector<std::string> args{kelptest::program("db_crash_child"),
                                  kelptest::IniEnvironment::iniFile(),
                                  database.dir.path,
                                  std::to_string(fds[1]),
                                  std::to_string(seed),
                                  std::to_string(transactions)};
    args.insert(args.end(), options.begin(), options.end());
    const std::string errorFile = database.dir.temp.file("child.err");
    kelptest::Child child = kelptest::Child::spawn(args, {}, "", errorFile);
    ::close(fds[1]);
    bool answered = readChild(fds[0], child, model, killAfter);
    ::close(fds[0]);
    errors = kelptest::fileExists(errorFile) ? kelptest::readFile(errorFile) : "";
    if (!answered) ADD_FAILURE() << "the child went silent for a minute";
    // A failed assertion (exit 255) leaves its crash log: show it.
    if (child.status() > 0 && child.status() != 77) {
        std::error_code ec;
        const std::string crashes = kelptest::IniEnvironment::dir().file("crash");
        for (const auto& entry : std::filesystem::directory_iterator(crashes, ec)) {
            errors += "\n--- " + entry.path().string() + "\n";
            std::string text = kelptest::readFile(entry.path().string());
            errors += text.substr(0, 6000);
            std::filesystem::remove(entry.path(), ec);
        }
        // A fatal error ends the child with its reason in the activity log.
        for (const auto& entry : std::filesystem::directory_iterator(database.dir.logs, ec)) {
            std::string text = kelptest::readFile(entry.path().string());
            errors += "\n--- " + entry.path().string() + " (end)\n";
            errors += text.size() > 4000 ? text.substr(text.size() - 4000) : text;
        }
    }
    return child.status();
}

// The transaction ids of the commit records that stand whole in the
// journals numbered `from` and up (the stream checked as a reader would).
struct CommitRecords {
    std::set<uint64_t> ids;
    std::set<uint32_t> journals; // the journals read
    // False only when the acknowledged commit's journals are all there and
    // none holds its commit record. (Released journals may be removed.)
    bool holds(uint64_t id, std::pair<uint32_t, uint32_t> in) const {
        for (uint32_t n = in.first; n <= in.second; ++n)
            if (!journals.count(n)) return true;
        return ids.count(id) != 0;
    }
};
inline CommitRecords commitRecords(const CrashDatabase& database, uint32_t from,
                                   uint32_t* highest = nullptr) {
    CommitRecords found;
    std::set<uint64_t>& ids = found.ids;
    std::error_code ec;
    const std::string current = database.dir.journals + "current/";
    for (const auto& entry : std::filesystem::directory_iterator(current, ec)) {
        const std::string name = entry.path().filename().string();
        uint32_t number = 0;
        if (std::sscanf(name.c_str(), "db%10u.log", &number) != 1 ||
            name.size() != std::strlen("db0000000001.log") || number < from)
            continue;
        if (highest && number > *highest) *highest = number;
        found.journals.insert(number);
        journaltest::JournalWalk walk = journaltest::walkJournal(entry.path().string());
        for (const journaltest::WalkedRecord& r : walk.records)
            if (r.record()->getType() == zev::LOG_CONTROL &&
                r.record()->getSubtype() == zev::CTL_TRAN_COMMIT)
                ids.insert(r.record()->getTranId());
    }
    return found;
}

// Opens the database in this process (restart recovery runs), checks every
// item of the pool against the model, verifies the indexes and the free
// space, and closes it. noRecovery: the open was refused because no restart
// recovery is registered. openResult: a failed open is given there (with
// the log in openLog) instead of failing the test.
inline void verifyDatabase(const CrashDatabase& database, const Model& model, bool& noRecovery,
                           int* openResult = nullptr, std::string* openLog = nullptr) {
    noRecovery = false;
    opentest::CaptureLog capture(database.dir.temp);
    zev::Database db;
    db.getLog().setChainedLog(&capture.log);
    int rc = db.initialiseDb("crash", database.dir.path.c_str(), 0);
    if (openResult) *openResult = rc;
    if (openLog) *openLog = capture.text();
    if (openResult && rc != 0) {
        db.getLog().setChainedLog(nullptr);
        return;
    }
    if (rc == 3023 &&
        capture.text().find("restart recovery is not available") != std::string::npos) {
        noRecovery = true;
        db.getLog().setChainedLog(nullptr);
        return;
    }
    // The end of the log (it holds every open of the run's database).
    auto logTail = [&capture] {
        const std::string text = capture.text();
        return text.size() > 8000 ? text.substr(text.size() - 8000) : text;
    };
    ASSERT_EQ(rc, 0) << logTail();
    DskHandle handle;
    ASSERT_EQ(db.signOn(handle, "verify", zev::DbModeShared, zev::DbUsageUpdate, false), 0)
        << logTail();
    ASSERT_EQ(db.openDbFileByNumber(DataFile), 0) << logTail();
    zev::DbUser* user = nullptr;
    ASSERT_EQ(db.enterUserCall(handle, user), 0);
    zev::ObjectMgr& mgr = db.getObjectMgr();
    uint32_t existing = 0;
    for (const auto& [key, s] : model.committed) {
        SCOPED_TRACE(::testing::Message() << "item " << key);
        if (!s.exists) {
            Buffer probe(key, 0, 0);
            EXPECT_EQ(mgr.getEdition(user, probe.b()), 4)
                << "an item no commit left exists" << model.trail(key);
            continue;
        }
        ++existing;
        const bool block = kindOf(key) == KindBlock;
        Buffer read(key, kindOf(key) == KindBlob ? s.edition : 0, block ? MaxDataLength : s.length);
        ASSERT_EQ(mgr.getObject(user, read.b()), 0) << model.trail(key);
        EXPECT_EQ(+read.b()->oid.edition, s.edition) << model.trail(key);
        EXPECT_TRUE(read.holds(s.length, s.seed))
            << "length " << read.dataLength() << " expected " << s.length << model.trail(key);
    }
    uint32_t probes = 0;
    EXPECT_EQ(mgr.getInstanceCount(user, DataFile, ProbeClass, probes), 0);
    zev::DbFile* file = nullptr;
    ASSERT_EQ(db.getOpenDbFile(DataFile, file), 0);
    uint32_t objectKeys = 0, subKeys = 0, freeKeys = 0, errors = 0;
    EXPECT_EQ(file->objIndexVerify(user, nullptr, objectKeys, errors), 0);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(file->subObjIndexVerify(user, nullptr, subKeys, errors), 0);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(objectKeys + subKeys, existing + probes) << "index entries of items no commit left";
    EXPECT_EQ(file->freeSpaceIndexVerify(user, nullptr, freeKeys, errors), 0);
    EXPECT_EQ(errors, 0u);
    uint64_t freeBytes = 0;
    EXPECT_EQ(file->evalFreeSpace(user, nullptr, freeBytes, errors), 0);
    EXPECT_EQ(errors, 0u);
    db.leaveUserCall(0, user);
    EXPECT_EQ(db.signOff(handle), 0);
    EXPECT_EQ(db.finaliseDb(), 0);
    db.getLog().setChainedLog(nullptr);
}

} // namespace crashtest
