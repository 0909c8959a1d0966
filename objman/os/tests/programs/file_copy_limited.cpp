// Child program of the file services tests: copies a file under a file size
// limit, so that the copy fails half way.
//   file_copy_limited <from> <to> <limit in bytes>
// Exits with 0 when the copy failed with 5034 and errno EFBIG, else 1.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/resource.h>

#include "file_services.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = std::strtoul(argv[3], nullptr, 10);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    int result = kosFileCopy(argv[1], argv[2], false);
    return result == KOS_FE_COPY && errno == EFBIG ? 0 : 1;
}
