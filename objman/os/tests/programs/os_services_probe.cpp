// Child program of the OS services tests.
//   msgbox <flags>                 exits with the answer of a local message box
//   exitcode <ini> <result> <user> logs a line, exits with getStandardExitCode(result)
//   terminate | kill               ends through kosTerminateProcess / kosKillProcess
#include <cstdlib>
#include <cstring>

#include "kom_log.h"
#include "kos_config.h"
#include "kos_services.h"

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "msgbox") == 0)
        return kosMessageBoxEx(uint32_t(std::strtoul(argv[2], nullptr, 0)), "Probe caption",
                               "Probe text %d", 7);
    if (argc >= 5 && std::strcmp(argv[1], "exitcode") == 0) {
        setIniFileName(argv[2], true);
        komLog("probe result %s", argv[3]); // a program that logged ends with a termination line
        int user = std::atoi(argv[4]);
        userExitCode(true, user);
        return getStandardExitCode(std::atoi(argv[3]));
    }
    if (argc >= 2 && std::strcmp(argv[1], "terminate") == 0) kosTerminateProcess();
    if (argc >= 2 && std::strcmp(argv[1], "kill") == 0) kosKillProcess();
    return 99;
}
