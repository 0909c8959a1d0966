// What a method descriptor costs: an external method called through its
// bound descriptor (atomic entry load, exception guard) beside a direct call
// through the same function pointer; and a method found in a type's table
// by number (one hash probe) beside the same method found by name (a walk
// of the table), in one run. The library is the descriptor tests' method
// library, loaded by name from the program's folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "descriptors/method_desc.h"
#include "descriptors/type_desc.h"
#include "dll_desc.h"
#include "dsk_buffer.h"
#include "dsk_mem_schema.h"
#include "kom_types.h"
#include "bootstrap_schema_agent.h"
#include "library/library_table.h"

namespace {

// The receiver and cells of one call.
struct CallCells {
    DskBuffer receiver{};
    DskParam parameter{};
    DskParam result{};
    CallCells() {
        receiver.oid.instId = 1;
        parameter.header.format = DSKINTEGER;
        parameter.body.integer = 2;
    }
};

constexpr int MethodCount = 64;

struct Setup {
    kelptest::TableSchemaAgent agent;
    std::unique_ptr<ExtObjMethodDesc> external;
    ExtMethodEntry direct = nullptr;
    DskMemPrimType* type = nullptr;
    std::unique_ptr<PrimitiveDesc> primitive;
    std::vector<std::string> names;

    Setup() {
        DllDesc* library = nullptr;
        if (agent.getLibrary("kdesct_methods", &library, true)) die("library kdesct_methods");
        MethodDescInit init;
        init.schemaAgent = &agent;
        init.name = "add";
        init.number = 1001;
        init.library = library;
        init.entryPoint = "kdesctObjectAdd";
        init.typeNo = 300;
        external = std::make_unique<ExtObjMethodDesc>(init);
        if (external->bind()) die("bind kdesctObjectAdd");
        direct = reinterpret_cast<ExtMethodEntry>(library->getMethod("kdesctObjectAdd", false));

        type = new DskMemPrimType("BenchType", 4, 1000, 0, 0);
        type->referenceInc();
        for (int i = 0; i < MethodCount; ++i) {
            names.push_back("method" + std::to_string(i));
            DskMemMethodValues values;
            values.name = names.back().c_str();
            values.number = uint16_t(1001 + i);
            values.entrypoint = "kdesctObjectAdd";
            if (type->addMethod(new DskMemExternalMethod(values))) die("addMethod");
        }
        primitive = std::make_unique<PrimitiveDesc>(&agent, *type);
        if (primitive->getConstructionResult() || primitive->methods().size() != MethodCount)
            die("primitive descriptor");
    }
    [[noreturn]] static void die(const char* what) {
        std::fprintf(stderr, "set-up failed: %s\n", what);
        std::exit(1);
    }
};

Setup& setup() {
    static Setup* made = new Setup();
    return *made;
}

void externalCallThroughDescriptor(benchmark::State& state) {
    Setup& s = setup();
    CallCells c;
    MethodCall call{&c.receiver, nullptr, &c.parameter, &c.result};
    for (auto _ : state) benchmark::DoNotOptimize(s.external->call(call));
}
BENCHMARK(externalCallThroughDescriptor);

void directCallThroughPointer(benchmark::State& state) {
    Setup& s = setup();
    CallCells c;
    ExtMethodEntry entry = s.direct;
    benchmark::DoNotOptimize(entry);
    for (auto _ : state) benchmark::DoNotOptimize(entry(&c.receiver, &c.parameter, &c.result));
}
BENCHMARK(directCallThroughPointer);

void methodLookUpByNumber(benchmark::State& state) {
    Setup& s = setup();
    DskParam message{};
    message.header.format = DSKINTEGER;
    int i = 0;
    for (auto _ : state) {
        message.body.integer = 1001 + (i++ % MethodCount);
        MethodDesc* found = nullptr;
        benchmark::DoNotOptimize(s.primitive->findMethod(found, &message));
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(methodLookUpByNumber);

void methodLookUpByName(benchmark::State& state) {
    Setup& s = setup();
    int i = 0;
    for (auto _ : state) {
        MethodDesc* found = nullptr;
        benchmark::DoNotOptimize(
            s.primitive->findMethodDescByName(found, s.names[i++ % MethodCount].c_str()));
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(methodLookUpByName);

} // namespace

BENCHMARK_MAIN();
