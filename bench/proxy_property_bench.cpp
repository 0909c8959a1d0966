// What the entry frame and the proxy cost: an Integer property read through
// DskObject::getProperty (the proxy builds its cells, the entry finds the
// thread's process, counts, checks and calls the agent) beside a direct call
// of the same test-agent operation with cells built once, in the same run.
// The test agent keeps the object in memory and does not record calls here,
// so the difference is the proxy and the frame.
#include <benchmark/benchmark.h>

#include "dsk_object.h"
#include "fake_kernel_agents.h"
#include "kom.h"

namespace {

struct Setup {
    kelptest::InstalledNodeAgent node;
    kelptest::FakeProcessAgent* agent = nullptr;
    DskObject object;

    Setup() {
        agent = kelptest::signOnThread(node.agent);
        object = DskObject(agent->addObject(12));
        object.setProperty("count", int32_t(42));
        object.setProperty(KomClassFeatureLevel{12, 3, 1}, int32_t(43));
        agent->log.setRecording(false);
    }
    ~Setup() { komSignOff(nullptr, 0); }
};

Setup& setup() {
    static Setup* made = new Setup();
    return *made;
}

void proxyReadByName(benchmark::State& state) {
    DskObject& object = setup().object;
    int32_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(object.getProperty("count", value, 1));
        benchmark::DoNotOptimize(value);
    }
}

void directReadByName(benchmark::State& state) {
    Setup& s = setup();
    DskObjectId oid = s.object.getOid();
    DskParam feature{}, result{};
    feature.header.format = DSKCSTRING;
    feature.body.pText = const_cast<char*>("count");
    for (auto _ : state) {
        result.header.format = DSKINTEGER;
        benchmark::DoNotOptimize(s.agent->getProperty(&oid, &feature, &result, 1));
        benchmark::DoNotOptimize(result.body.integer);
    }
}

void proxyReadByFeature(benchmark::State& state) {
    DskObject& object = setup().object;
    int32_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(object.getProperty(KomClassFeatureLevel{12, 3, 1}, value, 1));
        benchmark::DoNotOptimize(value);
    }
}

void directReadByFeature(benchmark::State& state) {
    Setup& s = setup();
    DskObjectId oid = s.object.getOid();
    DskParam feature, result{};
    setFeatureCell(feature, KomClassFeatureLevel{12, 3, 1});
    for (auto _ : state) {
        result.header.format = DSKINTEGER;
        benchmark::DoNotOptimize(s.agent->getProperty(&oid, &feature, &result, 1));
        benchmark::DoNotOptimize(result.body.integer);
    }
}

BENCHMARK(proxyReadByName);
BENCHMARK(directReadByName);
BENCHMARK(proxyReadByFeature);
BENCHMARK(directReadByFeature);

} // namespace

BENCHMARK_MAIN();
