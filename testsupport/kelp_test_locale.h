// Locales for the tests that need one the system may lack (de_DE.UTF-8 for a
// comma as decimal separator, en_US.UTF-8 for a currency symbol in front).
// A missing locale is compiled once per build tree with localedef into
// <build>/test-locales (serialised between test processes by a lock file) and
// found through LOCPATH, which needs no root rights and leaves the system as
// it is; this needs the locales package. Include in one source file per test
// program (it defines the program's leak-checker suppressions).
#pragma once

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <locale.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "kelp_test_support.h"

// With LOCPATH set, glibc keeps the locale path it parsed for the life of the
// process; the leak checker is told so.
extern "C" __attribute__((used, visibility("default"))) inline const char*
__lsan_default_suppressions() {
    return "leak:__argz_add_sep\n";
}

namespace kelptest {

// Makes a "<language>_<TERRITORY>.UTF-8" locale loadable (newlocale,
// setlocale); false when it is not there and could not be made. The C
// library remembers a locale it did not find under a locale path, so no
// locale is looked up under the generated path before it has been made.
inline bool provideLocale(const std::string& name) {
    namespace fs = std::filesystem;
    auto loadable = [&name] {
        locale_t l = newlocale(LC_ALL_MASK, name.c_str(), locale_t(0));
        if (l) freelocale(l);
        return l != locale_t(0);
    };
    const std::string source = name.substr(0, name.find('.')); // de_DE
    const fs::path dir = fs::path(binDir()).parent_path() / "test-locales";
    const fs::path target = dir / (source + ".utf8");
    const std::string path = dir.string() + ":/usr/lib/locale";
    const char* current = std::getenv("LOCPATH");
    const bool pathSet = current && path == current;
    if (!pathSet && !fs::exists(target / "LC_CTYPE") && loadable()) return true; // the system's
    std::error_code ec;
    fs::create_directories(dir, ec);
    int lock = ::open((dir.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return false;
    if (flock(lock, LOCK_EX) == 0) {
        if (!fs::exists(target / "LC_CTYPE")) {
            const fs::path work = dir / ("work." + std::to_string(getpid()));
            fs::remove_all(work, ec);
            Child child =
                Child::spawn({"/usr/bin/localedef", "-i", source, "-f", "UTF-8", work.string()}, {},
                             "/dev/null", "/dev/null");
            child.wait(std::chrono::minutes(5));
            if (fs::exists(work / "LC_CTYPE")) fs::rename(work, target, ec);
            fs::remove_all(work, ec);
        }
        flock(lock, LOCK_UN);
    }
    ::close(lock);
    if (!pathSet) setenv("LOCPATH", path.c_str(), 1);
    return loadable();
}

} // namespace kelptest
