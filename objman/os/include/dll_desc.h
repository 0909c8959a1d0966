// Libraries loaded by name. A DllDesc is a small handle naming a library;
// behind it stands one LibraryDesc per library name, kept in a process-wide
// registry and reference counted. A descriptor loads its library on first
// use, binds entry points by name, reads the library's resources and calls
// entry points whose arguments and result are parameter cells.
//
// Loading. A name is taken as data: one holding "/", "\" or ".." is refused
// (error 1006, nothing reaches the loader). Otherwise the library (name rule
// of kos_module.h, ".dll" assumed when the name has no ".") is looked for
// in the program's own folder (the folder of the komos library), then in the
// folders that [Kelp] LibraryDirectories of the current ini file lists
// (absolute folders, separated by ";" or ":"; others are ignored), and last
// by its file name alone through the loader's own search (its cache and the
// system library folders), so Debian shared objects load by their names.
//
// Lifetime. Descriptors stay registered and their modules stay loaded for
// the life of the process; nothing is ever unloaded. When komos itself is
// unloaded, unreferenced descriptors are deleted and referenced ones delete
// themselves with their last reference. The name is hashed as written and
// compared without case within a bucket, so one name written in two cases
// may give two descriptors (each loading the same module).
//
// Threads: any thread may use any DllDesc; the library lock covers the
// registry and loading only.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsk_param.h"
#include "kos_export.h"
#include "kos_module.h"
#include "synch.h"
#include "xheap.h"

// Error numbers of the library descriptors.
enum : int {
    KOS_ERR_EXCEPTION_IN_CALL = 3, // an exception escaped the called function
    KOS_ERR_PARAM_NOT_SUPPORTED = 1000,
    KOS_ERR_TOO_MANY_PARAMS = 1002, // a parameter list of more than 129 entries
    KOS_ERR_LIBRARY_NOT_LOADED = 1006,
    KOS_ERR_ENTRY_NOT_FOUND = 1008,
};

// The library lock: guards the descriptor registry and library loads; other
// users may take it for short work of their own (never lasting a load).
KOS_EXPORT ThreadMutex__& kosLibraryLock();

// One library name: its module handle and reference count. Owned by the
// registry; reached through DllDesc.
class KOS_EXPORT LibraryDesc {
public:
    KOS_HEAP_OPERATORS(kosHeap())

    // The registry's descriptor of the name, made and registered when absent;
    // null when none can be allocated.
    static LibraryDesc* getDescriptor(const char* name);
    // A new descriptor (count 0). A non-empty name is copied and registered;
    // an empty one is not, and the descriptor is marked forced delete.
    explicit LibraryDesc(const char* name);
    ~LibraryDesc();
    // A copy would share the name and the registry slot.
    LibraryDesc(const LibraryDesc&) = delete;
    LibraryDesc& operator=(const LibraryDesc&) = delete;

    void incRefCount();
    // Assertion failure at 0; deletes a forced-delete descriptor at its last
    // reference (the caller must not touch it afterwards).
    void decRefCount();
    uint32_t getRefCount() const { return refCount_.load(std::memory_order_acquire); }
    void setForcedDelete() { forcedDelete_.store(true, std::memory_order_release); }
    // Stores the handle without marking the descriptor loaded.
    void setHandle(__komHInstance__ handle) { handle_ = handle; }
    __komHInstance__ getHandle() const { return handle_; }
    const char* getLibraryName() const { return name_ ? name_ : ""; }
    bool isLoaded() const { return loaded_.load(std::memory_order_acquire); }

    // Loads once; logs a failure ("Load library %s failed - %s") unless quiet.
    bool loadLibrary(bool quiet = false);
    void* getMethod(const char* entryName, bool quiet);
    // A resource's bytes by type (its low 16 bits) and identifier (1 to
    // 0xFFFF), or by name (without case; KOS_RESOURCE_ID(n) stands for the
    // identifier n); null, size 0, when the library or the resource is
    // missing. Loads the library first.
    const void* getResource(int type, int id);
    const void* getResource(int type, int id, uint32_t& size);
    const void* getResource(int type, const char* name);
    const void* getResource(int type, const char* name, uint32_t& size);
    int callFunction(const char* entryName, DskParam* param, DskParam* result, int& osError,
                     bool quiet);

    bool operator==(const LibraryDesc& other) const;
    bool operator==(const char* name) const;
    // Declared for the interface's sake; calling either is a programming error.
    bool operator==(unsigned number) const;
    int compare(const char* text, uint32_t length) const;

    static uint32_t hash(const char* name);

    // The short form passed for a cell (before the call) or the copy back into
    // the cell (after it): the given short cell, the cell itself, or null when
    // the cell's format cannot be passed.
    static ShortDskParam* extFunctionParamCheck(DskParam* cell, ShortDskParam* shortCell,
                                                bool beforeCall);
    // Calls the entry point natively with the short forms as arguments and
    // stores its result; 0, or 1000 for a format it cannot pass.
    static int x86Win32Function(void* entry, int count, ShortDskParam** params,
                                ShortDskParam* result, int& osError, bool quiet);

private:
    friend class DllDesc;
    // Marks the descriptor loaded with a module already in the process.
    void setLoaded(__komHInstance__ handle);

    std::atomic<uint32_t> refCount_{0};
    __komHInstance__ handle_ = nullptr;
    char* name_ = nullptr;
    std::atomic<bool> loaded_{false};
    std::atomic<bool> forcedDelete_{false};
};

// A handle on the descriptor of a library name. Each DllDesc holding a
// descriptor holds one reference on it. Base of library-specific bindings.
class KOS_EXPORT DllDesc {
public:
    // The registry's descriptor of the name; loads at once when asked.
    DllDesc(const char* name, bool loadNow);
    // A descriptor of its own for the name. Without an instance it stands for
    // the program's own module and is loaded; a given instance is stored
    // without marking the descriptor loaded.
    DllDesc(const char* name, __komHInstance__ instance);
    DllDesc(const DllDesc& other);
    DllDesc& operator=(const DllDesc& other);
    virtual ~DllDesc();

    void loadLibrary();
    bool isLoaded() const { return library_ && library_->isLoaded(); }
    const char* getLibraryName() const { return library_ ? library_->getLibraryName() : ""; }
    void* getMethod(const char* entryName, bool quiet) {
        return library_ ? library_->getMethod(entryName, quiet) : nullptr;
    }
    const void* getResource(int type, int id) {
        return library_ ? library_->getResource(type, id) : nullptr;
    }
    const void* getResource(int type, int id, uint32_t& size);
    const void* getResource(int type, const char* name) {
        return library_ ? library_->getResource(type, name) : nullptr;
    }
    const void* getResource(int type, const char* name, uint32_t& size);
    // Calls an entry point with parameter cells: param is null (no
    // arguments), one cell, or a parameter list (format 30); result receives
    // the return value (null: none). Returns 0 or an error number (1006,
    // 1008, 1002, 1000, 3); osError receives errno as the function left it.
    int callFunction(const char* entryName, DskParam* param, DskParam* result, int& osError,
                     bool quiet);
    // The shared descriptor, for tests and bindings.
    LibraryDesc* descriptor() const { return library_; }

private:
    LibraryDesc* library_ = nullptr;
};
