#include "library/library_table.h"

#include <cstring>

#include "dll_desc.h"
#include "kom_errors.h"

namespace {

// One library of the table: its descriptor, found by the library's name.
class LibraryEntry : public KomObj {
public:
    LibraryEntry(const char* name, bool loadNow) : dll(name, loadNow) {}
    uint32_t hash() const override { return ObjHash::hashName(dll.getLibraryName()); }
    bool isEqual(const char* name) const override {
        return name && std::strcmp(name, dll.getLibraryName()) == 0;
    }
    using KomObj::isEqual;

    DllDesc dll;
};

template <class Entry>
bool bindEntry(DllDesc& library, const char* name, std::atomic<Entry>& slot) {
    void* found = library.getMethod(name, true);
    if (found) slot.store(reinterpret_cast<Entry>(found), std::memory_order_release);
    return found != nullptr;
}

} // namespace

LibraryTable::LibraryTable() : _lock("LibraryTable") {}

LibraryTable::~LibraryTable() = default;

uint32_t LibraryTable::size() const {
    KosLockGuard<ThreadMutex__> guard(_lock);
    return _libraries.size();
}

int LibraryTable::getLibrary(const char* name, DllDesc** library, bool mustLoad) {
    *library = nullptr;
    if (!name) name = "";
    KosLockGuard<ThreadMutex__> guard(_lock);
    auto* entry = static_cast<LibraryEntry*>(_libraries.findByName(name));
    if (!entry) {
        entry = new LibraryEntry(name, mustLoad);
        if (!entry) return KOM_ERR_NO_MEMORY;
        if (!entry->dll.descriptor() || (mustLoad && !entry->dll.isLoaded())) {
            int rc = entry->dll.descriptor() ? int{KOS_ERR_LIBRARY_NOT_LOADED} : int{KOM_ERR_NO_MEMORY};
            delete entry;
            return rc;
        }
        if (!_libraries.add(entry)) {
            delete entry;
            return KOM_ERR_NO_MEMORY;
        }
        if (std::strcmp(name, InterpreterLibrary) == 0) {
            int rc = bindInterpreter(entry->dll);
            if (rc) return rc;
        }
    }
    *library = &entry->dll;
    return 0;
}

int LibraryTable::bindInterpreter(DllDesc& library) {
    if (!bindEntry(library, "interpExecute", _execute) ||
        !bindEntry(library, "interpPrimitiveOp", _primitiveOp) ||
        !bindEntry(library, "interpProcessSendMessage", _sendMessage))
        return KOS_ERR_ENTRY_NOT_FOUND;
    return 0;
}

void LibraryTable::copyInterpreterEntries(const LibraryTable& other) {
    _execute.store(other.interpExecute(), std::memory_order_release);
    _primitiveOp.store(other.interpPrimitiveOp(), std::memory_order_release);
    _sendMessage.store(other.interpProcessSendMessage(), std::memory_order_release);
}
