// Child program of the library-loader tests: the hybrid mode is read once per
// process, and the program's own module has exports only here.
//   dll_probe <ini> which <name>...   per name "<name> <dlltWhich() or -1>"
//   dll_probe <ini> raw <path>...     the same through kosLoadLibrary
//   dll_probe <ini> self              entry points of the program's own module
#include <cstdio>
#include <cstring>

#include "dll_desc.h"
#include "kos_config.h"
#include "kos_export.h"
#include "kos_module.h"
#include "kos_services.h"

KOS_EXTERN_C int dllProbeEntry() {
    return 17;
}

namespace {

using WhichFn = int (*)();

int whichOf(void* entry) {
    return entry ? reinterpret_cast<WhichFn>(entry)() : -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    setIniFileName(argv[1], true);
    const char* mode = argv[2];
    if (std::strcmp(mode, "which") == 0) {
        for (int i = 3; i < argc; ++i) {
            DllDesc library(argv[i], true);
            std::printf("%s %d\n", argv[i], whichOf(library.getMethod("dlltWhich", true)));
        }
        return 0;
    }
    if (std::strcmp(mode, "raw") == 0) {
        for (int i = 3; i < argc; ++i) {
            void* module = kosLoadLibrary(argv[i]);
            std::printf("%s %d\n", argv[i],
                        whichOf(module ? kosGetProcAddress(module, "dlltWhich") : nullptr));
        }
        return 0;
    }
    if (std::strcmp(mode, "self") == 0) {
        DllDesc self(kosGetExecutableName(), static_cast<__komHInstance__>(nullptr));
        auto entry = reinterpret_cast<WhichFn>(self.getMethod("dllProbeEntry", true));
        std::printf("loaded %d\n", self.isLoaded() ? 1 : 0);
        std::printf("dllProbeEntry %d\n", entry ? entry() : -1);
        // Exported by komos, which the program depends on: not the program's own.
        std::printf("komLog %s\n", self.getMethod("komLog", true) ? "found" : "missing");
        return 0;
    }
    return 2;
}
