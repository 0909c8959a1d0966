// Test child for the log: writes to the process log as its arguments ask.
//   scenario=lines count=N tag=T   N info lines "T line 000001 ...", padded
//   scenario=hello [suppress=1] [big=1]
//                                  (a log line of 1200 characters first,)
//                                  a log line through the process log and
//                                  one through a log without full header,
//                                  then a termination text "done 5"
// Settings come from the ini file named by the ini= argument.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kom_log.h"

namespace {

std::string argument(int argc, char** argv, const char* key) {
    size_t n = std::strlen(key);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], key, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
    return "";
}

} // namespace

int main(int argc, char** argv) {
    std::string scenario = argument(argc, argv, "scenario");
    if (scenario == "lines") {
        int count = std::atoi(argument(argc, argv, "count").c_str());
        std::string tag = argument(argc, argv, "tag");
        std::string padding(150, char('a' + tag[0] % 26));
        for (int i = 1; i <= count; ++i)
            if (komInfo("%s line %06d %s", tag.c_str(), i, padding.c_str()) != 0) return 3;
        return 0;
    }
    if (scenario == "hello") {
        if (argument(argc, argv, "suppress") == "1") komLogSuppressCommandLineKey();
        if (argument(argc, argv, "big") == "1" && komLog("%s", std::string(1200, 'z').c_str()) != 0)
            return 3;
        if (komLog("hello from writer") != 0) return 3;
        KomLog plain("Plain", nullptr, false, false);
        if (plain.log("plain line") != 0) return 4;
        komLogTerminateMessage("done %d", 5);
        return 0;
    }
    std::fprintf(stderr, "unknown scenario\n");
    return 2;
}
