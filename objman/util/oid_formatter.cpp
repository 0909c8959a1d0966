// Texts of object identifiers.
#include "oid_formatter.h"

#include "dsk_object_id.h"
#include "intl_text.h"
#include "kos_assert.h"

namespace {

const char* lifetimeSuffix(ClassID classId, bool verbose) {
    switch (classIdLifetime(classId)) {
    case ClassIdLifetime::Transient:
        return verbose ? " (transient)" : " (t)";
    case ClassIdLifetime::Goid:
        return verbose ? " (goid)" : " (g)";
    case ClassIdLifetime::SharedTransient:
        return verbose ? " (shared transient)" : " (s)";
    case ClassIdLifetime::Persistent:
        break;
    }
    return "";
}

DskObjectId fromShort(const ShortDskObjectId& s) {
    DskObjectId oid{};
    oid.classId = s.classId;
    oid.instId = s.instId;
    return oid;
}

DskObjectId fromKey(const OidKey& k) {
    DskObjectId oid{};
    oid.classId = k.classId;
    oid.instId = k.instId;
    oid.parClassId = k.parClassId;
    oid.subLevel = k.subLevel;
    oid.subId = k.subId;
    return oid;
}

} // namespace

OidFormatter::OidFormatter()
    : length(0), buffer{}, decodeClassIds(true), verboseLifetimes(false), brackets(true),
      showEdition(true), alwaysFullForm(false), fixedWidth(false) {}

OidFormatter::~OidFormatter() = default;

const char* OidFormatter::formatOid(const DskObjectId& oid) {
    const char* open = brackets ? "[" : "";
    const char* close = brackets ? "]" : "";
    // Packed fields are copied out before they reach the varargs.
    const ClassID rawClass = oid.classId, rawParent = oid.parClassId;
    const unsigned instance = oid.instId, level = oid.subLevel, subId = oid.subId;
    const unsigned edition = oid.edition;
    unsigned classNo = rawClass, parentNo = rawParent;
    const char* suffix = "";
    if (decodeClassIds) {
        classNo = classNumberOf(rawClass);
        parentNo = classNumberOf(rawParent);
        suffix = lifetimeSuffix(rawClass, verboseLifetimes);
    }
    char editionPart[16] = "";
    if (showEdition && edition != 0)
        intlSprintf(editionPart, fixedWidth ? ":%010u" : ":%u", edition);

    int n;
    if (!alwaysFullForm && rawParent == 0) {
        n = intlSprintf(buffer, fixedWidth ? "%s%05u.%010u%s%s%s" : "%s%u.%u%s%s%s", open, classNo,
                        instance, editionPart, suffix, close);
    } else if (alwaysFullForm || level != 0) {
        n = intlSprintf(
            buffer, fixedWidth ? "%s%05u.%010u.%05u.%03u.%03u%s%s%s" : "%s%u.%u.%u.%u.%u%s%s%s",
            open, classNo, instance, parentNo, level, subId, editionPart, suffix, close);
    } else {
        n = intlSprintf(buffer, fixedWidth ? "%s%05u.%010u.%03u%s%s%s" : "%s%u.%u.%u%s%s%s", open,
                        classNo, instance, parentNo, editionPart, suffix, close);
    }
    // Every form fits the buffer; a cut text would be a broken invariant.
    KOS_ASSERT(n >= 0);
    length = uint32_t(n);
    return buffer;
}

const char* OidFormatter::formatOid(const DskObjectId* oid) {
    KOS_PRECONDITION(oid != nullptr);
    return formatOid(*oid);
}

const char* OidFormatter::formatOid(const ShortDskObjectId& oid) {
    return formatOid(fromShort(oid));
}

const char* OidFormatter::formatOid(const ShortDskObjectId* oid) {
    KOS_PRECONDITION(oid != nullptr);
    return formatOid(fromShort(*oid));
}

const char* OidFormatter::formatOid(const OidKey& oid) {
    return formatOid(fromKey(oid));
}

const char* OidFormatter::formatOid(const OidKey* oid) {
    KOS_PRECONDITION(oid != nullptr);
    return formatOid(fromKey(*oid));
}
