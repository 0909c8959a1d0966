// Modules and resources: the thin layer between the library descriptors and
// the dynamic loader. A module handle is the loader's handle (dlopen); a
// module is never unloaded, so a handle stays valid for the life of the
// process.
//
// Library names. The system stores a library by its name, bare or with
// ".dll", in any case ("KOMSUPP", "komsupp.dll"); on this platform that is
// the shared object "lib<name in lower case>.so" (kosMapLibraryName). A name
// already in shared-object form ("libz.so.1", "libfoo.so") is kept as it is.
//
// Hybrid mode ([FaultHandling] HybridMode, read once per process from the
// current ini file as soon as one is named): a name ending in ".dll" or
// ".exe" is first tried as its second build, the same name with "ce" before
// the extension ("foo.dll" -> libfooce.so), and loaded as itself only when
// that build is not found.
//
// Resources live in a table that kelp_resources() (cmake/KelpResources.cmake)
// generates into a library at build time and exports under the name
// KOS_RESOURCE_TABLE_SYMBOL; they are found by type and identifier or name.
// Only a module's own table counts, never one of a library it depends on.
#pragma once

#include <cstdint>

#include "kos_export.h"

// The loader's module handle.
typedef void* __komHInstance__;

// One entry of a library's resource table; the table ends with an entry of
// type 0. Generated code fills it; nobody writes it at run time.
struct KosResourceEntry {
    uint32_t type;             // resource type number (16 bits)
    uint32_t id;               // integer identifier, 0 for a named resource
    const char* name;          // name of a named resource, else null
    const unsigned char* data; // the bytes, in the library's read-only data
    uint64_t size;
};

#define KOS_RESOURCE_TABLE_SYMBOL "kelpResourceTable"

// A resource identifier in the place of a name, as kosFindResource takes it:
// values up to 0xFFFF are identifiers, anything else points to a name.
#define KOS_RESOURCE_ID(n) (reinterpret_cast<const char*>(static_cast<uintptr_t>(uint16_t(n))))

// The shared-object file name of a library name (see above) into buffer.
// A name holding a directory is mapped in its last part only. False when the
// buffer is too small or the name is null or empty.
KOS_EXPORT bool kosMapLibraryName(const char* name, char* buffer, uint32_t size);

// The handle of a module already loaded in the process, else null; a null
// name gives the program's own module. The name is mapped as above.
KOS_EXTERN_C __komHInstance__ kosGetModuleHandle(const char* name);

// Loads a library or program file by name or path (the name rule and hybrid
// mode above apply to its last part; "\" counts as "/"): a path loads exactly
// that file; a bare name is looked for in the program's own folder (the
// folder of the komos library), then through the loader's own search. Binding is
// immediate and the module's symbols stay local to it. Null on failure; the
// last OS error then tells why (ENOENT: no such file, ELIBBAD: the file does
// not load) and kosGetLoaderMessage the loader's own reason. Callers that
// take names from data refuse paths first (LibraryDesc does).
KOS_EXTERN_C __komHInstance__ kosLoadLibrary(const char* fileName);
// The same loader, under the name the library descriptors use.
KOS_EXTERN_C __komHInstance__ kosLoadModule(const char* fileName);

// The address of an entry point defined in the module itself (not in one of
// the libraries it depends on), else null with the last OS error ENOENT.
KOS_EXTERN_C void* kosGetProcAddress(__komHInstance__ module, const char* entryName);

// Modules are never unloaded: true for any module handle, without unloading
// it; false for null.
KOS_EXTERN_C bool kosFreeLibrary(__komHInstance__ module);

// The reason the calling thread's last load or entry-point lookup failed, as
// the loader gave it; "" when it gave none.
KOS_EXTERN_C const char* kosGetLoaderMessage();

// Resources. name is an identifier (KOS_RESOURCE_ID) or a name; the type is
// taken as its low 16 bits. The resource handle and the loaded-resource handle
// both stand for the table entry; every step gives null (size 0) on failure.
KOS_EXTERN_C const void* kosFindResource(__komHInstance__ module, const char* name, uint32_t type);
KOS_EXTERN_C uint32_t kosSizeofResource(__komHInstance__ module, const void* resource);
KOS_EXTERN_C const void* kosLoadResource(__komHInstance__ module, const void* resource);
// The resource's bytes (read-only).
KOS_EXTERN_C const void* kosLockResource(const void* loadedResource);
