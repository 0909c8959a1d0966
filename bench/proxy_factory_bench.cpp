// The proxy factory's createInst beside newProxy for the same identifiers,
// in the same run: the difference is the class look-up and the typed
// construction; both allocate one proxy from the proxy heap and delete it.
#include <benchmark/benchmark.h>

#include <vector>

#include "dsk_object.h"
#include "proxy_factory.h"

namespace {

// Identifiers over the whole range: classes with a proxy of their own,
// served by a superclass's proxy, plain, folded, transient, beyond the table.
std::vector<DskObjectId> identifiers() {
    const ClassID classIds[] = {1,    2,    3,    12,   27,   72,   79,   88,   96,   115,
                                273,  601,  77,   87,   183,  768,  1281, 2048, 4096, 0x4048};
    std::vector<DskObjectId> oids;
    for (int round = 0; round < 50; ++round)
        for (ClassID classId : classIds) {
            DskObjectId oid{};
            oid.classId = classId;
            oid.instId = InstanceID(round + 1);
            oids.push_back(oid);
        }
    return oids;
}

template <DskObject* (*make)(const DskObjectId&)> void run(benchmark::State& state) {
    const std::vector<DskObjectId> oids = identifiers();
    for (auto _ : state) {
        for (const DskObjectId& oid : oids) {
            DskObject* proxy = make(oid);
            benchmark::DoNotOptimize(proxy);
            delete proxy;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(oids.size()));
}

DskObject* factory(const DskObjectId& oid) {
    return createInst(oid);
}

DskObject* plain(const DskObjectId& oid) {
    return newProxy(oid);
}

void BM_CreateInst(benchmark::State& state) {
    run<factory>(state);
}
void BM_NewProxy(benchmark::State& state) {
    run<plain>(state);
}

BENCHMARK(BM_CreateInst);
BENCHMARK(BM_NewProxy);

} // namespace

BENCHMARK_MAIN();
