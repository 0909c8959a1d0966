// Child program of the date-text tests: makes the invariant locale (0x7F)
// the thread's locale, prints the node's locale id, sets [KelpClient]
// SingleLocaleNode in its ini file to 1036 and asks again, then prints the
// id of the calling thread's locale: "<first>\t<second>\t<thread>". The
// arguments are command-line settings ("ini=<file>",
// "KelpClient.SingleLocaleNode=TRUE").
#include <cstdio>

#include "date_text.h"
#include "kos_config.h"
#include "kos_services.h"

// A test that made a locale loadable through LOCPATH passes that on; glibc
// keeps the locale path it parsed for the life of the process.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:__argz_add_sep\n";
}

int main() {
    if (kosSetThreadLocale(0x007F) != 0) return 2;
    const unsigned first = getCurrentLocaleId();
    setIniStringParam("KelpClient", "SingleLocaleNode", "1036");
    const unsigned second = getCurrentLocaleId();
    std::printf("%u\t%u\t%u\n", first, second, unsigned(kosGetThreadLocale()));
    std::fflush(stdout);
    return 0;
}
