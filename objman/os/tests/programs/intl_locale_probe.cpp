// Child program of the locale tests: komos sets the process locale from the
// environment when it loads, before main runs. Prints, on one line, the
// locale and fixed forms of 2.5 with two decimals and the default locale id:
//   "<locale form>|<fixed form>|<id in hex>"
#include <cstdio>

#include "intl_text.h"

// With LOCPATH set, glibc keeps the parsed locale path of setlocale for the
// life of the process; the leak checker is told so.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:__argz_add_sep\n";
}

int main() {
    char locale[32], fixed[32];
    intlDoubleToString(locale, sizeof locale, 2.5, 2);
    intlDoubleToStringFixed(fixed, sizeof fixed, 2.5, 2);
    std::printf("%s|%s|%04X\n", locale, fixed, intlGetDefaultLocaleId());
    return 0;
}
