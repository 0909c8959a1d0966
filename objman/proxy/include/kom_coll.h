// The proxy collections: KomColl, the abstract collection of KomObj entries;
// OrderedKomColl, the ordered one every list of proxies is filled into; and
// OidArray, a plain array of identifiers.
//
// A collection takes a reference to every entry it holds and releases it
// when the entry leaves; an entry whose count drops to 0 is deleted. So an
// entry must have been made with new (a proxy on the stack would be
// deleted), and one that a caller wants to keep afterwards needs a
// reference of its own. A collection belongs to one thread at a time; its
// entries may be shared with collections of other threads (the counts are
// atomic).
#pragma once

#include <cstdint>

#include "dsk_types.h"
#include "kom_obj.h"
#include "kos_export.h"

class KOS_EXPORT KomColl : public KomObj {
public:
    // Appends the entry and takes a reference to it; returns it (null when
    // no room could be made: nothing is taken then).
    virtual KomObj* add(KomObj* entry) = 0;
    // Whether an equal entry (the same identifier, for proxies) is held.
    virtual bool includes(const KomObj& entry) const = 0;
    virtual uint32_t size() const = 0;
    // Releases every entry.
    virtual void clear() = 0;
};

class KOS_EXPORT OrderedKomColl : public KomColl {
public:
    explicit OrderedKomColl(uint32_t initialSlots = 12);
    ~OrderedKomColl() override;
    OrderedKomColl(const OrderedKomColl&) = delete;
    OrderedKomColl& operator=(const OrderedKomColl&) = delete;

    // Makes room for count entries before a fill; false when no memory.
    bool initPositions(uint32_t count);
    KomObj* add(KomObj* entry) override;
    // Removes the first entry that is the object or equal to it and releases
    // it; false when none is held.
    bool remove(const KomObj& entry);
    // Adds every entry, in order, to another collection.
    void values(KomColl& other) const;
    bool includes(const KomObj& entry) const override;
    uint32_t size() const override { return size_; }
    void clear() override;

    // The slot at a 0-based index: entries occupy slots 0 to size - 1; a slot
    // beyond them reads as null.
    KomObj* operator[](uint32_t index) const;
    // The entry at a 1-based position, or null outside 1 to size.
    KomObj* at(uint32_t position) const;

    // Iteration: start puts the cursor before the first entry, end after the
    // last; next and back step forwards and backwards, giving the entry and
    // true, or false past either end.
    void start() { cursor_ = 0; }
    void end() { cursor_ = size_ + 1; }
    bool next(KomObj*& entry);
    bool back(KomObj*& entry);
    // While on, each step that enters a stretch of proxies not read ahead
    // yet asks the object manager to fetch that stretch (up to 86 objects)
    // into the process's cache.
    void enableReadAhead(bool on = true) { readAhead_ = on; }

private:
    bool grow(uint32_t slots);
    void readAheadFrom(uint32_t index, bool forwards);

    KomObj** slots_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t size_ = 0;
    uint32_t cursor_ = 0; // 1-based position of the last entry given; 0 before the first
    bool readAhead_ = false;
    // The stretch [readFrom_, readTo_) already read ahead.
    uint32_t readFrom_ = 0;
    uint32_t readTo_ = 0;
};

// A growable array of identifiers.
class KOS_EXPORT OidArray {
public:
    OidArray() = default;
    ~OidArray();
    OidArray(const OidArray&) = delete;
    OidArray& operator=(const OidArray&) = delete;

    // false when no memory.
    bool add(const DskObjectId& oid);
    uint32_t size() const { return size_; }
    const DskObjectId& operator[](uint32_t index) const { return oids_[index]; }
    // Whether an identifier equal in all but the edition is held.
    bool includes(const DskObjectId& oid) const;
    void clear() { size_ = 0; }

private:
    DskObjectId* oids_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t size_ = 0;
};
