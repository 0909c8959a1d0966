// Modules and resources over the dynamic loader (dlopen, dlsym). Modules are
// never closed. An entry point or a resource table counts only when the
// module itself defines it: dlsym on a handle also searches the libraries
// the module depends on, which a module's own exports never include.
#include "kos_module.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

#include "kelp_string.h"
#include "kos_config.h"
#include "kos_services.h"

namespace {

thread_local char loaderMessage[512];

void setLoaderMessage(const char* text) {
    kosCopyText(loaderMessage, sizeof loaderMessage, text);
}

bool endsWithNoCase(const char* text, size_t length, const char* tail) {
    size_t n = std::strlen(tail);
    return length >= n && strcasecmp(text + length - n, tail) == 0;
}

// "lib...so" or "lib...so.<digits and points>": a shared-object file name.
bool isSharedObjectName(const char* file) {
    for (const char* at = std::strstr(file, ".so"); at; at = std::strstr(at + 1, ".so")) {
        const char* rest = at + 3;
        if (*rest == '\0') return true;
        if (*rest == '.' && std::strspn(rest, "0123456789.") == std::strlen(rest)) return true;
    }
    return false;
}

// Hybrid mode: 0 not yet known, 1 off, 2 on. Read once, as soon as an ini
// file is named.
std::atomic<int> hybridMode{0};

bool hybridModeOn() {
    int mode = hybridMode.load(std::memory_order_acquire);
    if (mode == 0) {
        const char* ini = getIniFileName();
        if (!ini || !*ini) return false;
        bool on = getIniFileBooleanParam(ini, "FaultHandling", "HybridMode", false, false);
        int expected = 0;
        hybridMode.compare_exchange_strong(expected, on ? 2 : 1, std::memory_order_acq_rel);
        mode = hybridMode.load(std::memory_order_acquire);
    }
    return mode == 2;
}

// The module's link map, or null.
link_map* linkMapOf(void* module) {
    link_map* map = nullptr;
    if (!module || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
    return map;
}

// Whether the address lies in the module itself.
bool definedIn(void* module, const void* address) {
    link_map* own = linkMapOf(module);
    Dl_info info{};
    link_map* owner = nullptr;
    if (!own || !dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP))
        return false;
    return owner == own;
}

// dlsym restricted to the module's own definitions.
void* ownSymbol(void* module, const char* name) {
    dlerror();
    void* address = dlsym(module, name);
    if (!address) {
        const char* reason = dlerror();
        setLoaderMessage(reason ? reason : "undefined symbol");
        return nullptr;
    }
    if (!definedIn(module, address)) {
        char text[300];
        std::snprintf(text, sizeof text, "undefined symbol: %.200s (defined by another module)",
                      name);
        setLoaderMessage(text);
        return nullptr;
    }
    return address;
}

void* mainModule() {
    static void* const handle = dlopen(nullptr, RTLD_NOW);
    return handle;
}

// Opens one mapped file name or path. A bare name is looked for in the
// program's own folder first, as the loader's own search does not reliably
// start there (it follows the run path of whoever calls it).
void* openMapped(const char* fileName) {
    char mapped[4096];
    if (!kosMapLibraryName(fileName, mapped, sizeof mapped)) {
        setLoaderMessage("library name too long");
        errno = ENAMETOOLONG;
        return nullptr;
    }
    bool isPath = std::strchr(mapped, '/') != nullptr;
    if (!isPath) {
        char install[4096] = {};
        kosGetInstallDirectory(install, sizeof install);
        KelpTextString path(install);
        path += '/';
        path += mapped;
        if (install[0] && access(path.c_string(), F_OK) == 0) return openMapped(path.c_string());
    }
    if (isPath && access(mapped, F_OK) != 0) {
        char text[sizeof mapped + 40];
        std::snprintf(text, sizeof text, "%s: %s", mapped, std::strerror(ENOENT));
        setLoaderMessage(text);
        errno = ENOENT;
        return nullptr;
    }
    dlerror();
    void* handle = dlopen(mapped, RTLD_NOW | RTLD_LOCAL);
    if (handle) return handle;
    const char* reason = dlerror();
    setLoaderMessage(reason ? reason : "the library does not load");
    // A bare name the loader could not find is "no such file" too.
    errno = (!isPath && reason && std::strstr(reason, std::strerror(ENOENT))) ? ENOENT : ELIBBAD;
    return nullptr;
}

} // namespace

bool kosMapLibraryName(const char* name, char* buffer, uint32_t size) {
    if (!name || !*name || !buffer || size == 0) return false;
    KelpTextString path(name);
    for (uint32_t i = 0; i < path.length(); ++i)
        if (path.data()[i] == '\\') path.data()[i] = '/';
    int slash = path.findLast('/');
    KelpTextString result(path.c_string(), uint32_t(slash + 1)); // the directory, with its "/"
    const char* file = path.c_string() + slash + 1;
    size_t length = std::strlen(file);
    if (length == 0) return false;
    if (isSharedObjectName(file)) {
        result += file;
    } else {
        if (length > 4 && endsWithNoCase(file, length, ".dll")) length -= 4;
        KelpTextString stem(file, uint32_t(length));
        stem.makeLower();
        result += "lib";
        result += stem;
        result += ".so";
    }
    if (result.length() >= size) return false;
    std::memcpy(buffer, result.c_string(), result.length() + 1);
    return true;
}

KOS_EXTERN_C __komHInstance__ kosGetModuleHandle(const char* name) {
    if (!name) return mainModule();
    char mapped[4096];
    if (!kosMapLibraryName(name, mapped, sizeof mapped)) return nullptr;
    return dlopen(mapped, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
}

KOS_EXTERN_C __komHInstance__ kosLoadLibrary(const char* fileName) {
    setLoaderMessage("");
    if (!fileName || !*fileName) {
        setLoaderMessage("no library name");
        errno = EINVAL;
        return nullptr;
    }
    if (hybridModeOn()) {
        // The second build: "ce" before a ".dll" or ".exe" extension.
        size_t length = std::strlen(fileName);
        const char* part = std::strrchr(fileName, '/');
        const char* back = std::strrchr(fileName, '\\');
        if (back > part) part = back;
        size_t fileLength = part ? std::strlen(part + 1) : length;
        if (fileLength > 4 && (endsWithNoCase(fileName, length, ".dll") ||
                               endsWithNoCase(fileName, length, ".exe"))) {
            KelpTextString variant(fileName, uint32_t(length - 4));
            variant += "ce";
            variant += fileName + length - 4;
            if (void* handle = openMapped(variant.c_string())) return handle;
        }
    }
    return openMapped(fileName);
}

KOS_EXTERN_C __komHInstance__ kosLoadModule(const char* fileName) {
    return kosLoadLibrary(fileName);
}

KOS_EXTERN_C void* kosGetProcAddress(__komHInstance__ module, const char* entryName) {
    setLoaderMessage("");
    if (!module || !entryName) {
        errno = EINVAL;
        return nullptr;
    }
    void* address = ownSymbol(module, entryName);
    if (!address) errno = ENOENT;
    return address;
}

KOS_EXTERN_C bool kosFreeLibrary(__komHInstance__ module) {
    // Libraries stay loaded for the life of the process: code and data of a
    // library may still be referenced (callbacks, static objects, cached
    // entry points) long after the last user let it go.
    return module != nullptr;
}

KOS_EXTERN_C const char* kosGetLoaderMessage() {
    return loaderMessage;
}

KOS_EXTERN_C const void* kosFindResource(__komHInstance__ module, const char* name, uint32_t type) {
    if (!module || !name) {
        errno = EINVAL;
        return nullptr;
    }
    auto* table =
        static_cast<const KosResourceEntry*>(ownSymbol(module, KOS_RESOURCE_TABLE_SYMBOL));
    uint32_t wanted = type & 0xFFFF;
    uintptr_t value = reinterpret_cast<uintptr_t>(name);
    for (const KosResourceEntry* entry = table; entry && entry->type != 0; ++entry) {
        if ((entry->type & 0xFFFF) != wanted) continue;
        if (value <= 0xFFFF ? (!entry->name && entry->id == value)
                            : (entry->name && strcasecmp(entry->name, name) == 0))
            return entry;
    }
    errno = ENOENT;
    return nullptr;
}

KOS_EXTERN_C uint32_t kosSizeofResource(__komHInstance__, const void* resource) {
    if (!resource) return 0;
    uint64_t size = static_cast<const KosResourceEntry*>(resource)->size;
    return size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
}

KOS_EXTERN_C const void* kosLoadResource(__komHInstance__, const void* resource) {
    return resource;
}

KOS_EXTERN_C const void* kosLockResource(const void* loadedResource) {
    return loadedResource ? static_cast<const KosResourceEntry*>(loadedResource)->data : nullptr;
}
