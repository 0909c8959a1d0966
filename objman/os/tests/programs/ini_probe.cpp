// A child program for the ini and command-line tests. Everything it does is
// asked for on its own command line, which komos parsed at load:
//   read="Section:Key ..."  prints "Section:Key=<value>" for each, read with
//                           getIniStringParam (write-back on, default "dflt")
//   setIni=1                calls setIniFileName with the current name
//   writes=N prefix=P       sets key P<i> = i in section [Load], i < N
// It always prints argc, argv, the raw command line and the ini file name.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kos_config.h"

namespace {

std::string option(const char* key) {
    char value[1024];
    getIniFileStringParam(getIniFileName(), "KelpCommandLine", key, "", false, value, sizeof value);
    return value;
}

} // namespace

int main() {
    std::printf("argc=%d\n", kosGetArgc());
    for (int i = 0; i < kosGetArgc(); ++i)
        std::printf("argv[%d]=%s\n", i, kosGetArgv(i));
    std::printf("cmdline=%s\n", kosGetCommandLine());
    std::printf("ini=%s\n", getIniFileName());

    if (!option("setIni").empty()) setIniFileName(getIniFileName(), false);

    std::string reads = option("read");
    size_t start = 0;
    while (start < reads.size()) {
        size_t end = reads.find(' ', start);
        if (end == std::string::npos) end = reads.size();
        std::string item = reads.substr(start, end - start);
        start = end + 1;
        size_t colon = item.find(':');
        if (colon == std::string::npos) continue;
        std::string section = item.substr(0, colon), key = item.substr(colon + 1);
        char value[1024];
        getIniStringParam(section.c_str(), key.c_str(), "dflt", value, sizeof value);
        std::printf("%s=%s\n", item.c_str(), value);
    }

    int writes = std::atoi(option("writes").c_str());
    std::string prefix = option("prefix");
    int failures = 0;
    for (int i = 0; i < writes; ++i) {
        std::string key = prefix + std::to_string(i);
        if (!setIniIntegerParam("Load", key.c_str(), i)) ++failures;
    }
    std::fflush(stdout);
    return failures ? 1 : 0;
}
