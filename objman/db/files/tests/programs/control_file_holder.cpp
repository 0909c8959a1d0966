// Test helper: holds a database's control file until killed. Arguments:
// <database directory> <load|update> <ready file> [ini=<file>]. "load"
// opens the control file read-only as an open database does, "update" takes
// update rights. The ready file receives the result number once the attempt
// is over; the program then waits for its end (exit code 2 when it failed).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "files/control_file.h"

int main(int argc, char** argv) {
    if (argc < 4) return 1;
    zev::ControlFile control(argv[1]);
    int result = std::strcmp(argv[2], "update") == 0 ? control.openForUpdate()
                                                     : control.loadControlFile();
    // Written beside the ready file and renamed, so the waiter never reads
    // half a number.
    char temporary[4096];
    std::snprintf(temporary, sizeof temporary, "%s.tmp", argv[3]);
    FILE* ready = std::fopen(temporary, "w");
    if (!ready) return 3;
    std::fprintf(ready, "%d\n", result);
    std::fclose(ready);
    if (std::rename(temporary, argv[3]) != 0) return 3;
    if (result != 0) return 2;
    for (;;)
        pause();
}
