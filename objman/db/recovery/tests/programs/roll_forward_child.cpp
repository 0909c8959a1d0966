// Test helper of the roll-forward test: opens a restored database with a
// roll-forward to a stop time, optionally killing itself (SIGKILL) at the
// n-th pass of a named crash point.
//
// Arguments: <ini file> <database path> <stop date> <stop time> [<point> <n>]
// (the stop time as a DskTimeStamp's julian day and milliseconds).
// Writes the number of passes of the point to stdout and ends 0 after the
// roll-forward and a clean close; 10 + the error's last two digits when the
// open fails.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/crash_points.h"
#include "database/database.h"
#include "kos_config.h"

namespace {

const char* pointName = nullptr;
long killAt = 0;
long passes = 0;

void onCrashPoint(const char* name) {
    if (!pointName || std::strcmp(name, pointName) != 0) return;
    ++passes;
    if (passes == killAt) ::kill(::getpid(), SIGKILL);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 7) return 2;
    setIniFileName(argv[1], true);
    zev::RollForwardRequest request;
    request.toDateTime = true;
    request.stopTime.date = DskDate(std::strtoul(argv[3], nullptr, 10));
    request.stopTime.time = DskTime(std::strtoul(argv[4], nullptr, 10));
    if (argc == 7) {
        pointName = argv[5];
        killAt = std::atol(argv[6]);
    }
    zev::setCrashPointHook(onCrashPoint);
    int rc = 0;
    {
        zev::Database db;
        db.setRollForwardRequest(&request);
        rc = db.initialiseDb("rf", argv[2], 0);
        db.setRollForwardRequest(nullptr);
        if (rc == 0) rc = db.finaliseDb();
    }
    std::printf("%ld\n", passes);
    std::fflush(stdout);
    return rc == 0 ? 0 : 10 + rc % 100;
}
