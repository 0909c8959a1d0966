// Test helper: opens a file with a given share mode and holds it open until
// killed. Arguments: <file> <share mode> <ready marker file>. The marker is
// created once the file is open; exit code 2 when the open fails.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "kos_file.h"

int main(int argc, char** argv) {
    if (argc != 4) return 1;
    KOSBasicFile file;
    int result = file.open(argv[1], KOSFile::ModeReadWrite, KOSFile::ShareMode(std::atoi(argv[2])),
                           KOSFile::AccessNormal, KOSFile::OpenAlways);
    if (result != 0) {
        std::fprintf(stderr, "open failed: %d\n", result);
        return 2;
    }
    FILE* ready = std::fopen(argv[3], "w");
    if (!ready) return 3;
    std::fclose(ready);
    for (;;)
        pause();
}
