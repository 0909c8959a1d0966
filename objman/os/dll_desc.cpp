// Library descriptors: the registry of library names, loading by the name
// rule, entry points and resources, and external function calls through
// libffi.
#include "dll_desc.h"

#include <cerrno>
#include <cstring>
#include <ffi.h>
#include <new>
#include <strings.h>

#include "kelp_string.h"
#include "kom_log.h"
#include "kos_assert.h"
#include "kos_config.h"
#include "kos_services.h"

namespace {

// ---------------------------------------------------------------------------
// Registry: ten buckets of descriptor pointers, each made on first use with
// room for five and grown by half when full.

constexpr uint32_t BucketCount = 10;
constexpr uint32_t BucketInitialCapacity = 5;

struct Bucket {
    LibraryDesc** items = nullptr;
    uint32_t size = 0;
    uint32_t capacity = 0;
};

struct Registry {
    Bucket buckets[BucketCount];
    uint32_t count = 0;

    void add(LibraryDesc* desc) {
        Bucket& bucket = buckets[LibraryDesc::hash(desc->getLibraryName()) % BucketCount];
        if (bucket.size == bucket.capacity) {
            uint32_t capacity = bucket.capacity ? bucket.capacity * 3 / 2 : BucketInitialCapacity;
            auto* items =
                static_cast<LibraryDesc**>(kosHeap().alloc(capacity * sizeof(LibraryDesc*)));
            if (!items) throw std::bad_alloc();
            if (bucket.size) std::memcpy(items, bucket.items, bucket.size * sizeof(LibraryDesc*));
            kosHeap().free(bucket.items);
            bucket.items = items;
            bucket.capacity = capacity;
        }
        bucket.items[bucket.size++] = desc;
        ++count;
    }

    LibraryDesc* find(const char* name) const {
        const Bucket& bucket = buckets[LibraryDesc::hash(name) % BucketCount];
        for (uint32_t i = 0; i < bucket.size; ++i)
            if (*bucket.items[i] == name) return bucket.items[i];
        return nullptr;
    }

    // komos is going: unreferenced descriptors go now, referenced ones with
    // their last reference.
    ~Registry() {
        KosLockGuard<ThreadMutex__> guard(kosLibraryLock());
        for (Bucket& bucket : buckets) {
            for (uint32_t i = 0; i < bucket.size; ++i) {
                LibraryDesc* desc = bucket.items[i];
                if (desc->getRefCount() == 0)
                    delete desc;
                else
                    desc->setForcedDelete();
            }
            kosHeap().free(bucket.items);
            bucket = Bucket();
        }
        count = 0;
    }
};

Registry registry;

// ---------------------------------------------------------------------------
// Loading

// A name taken from data never carries a path.
bool isPlainLibraryName(const char* name) {
    return name && *name && !std::strpbrk(name, "/\\") && !std::strstr(name, "..");
}

// The folders searched before the loader's own search: the program's own
// folder, then the absolute folders of [Kelp] LibraryDirectories.
struct LibraryFolders {
    static constexpr int Max = 17;
    KelpTextString folder[Max];
    int count = 0;

    void add(const char* text, uint32_t length) {
        if (count < Max) folder[count++].setValue(text, length);
    }

    LibraryFolders() {
        char install[4096] = {};
        kosGetInstallDirectory(install, sizeof install);
        if (install[0]) add(install, uint32_t(std::strlen(install)));
        const char* ini = getIniFileName();
        if (!ini || !*ini) return;
        char configured[4096] = {};
        getIniFileStringParam(ini, "Kelp", "LibraryDirectories", "", false, configured,
                              sizeof configured);
        for (const char* at = configured; *at;) {
            size_t length = std::strcspn(at, ";:");
            const char* start = at;
            const char* end = at + length;
            while (start < end && (*start == ' ' || *start == '\t'))
                ++start;
            while (end > start && (end[-1] == ' ' || end[-1] == '\t'))
                --end;
            // Only absolute folders: a relative one would follow the current
            // directory.
            if (end > start && *start == '/') add(start, uint32_t(end - start));
            at += length;
            if (*at) ++at;
        }
    }
};

struct LoadFailure {
    int error = 0;
    char text[300] = {};

    // The first failure of a file that exists says most; otherwise the last.
    void note(int osError) {
        if (error == ELIBBAD) return;
        error = osError;
        const char* message = kosGetLoaderMessage();
        if (message && *message)
            std::snprintf(text, sizeof text, "%s", message);
        else
            kosGetErrorText(osError, text, sizeof text);
    }
};

// ---------------------------------------------------------------------------
// External calls

int callHandler(DskParam* cell, int operation, void** data, uint32_t* length) {
    DskKelpValue& value = cell->body.kelpValue;
    if (!value.handler) return KOS_ERR_PARAM_NOT_SUPPORTED;
    void* unused = nullptr;
    uint32_t none = 0;
    return value.handler(operation, value.owner ? value.owner : cell, data ? data : &unused,
                         length ? length : &none);
}

} // namespace

ThreadMutex__& kosLibraryLock() {
    // Never destroyed: descriptors may be released during and after the
    // static destruction of komos.
    alignas(ThreadMutex__) static unsigned char storage[sizeof(ThreadMutex__)];
    static ThreadMutex__* const lock = new (storage) ThreadMutex__("LibraryLock");
    return *lock;
}

// ---------------------------------------------------------------------------
// LibraryDesc

uint32_t LibraryDesc::hash(const char* name) {
    uint32_t h = 0;
    for (const char* p = name ? name : ""; *p; ++p)
        h = (h << 1) ^ uint32_t(int32_t(static_cast<signed char>(*p)));
    int32_t value = int32_t(h);
    return value < 0 ? 0u - h : h;
}

LibraryDesc* LibraryDesc::getDescriptor(const char* name) {
    KosLockGuard<ThreadMutex__> guard(kosLibraryLock());
    if (name && *name) {
        if (LibraryDesc* found = registry.find(name)) return found;
    }
    try {
        return new LibraryDesc(name);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

LibraryDesc::LibraryDesc(const char* name) {
    if (!name || !*name) {
        forcedDelete_ = true;
        return;
    }
    size_t length = std::strlen(name);
    name_ = static_cast<char*>(kosHeap().alloc(length + 1));
    if (!name_) throw std::bad_alloc();
    std::memcpy(name_, name, length + 1);
    try {
        KosLockGuard<ThreadMutex__> guard(kosLibraryLock());
        registry.add(this);
    } catch (...) {
        kosHeap().free(name_);
        throw;
    }
}

LibraryDesc::~LibraryDesc() {
    kosHeap().free(name_);
}

void LibraryDesc::incRefCount() {
    refCount_.fetch_add(1, std::memory_order_acq_rel);
}

void LibraryDesc::decRefCount() {
    KOS_ASSERT_AT(refCount_.load(std::memory_order_acquire) != 0, "refCount", "dll_desc");
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        forcedDelete_.load(std::memory_order_acquire))
        delete this;
}

bool LibraryDesc::loadLibrary(bool quiet) {
    if (isLoaded()) return true;
    LoadFailure failure;
    {
        KosLockGuard<ThreadMutex__> guard(kosLibraryLock());
        if (isLoaded()) return true;
        __komHInstance__ handle = nullptr;
        if (!isPlainLibraryName(name_)) {
            failure.error = EINVAL;
            std::snprintf(failure.text, sizeof failure.text, "%s",
                          name_ ? "a library name may not hold a path" : "no library name");
        } else {
            KelpTextString file(name_);
            if (!std::strchr(name_, '.')) file += ".dll";
            LibraryFolders folders;
            for (int i = 0; !handle && i < folders.count; ++i) {
                KelpTextString path(folders.folder[i]);
                path += '/';
                path += file;
                handle = kosLoadModule(path.c_string());
                if (!handle) failure.note(kosGetLastError());
            }
            if (!handle) {
                handle = kosLoadModule(file.c_string());
                if (!handle) failure.note(kosGetLastError());
            }
        }
        if (handle) {
            handle_ = handle;
            loaded_.store(true, std::memory_order_release);
        }
    }
    if (isLoaded()) return true;
    if (!quiet) komLog("Load library %s failed - %s", getLibraryName(), failure.text);
    kosSetLastError(failure.error);
    return false;
}

void LibraryDesc::setLoaded(__komHInstance__ handle) {
    handle_ = handle;
    loaded_.store(handle != nullptr, std::memory_order_release);
}

void* LibraryDesc::getMethod(const char* entryName, bool quiet) {
    if (!isLoaded() && !loadLibrary()) return nullptr;
    if (!entryName) return nullptr;
    void* address = kosGetProcAddress(handle_, entryName);
    if (!address && !quiet) {
        int error = kosGetLastError();
        char text[300];
        const char* message = kosGetLoaderMessage();
        if (message && *message)
            std::snprintf(text, sizeof text, "%s", message);
        else
            kosGetErrorText(error, text, sizeof text);
        komLog("Library %s: get address %.100s failed - %s", getLibraryName(), entryName, text);
        kosSetLastError(error);
    }
    return address;
}

const void* LibraryDesc::getResource(int type, int id) {
    uint32_t size = 0;
    return getResource(type, id, size);
}

const void* LibraryDesc::getResource(int type, int id, uint32_t& size) {
    size = 0;
    if (!isLoaded() && !loadLibrary()) return nullptr;
    // A name comes as a text, in the other form.
    if (id <= 0 || id > 0xFFFF) return nullptr;
    return getResource(type, KOS_RESOURCE_ID(id), size);
}

const void* LibraryDesc::getResource(int type, const char* name) {
    uint32_t size = 0;
    return getResource(type, name, size);
}

const void* LibraryDesc::getResource(int type, const char* name, uint32_t& size) {
    size = 0;
    if (!isLoaded() && !loadLibrary()) return nullptr;
    if (!name) return nullptr;
    const void* resource = kosFindResource(handle_, name, uint32_t(type));
    const void* loaded = resource ? kosLoadResource(handle_, resource) : nullptr;
    const void* bytes = loaded ? kosLockResource(loaded) : nullptr;
    if (bytes) size = kosSizeofResource(handle_, resource);
    return bytes;
}

bool LibraryDesc::operator==(const LibraryDesc& other) const {
    return strcasecmp(getLibraryName(), other.getLibraryName()) == 0;
}

bool LibraryDesc::operator==(const char* name) const {
    return strcasecmp(getLibraryName(), name ? name : "") == 0;
}

bool LibraryDesc::operator==(unsigned) const {
    kosAssertFail("Assertion failed", "false", KELP_MODULE, "dll_desc", __LINE__);
}

int LibraryDesc::compare(const char*, uint32_t) const {
    kosAssertFail("Assertion failed", "false", KELP_MODULE, "dll_desc", __LINE__);
}

// ---------------------------------------------------------------------------
// External function calls

ShortDskParam* LibraryDesc::extFunctionParamCheck(DskParam* cell, ShortDskParam* shortCell,
                                                  bool beforeCall) {
    auto* self = reinterpret_cast<ShortDskParam*>(cell);
    switch (cell->header.format) {
    case DSKINTEGER:
    case DSKCHARACTER:
    case DSKBOOLEAN:
    case DSKPOINT:
    case DSKREAL:
    case DSKREAL8:
    case DSKREAL16:
    case DSKNULL:
        // Passed as they lie; a callee given their address writes the cell.
        return self;
    default:
        break;
    }

    if (beforeCall) {
        switch (cell->header.format) {
        case DSKCSTRING:
            std::memset(shortCell, 0, sizeof *shortCell);
            shortCell->header = cell->header;
            shortCell->header.format = DSKCHARBLOCKPOINTER;
            shortCell->body.charBlockPtr.charPtr = cell->body.pText;
            return shortCell;
        case DSKCHARBLOCKPOINTER:
        case DSKBINARYBLOCKPOINTER:
            std::memcpy(shortCell, cell, sizeof *shortCell);
            return shortCell;
        case DSKKELPSTRING: {
            void* text = nullptr;
            uint32_t length = 0, capacity = 0;
            if (callHandler(cell, DSKOP_TEXT_POINTER, &text, nullptr) ||
                callHandler(cell, DSKOP_TEXT_LENGTH, nullptr, &length) ||
                callHandler(cell, DSKOP_TEXT_THIRD_WORD, nullptr, &capacity))
                return nullptr;
            std::memset(shortCell, 0, sizeof *shortCell);
            shortCell->header = cell->header;
            shortCell->header.format = DSKCHARBLOCKPOINTER;
            shortCell->body.charBlockPtr = {static_cast<char*>(text), 0, length, capacity};
            return shortCell;
        }
        case DSKKELPBINARY: {
            void* bytes = nullptr;
            uint32_t length = 0, capacity = 0;
            if (callHandler(cell, DSKOP_BYTES_POINTER, &bytes, nullptr) ||
                callHandler(cell, DSKOP_BYTES_LENGTH, nullptr, &length) ||
                callHandler(cell, DSKOP_BYTES_THIRD_WORD, nullptr, &capacity))
                return nullptr;
            std::memset(shortCell, 0, sizeof *shortCell);
            shortCell->header = cell->header;
            shortCell->header.format = DSKBINARYBLOCKPOINTER;
            shortCell->body.binaryBlockPtr = {static_cast<unsigned char*>(bytes), 0, length,
                                              capacity};
            return shortCell;
        }
        case 59:
        case 60:
            std::memcpy(shortCell, cell, sizeof *shortCell);
            shortCell->header.format = DSKREAL;
            return shortCell;
        default:
            return nullptr;
        }
    }

    switch (cell->header.format) {
    case DSKCHARBLOCKPOINTER: {
        CharBlockPtr& own = cell->body.charBlockPtr;
        const char* text = shortCell->body.charBlockPtr.charPtr;
        // Never read past the caller's buffer: a text as long as the buffer
        // is refused anyway.
        uint32_t n = text ? uint32_t(strnlen(text, own.capacity)) : 0;
        if (n == 0 || n >= own.capacity) return nullptr;
        if (text != own.charPtr) {
            if (!own.charPtr) return nullptr;
            std::memmove(own.charPtr, text, n);
        }
        own.length = n;
        return shortCell;
    }
    case DSKKELPSTRING: {
        void* current = nullptr;
        if (callHandler(cell, DSKOP_TEXT_POINTER, &current, nullptr)) return nullptr;
        char* text = shortCell->body.charBlockPtr.charPtr;
        int rc;
        if (!text) {
            uint32_t length = 0;
            rc = callHandler(cell, DSKOP_TEXT_SET, &current, &length);
        } else if (text == current) {
            uint32_t length = uint32_t(std::strlen(text));
            rc = callHandler(cell, DSKOP_TEXT_RESIZE, nullptr, &length);
        } else {
            void* data = text;
            uint32_t length = uint32_t(std::strlen(text));
            rc = callHandler(cell, DSKOP_TEXT_SET, &data, &length);
        }
        return rc ? nullptr : shortCell;
    }
    case DSKKELPBINARY: {
        void* current = nullptr;
        if (callHandler(cell, DSKOP_BYTES_POINTER, &current, nullptr)) return nullptr;
        unsigned char* bytes = shortCell->body.binaryBlockPtr.bytePtr;
        int rc = 0;
        if (!bytes) {
            uint32_t length = 0;
            rc = callHandler(cell, DSKOP_BYTES_SET, &current, &length);
        } else if (bytes != current) {
            // The length of bytes the callee returned is the value's third
            // word; a value that never set one cannot say how many to take.
            uint32_t length = shortCell->body.binaryBlockPtr.capacity;
            if (callHandler(cell, DSKOP_BYTES_THIRD_WORD, nullptr, &length) ||
                length == 0xFFFFFFFFu)
                return nullptr;
            void* data = bytes;
            rc = callHandler(cell, DSKOP_BYTES_SET, &data, &length);
        }
        return rc ? nullptr : shortCell;
    }
    case DSKBINARYBLOCKPOINTER: {
        BinaryBlockPtr& own = cell->body.binaryBlockPtr;
        const unsigned char* bytes = shortCell->body.binaryBlockPtr.bytePtr;
        uint32_t n = bytes ? own.length : 0;
        if (bytes != own.bytePtr && n) {
            if (!own.bytePtr || n > own.capacity) return nullptr; // would overrun the buffer
            std::memmove(own.bytePtr, bytes, n);
        }
        own.length = n;
        return shortCell;
    }
    case 59:
    case 60:
        cell->header.format = DSKREAL;
        cell->body.real = shortCell->body.real;
        return shortCell;
    default:
        return nullptr;
    }
}

namespace {

// One argument of a native call. A value passed by reference is handed over
// in an aligned copy of the cell's body and copied back after the call: cell
// bodies are packed and may lie at any address.
struct Argument {
    ffi_type* type = nullptr;
    union {
        int32_t integer;
        float single;
        double real;
        void* pointer;
    } value{};
    alignas(8) unsigned char scratch[8] = {};
    void* copyBack = nullptr;
    uint32_t size = 0;

    void byReference(void* body, uint32_t bytes) {
        std::memcpy(scratch, body, bytes);
        type = &ffi_type_pointer;
        value.pointer = scratch;
        copyBack = body;
        size = bytes;
    }
    void done() const {
        if (copyBack) std::memcpy(copyBack, scratch, size);
    }
};

// The libffi type and value of an argument, or false for a format that
// cannot be passed.
bool argumentOf(ShortDskParam* p, Argument& argument) {
    bool byReference = p->header.usage >= USAGE_IO;
    ShortDskBytes& body = p->body;
    switch (p->header.format) {
    case DSKINTEGER:
        if (byReference) {
            argument.byReference(&body, sizeof body.integer);
        } else {
            argument.type = &ffi_type_sint32;
            argument.value.integer = body.integer;
        }
        return true;
    case DSKCHARACTER:
        if (byReference) {
            argument.byReference(&body, sizeof body.character);
        } else {
            argument.type = &ffi_type_sint32;
            argument.value.integer = static_cast<signed char>(body.character);
        }
        return true;
    case DSKBOOLEAN:
        if (byReference) {
            argument.byReference(&body, sizeof body.boolean);
        } else {
            argument.type = &ffi_type_sint32;
            argument.value.integer = body.boolean ? 1 : 0;
        }
        return true;
    case DSKPOINT: // always by address
        argument.byReference(&body, sizeof body.point);
        return true;
    case DSKCHARBLOCKPOINTER:
        argument.type = &ffi_type_pointer;
        argument.value.pointer = body.charBlockPtr.charPtr;
        return true;
    case DSKBINARYBLOCKPOINTER:
        argument.type = &ffi_type_pointer;
        argument.value.pointer = body.binaryBlockPtr.bytePtr;
        return true;
    case DSKREAL:
        if (byReference) {
            argument.byReference(&body, sizeof body.real);
        } else {
            argument.type = &ffi_type_float;
            argument.value.single = body.real;
        }
        return true;
    case DSKREAL8:
    case DSKREAL16:
        if (byReference) {
            argument.byReference(&body, sizeof body.real8);
        } else {
            argument.type = &ffi_type_double;
            argument.value.real = body.real8;
        }
        return true;
    default:
        return false;
    }
}

ffi_type* resultTypeOf(PFormat format) {
    switch (format) {
    case DSKINTEGER:
    case DSKCHARACTER:
    case DSKBOOLEAN:
        return &ffi_type_sint32;
    case DSKPOINT:
    case DSKCHARBLOCKPOINTER:
    case DSKBINARYBLOCKPOINTER:
        return &ffi_type_pointer;
    case DSKREAL:
        return &ffi_type_float;
    case DSKREAL8:
    case DSKREAL16:
        return &ffi_type_double;
    case DSKNULL:
        return &ffi_type_void;
    default:
        return nullptr;
    }
}

} // namespace

int LibraryDesc::x86Win32Function(void* entry, int count, ShortDskParam** params,
                                  ShortDskParam* result, int& osError,
                                  [[maybe_unused]] bool quiet) {
    if (count < 0 || count > int(DSKPARAMLIST_MAX_ENTRIES)) return KOS_ERR_TOO_MANY_PARAMS;
    Argument argument[DSKPARAMLIST_MAX_ENTRIES];
    ffi_type* types[DSKPARAMLIST_MAX_ENTRIES];
    void* values[DSKPARAMLIST_MAX_ENTRIES];
    for (int i = 0; i < count; ++i) {
        if (!argumentOf(params[i], argument[i])) return KOS_ERR_PARAM_NOT_SUPPORTED;
        types[i] = argument[i].type;
        values[i] = &argument[i].value;
    }
    ffi_type* returnType = resultTypeOf(result->header.format);
    if (!returnType) return KOS_ERR_PARAM_NOT_SUPPORTED;

    // One calling convention on this platform: the caller always restores
    // its stack, whatever the callee was built for.
    ffi_cif cif;
    if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, unsigned(count), returnType, types) != FFI_OK)
        return KOS_ERR_PARAM_NOT_SUPPORTED;
    union {
        ffi_arg word;
        float single;
        double real;
        void* pointer;
    } returned{};
    errno = 0; // what the callee leaves, not what came before
    ffi_call(&cif, FFI_FN(entry), &returned, count ? values : nullptr);
    osError = errno;
    for (int i = 0; i < count; ++i)
        argument[i].done();

    ShortDskBytes& body = result->body;
    switch (result->header.format) {
    case DSKINTEGER:
        body.integer = int32_t(returned.word);
        break;
    case DSKCHARACTER:
        body.character = char(returned.word & 0xFF);
        break;
    case DSKBOOLEAN:
        body.boolean = (returned.word & 0xFF) ? 1 : 0;
        break;
    case DSKPOINT:
        // The address of two 32-bit values; none leaves the cell as it was.
        if (returned.pointer) std::memcpy(&body.point, returned.pointer, sizeof body.point);
        break;
    case DSKCHARBLOCKPOINTER:
        body.charBlockPtr.charPtr = static_cast<char*>(returned.pointer);
        break;
    case DSKBINARYBLOCKPOINTER:
        body.binaryBlockPtr.bytePtr = static_cast<unsigned char*>(returned.pointer);
        break;
    case DSKREAL:
        body.real = returned.single;
        break;
    case DSKREAL8:
    case DSKREAL16:
        body.real8 = returned.real;
        break;
    default: // DSKNULL: nothing returned
        break;
    }
    return 0;
}

int LibraryDesc::callFunction(const char* entryName, DskParam* param, DskParam* result,
                              int& osError, bool quiet) {
    osError = 0;
    if (!isLoaded() && !loadLibrary(quiet)) return KOS_ERR_LIBRARY_NOT_LOADED;
    void* entry = getMethod(entryName, quiet);
    if (!entry) return KOS_ERR_ENTRY_NOT_FOUND;

    // A missing result cell stands for "no result".
    DskParam none{};
    none.header.format = DSKNULL;
    if (!result) result = &none;

    ShortDskParam shortForms[DSKPARAMLIST_MAX_ENTRIES];
    ShortDskParam* arguments[DSKPARAMLIST_MAX_ENTRIES];
    DskParam* cells[DSKPARAMLIST_MAX_ENTRIES];
    int count = 0;
    bool isList = param && param->header.format == DSKPARAMLIST;
    if (param && !isList) {
        arguments[0] = extFunctionParamCheck(param, &shortForms[0], true);
        if (!arguments[0]) {
            if (!quiet)
                komLog("External function parameter type %d not supported",
                       int(param->header.format));
            return KOS_ERR_PARAM_NOT_SUPPORTED;
        }
        cells[0] = param;
        count = 1;
    } else if (isList) {
        const DskParamList& list = param->body.parameterList;
        if (list.entries > DSKPARAMLIST_MAX_ENTRIES) return KOS_ERR_TOO_MANY_PARAMS;
        for (int i = 0; i < int(list.entries); ++i) {
            DskParam* cell = list.param[i];
            arguments[i] = cell ? extFunctionParamCheck(cell, &shortForms[i], true) : nullptr;
            if (!arguments[i]) {
                if (!quiet)
                    komLog("External function parameter [%d] type %d not supported", i,
                           cell ? int(cell->header.format) : 0);
                return KOS_ERR_PARAM_NOT_SUPPORTED;
            }
            cells[i] = cell;
        }
        count = list.entries;
    }

    ShortDskParam shortResult;
    ShortDskParam* resultForm = extFunctionParamCheck(result, &shortResult, true);
    if (!resultForm) {
        if (!quiet)
            komLog("External function return parameter type %d not supported",
                   int(result->header.format));
        return KOS_ERR_PARAM_NOT_SUPPORTED;
    }

    int rc;
    try {
        rc = x86Win32Function(entry, count, arguments, resultForm, osError, quiet);
    } catch (...) {
        if (!quiet)
            komLog("Exception occurred calling function \"%.100s\" in library \"%s\"", entryName,
                   getLibraryName());
        return KOS_ERR_EXCEPTION_IN_CALL;
    }
    if (rc != 0) {
        if (!quiet) {
            char text[300];
            kosGetErrorText(osError, text, sizeof text);
            komLog("Function \"%.100s\" in library \"%s\": at address 0x%08llX failed - %s",
                   entryName, getLibraryName(),
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(entry)), text);
        }
        return rc;
    }

    for (int i = 0; i < count; ++i) {
        if (cells[i]->header.usage < USAGE_IO) continue;
        if (!extFunctionParamCheck(cells[i], arguments[i], false)) {
            if (!quiet) {
                if (isList)
                    komLog("Problem Output from External function parameter [%d] type %d not "
                           "supported",
                           i, int(cells[i]->header.format));
                else
                    komLog("External function parameter type %d not supported",
                           int(cells[i]->header.format));
            }
            return KOS_ERR_PARAM_NOT_SUPPORTED;
        }
    }
    if (!extFunctionParamCheck(result, resultForm, false)) {
        if (!quiet)
            komLog("External function return parameter type %d not supported",
                   int(result->header.format));
        return KOS_ERR_PARAM_NOT_SUPPORTED;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// DllDesc

DllDesc::DllDesc(const char* name, bool loadNow) : library_(LibraryDesc::getDescriptor(name)) {
    if (!library_) return;
    library_->incRefCount();
    if (name && *name && loadNow) library_->loadLibrary();
}

DllDesc::DllDesc(const char* name, __komHInstance__ instance) {
    try {
        library_ = new LibraryDesc(name);
    } catch (const std::bad_alloc&) {
        return;
    }
    library_->incRefCount();
    if (instance)
        library_->setHandle(instance);
    else
        library_->setLoaded(kosGetModuleHandle(nullptr));
}

DllDesc::DllDesc(const DllDesc& other) : library_(other.library_) {
    if (library_) library_->incRefCount();
}

DllDesc& DllDesc::operator=(const DllDesc& other) {
    if (other.library_) other.library_->incRefCount();
    LibraryDesc* old = library_;
    library_ = other.library_;
    if (old) old->decRefCount();
    return *this;
}

DllDesc::~DllDesc() {
    if (library_) library_->decRefCount();
}

void DllDesc::loadLibrary() {
    if (library_) library_->loadLibrary();
}

const void* DllDesc::getResource(int type, int id, uint32_t& size) {
    size = 0;
    return library_ ? library_->getResource(type, id, size) : nullptr;
}

const void* DllDesc::getResource(int type, const char* name, uint32_t& size) {
    size = 0;
    return library_ ? library_->getResource(type, name, size) : nullptr;
}

int DllDesc::callFunction(const char* entryName, DskParam* param, DskParam* result, int& osError,
                          bool quiet) {
    osError = 0;
    if (!library_) return KOS_ERR_LIBRARY_NOT_LOADED;
    return library_->callFunction(entryName, param, result, osError, quiet);
}
