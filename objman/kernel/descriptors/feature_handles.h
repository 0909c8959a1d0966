// The handles that a format-46 feature cell caches in its 32-bit handle
// word. A cell never holds a descriptor's address: it holds a handle of
// this table, an index and a generation, so a handle whose descriptor has
// been released (its class agent closed or replaced after a schema change)
// is recognised as stale and the feature is resolved again. Handle 0 means
// "not resolved"; callers zero the word to drop a cached handle.
//
// The table takes a reference to each bound descriptor and releases it
// with the binding. It is locked: processes of all threads share it.
#pragma once

#include <cstdint>

#include "dsk_param.h"
#include "kernel_heap.h"
#include "kom_obj.h"
#include "kos_export.h"
#include "synch.h"

class KOS_EXPORT FeatureHandleTable : public KernelHeapObject {
public:
    static constexpr unsigned IndexBits = 20;
    static constexpr uint32_t MaxSlots = (1u << IndexBits) - 1;
    static constexpr uint32_t MaxGeneration = (1u << (32 - IndexBits)) - 1;

    FeatureHandleTable() = default;
    ~FeatureHandleTable();
    FeatureHandleTable(const FeatureHandleTable&) = delete;
    FeatureHandleTable& operator=(const FeatureHandleTable&) = delete;

    // A handle for the descriptor (never 0), or 0 when the table is full or
    // no memory is left.
    uint32_t bind(KomObj* descriptor);
    // The descriptor, with a reference taken for the caller (who releases
    // it), or null when the handle is 0 or stale.
    KomObj* resolve(uint32_t handle);
    // The handle and every copy of it go stale.
    void release(uint32_t handle);
    // Every handle of the descriptor goes stale.
    void releaseDescriptor(const KomObj* descriptor);
    uint32_t size() const { return count_; }

private:
    struct Slot {
        KomObj* descriptor;
        uint32_t generation; // of the current or the next binding
    };
    bool indexOf(uint32_t handle, uint32_t& index) const;
    void releaseSlot(uint32_t index, KomObj*& released);

    ThreadMutex__ lock_{"FeatureHandles"};
    Slot* slots_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t used_ = 0;  // slots ever handed out
    uint32_t count_ = 0; // bound now
    uint32_t* free_ = nullptr;
    uint32_t freeCount_ = 0;
};

// The node's table.
KOS_EXPORT FeatureHandleTable& featureHandles();

// The descriptor a format-46 cell names, with a reference for the caller:
// the cached one when its handle is still good, else lookUp(feature) (which
// returns a descriptor with a reference for the caller, or null), whose
// handle is then cached in the cell.
template <class LookUp>
KomObj* resolveFeatureCell(FeatureHandleTable& table, DskParam& cell, LookUp&& lookUp) {
    KomClassFeatureLevelHandle& feature = cell.body.classFeatureLevel;
    if (feature.handle)
        if (KomObj* cached = table.resolve(feature.handle)) return cached;
    KomObj* found = lookUp(feature);
    feature.handle = found ? table.bind(found) : 0;
    return found;
}
