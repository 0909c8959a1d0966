// The other process of the shared-memory tests:
//   shm_peer <block name> <event name>
// attaches to the block (learning its size) and to the events
// "<event name>-req" and "<event name>-rep", then serves requests: at each
// request it reads the number n at offset 0 and writes n * 2 at offset 8,
// its process id at offset 12 and the block size it learned at offset 16,
// then signals the reply. n = 0 ends it with exit code 0. Exit codes: 1 the
// block could not be attached (its last error is printed), 2 the events
// could not be attached, 3 no request came within 60 seconds.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "event.h"
#include "kos_shared_memory.h"

int main(int argc, char** argv) {
    if (argc < 3) return 4;
    SharedMemory block(argv[1], 0);
    if (!block.attach()) {
        std::printf("attach error %u\n", block.getLastError());
        return 1;
    }
    ProcessEvent request((std::string(argv[2]) + "-req").c_str(), false);
    ProcessEvent reply((std::string(argv[2]) + "-rep").c_str(), false);
    if (request.attach() || reply.attach()) return 2;
    for (;;) {
        if (!request.wait(60000)) return 3;
        uint32_t n = 0;
        block.get(&n, sizeof n, 0);
        uint32_t answer[3] = {n * 2, uint32_t(getpid()), block.getSize()};
        block.put(answer, sizeof answer, 8);
        reply.cause();
        if (n == 0) return 0;
    }
}
