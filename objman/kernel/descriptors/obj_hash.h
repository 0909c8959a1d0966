// ObjHash: the kernel's open-addressing hash table of reference-counted
// KomObj entries (method tables, interface maps, property tables).
//
// A table keyed by number files each entry under its hashNumber and holds
// at most one entry per number; a table keyed by name files each entry
// under its hash, which must be hashName of the entry's name, and tells
// entries apart by isEqual(const KomObj&). Look-ups ask the entries
// themselves (isEqual with the number or the name), so entries of a table
// must replace those KomObj defaults.
//
// The table takes a reference to every entry it adds and releases it when
// the entry leaves; an entry whose count drops to 0 is deleted (unless the
// removal asks to keep it). Not locked: its owner guards it.
#pragma once

#include <cstdint>

#include "kernel_heap.h"
#include "kom_obj.h"
#include "kos_export.h"

class KOS_EXPORT ObjHash : public KernelHeapObject {
public:
    ObjHash(uint32_t initialSize, bool byNumber);
    ~ObjHash();
    ObjHash(const ObjHash&) = delete;
    ObjHash& operator=(const ObjHash&) = delete;

    // The hash a name-keyed entry must give for its name.
    static uint32_t hashName(const char* name);

    // Takes a reference and adds the entry: false when an entry with the
    // same key is held (or no memory is left), and nothing is taken.
    bool add(KomObj* entry);
    // Removes the entry of that number (hash number, or for a name table the
    // entry that answers to the number) and releases it; with keep, an entry
    // whose count drops to 0 is not deleted. False when none is held.
    bool remove(uint32_t number, bool keep);
    KomObj* findByNumber(uint32_t number) const;
    KomObj* findByName(const char* name) const;
    // Room for n more entries without growing; false when no memory.
    bool reserve(uint32_t n);
    // Releases every entry and starts again at the initial size.
    void clear();
    uint32_t size() const { return count_; }

    // Iteration: reset, then next until it answers false.
    void reset() { cursor_ = 0; }
    bool next(KomObj*& entry);

private:
    uint32_t slotOf(uint32_t key) const { return key & (capacity_ - 1); }
    uint32_t keyOf(const KomObj& entry) const;
    bool isDuplicate(const KomObj& held, const KomObj& entry) const;
    bool rehash(uint32_t capacity);
    void releaseAll();

    KomObj** slots_ = nullptr; // null: free; Removed: a removed entry's slot
    uint32_t capacity_ = 0;    // a power of 2
    uint32_t count_ = 0;
    uint32_t used_ = 0; // entries and removed slots
    uint32_t initialSize_;
    uint32_t cursor_ = 0;
    bool byNumber_;
};
