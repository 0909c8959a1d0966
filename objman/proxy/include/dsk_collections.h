// The proxies of collections, their blocks and iterators. Each operation
// sends one message, named after the collection operation, to the
// collection or iterator object and converts the answer into the caller's
// proxy, number or flag. Where an operation checks the answer's format, an
// answer of another format gives 1000 and leaves the caller's output as it
// was. None of these adds a virtual operation: a subclass proxy answers
// them the same way.
#pragma once

#include <cstdint>

#include "dsk_meta_proxy.h"

class KOS_EXPORT DskCollection : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskCollection, DskObject, 70)

    // The iterator proxy is cleared, then receives the new iterator's
    // identifier when the send succeeds. The iterator lives until its
    // creator deletes it.
    int createIterator(DskIterator* iterator, uint32_t line = 0) const;
    int getSize(uint32_t* size, uint32_t line = 0) const;
    int isEmpty(bool* empty, uint32_t line = 0) const;
    int first(DskObject& member, uint32_t line = 0) const;
    int last(DskObject& member, uint32_t line = 0) const;
    // found is written only when the answer is a Boolean.
    int includes(const DskObject* object, bool* found, uint32_t line = 0) const;
};

class KOS_EXPORT DskBtree : public DskCollection {
public:
    DSK_PROXY_CONSTRUCTORS(DskBtree, DskCollection, 71)
};

class KOS_EXPORT DskSet : public DskBtree {
public:
    DSK_PROXY_CONSTRUCTORS(DskSet, DskBtree, 72)
};

class KOS_EXPORT DskObjectSet : public DskSet {
public:
    DSK_PROXY_CONSTRUCTORS(DskObjectSet, DskSet, 73)
};

class KOS_EXPORT DskDictionary : public DskBtree {
public:
    DSK_PROXY_CONSTRUCTORS(DskDictionary, DskBtree, 74)

    // The member at the key (the caller's key cell, sent unchanged: a text,
    // an Integer, an identifier...): a missing key gives the null
    // identifier. The pointer form gives a new proxy from the factory (a
    // plain DskObject holding the null identifier for a missing key), owned
    // by the caller.
    int getAtKey(DskParam* key, DskObject& member, uint32_t line = 0) const;
    int getAtKey(DskParam* key, DskObject*& member, uint32_t line = 0) const;
    // A text key.
    int getAtKey(const char* key, DskObject& member, uint32_t line = 0) const;
    int removeKey(const char* key, uint32_t line = 0) const;
};

class KOS_EXPORT DskExtKeyDictionary : public DskDictionary {
public:
    DSK_PROXY_CONSTRUCTORS(DskExtKeyDictionary, DskDictionary, 76)

    int putAtKey(const char* key, const DskObject* member, uint32_t line = 0) const;
    int putAtKey(uint32_t key, const DskObject* member, uint32_t line = 0) const;
    int putAtKey(double key, const DskObject* member, uint32_t line = 0) const;
    int putAtKey(const DskObject* key, const DskObject* member, uint32_t line = 0) const;
    int putAtKey(const DskTimeStamp* key, const DskObject* member, uint32_t line = 0) const;
    int putAtDateKey(const uint32_t* date, const DskObject* member, uint32_t line = 0) const;
    int putAtTimeKey(const uint32_t* time, const DskObject* member, uint32_t line = 0) const;

private:
    int put(DskParam& key, const DskObject* member, uint32_t line) const;
};

class KOS_EXPORT DskMemberKeyDictionary : public DskDictionary {
public:
    DSK_PROXY_CONSTRUCTORS(DskMemberKeyDictionary, DskDictionary, 77)

    // The member goes in under the key its own properties give.
    int add(const DskObject* member, uint32_t line = 0) const;
};

class KOS_EXPORT DskList : public DskCollection {
public:
    DSK_PROXY_CONSTRUCTORS(DskList, DskCollection, 78)
};

class KOS_EXPORT DskArray : public DskList {
public:
    DSK_PROXY_CONSTRUCTORS(DskArray, DskList, 79)

    // Positions count from 1.
    int at(uint32_t index, DskObject& member, uint32_t line = 0) const;
    int atPut(uint32_t index, const DskObject* member, uint32_t line = 0) const;
    int removeAt(uint32_t index, DskObject& member, uint32_t line = 0) const;
    int insert(uint32_t index, const DskObject* member, uint32_t line = 0) const;
    int replace(uint32_t index, const DskObject* member, uint32_t line = 0) const;
    int indexOf(const DskObject* member, uint32_t* index, uint32_t line = 0) const;
    // Appends a new proxy for each member from the position on (towards the
    // end, or towards the start), fetched in batches; the members added
    // before a failed batch stay.
    int valuesAt(uint32_t position, KomColl& values, uint32_t line = 0) const;
    int valuesAtReversed(uint32_t position, KomColl& values, uint32_t line = 0) const;

protected:
    int valuesPos(const char* message, uint32_t position, KomColl& values, uint32_t line) const;

private:
    int sendIndexAndMember(const char* message, uint32_t index, const DskObject* member,
                           uint32_t line) const;
};

class KOS_EXPORT DskObjectArray : public DskArray {
public:
    DSK_PROXY_CONSTRUCTORS(DskObjectArray, DskArray, 80)
};

class KOS_EXPORT DskIterator : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskIterator, DskObject, 96)

    int getCollection(DskCollection& collection, uint32_t line = 0) const;
    // The next (previous) entry into value and true, or found false at the
    // end; the object manager passes the entry back in the parameter cell.
    int next(DskObject& value, bool* found, uint32_t line = 0) const;
    int back(DskObject& value, bool* found, uint32_t line = 0) const;
    // The iterator then stands before the first entry.
    int reset(uint32_t line = 0) const;

private:
    int step(const char* message, DskObject& value, bool* found, uint32_t line) const;
};

// The blocks that hold a collection's entries.
class KOS_EXPORT DskCollectionBlock : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskCollectionBlock, DskObject, 85)
};

class KOS_EXPORT DskListBlock : public DskCollectionBlock {
public:
    DSK_PROXY_CONSTRUCTORS(DskListBlock, DskCollectionBlock, 86)
};

class KOS_EXPORT DskBtreeBlock : public DskCollectionBlock {
public:
    DSK_PROXY_CONSTRUCTORS(DskBtreeBlock, DskCollectionBlock, 87)
};
