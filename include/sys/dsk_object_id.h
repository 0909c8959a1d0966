// The object manager's identifier forms: what a 16-bit class identifier
// tells (lifetime and class number), the lifetime tests and changes of object
// identifiers, the three identities (all words: oidWordsEqual; the key
// without the edition: oidsEqual; the same object by class number and
// instance: isSameObject) and the key orders of identifiers. The packed
// layouts themselves live in dsk_types.h.
//
// Class identifier forms (the top bits carry the lifetime):
//   0x0000-0x3FFF persistent        class number = id & 0x3FFF (0: the null id)
//   0x4000-0x7FFF transient         id & 0x3FFF
//   0x8000-0x8FFF persistent        0x4000 + (id & 0x0FFF)
//   0x9000-0x9FFF transient         0x4000 + (id & 0x0FFF)
//   0xA000-0xAFFF "goid"            id & 0x0FFF (neither transient nor shared)
//   0xB000-0xBFFF shared transient  0x4000 + (id & 0x0FFF)
//   0xC000-0xFFFF shared transient  id & 0x3FFF
// A sub-object has the null class identifier; its lifetime and class are
// found through its parent's class identifier.
//
// Everything here is a pure function of its arguments: header-only, no
// library needed, safe from any thread.
#pragma once

#include <cstdint>

#include "dsk_types.h"

// The null class identifier: no object, or (in `classId`) a sub-object.
constexpr ClassID NullClassId = 0;
// Class numbers from this one up are user classes.
constexpr uint16_t FirstUserClassNumber = 2048;

// The lifetime code of a class identifier. The values are the codes the key
// orders rank identifiers by.
enum class ClassIdLifetime : uint8_t {
    Persistent = 0,
    Transient = 1,
    Goid = 2, // the 0xAxxx form
    SharedTransient = 3,
};

constexpr ClassIdLifetime classIdLifetime(ClassID id) {
    unsigned top2 = id >> 14;
    if (top2 != 2) return ClassIdLifetime(top2);
    return ClassIdLifetime((id >> 12) & 3); // 0x8 0x9 0xA 0xB: by the next two bits
}

// The class number held in a class identifier.
constexpr uint16_t classNumberOf(ClassID id) {
    if ((id >> 14) != 2) return uint16_t(id & 0x3FFF);
    if ((id >> 12) == 0xA) return uint16_t(id & 0x0FFF);
    return uint16_t(0x4000 + (id & 0x0FFF));
}

// Transient or shared transient.
constexpr bool isTransientClassId(ClassID id) {
    ClassIdLifetime l = classIdLifetime(id);
    return l == ClassIdLifetime::Transient || l == ClassIdLifetime::SharedTransient;
}

constexpr bool isSharedTransientClassId(ClassID id) {
    return classIdLifetime(id) == ClassIdLifetime::SharedTransient;
}

// The class identifier that decides an identifier's lifetime: its own, or
// its parent's for a sub-object.
constexpr ClassID lifetimeClassIdOf(const DskObjectId& oid) {
    return oid.classId != NullClassId ? oid.classId : oid.parClassId;
}

constexpr bool isTransientOid(const DskObjectId& oid) {
    return isTransientClassId(lifetimeClassIdOf(oid));
}

constexpr bool isSharedTransientOid(const DskObjectId& oid) {
    return isSharedTransientClassId(lifetimeClassIdOf(oid));
}

// Transient but not shared transient (0x4000-0x7FFF, 0x9000-0x9FFF).
constexpr bool hasTransientClassId(const DskObjectId& oid) {
    return classIdLifetime(lifetimeClassIdOf(oid)) == ClassIdLifetime::Transient;
}

// The object lives in a database (persistent or transient database) and its
// buffer is shared between processes.
constexpr bool isPersistentOrSharedTransientOid(const DskObjectId& oid) {
    return !isTransientOid(oid) || isSharedTransientOid(oid);
}

// The class number (of the parent when there is one) is a user class.
constexpr bool isUserClassOid(const DskObjectId& oid) {
    ClassID id = oid.parClassId != NullClassId ? oid.parClassId : oid.classId;
    return classNumberOf(id) >= FirstUserClassNumber;
}

// The transient form of a class identifier. Built on the class number, so
// the class is kept for every form (also the 0xAxxx one).
constexpr ClassID transientClassIdOf(ClassID id) {
    uint16_t number = classNumberOf(id);
    return number < 0x4000 ? ClassID(number | 0x4000) : ClassID((number & 0x0FFF) | 0x9000);
}

// The shared transient form of a class identifier, class number kept.
constexpr ClassID sharedTransientClassIdOf(ClassID id) {
    uint16_t number = classNumberOf(id);
    return number < 0x4000 ? ClassID(number | 0xC000) : ClassID((number & 0x0FFF) | 0xB000);
}

// Give the identifier (its parent's class identifier for a sub-object) the
// transient or shared transient lifetime; an identifier whose class and
// parent class identifiers are both null stays as it is.
constexpr void makeOidTransient(DskObjectId& oid) {
    if (oid.classId != NullClassId)
        oid.classId = transientClassIdOf(oid.classId);
    else if (oid.parClassId != NullClassId)
        oid.parClassId = transientClassIdOf(oid.parClassId);
}

constexpr void makeOidSharedTransient(DskObjectId& oid) {
    if (oid.classId != NullClassId)
        oid.classId = sharedTransientClassIdOf(oid.classId);
    else if (oid.parClassId != NullClassId)
        oid.parClassId = sharedTransientClassIdOf(oid.parClassId);
}

// The persistent class identifier of a class number: the number itself
// below 0x4000, 0x8000 plus the low 12 bits from 0x4000 to 0x4FFF.
constexpr ClassID persistentClassIdOf(uint16_t number) {
    return number < 0x4000 ? ClassID(number) : ClassID(0x8000 | (number & 0x0FFF));
}

// A class number in the given lifetime's form (Goid gives the persistent
// form: it is not a lifetime a class number is changed to).
constexpr ClassID classIdWithLifetime(uint16_t number, ClassIdLifetime lifetime) {
    switch (lifetime) {
    case ClassIdLifetime::Transient:
        return transientClassIdOf(persistentClassIdOf(number));
    case ClassIdLifetime::SharedTransient:
        return sharedTransientClassIdOf(persistentClassIdOf(number));
    default:
        return persistentClassIdOf(number);
    }
}

// Stores a class number in the identifier's class identifier, in persistent
// form.
constexpr void setOidClassNumber(DskObjectId& oid, uint16_t number) {
    oid.classId = persistentClassIdOf(number);
}

// Gives the target (its parent class identifier for a sub-object) the
// lifetime form of the source's; the class number is kept.
constexpr void copyOidLifetime(DskObjectId& target, const DskObjectId& source) {
    ClassIdLifetime lifetime = classIdLifetime(lifetimeClassIdOf(source));
    if (target.classId != NullClassId)
        target.classId = classIdWithLifetime(classNumberOf(target.classId), lifetime);
    else if (target.parClassId != NullClassId)
        target.parClassId = classIdWithLifetime(classNumberOf(target.parClassId), lifetime);
}

// ---- identity ----------------------------------------------------------------

// The key of an identifier: everything but the edition.
constexpr OidKey oidKeyOf(const DskObjectId& oid) {
    return OidKey{oid.classId, oid.instId, oid.parClassId, oid.subLevel, oid.subId};
}

constexpr bool oidKeysEqual(const OidKey& a, const OidKey& b) {
    return a.classId == b.classId && a.instId == b.instId && a.parClassId == b.parClassId &&
           a.subLevel == b.subLevel && a.subId == b.subId;
}

// The same object: every field but the edition equal.
constexpr bool oidsEqual(const DskObjectId& a, const DskObjectId& b) {
    return oidKeysEqual(oidKeyOf(a), oidKeyOf(b));
}

// Every word equal, the edition included.
constexpr bool oidWordsEqual(const DskObjectId& a, const DskObjectId& b) {
    return oidsEqual(a, b) && a.edition == b.edition;
}

// The same object by class number (lifetime bits ignored) and instance
// number; the sub-object parts and the edition are not compared.
constexpr bool isSameObject(const DskObjectId& a, const DskObjectId& b) {
    return classNumberOf(a.classId) == classNumberOf(b.classId) && a.instId == b.instId;
}

// 0 when both denote the same object (edition ignored), 1 otherwise.
constexpr int oidsDiffer(const DskObjectId& a, const DskObjectId& b) {
    return oidsEqual(a, b) ? 0 : 1;
}

// 0 when the key denotes the identifier's object, 1 otherwise.
constexpr int compareOidKey(const DskObjectId& oid, const OidKey& key) {
    return oidKeysEqual(oidKeyOf(oid), key) ? 0 : 1;
}
constexpr int compareOidKey(const OidKey& key, const DskObjectId& oid) {
    return compareOidKey(oid, key);
}

// ---- key orders --------------------------------------------------------------
// Field by field, never as byte strings; each gives -1, 0 or 1.

// By lifetime code, then by class number. Two identifiers with equal codes
// and numbers are equal in this order.
constexpr int compareClassIds(ClassID a, ClassID b) {
    unsigned la = unsigned(classIdLifetime(a)), lb = unsigned(classIdLifetime(b));
    if (la != lb) return la < lb ? -1 : 1;
    uint16_t na = classNumberOf(a), nb = classNumberOf(b);
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

// Class identifier, then instance number (unsigned).
constexpr int compareShortOids(const ShortDskObjectId& a, const ShortDskObjectId& b) {
    if (int c = compareClassIds(a.classId, b.classId)) return c;
    return a.instId == b.instId ? 0 : (a.instId < b.instId ? -1 : 1);
}

// Class identifier, instance number, parent class identifier, sub-level,
// sub-object number.
constexpr int compareOidKeys(const OidKey& a, const OidKey& b) {
    if (int c = compareShortOids({a.classId, a.instId}, {b.classId, b.instId})) return c;
    if (int c = compareClassIds(a.parClassId, b.parClassId)) return c;
    if (a.subLevel != b.subLevel) return a.subLevel < b.subLevel ? -1 : 1;
    if (a.subId != b.subId) return a.subId < b.subId ? -1 : 1;
    return 0;
}
