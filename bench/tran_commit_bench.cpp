// Small-object transactions: commits per second with 1 and 10 new objects
// per transaction and 1 and 16 committers, each committer a thread with its
// own user (connection), beside SQLite in WAL mode with synchronous=FULL on
// the same file system in the same run.
//
// A transaction creates its objects (150 bytes of data each) and commits
// durably. SQLite: one file, each transaction BEGIN IMMEDIATE, an INSERT
// per object into a rowid table, COMMIT. Files go to a fresh directory below
// the current directory (KELP_BENCH_DIR overrides the parent directory).
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_database.h"
#include "database/database.h"
#include "database/db_file_table.h"
#include "dsk_buffer.h"
#include "file_services.h"
#include "files/control_file.h"
#include "files/db_file.h"
#include "kos_config.h"
#include "kos_file.h"

namespace {

constexpr uint32_t ObjectSize = 150;
constexpr int CommitsPerRound = 16; // per committer and benchmark iteration

struct Directory {
    std::string path = benchdb::freshDirectory("tran-bench");
    ~Directory() { std::filesystem::remove_all(path); }
};

// The data of an object: distinct per committer and transaction.
void fillObject(uint8_t* data, int committer, uint64_t serial, int index) {
    for (uint32_t i = 0; i < ObjectSize; ++i)
        data[i] = uint8_t(committer * 31 + serial * 7 + uint64_t(index) * 13 + i);
}

// One committer's session with an engine: runs one transaction that creates
// `objects` objects and commits it. 0 or the engine's error.
class Session {
public:
    virtual ~Session() = default;
    virtual int transaction(int objects) = 0;
};

// An engine opened in a directory, giving one session per committer.
class Engine {
public:
    virtual ~Engine() = default;
    // Empty on success, else what failed.
    virtual std::string open(const std::string& dir) = 0;
    virtual std::unique_ptr<Session> newSession(int committer, std::string& error) = 0;
    // After every session ended: whether exactly `objects` objects are
    // stored. Empty on success.
    virtual std::string verify(uint64_t objects) = 0;
    // Empty on success.
    virtual std::string close() { return {}; }
};

// Committer threads that live for the whole benchmark (each keeps its own
// session on its own thread) and run one round of transactions per call.
class Committers {
public:
    Committers(Engine& engine, int count, int objects) : _objects(objects) {
        _sessions.resize(size_t(count));
        std::vector<std::string> errors(static_cast<size_t>(count));
        std::atomic<int> ready{0};
        for (int c = 0; c < count; ++c)
            _threads.emplace_back([this, &engine, &errors, &ready, c] {
                _sessions[size_t(c)] = engine.newSession(c, errors[size_t(c)]);
                ready.fetch_add(1);
                ready.notify_all();
                run(c);
            });
        for (int n = ready.load(); n < count; n = ready.load())
            ready.wait(n);
        for (int c = 0; c < count; ++c)
            if (!_sessions[size_t(c)] && _error.empty()) _error = "session: " + errors[size_t(c)];
    }
    ~Committers() {
        {
            std::lock_guard<std::mutex> hold(_lock);
            _stop = true;
        }
        _start.notify_all();
        for (auto& t : _threads)
            t.join();
    }
    const std::string& error() const { return _error; }
    // Every committer runs CommitsPerRound transactions; returns when all are
    // done. Empty on success, else the first failure.
    std::string round() {
        std::unique_lock<std::mutex> hold(_lock);
        ++_round;
        _running = int(_threads.size());
        _start.notify_all();
        _done.wait(hold, [this] { return _running == 0; });
        return _failure;
    }

private:
    void run(int c) {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(_lock);
                _start.wait(hold, [&] { return _stop || _round != seen; });
                if (_stop) break;
                seen = _round;
            }
            std::string failure;
            Session* session = _sessions[size_t(c)].get();
            for (int i = 0; session && i < CommitsPerRound && failure.empty(); ++i)
                if (int rc = session->transaction(_objects); rc != 0)
                    failure = "transaction failed: " + std::to_string(rc);
            std::lock_guard<std::mutex> hold(_lock);
            if (!failure.empty() && _failure.empty()) _failure = failure;
            if (--_running == 0) _done.notify_all();
        }
        // Each session ends on its own thread, before the engine closes.
        _sessions[size_t(c)].reset();
    }

    const int _objects;
    std::vector<std::unique_ptr<Session>> _sessions;
    std::vector<std::thread> _threads;
    std::string _error;
    std::mutex _lock;
    std::condition_variable _start;
    std::condition_variable _done;
    uint64_t _round = 0;
    int _running = 0;
    bool _stop = false;
    std::string _failure;
};

// Arguments: objects per transaction, committers.
void commitBench(benchmark::State& state, Engine& engine) {
    const int objects = int(state.range(0));
    const int committers = int(state.range(1));
    Directory dir;
    if (std::string e = engine.open(dir.path); !e.empty()) {
        state.SkipWithError(("open: " + e).c_str());
        return;
    }
    uint64_t commits = 0;
    {
        Committers pool(engine, committers, objects);
        if (!pool.error().empty()) state.SkipWithError(pool.error().c_str());
        for (auto _ : state) {
            if (!pool.error().empty()) break;
            if (std::string e = pool.round(); !e.empty()) {
                state.SkipWithError(e.c_str());
                break;
            }
            commits += uint64_t(committers) * CommitsPerRound;
        }
    }
    if (std::string e = engine.verify(commits * uint64_t(objects)); !e.empty())
        state.SkipWithError(("verify: " + e).c_str());
    if (std::string e = engine.close(); !e.empty()) state.SkipWithError(("close: " + e).c_str());
    state.counters["commits_per_s"] =
        benchmark::Counter(double(commits), benchmark::Counter::kIsRate);
    state.counters["objects_per_s"] =
        benchmark::Counter(double(commits) * objects, benchmark::Counter::kIsRate);
}

// ---- SQLite, WAL, synchronous=FULL --------------------------------------------------

class SqliteSession : public Session {
public:
    ~SqliteSession() override {
        for (sqlite3_stmt* st : {_begin, _insert, _commit, _rollback})
            sqlite3_finalize(st);
        sqlite3_close(_db);
    }
    // Empty on success.
    std::string open(const std::string& file, int committer) {
        _committer = committer;
        if (sqlite3_open(file.c_str(), &_db) != SQLITE_OK) return "sqlite3_open";
        sqlite3_busy_timeout(_db, 60000);
        for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"})
            if (sqlite3_exec(_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                return std::string(sql) + ": " + sqlite3_errmsg(_db);
        if (sqlite3_prepare_v2(_db, "BEGIN IMMEDIATE", -1, &_begin, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(_db, "INSERT INTO objects(data) VALUES(?)", -1, &_insert, nullptr) !=
                SQLITE_OK ||
            sqlite3_prepare_v2(_db, "COMMIT", -1, &_commit, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(_db, "ROLLBACK", -1, &_rollback, nullptr) != SQLITE_OK)
            return std::string("prepare: ") + sqlite3_errmsg(_db);
        return {};
    }
    int transaction(int objects) override {
        // SQLite has no group commit: committers queue for the write lock
        // in the busy handler (sleeps that back off). A BUSY that still
        // gets through is retried.
        int rc;
        while ((rc = step(_begin)) == SQLITE_BUSY) {
        }
        if (rc != SQLITE_DONE) return rc;
        uint8_t data[ObjectSize];
        ++_serial;
        for (int i = 0; i < objects; ++i) {
            fillObject(data, _committer, _serial, i);
            sqlite3_bind_blob(_insert, 1, data, int(ObjectSize), SQLITE_TRANSIENT);
            if ((rc = step(_insert)) != SQLITE_DONE) {
                step(_rollback);
                return rc;
            }
        }
        while ((rc = step(_commit)) == SQLITE_BUSY) {
        }
        if (rc != SQLITE_DONE) {
            step(_rollback);
            return rc;
        }
        return 0;
    }

private:
    static int step(sqlite3_stmt* st) {
        int rc = sqlite3_step(st);
        sqlite3_reset(st);
        return rc;
    }
    sqlite3* _db = nullptr;
    sqlite3_stmt* _begin = nullptr;
    sqlite3_stmt* _insert = nullptr;
    sqlite3_stmt* _commit = nullptr;
    sqlite3_stmt* _rollback = nullptr;
    int _committer = 0;
    uint64_t _serial = 0;
};

class SqliteEngine : public Engine {
public:
    std::string open(const std::string& dir) override {
        _file = dir + "/objects.db";
        sqlite3* db = nullptr;
        if (sqlite3_open(_file.c_str(), &db) != SQLITE_OK) return "sqlite3_open";
        std::string error;
        for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                                "CREATE TABLE objects(id INTEGER PRIMARY KEY, data BLOB NOT NULL)"})
            if (error.empty() && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                error = std::string(sql) + ": " + sqlite3_errmsg(db);
        sqlite3_close(db);
        return error;
    }
    std::unique_ptr<Session> newSession(int committer, std::string& error) override {
        auto session = std::make_unique<SqliteSession>();
        error = session->open(_file, committer);
        if (!error.empty()) return nullptr;
        return session;
    }
    std::string verify(uint64_t objects) override {
        sqlite3* db = nullptr;
        sqlite3_stmt* st = nullptr;
        std::string error;
        if (sqlite3_open(_file.c_str(), &db) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "SELECT count(*) FROM objects", -1, &st, nullptr) != SQLITE_OK ||
            sqlite3_step(st) != SQLITE_ROW)
            error = "count";
        else if (uint64_t(sqlite3_column_int64(st, 0)) != objects)
            error = std::to_string(sqlite3_column_int64(st, 0)) + " objects stored, " +
                    std::to_string(objects) + " committed";
        sqlite3_finalize(st);
        sqlite3_close(db);
        return error;
    }

private:
    std::string _file;
};

void BM_SqliteWalFull(benchmark::State& state) {
    SqliteEngine engine;
    commitBench(state, engine);
}

// ---- this engine ---------------------------------------------------------------

// A database in its own directory: the ini file points the journals, system
// files and activity logs into it. Transactions create objects of one class
// in data file 11 through the object manager; each call goes through the
// user-call bracket as an agent's call would.
constexpr uint16_t DataFile = 11;
constexpr ClassID ObjectClass = 2100;

using benchdb::failed;

class KelpSession : public Session {
public:
    KelpSession(zev::Database& db, int committer) : _db(db), _committer(committer) {
        _buffer.resize(DskBuffer::HeaderSize + ObjectSize);
    }
    ~KelpSession() override {
        if (_handle.user) _db.signOff(_handle);
    }
    int signOn() {
        std::string name = "committer" + std::to_string(_committer);
        return _db.signOn(_handle, name.c_str(), zev::DbModeShared, zev::DbUsageUpdate, false);
    }
    int transaction(int objects) override {
        zev::DbUser* user = nullptr;
        uint64_t id = 0;
        int rc = _db.enterUserCall(_handle, user);
        if (rc != 0) return rc;
        if ((rc = _db.leaveUserCall(_db.beginTransaction(user, false, id), user)) != 0) return rc;
        ++_serial;
        for (int i = 0; i < objects; ++i) {
            DskBuffer* b = reinterpret_cast<DskBuffer*>(_buffer.data());
            std::memset(b, 0, DskBuffer::HeaderSize);
            b->file = DataFile;
            b->length = 14 + ObjectSize;
            // Instances of committer c: c << 24 upwards.
            b->oid =
                DskObjectId{ObjectClass, (uint32_t(_committer) << 24) + ++_instance, 0, 0, 0, 1};
            fillObject(b->data(), _committer, _serial, i);
            if ((rc = _db.enterUserCall(_handle, user)) != 0) return rc;
            rc = _db.leaveUserCall(_db.getObjectMgr().createObject(user, b), user);
            if (rc != 0) return abort(rc);
        }
        if ((rc = _db.enterUserCall(_handle, user)) != 0) return rc;
        rc = _db.startCommit(user);
        if (rc == 0) rc = _db.commitTransaction(user);
        rc = _db.leaveUserCall(rc, user);
        return rc != 0 ? abort(rc) : 0;
    }

private:
    int abort(int rc) {
        zev::DbUser* user = nullptr;
        if (_db.enterUserCall(_handle, user) == 0) {
            if (user->isInTransaction()) _db.abortTransaction(user);
            _db.leaveUserCall(0, user);
        }
        return rc;
    }
    zev::Database& _db;
    const int _committer;
    DskHandle _handle;
    std::vector<uint8_t> _buffer;
    uint64_t _serial = 0;
    uint32_t _instance = 0;
};

class KelpEngine : public Engine {
public:
    std::string open(const std::string& dir) override {
        const std::string path = dir + "/db/";
        if (std::string e = benchdb::prepareDirectory(dir); !e.empty()) return e;
        if (std::string e = benchdb::createDatabase(path); !e.empty()) return e;

        _db = std::make_unique<zev::Database>();
        int rc = _db->initialiseDb("bench", path.c_str(), 0);
        if (rc != 0) return failed("initialiseDb", rc);
        // The first sign-on opens the database; it stays on until the close.
        rc = _db->signOn(_owner, "bench", zev::DbModeShared, zev::DbUsageUpdate, false);
        if (rc != 0) return failed("signOn", rc);
        if (!_db->isAuditorOn()) return "the database does not journal";
        rc =
            _db->getControlFile()->assignControlRecord(DataFile, "", "data11", zev::ControlFlagNew);
        if (rc == 0) rc = _db->openDbFileByNumber(DataFile);
        zev::DbFile* file = nullptr;
        if (rc == 0) rc = _db->getOpenDbFile(DataFile, file);
        if (rc != 0) return failed("data file", rc);
        if (!file->getAuditor()) return "the data file is not journalled";
        return {};
    }
    std::unique_ptr<Session> newSession(int committer, std::string& error) override {
        auto session = std::make_unique<KelpSession>(*_db, committer);
        if (int rc = session->signOn(); rc != 0) {
            error = failed("signOn", rc);
            return nullptr;
        }
        return session;
    }
    std::string verify(uint64_t objects) override {
        zev::DbUser* user = nullptr;
        int rc = _db->enterUserCall(_owner, user);
        if (rc != 0) return failed("enterUserCall", rc);
        uint32_t count = 0;
        rc = _db->leaveUserCall(
            _db->getObjectMgr().getInstanceCount(user, DataFile, ObjectClass, count), user);
        if (rc != 0) return failed("getInstanceCount", rc);
        const zev::DbStatistics& stats = _db->getStatistics();
        if (count != objects || stats.objectCreates.load() != objects)
            return std::to_string(count) + " objects stored, " +
                   std::to_string(stats.objectCreates.load()) + " created, " +
                   std::to_string(objects) + " committed";
        return {};
    }
    std::string close() override {
        if (!_db) return {};
        if (_owner.user) _db->signOff(_owner);
        int rc = _db->finaliseDb();
        _db.reset();
        return rc != 0 ? failed("finaliseDb", rc) : std::string();
    }
    ~KelpEngine() override { close(); }

private:
    std::unique_ptr<zev::Database> _db;
    DskHandle _owner;
};

void BM_Kelp(benchmark::State& state) {
    KelpEngine engine;
    commitBench(state, engine);
}

// Each case runs both engines one right after the other, so that both meet
// about the same machine load.
void registerCases() {
    for (int objects : {1, 10})
        for (int committers : {1, 16})
            for (auto [name, fn] :
                 {std::pair{"BM_Kelp", &BM_Kelp}, std::pair{"BM_SqliteWalFull", &BM_SqliteWalFull}})
                benchmark::RegisterBenchmark(name, fn)
                    ->ArgNames({"objects", "committers"})
                    ->Args({objects, committers})
                    ->UseRealTime()
                    ->MinTime(1.0);
}

} // namespace

int main(int argc, char** argv) {
    KOSFile::suppressDialogs();
    registerCases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
