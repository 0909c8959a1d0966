// The persistent object cache over a real, journalled database: gets of
// cached objects from 1, 4 and 16 threads (each thread a process of its own)
// and commits of 1,000 new objects through the cache, beside the same reads
// and commits straight through the database agent, in the same run.
//
// The database holds 10,000 objects of 200 data bytes in data file 11; the
// cache (64 MB) holds them all after a warming read, so a cached get is a
// hit. A direct get asks the database agent for the image each time. A
// cache commit creates its objects in cache buffers and ends the
// transaction through the cache (one put per image, the commit and end at
// the agent); a direct commit creates the same images through the agent.
// Files go to a fresh directory below the current directory
// (KELP_BENCH_DIR overrides the parent directory).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_database.h"
#include "cache/persistent_cache_mgr.h"
#include "cache_test_agents.h"
#include "database/database.h"
#include "db_agent.h"
#include "db_server_agent.h"
#include "fake_kernel_agents.h"

namespace {

using kelptest::DbServerAgent;
using kelptest::TestCacheProcess;

constexpr uint16_t DataFile = 11;
constexpr ClassID ObjectClass = 2100;
constexpr uint32_t DataLength = 200;
constexpr uint32_t Objects = 10000;
constexpr uint32_t CommitObjects = 1000;
constexpr unsigned MaxThreads = 16;
constexpr uint32_t CacheSize = 64u << 20;

DskObjectId oidOf(uint32_t instance) {
    return DskObjectId{ObjectClass, instance, NullClassId, 0, 0, 0};
}

[[noreturn]] void die(const std::string& what, int rc) {
    std::fprintf(stderr, "object_cache_bench: %s failed: %d\n", what.c_str(), rc);
    std::exit(1);
}

// A new database with its system files and data file 11, closed cleanly.
void createDatabase(const std::string& path) {
    if (std::string e = benchdb::createDatabase(path); !e.empty()) die(e, 0);
    zev::Database db;
    int rc = db.initialiseDb("cache", path.c_str(), 0);
    DskHandle handle;
    if (rc == 0) rc = db.signOn(handle, "creator", zev::DbModeShared, zev::DbUsageUpdate, false);
    if (rc == 0)
        rc = db.getControlFile()->assignControlRecord(DataFile, "", "data11", zev::ControlFlagNew);
    if (rc == 0) rc = db.openDbFileByNumber(DataFile);
    if (rc == 0) rc = db.signOff(handle);
    if (rc == 0) rc = db.finaliseDb();
    if (rc) die("data file", rc);
}

// An image of an object of the benchmark in a buffer of its own.
struct Image {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(DskBuffer::HeaderSize + DataLength);
    DskBuffer* get() { return reinterpret_cast<DskBuffer*>(bytes.data()); }
    // Header for a read (edition 0) or a creation (edition 1, CREATED).
    DskBuffer* prepare(uint32_t instance, bool create) {
        DskBuffer* b = get();
        std::memset(b, 0, DskBuffer::HeaderSize);
        b->file = DataFile;
        b->length = DskBuffer::OidSize + DataLength;
        b->oid = oidOf(instance);
        if (create) {
            b->oid.edition = 1;
            b->flag = DskBuffer::CREATED;
            std::memcpy(b->data(), kelptest::testData(DataLength, instance).data(), DataLength);
        }
        return b;
    }
};

// The database, its server agent, the cache and one process per thread,
// made once for the whole run.
struct Setup {
    std::string dir = benchdb::freshDirectory("cache-bench");
    zev::DbAgent* agent = nullptr;
    std::unique_ptr<DbServerAgent> server;
    kelptest::FakeNodeAgent node;
    std::unique_ptr<PersistentCacheMgr> cache;
    std::vector<std::unique_ptr<TestCacheProcess>> processes;
    std::vector<DskHandle> handles; // direct users, one per thread
    std::atomic<uint32_t> nextInstance{Objects};

    Setup() {
        if (std::string e = benchdb::prepareDirectory(dir); !e.empty()) die(e, 0);
        const std::string path = dir + "/db/";
        createDatabase(path);

        agent = static_cast<zev::DbAgent*>(DbAgentInterface::getPersistentDbAgentInterface());
        if (!agent) die("agent", 0);
        if (int rc = agent->createDatabase()) die("agent database", rc);
        if (int rc = agent->initialize("cache", path.c_str(), 0)) die("open", rc);
        server = std::make_unique<DbServerAgent>(*agent, DataFile, "data11");
        cache = std::make_unique<PersistentCacheMgr>(&node, CacheSize);
        if (int rc = cache->initialise(CacheSize / 20, 500, 2)) die("cache", rc);
        for (unsigned i = 0; i < MaxThreads; ++i) {
            processes.push_back(std::make_unique<TestCacheProcess>(*server, i + 1));
            const std::string name = "process" + std::to_string(i);
            if (int rc = server->signOn(processes.back().get(), name.c_str())) die("signOn", rc);
            DskHandle handle;
            const std::string direct = "direct" + std::to_string(i);
            if (int rc = agent->userSignOn(handle, direct.c_str(), zev::DbModeShared,
                                           zev::DbUsageUpdate, false))
                die("userSignOn", rc);
            handles.push_back(handle);
        }

        // The objects the gets read, committed through the agent; then read
        // once through the cache so that every get is a hit.
        Image image;
        uint64_t id = 0;
        if (int rc = agent->beginTransaction(handles[0], false, id)) die("begin", rc);
        for (uint32_t i = 1; i <= Objects; ++i)
            if (int rc = agent->createObject(handles[0], image.prepare(i, true))) die("create", rc);
        commitDirect(handles[0]);
        for (uint32_t i = 1; i <= Objects; ++i) {
            CacheBuffer* buffer = nullptr;
            if (int rc = cache->readObjectBuffer(oidOf(i), buffer, DskBuffer::OidSize + DataLength,
                                                 processes[0].get()))
                die("warming read", rc);
            buffer->unnail(processes[0].get());
        }
    }

    ~Setup() {
        cache.reset();
        for (auto& p : processes) server->signOff(p.get());
        for (DskHandle& h : handles) agent->userSignOff(h);
        agent->finalize();
        DbAgentInterface::destroy(agent);
        std::filesystem::remove_all(dir);
    }

    void commitDirect(const DskHandle& handle) {
        if (int rc = agent->commitTransaction(handle)) die("commit", rc);
        if (int rc = agent->endTransaction(handle)) die("end", rc);
    }
};

Setup* setup = nullptr;

// A cheap spread of instances over the stored objects.
uint32_t instanceAt(uint64_t n, unsigned thread) {
    return uint32_t((n * 7919 + thread * 104729) % Objects) + 1;
}

void BM_CachedGet(benchmark::State& state) {
    TestCacheProcess* process = setup->processes[size_t(state.thread_index())].get();
    uint64_t n = 0;
    for (auto _ : state) {
        CacheBuffer* buffer = nullptr;
        int rc = setup->cache->readObjectBuffer(oidOf(instanceAt(n++, state.thread_index())),
                                                buffer, DskBuffer::OidSize + DataLength, process);
        if (rc) {
            state.SkipWithError("readObjectBuffer failed");
            break;
        }
        benchmark::DoNotOptimize(buffer->getDskBuffer()->data()[0]);
        buffer->unnail(process);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_DirectGet(benchmark::State& state) {
    const DskHandle handle = setup->handles[size_t(state.thread_index())];
    Image image;
    uint64_t n = 0;
    for (auto _ : state) {
        DskBuffer* b = image.prepare(instanceAt(n++, state.thread_index()), false);
        if (setup->agent->getObject(handle, b)) {
            state.SkipWithError("getObject failed");
            break;
        }
        benchmark::DoNotOptimize(b->data()[0]);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_CacheCommit(benchmark::State& state) {
    TestCacheProcess* process = setup->processes[0].get();
    ObjectCacheMgr& cache = *setup->cache;
    const std::vector<uint8_t> data = kelptest::testData(DataLength, 7);
    for (auto _ : state) {
        if (process->begin(cache)) {
            state.SkipWithError("begin failed");
            break;
        }
        const uint32_t first = setup->nextInstance.fetch_add(CommitObjects) + 1;
        for (uint32_t i = 0; i < CommitObjects; ++i)
            if (process->create(cache, oidOf(first + i), data)) {
                state.SkipWithError("create failed");
                return;
            }
        if (process->commit(cache)) {
            state.SkipWithError("commit failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * CommitObjects);
}

void BM_DirectCommit(benchmark::State& state) {
    const DskHandle handle = setup->handles[0];
    Image image;
    for (auto _ : state) {
        uint64_t id = 0;
        if (setup->agent->beginTransaction(handle, false, id)) {
            state.SkipWithError("begin failed");
            break;
        }
        const uint32_t first = setup->nextInstance.fetch_add(CommitObjects) + 1;
        for (uint32_t i = 0; i < CommitObjects; ++i)
            if (setup->agent->createObject(handle, image.prepare(first + i, true))) {
                state.SkipWithError("create failed");
                return;
            }
        setup->commitDirect(handle);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * CommitObjects);
}

// Gets: each thread count once through the cache, once direct; commits
// likewise. Repeated, with medians reported.
BENCHMARK(BM_CachedGet)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DirectGet)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CacheCommit)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DirectCommit)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    setup = new Setup();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete setup;
    return 0;
}
