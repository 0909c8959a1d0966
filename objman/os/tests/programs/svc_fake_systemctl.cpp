// A stand-in for systemctl in the service tests. It records each call as
// one line of its arguments in $FAKE_SYSTEMCTL_STATE/calls.log and keeps
// the units' states as files:
//   a unit is loaded when $KELP_UNIT_DIR/<unit> or <state>/<unit>.foreign
//   exists, and active while <state>/<unit>.active exists;
//   <state>/fail makes every call fail with status 1.
// Commands: daemon-reload, enable, disable, start, stop (the options such
// as --no-block are ignored) and show (prints LoadState and ActiveState).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const char* stateEnv = std::getenv("FAKE_SYSTEMCTL_STATE");
    const char* unitsEnv = std::getenv("KELP_UNIT_DIR");
    if (!stateEnv || !unitsEnv) return 2;
    std::string state = stateEnv;
    std::vector<std::string> args(argv + 1, argv + argc);

    std::string line;
    for (const auto& arg : args)
        line += (line.empty() ? "" : " ") + arg;
    if (FILE* log = std::fopen((state + "/calls.log").c_str(), "a")) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fclose(log);
    }
    if (exists(state + "/fail") || args.empty()) return 1;

    const std::string& command = args.front();
    if (command == "daemon-reload") return 0;
    const std::string& unit = args.back();
    std::string active = state + "/" + unit + ".active";
    bool loaded =
        exists(std::string(unitsEnv) + "/" + unit) || exists(state + "/" + unit + ".foreign");
    if (command == "show") {
        std::printf("LoadState=%s\nActiveState=%s\n", loaded ? "loaded" : "not-found",
                    exists(active) ? "active" : "inactive");
        return 0;
    }
    if (!loaded) return 5;
    if (command == "enable" || command == "disable") return 0;
    if (command == "start") {
        if (FILE* f = std::fopen(active.c_str(), "w")) std::fclose(f);
        return 0;
    }
    if (command == "stop") {
        ::unlink(active.c_str());
        return 0;
    }
    return 1;
}
