// The node's table of the libraries that external methods name: one entry
// (one DllDesc) per library name however many schemas and threads ask.
// The first request for the interpreter library "klnintp" (exactly that
// case) also binds the interpreter's three entry points by name.
//
// The table has a lock of its own ("LibraryTable"; only the library loader's
// lock is taken under it): concurrent first requests for one name make one
// entry. A DllDesc handed out stays valid
// while the table lives. The entry points are stored and read atomically.
#pragma once

#include <atomic>

#include "descriptors/obj_hash.h"
#include "kos_export.h"
#include "schema_agent.h"
#include "synch.h"

class DllDesc;

class KOS_EXPORT LibraryTable {
public:
    static constexpr const char* InterpreterLibrary = "klnintp";

    LibraryTable();
    ~LibraryTable();
    LibraryTable(const LibraryTable&) = delete;
    LibraryTable& operator=(const LibraryTable&) = delete;

    // The library's descriptor, made when absent: 0; -100 when no entry can
    // be allocated; 1006 when mustLoad is set and the library does not load
    // (nothing is added); 1008 when the interpreter library lacks one of
    // its entry points (the library stays in the table, the entry points
    // found stay bound, and later requests answer 0).
    int getLibrary(const char* name, DllDesc** library, bool mustLoad);

    InterpExecuteEntry interpExecute() const { return _execute.load(std::memory_order_acquire); }
    InterpPrimitiveOpEntry interpPrimitiveOp() const {
        return _primitiveOp.load(std::memory_order_acquire);
    }
    InterpProcessSendMessageEntry interpProcessSendMessage() const {
        return _sendMessage.load(std::memory_order_acquire);
    }
    // Takes over another table's interpreter entry points (the successor of
    // the bootstrap agent).
    void copyInterpreterEntries(const LibraryTable& other);
    uint32_t size() const;

private:
    int bindInterpreter(DllDesc& library);

    mutable ThreadMutex__ _lock;
    ObjHash _libraries{4, false};
    std::atomic<InterpExecuteEntry> _execute{nullptr};
    std::atomic<InterpPrimitiveOpEntry> _primitiveOp{nullptr};
    std::atomic<InterpProcessSendMessageEntry> _sendMessage{nullptr};
};
