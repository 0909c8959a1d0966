// Module versions by library name, and the reader's exported forms.
#include "kos_version.h"

#include <cstring>

#include "dll_desc.h"
#include "version/module_version.h"

KOS_EXPORT bool kosReadModuleVersion(const char* path, KosModuleVersion& version) {
    return kosversion::readFile(path, version);
}

KOS_EXPORT bool kosParseModuleVersion(const void* image, uint64_t size, KosModuleVersion& version) {
    return kosversion::parseImage(static_cast<const unsigned char*>(image), size, version);
}

KOS_EXPORT KosModuleVersion kosBuildVersion() {
    return kosversion::buildVersion();
}

KOS_EXTERN_C int kelpModuleVersion(const char* libraryName, uint32_t* major, uint32_t* minor,
                                   uint32_t* build, uint32_t* fourth) {
    if (!libraryName || !*libraryName) return 1;
    KosModuleVersion version;
    bool found = false;
    // First the library itself. The descriptors refuse a name holding a
    // path; such a name goes straight to the file (and is not registered).
    bool path = std::strchr(libraryName, '/') || std::strchr(libraryName, '\\') ||
                std::strstr(libraryName, "..");
    if (!path) try {
            DllDesc library(libraryName, false);
            LibraryDesc* descriptor = library.descriptor();
            if (descriptor && descriptor->loadLibrary(true)) {
                using GetVersion = int (*)(DllVersionInfo*);
                auto entry = reinterpret_cast<GetVersion>(library.getMethod("DllGetVersion", true));
                if (entry) {
                    DllVersionInfo info{};
                    info.size = sizeof info;
                    if (entry(&info) >= 0) {
                        version.major = info.majorVersion;
                        version.minor = info.minorVersion;
                        version.build = info.buildNumber;
                        version.fourth = info.platformId;
                        found = true;
                    }
                }
            }
        } catch (...) {
            // No descriptor could be made: the file may still tell.
        }
    if (!found) found = kosversion::readFile(libraryName, version);
    if (!found) return 1;
    if (major) *major = version.major;
    if (minor) *minor = version.minor;
    if (build) *build = version.build;
    if (fourth) *fourth = version.fourth;
    return 0;
}
