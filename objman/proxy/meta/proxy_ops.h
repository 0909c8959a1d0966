// The building blocks of the meta-schema proxies' operations: the cells
// they send, typed reads of one property, one-message asks, dictionary
// look-ups, and the treatment of the members of a proxy collection.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "base/proxy_cells.h"
#include "dsk_proxies.h"
#include "kom_coll.h"
#include "komscm_defines.h"
#include "proxy_factory.h"

namespace proxy_ops {

// ---- cells ----------------------------------------------------------------------

// An object parameter (format 3) holding the object's identifier; a null
// pointer sends the null identifier.
DskParam objectCell(const DskObject* object, PUsage flag = USAGE_CONSTANT);
DskParam textCell(const char* text);
DskParam integerCell(int32_t value);
DskParam booleanCell(bool value);
// Result cells: the null identifier; false.
DskParam objectResult(PUsage flag);
DskParam booleanResult(PUsage flag);

// A parameter list (format 30) of the cells, in order; the cells must
// outlive the list.
class ParamList {
public:
    ParamList(std::initializer_list<DskParam*> cells);
    DskParam* cell() { return &list_; }

private:
    DskParam list_;
};

// Whether the answer is an object reference (format 3 or 24), and which.
bool objectAnswer(const DskParam& cell, DskObjectId& oid);

// ---- typed reads of one property --------------------------------------------------

int readFlag(const DskObject& self, const KomClassFeatureLevel& property, bool* value,
             uint32_t line);
int readChar(const DskObject& self, const KomClassFeatureLevel& property, char* value,
             uint32_t line);
int readByte(const DskObject& self, const KomClassFeatureLevel& property, uint8_t* value,
             uint32_t line);
int readNumber(const DskObject& self, const KomClassFeatureLevel& property, uint16_t* value,
               uint32_t line);
int readInteger(const DskObject& self, const KomClassFeatureLevel& property, int32_t* value,
                uint32_t line);
int readUnsigned(const DskObject& self, const KomClassFeatureLevel& property, uint32_t* value,
                 uint32_t line);
// A text into the caller's buffer of the size (1035 when it does not fit, the
// buffer left as it was; a missing buffer or size 0 gives 1035 too).
int readText(const DskObject& self, const KomClassFeatureLevel& property, char* buffer,
             uint32_t size, uint32_t line);
// Writes a reference: the object's identifier, or the null identifier.
int writeRef(DskObject& self, const KomClassFeatureLevel& property, const DskObject* value,
             uint32_t line);

// A new proxy of the class P for the identifier: the factory's, when it is
// of that class, else a P made on the proxy heap. Null when no memory.
template <class P> P* typedProxy(const DskObjectId& oid) {
    DskObject* made = createInst(oid);
    if (!made) return nullptr;
    if (auto* typed = dynamic_cast<P*>(made)) return typed;
    delete made;
    return new P(&oid);
}

// A reference read into a new proxy the caller owns; null when the
// reference is empty.
template <class P>
int readNew(const DskObject& self, const KomClassFeatureLevel& property, P*& value,
            uint32_t line) {
    value = nullptr;
    DskObjectId oid{};
    if (int rc = self.getProperty(property, oid, line)) return rc;
    if (oid.classId == 0 || oid.instId == 0) return 0;
    value = typedProxy<P>(oid);
    return value ? 0 : KOM_ERR_NO_MEMORY;
}

// ---- messages ---------------------------------------------------------------------

// Sends the message; the answer must be an object reference (else 1000,
// out left as it was).
int askObject(const DskObject& self, const char* message, DskParam* parameters, DskObject& out,
              uint32_t line, PUsage resultFlag = USAGE_CONSTANT);
int askObjectByName(const DskObject& self, const char* message, const char* name,
                    DskObject& out, uint32_t line);
// A create message: the argument as object parameter, a reference result
// cell; an answer that is no object reference gives 1000.
int create(const DskObject& self, const char* message, const DskObject* argument, DskObject& out,
           uint32_t line);
// A change notice: the out proxy takes the answer only when it is an object
// reference; the send's result.
int notice(const DskObject& self, const char* message, DskParam* parameters, DskObject& out,
           uint32_t line);

// ---- dictionaries ------------------------------------------------------------------

// The member of the name (number) in the object's dictionary property: the
// dictionary is read into a member-key dictionary proxy (the read's result
// is not tested) and the key looked up; the look-up's result.
int lookUp(const DskObject& self, const KomClassFeatureLevel& dictionary, const char* name,
           DskObject& out, uint32_t line);
int lookUp(const DskObject& self, const KomClassFeatureLevel& dictionary, uint32_t number,
           DskObject& out, uint32_t line);
// The same, returning a failed read of the dictionary.
int lookUpStrict(const DskObject& self, const KomClassFeatureLevel& dictionary, const char* name,
                 DskObject& out, uint32_t line);

// ---- members of proxy collections -------------------------------------------------

// The entry as a P: itself when it is one (so the in-memory objects answer
// from memory), else the scratch proxy given the entry's identifier.
template <class P> const P& as(const KomObj* entry, P& scratch) {
    if (const auto* typed = dynamic_cast<const P*>(entry)) return *typed;
    const auto* proxy = dynamic_cast<const DskObject*>(entry);
    scratch.setOid(proxy ? proxy->getOid() : DskObjectId{});
    return scratch;
}

// Adds a new proxy of the identifier (made by the factory) to the
// collection.
int addNew(KomColl& values, const DskObjectId& oid);
// Adds a new P copied from the proxy.
template <class P> int addCopy(KomColl& values, const P& proxy) {
    auto* copy = new P(proxy);
    if (!copy) return KOM_ERR_NO_MEMORY;
    if (!values.add(copy)) {
        delete copy;
        return KOM_ERR_NO_MEMORY;
    }
    return 0;
}

// Two identifiers of the same object (the edition ignored).
inline bool sameObject(const DskObject& a, const DskObject& b) {
    return oidsEqual(a.getOid(), b.getOid());
}

} // namespace proxy_ops
