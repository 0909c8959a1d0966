// The containers of the in-memory bootstrap schema: DskMemNameDict
// (elements by name), DskMemNumberDict (elements by a signed number) and
// DskMemArray (elements in the order added).
//
// The dictionaries keep their entries sorted: names compared byte by byte as
// unsigned characters (upper case before lower case), at most 31 characters
// of a name counting as its key; numbers ascending. Keys are unique. A
// dictionary holds one reference on each value; removing the value or
// destroying the dictionary releases it (deleting a value whose count drops
// to 0). The entry arrays start with room for 5 entries and grow to
// capacity * 3 / 2 + 1.
#pragma once

#include <cstdint>
#include <vector>

#include "dsk_object.h"
#include "kom_coll.h"

// putAtKey of a key already held: the dictionary keeps the value it has and
// takes no reference on the new one.
constexpr int DskMemKeyPresent = 1310;

class KOS_EXPORT DskMemNameDict : public KomObj {
public:
    // The longest name that counts as a key.
    static constexpr uint32_t KeyLength = 31;

    DskMemNameDict() = default;
    ~DskMemNameDict() override;
    DskMemNameDict(const DskMemNameDict&) = delete;
    DskMemNameDict& operator=(const DskMemNameDict&) = delete;

    // The value under the name's key, or null.
    int getAtKey(const char* name, DskObject*& value) const;
    // 0, DskMemKeyPresent, or -100 when no memory is left (nothing taken).
    int putAtKey(const char* name, DskObject* value);
    // Removes the first entry (in key order) that is the object; 0 also when
    // it is not there.
    int remove(const DskObject* value);
    // Appends every value, in key order.
    int values(KomColl& values) const;
    uint32_t size() const { return count_; }
    uint32_t capacity() const { return capacity_; }
    // The value at a 0-based position in key order (null beyond the end).
    DskObject* at(uint32_t index) const { return index < count_ ? entries_[index].value : nullptr; }

private:
    struct Entry {
        DskObject* value;
        char key[KeyLength + 1];
    };
    // The entry's position, or the insertion position with found false.
    uint32_t find(const char* key, bool& found) const;

    Entry* entries_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

class KOS_EXPORT DskMemNumberDict : public KomObj {
public:
    DskMemNumberDict() = default;
    ~DskMemNumberDict() override;
    DskMemNumberDict(const DskMemNumberDict&) = delete;
    DskMemNumberDict& operator=(const DskMemNumberDict&) = delete;

    int getAtKey(int32_t key, DskObject*& value) const;
    int putAtKey(int32_t key, DskObject* value);
    int remove(const DskObject* value);
    int values(KomColl& values) const;
    uint32_t size() const { return count_; }
    uint32_t capacity() const { return capacity_; }

private:
    struct Entry {
        DskObject* value;
        int32_t key;
    };
    uint32_t find(int32_t key, bool& found) const;

    Entry* entries_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

// Members compared by identity (the in-memory objects all carry instance
// number 0, so their identifiers do not tell them apart).
class KOS_EXPORT DskMemArray : public KomObj {
public:
    DskMemArray() = default;
    ~DskMemArray() override;
    DskMemArray(const DskMemArray&) = delete;
    DskMemArray& operator=(const DskMemArray&) = delete;

    // Appends (taking a reference); -100 when no memory is left.
    int add(DskObject* value);
    int remove(const DskObject* value);
    int values(KomColl& values) const;
    uint32_t size() const { return uint32_t(members_.size()); }
    DskObject* at(uint32_t index) const { return index < members_.size() ? members_[index] : nullptr; }

private:
    std::vector<DskObject*> members_;
};
