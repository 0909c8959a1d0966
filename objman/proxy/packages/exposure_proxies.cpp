// Exposed lists and exposed classes: their dictionaries, the version pair
// that marks a list for regeneration, and their change notices.
#include "dsk_packages.h"
#include "kom.h"
#include "meta/proxy_ops.h"

using namespace proxy_ops;

namespace {

constexpr const char* MsgStructureChanged = "_structureChanged";

// The member added to (removed from) one of the exposed class's
// dictionaries; the dictionary read's own result is not tested.
int addTo(const DskObject& owner, const KomClassFeatureLevel& dictionary, const DskObject* member,
          uint32_t line) {
    DskMemberKeyDictionary dict;
    owner.getProperty(dictionary, dict, line);
    return dict.add(member, line);
}

int removeFrom(const DskObject& owner, const KomClassFeatureLevel& dictionary,
               const DskSchemaEntity* member, uint32_t line) {
    DskMemberKeyDictionary dict;
    owner.getProperty(dictionary, dict, line);
    char name[DskNameSize] = {};
    if (member)
        if (int rc = member->getName(name, sizeof name, line)) return rc;
    return dict.removeKey(name, line);
}

} // namespace

// ---- DskKelpExposedList ------------------------------------------------------------------

int DskKelpExposedList::getExposedClass(const char* name, DskKelpExposedClass& cls,
                                        uint32_t line) const {
    return lookUp(*this, PRP_KelpExposedList_exposedClasses, name, cls, line);
}

int DskKelpExposedList::markExposedListForRegen(KomColl& lists, uint32_t line) const {
    // The reads' and the write's results are not tested: marking goes on.
    int32_t version = 0, prior = 0;
    getProperty(PRP_KelpExposedList_exposedListVersion, version, line);
    getProperty(PRP_KelpExposedList_priorExposedListVersion, prior, line);
    if (version == prior) {
        DskKelpExposedList writable(getOid());
        writable.setProperty(PRP_KelpExposedList_exposedListVersion, int32_t(version + 1), line);
    }
    if (!lists.includes(*this)) {
        auto* marked = new DskKelpExposedList(getOid());
        if (marked && !lists.add(marked)) delete marked;
    }
    return 0;
}

int DskKelpExposedList::structureChanged(DskKelpExposedList& result, uint32_t line) const {
    return notice(*this, MsgStructureChanged, nullptr, result, line);
}

// ---- DskKelpExposedClass -----------------------------------------------------------------

int DskKelpExposedClass::addConstant(const DskObject* constant, uint32_t line) const {
    return addTo(*this, PRP_KelpExposedClass_consts, constant, line);
}

int DskKelpExposedClass::addMethod(const DskObject* method, uint32_t line) const {
    return addTo(*this, PRP_KelpExposedClass_methods, method, line);
}

int DskKelpExposedClass::addProperty(const DskObject* property, uint32_t line) const {
    return addTo(*this, PRP_KelpExposedClass_properties, property, line);
}

int DskKelpExposedClass::delConstant(const DskSchemaEntity* constant, uint32_t line) const {
    return removeFrom(*this, PRP_KelpExposedClass_consts, constant, line);
}

int DskKelpExposedClass::delMethod(const DskSchemaEntity* method, uint32_t line) const {
    return removeFrom(*this, PRP_KelpExposedClass_methods, method, line);
}

int DskKelpExposedClass::delProperty(const DskSchemaEntity* property, uint32_t line) const {
    return removeFrom(*this, PRP_KelpExposedClass_properties, property, line);
}

int DskKelpExposedClass::getConstantByName(const char* name, DskConstant& constant,
                                           uint32_t line) const {
    return lookUp(*this, PRP_KelpExposedClass_consts, name, constant, line);
}

int DskKelpExposedClass::getMethodByName(const char* name, DskMethod& method,
                                         uint32_t line) const {
    return lookUp(*this, PRP_KelpExposedClass_methods, name, method, line);
}

int DskKelpExposedClass::getPropertyByName(const char* name, DskProperty& property,
                                           uint32_t line) const {
    return lookUp(*this, PRP_KelpExposedClass_properties, name, property, line);
}

int DskKelpExposedClass::markExposedListForRegen(KomColl& lists, uint32_t line) const {
    DskKelpExposedList list;
    getProperty(PRP_KelpExposedClass_exposedList, list, line);
    list.markExposedListForRegen(lists, line);
    return 0;
}

int DskKelpExposedClass::structureChanged(DskKelpExposedClass& result, uint32_t line) const {
    return notice(*this, MsgStructureChanged, nullptr, result, line);
}
