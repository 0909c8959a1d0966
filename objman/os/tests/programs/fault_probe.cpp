// The crashing program of the fault handler tests. Its command line (parsed
// by komos at load) holds ini=<ini file> and mode=<how to fail>:
//   write     writes to address 0x10          read    reads address 0x10
//   library   strlen of address 0x10 (in the C library)
//   abort     abort()                          trap    a breakpoint (int3)
//   divide    integer division by zero         illegal an undefined instruction
//   nullcall  calls a null function pointer    overflow endless recursion
//   threads   two threads write to 0x10 at the same moment
//   badstack  writes to 0x10 with the stack and frame pointers ruined
//   wait      creates the file ready=<file>, waits for go=<file>, then as write
//   nodump    lowers the core limit to 0 and asks for a process dump: exit
//             code 0 when one was written, 1 when not
//   assert    fails an assertion (KOS_ASSERT) in faultProbeAssert
// The faults are made with inline assembly, so the sanitizers see nothing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <thread>

#include "kelp_test_support.h"
#include "kos_assert.h"
#include "kos_config.h"
#include "kos_process.h"

namespace {

std::string option(const char* key) {
    char value[1024];
    getIniFileStringParam(getIniFileName(), "KelpCommandLine", key, "", false, value, sizeof value);
    return value;
}

} // namespace

extern "C" {

__attribute__((noinline)) void faultProbeWrite() {
    asm volatile("movl $1, 0x10" ::: "memory");
}

__attribute__((noinline)) void faultProbeRead() {
    asm volatile("movl 0x10, %%eax" ::: "eax", "memory");
}

__attribute__((noinline)) size_t faultProbeLibrary() {
    const char* volatile text = reinterpret_cast<const char*>(0x10);
    size_t length = std::strlen(text);
    asm volatile("" ::: "memory");
    return length + 1; // not a tail call: this frame stays on the stack
}

__attribute__((noinline)) void faultProbeTrap() {
    asm volatile("int3");
}

__attribute__((noinline)) unsigned faultProbeDivide(unsigned divisor) {
    unsigned value = 7;
    asm volatile("xorl %%edx, %%edx\n\tdivl %1" : "+a"(value) : "r"(divisor) : "edx");
    return value;
}

__attribute__((noinline)) void faultProbeIllegal() {
    asm volatile("ud2");
}

__attribute__((noinline)) int faultProbeRecurse(int depth) {
    if (depth < 0) return 0;
    volatile char block[4096];
    block[depth % 4096] = char(depth);
    return faultProbeRecurse(depth + 1) + block[0];
}

__attribute__((noinline, noreturn)) void faultProbeBadStack() {
    asm volatile("movabs $0x8000000000001000, %%rax\n\t"
                 "mov %%rax, %%rsp\n\t"
                 "mov %%rax, %%rbp\n\t"
                 "movl $1, 0x10" ::
                     : "rax", "memory");
    __builtin_unreachable();
}

__attribute__((noinline)) void faultProbeAssert(int value) {
    KOS_ASSERT(value == 2);
    asm volatile("" ::: "memory");
}

} // extern "C"

int main() {
    std::string mode = option("mode");
    if (mode == "write") faultProbeWrite();
    if (mode == "read") faultProbeRead();
    if (mode == "library") return int(faultProbeLibrary());
    if (mode == "abort") std::abort();
    if (mode == "trap") faultProbeTrap();
    if (mode == "divide") return int(faultProbeDivide(0));
    if (mode == "illegal") faultProbeIllegal();
    if (mode == "nullcall") {
        void (*volatile function)() = nullptr;
        function();
    }
    if (mode == "overflow") return faultProbeRecurse(0);
    if (mode == "badstack") faultProbeBadStack();
    if (mode == "threads") {
        std::atomic<int> arrived{0};
        auto body = [&] {
            arrived.fetch_add(1);
            while (arrived.load() < 2) {
            }
            faultProbeWrite();
        };
        std::thread first(body), second(body);
        first.join();
        second.join();
    }
    if (mode == "wait") {
        kelptest::writeFile(option("ready"), "ready");
        std::string go = option("go");
        kelptest::waitFor([&] { return kelptest::fileExists(go); }, std::chrono::seconds(60));
        faultProbeWrite();
    }
    if (mode == "assert") faultProbeAssert(1);
    if (mode == "nodump") {
        rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        return kosProcessDump(ProcessDumpFullMemory) ? 0 : 1;
    }
    std::printf("fault_probe: nothing failed in mode \"%s\"\n", mode.c_str());
    return 2;
}
