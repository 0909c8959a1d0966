// The index B-tree beside LMDB and SQLite, in one run on one file system:
// inserts and look-ups of the same 200,000 keys, in ascending and in random
// order, with the working set inside the cache (a cache larger than the
// tree) and outside it (a 1 MiB cache for this tree and for SQLite; LMDB has
// no cache of its own and always reads through the OS page cache).
//
// Every engine runs without durability per operation: this tree unjournalled
// with one flush at the end of the inserts, LMDB in one write transaction
// with MDB_NOSYNC, SQLite in one transaction with synchronous=OFF. Keys are
// u32 instance numbers (object index entries of class 5; INTEGERKEY in LMDB;
// the rowid in SQLite), the data an 8-byte record offset. Files go to a
// fresh directory below the current directory (KELP_BENCH_DIR overrides the
// parent directory).
#include <benchmark/benchmark.h>

#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cache/cache_mgr.h"
#include "files/db_file.h"
#include "index/btree.h"
#include "journal/transaction_table.h"
#include "kos_file.h"

namespace {

using namespace zev;

constexpr uint32_t KeyCount = 200000;
constexpr uint64_t LargeCache = 256ull << 20;
constexpr uint64_t SmallCache = 1ull << 20;

enum Order { Sequential = 0, Random = 1 };

const std::vector<uint32_t>& keys(int order) {
    static std::vector<uint32_t> sets[2];
    std::vector<uint32_t>& set = sets[order];
    if (set.empty()) {
        set.resize(KeyCount);
        for (uint32_t i = 0; i < KeyCount; ++i)
            set[i] = i + 1;
        if (order == Random) {
            // Distinct keys spread over the whole u32 range, in random order.
            for (uint32_t& k : set)
                k = k * 2654435761u;
            std::shuffle(set.begin(), set.end(), std::mt19937(42));
        }
    }
    return set;
}

std::string benchDirectory() {
    const char* parent = std::getenv("KELP_BENCH_DIR");
    std::string pattern = std::string(parent ? parent : ".") + "/btree-bench-XXXXXX";
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (!::mkdtemp(text.data())) std::abort();
    return text.data();
}

struct Directory {
    std::string path = benchDirectory();
    ~Directory() { std::filesystem::remove_all(path); }
};

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "btree bench: %s failed\n", what);
        std::abort();
    }
}

// ---- this tree ----------------------------------------------------------------

struct KelpTree {
    KelpTree(const std::string& dir, uint64_t cacheBytes)
        : file(nullptr, 42), cache(nullptr, nullptr), storage(&file, &cache), tree("Obj BTree", 1),
          user("bench", 1, nullptr, 0) {
        check(file.open(dir.c_str(), "index.dat", 0, 0x300) == 0, "open");
        check(file.create(1 << 20, 1 << 20, 95, true) == 0, "create");
        check(cache.initialise(&file, cacheBytes, 0) == 0, "cache");
        tree.attach(&storage, nullptr, 2048, 95);
    }
    ~KelpTree() { cache.detachFile(42); }
    void insert(const std::vector<uint32_t>& set) {
        uint8_t e[ObjectIndexEntry::Size];
        for (uint32_t k : set) {
            ObjectIndexEntry::make(e, 5, k, 1000 + uint64_t(k));
            check(tree.atPut(&user, e) == 0, "atPut");
        }
        check(cache.flushAll() == 0, "flush");
        check(file.commitHeader() == 0, "header");
    }
    uint64_t lookup(const std::vector<uint32_t>& set) {
        uint8_t e[ObjectIndexEntry::Size];
        uint64_t sum = 0;
        for (uint32_t k : set) {
            ObjectIndexEntry::make(e, 5, k, 0);
            check(tree.atGet(&user, e) == 0, "atGet");
            sum += le::getU64(e + ObjectIndexEntry::DataOffset);
        }
        return sum;
    }

    DbFile file;
    CacheMgr cache;
    FileBTreeStorage storage;
    ObjectIndexTree tree;
    DbUser user;
};

void BM_KelpInsert(benchmark::State& state) {
    const auto& set = keys(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        Directory dir;
        auto t = std::make_unique<KelpTree>(dir.path, state.range(1) ? LargeCache : SmallCache);
        state.ResumeTiming();
        t->insert(set);
        state.PauseTiming();
        t.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * KeyCount);
}

void BM_KelpLookup(benchmark::State& state) {
    const auto& set = keys(int(state.range(0)));
    Directory dir;
    auto t = std::make_unique<KelpTree>(dir.path, state.range(1) ? LargeCache : SmallCache);
    t->insert(set);
    std::vector<uint32_t> probes = set;
    std::shuffle(probes.begin(), probes.end(), std::mt19937(7));
    for (auto _ : state)
        benchmark::DoNotOptimize(t->lookup(probes));
    state.SetItemsProcessed(int64_t(state.iterations()) * KeyCount);
}

// ---- LMDB -----------------------------------------------------------------------

struct Lmdb {
    explicit Lmdb(const std::string& dir) {
        check(mdb_env_create(&env) == 0, "mdb_env_create");
        check(mdb_env_set_mapsize(env, size_t(1) << 30) == 0, "mapsize");
        check(mdb_env_open(env, dir.c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0600) == 0, "open");
        MDB_txn* txn;
        check(mdb_txn_begin(env, nullptr, 0, &txn) == 0, "txn");
        check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi) == 0, "dbi");
        check(mdb_txn_commit(txn) == 0, "commit");
    }
    ~Lmdb() { mdb_env_close(env); }
    void insert(const std::vector<uint32_t>& set) {
        MDB_txn* txn;
        check(mdb_txn_begin(env, nullptr, 0, &txn) == 0, "txn");
        for (uint32_t k : set) {
            uint64_t v = 1000 + uint64_t(k);
            MDB_val key{sizeof k, &k}, val{sizeof v, &v};
            check(mdb_put(txn, dbi, &key, &val, MDB_NOOVERWRITE) == 0, "put");
        }
        check(mdb_txn_commit(txn) == 0, "commit");
        check(mdb_env_sync(env, 1) == 0, "sync");
    }
    uint64_t lookup(const std::vector<uint32_t>& set) {
        MDB_txn* txn;
        check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0, "txn");
        uint64_t sum = 0;
        for (uint32_t k : set) {
            MDB_val key{sizeof k, &k}, val;
            check(mdb_get(txn, dbi, &key, &val) == 0, "get");
            uint64_t v;
            std::memcpy(&v, val.mv_data, sizeof v);
            sum += v;
        }
        mdb_txn_abort(txn);
        return sum;
    }
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
};

void BM_LmdbInsert(benchmark::State& state) {
    const auto& set = keys(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        Directory dir;
        auto db = std::make_unique<Lmdb>(dir.path);
        state.ResumeTiming();
        db->insert(set);
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * KeyCount);
}

void BM_LmdbLookup(benchmark::State& state) {
    const auto& set = keys(int(state.range(0)));
    Directory dir;
    Lmdb db(dir.path);
    db.insert(set);
    std::vector<uint32_t> probes = set;
    std::shuffle(probes.begin(), probes.end(), std::mt19937(7));
    for (auto _ : state)
        benchmark::DoNotOptimize(db.lookup(probes));
    state.SetItemsProcessed(int64_t(state.iterations()) * KeyCount);
}

// ---- SQLite -----------------------------------------------------------------------

struct Sqlite {
    Sqlite(const std::string& dir, uint64_t cacheBytes) {
        check(sqlite3_open((dir + "/t.db").c_str(), &db) == SQLITE_OK, "sqlite3_open");
        exec("PRAGMA synchronous=OFF");
        exec("PRAGMA journal_mode=MEMORY");
        exec(("PRAGMA cache_size=-" + std::to_string(cacheBytes / 1024)).c_str());
        exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER)");
    }
    ~Sqlite() { sqlite3_close(db); }
    void exec(const char* sql) {
        check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == 0, sql);
    }
    void insert(const std::vector<uint32_t>& set) {
        exec("BEGIN");
        sqlite3_stmt* st;
        check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?)", -1, &st, nullptr) == 0, "prep");
        for (uint32_t k : set) {
            sqlite3_bind_int64(st, 1, k);
            sqlite3_bind_int64(st, 2, 1000 + int64_t(k));
            check(sqlite3_step(st) == SQLITE_DONE, "insert");
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        exec("COMMIT");
    }
    // One read transaction, as for LMDB (autocommit would revalidate the
    // page cache on every statement).
    uint64_t lookup(const std::vector<uint32_t>& set) {
        exec("BEGIN");
        sqlite3_stmt* st;
        check(sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k=?", -1, &st, nullptr) == 0, "prep");
        uint64_t sum = 0;
        for (uint32_t k : set) {
            sqlite3_bind_int64(st, 1, k);
            check(sqlite3_step(st) == SQLITE_ROW, "select");
            sum += uint64_t(sqlite3_column_int64(st, 0));
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        exec("COMMIT");
        return sum;
    }
    sqlite3* db = nullptr;
};

void BM_SqliteInsert(benchmark::State& state) {
    const auto& set = keys(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        Directory dir;
        auto db = std::make_unique<Sqlite>(dir.path, state.range(1) ? LargeCache : SmallCache);
        state.ResumeTiming();
        db->insert(set);
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * KeyCount);
}

void BM_SqliteLookup(benchmark::State& state) {
    const auto& set = keys(int(state.range(0)));
    Directory dir;
    Sqlite db(dir.path, state.range(1) ? LargeCache : SmallCache);
    db.insert(set);
    std::vector<uint32_t> probes = set;
    std::shuffle(probes.begin(), probes.end(), std::mt19937(7));
    for (auto _ : state)
        benchmark::DoNotOptimize(db.lookup(probes));
    state.SetItemsProcessed(int64_t(state.iterations()) * KeyCount);
}

// Arguments: key order (0 sequential, 1 random), cache (1 inside, 0 outside).
void orders(benchmark::internal::Benchmark* b) {
    b->ArgNames({"random", "incache"});
    for (int order : {0, 1})
        for (int inCache : {1, 0})
            b->Args({order, inCache});
    b->Unit(benchmark::kMillisecond)->Iterations(3);
}
void ordersOnly(benchmark::internal::Benchmark* b) {
    b->ArgNames({"random", "incache"});
    for (int order : {0, 1})
        b->Args({order, 1});
    b->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(BM_KelpInsert)->Apply(orders);
BENCHMARK(BM_LmdbInsert)->Apply(ordersOnly);
BENCHMARK(BM_SqliteInsert)->Apply(orders);
BENCHMARK(BM_KelpLookup)->Apply(orders);
BENCHMARK(BM_LmdbLookup)->Apply(ordersOnly);
BENCHMARK(BM_SqliteLookup)->Apply(orders);

} // namespace

int main(int argc, char** argv) {
    KOSFile::suppressDialogs();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
