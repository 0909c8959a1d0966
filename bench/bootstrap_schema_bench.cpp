// Loading the bootstrap schema beside a plain walk of the same resource's
// 21 sections that builds no objects, in the same run: the difference is
// the cost of making, linking and numbering the in-memory elements.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "dll_desc.h"
#include "dsk_mem_schema.h"
#include "kom_obj.h"

namespace {

constexpr size_t RecordSizes[21] = {64, 38, 36, 116, 62, 108, 106, 102, 189, 63, 31,
                                    168, 164, 93, 93, 62, 125, 100, 66, 66, 95};

const std::string& resource() {
    static const std::string bytes = [] {
        DllDesc library("komscm", true);
        uint32_t size = 0;
        const void* data = library.getResource(1024, 1, size);
        return data ? std::string(static_cast<const char*>(data), size) : std::string();
    }();
    return bytes;
}

void plainWalk(benchmark::State& state) {
    const std::string& bytes = resource();
    for (auto _ : state) {
        size_t pos = bytes.find('\0') + 1;
        size_t records = 0;
        while (pos < bytes.size()) {
            pos += 62;
            for (unsigned s = 0; s < 21; ++s) {
                const size_t endByte = s == 16 ? 62 : 0;
                while (bytes[pos + endByte] != 0) {
                    pos += RecordSizes[s];
                    ++records;
                }
                pos += RecordSizes[s];
            }
        }
        benchmark::DoNotOptimize(records);
    }
}

void loadBootstrapSchema(benchmark::State& state) {
    for (auto _ : state) {
        DskMemSchema* schema = nullptr;
        if (DskMemSchema::loadBootstrapSchema(schema, "6.1.4") != 0) {
            state.SkipWithError("the bootstrap schema does not load");
            break;
        }
        releaseKomObj(schema);
    }
}

} // namespace

BENCHMARK(plainWalk);
BENCHMARK(loadBootstrapSchema);
BENCHMARK_MAIN();
