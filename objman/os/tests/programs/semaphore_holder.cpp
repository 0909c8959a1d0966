// Test child for named semaphore sets.
//   semaphore_holder create <name> <count> <ready file>
//     creates the set (count 0, maximum 10), creates the ready file and
//     then keeps the set until it is killed;
//   semaphore_holder post <name> <count> <index>
//     attaches to the set, adds 1 to semaphore <index> and exits.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "process_mutex.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    uint32_t count = uint32_t(std::atoi(argv[3]));
    if (std::strcmp(argv[1], "create") == 0) {
        Semaphore set(argv[2], count, 0, 10, false);
        if (!set.create()) return 3;
        FILE* ready = std::fopen(argv[4], "w");
        if (!ready) return 4;
        std::fclose(ready);
        for (;;)
            pause();
    }
    if (std::strcmp(argv[1], "post") == 0) {
        Semaphore set(argv[2], count, 0, 10, false);
        if (!set.attach()) return 3;
        return set.relinquish(uint32_t(std::atoi(argv[4]))) ? 0 : 4;
    }
    return 2;
}
