// Test child: takes the named process mutex, creates the ready file and
// then holds the mutex until it is killed.
#include <cstdio>
#include <unistd.h>

#include "process_mutex.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ProcessMutex mutex(argv[1]);
    if (!mutex.acquire()) return 3;
    FILE* ready = std::fopen(argv[2], "w");
    if (!ready) return 4;
    std::fclose(ready);
    for (;;)
        pause();
}
