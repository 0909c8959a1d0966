// DskClass and DskCollClass: flags, the class's own methods and
// properties, and the hierarchy walks over superclasses, subclasses and
// subschema copies.
#include "kom.h"
#include "meta/proxy_ops.h"

using namespace proxy_ops;

namespace {

// The names under which a class keeps its constructor and destructor among
// its own methods.
constexpr const char* ConstructorName = "create";
constexpr const char* DestructorName = "delete";
constexpr const char* MsgFirstInstance = "firstInstance";

// The bit of a collection class's flags that asks for an emptied collection
// to be deleted.
constexpr int32_t CollFlagDeleteWhenEmptied = 0x0001;

// A class chain longer than this is a circle.
constexpr unsigned MaxHierarchyDepth = 0xFFFF;
// The recursive walks stop at this depth (a circle, not a real hierarchy).
constexpr unsigned MaxWalkDepth = 1024;

} // namespace

// ---- flags and own features ------------------------------------------------------------

int DskClass::getInstanceVolatility(int32_t* volatility, uint32_t line) const {
    return readInteger(*this, PRP_Class_instanceVolatility, volatility, line);
}

int DskClass::getTransient(bool* transient, uint32_t line) const {
    return readFlag(*this, PRP_Class_transient, transient, line);
}

int DskClass::needsReorg(bool* needs, uint32_t line) const {
    return readFlag(*this, PRP_Class__needsReorg, needs, line);
}

int DskClass::getHighestSubId(uint8_t* subId, uint32_t line) const {
    return readByte(*this, PRP_Class_highestSubId, subId, line);
}

int DskClass::ownMethod(const char* name, DskMethod*& method, uint32_t line) const {
    method = nullptr;
    DskMethod found;
    if (int rc = lookUpStrict(*this, PRP_Type_methods, name, found, line)) return rc;
    if (found.isNull()) return 0;
    method = typedProxy<DskMethod>(found.getOid());
    return method ? 0 : KOM_ERR_NO_MEMORY;
}

int DskClass::getConstructor(DskMethod*& method, uint32_t line) const {
    return ownMethod(ConstructorName, method, line);
}

int DskClass::getDestructor(DskMethod*& method, uint32_t line) const {
    return ownMethod(DestructorName, method, line);
}

int DskClass::getSuperclass(DskClass& superclass, uint32_t line) const {
    return getProperty(PRP_Class_superclass, superclass, line);
}

int DskClass::properties(KomColl& properties, uint32_t line) const {
    return valuesFromProperty(PRP_Class_properties, properties, line);
}

int DskClass::propertyOrder(KomColl& properties, uint32_t line) const {
    return valuesFromProperty(PRP_Class_propertyOrder, properties, line);
}

int DskClass::implementedInterfaces(KomColl& interfaces, uint32_t line) const {
    return valuesFromProperty(PRP_Class_implementedInterfaces, interfaces, line);
}

int DskClass::subclasses(KomColl& classes, uint32_t line) const {
    return valuesFromProperty(PRP_Class_subclasses, classes, line);
}

int DskClass::allImplementedInterfaces(KomColl& interfaces, uint32_t line) const {
    OrderedKomColl chain;
    if (int rc = withAllSuperclasses(chain, line)) return rc;
    OidArray added;
    DskClass scratch;
    for (uint32_t i = 0; i < chain.size(); ++i) {
        OrderedKomColl own;
        if (int rc = as(chain[i], scratch).implementedInterfaces(own, line)) return rc;
        for (uint32_t j = 0; j < own.size(); ++j) {
            const auto* type = static_cast<const DskObject*>(own[j]);
            if (added.includes(type->getOid())) continue;
            if (!added.add(type->getOid()) || !interfaces.add(own[j])) return KOM_ERR_NO_MEMORY;
        }
    }
    return 0;
}

// ---- superclasses ---------------------------------------------------------------------

int DskClass::allSuperclasses(KomColl& classes, uint32_t line) const {
    // The chain upwards, then appended root-most first.
    OidArray chain;
    DskClass current(getOid());
    for (;;) {
        DskClass superclass;
        if (int rc = current.getSuperclass(superclass, line)) return rc;
        if (superclass.isNull() || chain.includes(superclass.getOid()) ||
            chain.size() >= MaxHierarchyDepth)
            break;
        if (!chain.add(superclass.getOid())) return KOM_ERR_NO_MEMORY;
        current = superclass;
    }
    for (uint32_t i = chain.size(); i-- > 0;)
        if (int rc = addNew(classes, chain[i])) return rc;
    return 0;
}

int DskClass::withAllSuperclasses(KomColl& classes, uint32_t line) const {
    if (int rc = allSuperclasses(classes, line)) return rc;
    return addNew(classes, getOid());
}

int DskClass::withAllLatestSuperclasses(KomColl& classes, uint32_t line) const {
    DskClass latest(getOid());
    if (int rc = latest.makeLatestVersionIfAny(line)) return rc;
    OidArray chain;
    DskClass current = latest;
    for (;;) {
        DskClass superclass;
        if (int rc = current.getSuperclass(superclass, line)) return rc;
        if (superclass.isNull()) break;
        if (int rc = superclass.makeLatestVersionIfAny(line)) return rc;
        if (chain.includes(superclass.getOid()) || chain.size() >= MaxHierarchyDepth) break;
        if (!chain.add(superclass.getOid())) return KOM_ERR_NO_MEMORY;
        current = superclass;
    }
    for (uint32_t i = chain.size(); i-- > 0;)
        if (int rc = addNew(classes, chain[i])) return rc;
    return addNew(classes, latest.getOid());
}

int DskClass::inheritsFrom(uint16_t classNumber, bool* inherits, uint32_t line) const {
    OrderedKomColl chain;
    if (int rc = withAllSuperclasses(chain, line)) return rc;
    DskClass scratch;
    bool found = false;
    for (uint32_t i = 0; i < chain.size() && !found; ++i) {
        uint16_t number = 0;
        if (int rc = as(chain[i], scratch).getNumber(&number, line)) return rc;
        found = number == classNumber;
    }
    if (inherits) *inherits = found;
    return 0;
}

// ---- subclasses -------------------------------------------------------------------------

// Each subclass, then its own subclasses, depth first; with latest, each
// moved to its latest version first.
int DskClass::subclassesOf(KomColl& classes, bool latest, unsigned depth, uint32_t line) const {
    if (depth >= MaxWalkDepth) return 0;
    OrderedKomColl direct;
    direct.enableReadAhead();
    if (int rc = subclasses(direct, line)) return rc;
    direct.start();
    DskClass scratch;
    for (KomObj* entry = nullptr; direct.next(entry);) {
        DskClass subclass(as(entry, scratch).getOid());
        if (latest)
            if (int rc = subclass.makeLatestVersionIfAny(line)) return rc;
        if (int rc = addNew(classes, subclass.getOid())) return rc;
        if (int rc = subclass.subclassesOf(classes, latest, depth + 1, line)) return rc;
    }
    return 0;
}

int DskClass::allSubclasses(KomColl& classes, uint32_t line) const {
    return subclassesOf(classes, false, 0, line);
}

int DskClass::withAllSubclasses(KomColl& classes, uint32_t line) const {
    if (int rc = addNew(classes, getOid())) return rc;
    return allSubclasses(classes, line);
}

int DskClass::allLocalSubclasses(KomColl& classes, uint32_t line) const {
    DskSchema own;
    if (int rc = getSchema(own, line)) return rc;
    OrderedKomColl all;
    if (int rc = allSubclasses(all, line)) return rc;
    DskClass scratch;
    for (uint32_t i = 0; i < all.size(); ++i) {
        DskSchema schema;
        if (int rc = as(all[i], scratch).getSchema(schema, line)) return rc;
        if (sameObject(schema, own) && !classes.add(all[i])) return KOM_ERR_NO_MEMORY;
    }
    return 0;
}

int DskClass::withSubschemaSubclasses(KomColl& classes, bool latest, unsigned depth,
                                      uint32_t line) const {
    if (depth >= MaxWalkDepth) return 0;
    if (int rc = addNew(classes, getOid())) return rc;
    if (int rc = subclassesOf(classes, latest, 0, line)) return rc;
    OrderedKomColl copies;
    copies.enableReadAhead();
    if (int rc = subschemaTypes(copies, line)) return rc;
    copies.start();
    DskClass scratch;
    for (KomObj* entry = nullptr; copies.next(entry);) {
        DskClass copy(as(entry, scratch).getOid());
        if (latest)
            if (int rc = copy.makeLatestVersionIfAny(line)) return rc;
        if (int rc = copy.withSubschemaSubclasses(classes, latest, depth + 1, line)) return rc;
    }
    return 0;
}

int DskClass::withAllSubclassesAndSubschemaSubclasses(KomColl& classes, uint32_t line) const {
    return withSubschemaSubclasses(classes, false, 0, line);
}

int DskClass::withAllLatestSubclassesAndSubschemaSubclasses(KomColl& classes,
                                                            uint32_t line) const {
    DskClass latest(getOid());
    if (int rc = latest.makeLatestVersionIfAny(line)) return rc;
    return latest.withSubschemaSubclasses(classes, true, 0, line);
}

// ---- features in the hierarchy -----------------------------------------------------------

int DskClass::getPropertyInHTree(const char* name, DskProperty& property, uint32_t line) const {
    property.makeOidNull();
    DskClass current(getOid());
    for (unsigned depth = 0; depth < MaxHierarchyDepth && !current.isNull(); ++depth) {
        if (int rc = lookUpStrict(current, PRP_Class_properties, name, property, line)) return rc;
        if (!property.isNull()) return 0;
        DskClass superclass;
        if (int rc = current.getSuperclass(superclass, line)) return rc;
        current = superclass;
    }
    return 0;
}

namespace {

// The class of the same name as the schema sees it (the class itself when
// the schema has none of that name).
int classAsSeenFrom(const DskClass& cls, const DskSchema& schema, DskClass& seen, uint32_t line) {
    char name[DskNameSize] = {};
    if (int rc = cls.getName(name, sizeof name, line)) return rc;
    if (int rc = schema.getSchemaClass(name, seen, line)) return rc;
    if (seen.isNull()) seen.setOid(cls.getOid());
    return 0;
}

} // namespace

int DskClass::getMethodInHTree(const char* name, const DskSchema& schema, DskMethod& method,
                               uint32_t line) const {
    method.makeOidNull();
    DskClass current;
    if (int rc = classAsSeenFrom(*this, schema, current, line)) return rc;
    for (unsigned depth = 0; depth < MaxHierarchyDepth && !current.isNull(); ++depth) {
        if (int rc = current.getMethod(name, method, line)) return rc;
        if (!method.isNull()) return 0;
        DskClass superclass;
        if (int rc = current.getSuperclass(superclass, line)) return rc;
        current = superclass;
    }
    return 0;
}

int DskClass::getConstantInHTree(const char* name, const DskSchema& schema, DskConstant& constant,
                                 uint32_t line) const {
    constant.makeOidNull();
    DskClass current;
    if (int rc = classAsSeenFrom(*this, schema, current, line)) return rc;
    for (unsigned depth = 0; depth < MaxHierarchyDepth && !current.isNull(); ++depth) {
        if (int rc = current.getConstant(name, constant, false, line)) return rc;
        if (!constant.isNull()) return 0;
        DskClass superclass;
        if (int rc = current.getSuperclass(superclass, line)) return rc;
        current = superclass;
    }
    return 0;
}

int DskClass::getClassMap(const DskDatabase* database, DskDbClassMap& map, uint32_t line) const {
    map.makeOidNull();
    OrderedKomColl maps;
    maps.enableReadAhead();
    if (int rc = valuesFromProperty(PRP_Class_classMapRefs, maps, line)) return rc;
    maps.start();
    DskDbClassMap scratch;
    for (KomObj* entry = nullptr; maps.next(entry);) {
        const DskDbClassMap& candidate = as(entry, scratch);
        DskDatabase owner(uint16_t(0));
        if (int rc = candidate.getDatabase(owner, line)) return rc;
        if (database && sameObject(owner, *database)) {
            map.setOid(candidate.getOid());
            return 0;
        }
    }
    return 0;
}

int DskClass::firstInstance(DskObjectId& first, uint32_t line) const {
    DskObject found;
    int rc = askObject(*this, MsgFirstInstance, nullptr, found, line, USAGE_OUTPUT);
    if (rc == 0) first = found.getOid();
    return rc;
}

int DskClass::setTransient(bool transient, uint32_t line) {
    return setProperty(PRP_Class_transient, transient, line);
}

int DskClass::setInstanceVolatility(int32_t volatility, uint32_t line) {
    return setProperty(PRP_Class_instanceVolatility, volatility, line);
}

// ---- DskCollClass ------------------------------------------------------------------------

int DskCollClass::getMemberType(DskType*& type, uint32_t line) const {
    return readNew(*this, PRP_CollClass_memberType, type, line);
}

int DskCollClass::keys(KomColl& keys, uint32_t line) const {
    return valuesFromProperty(PRP_CollClass_keys, keys, line);
}

int DskCollClass::getDuplicatesAllowed(bool* allowed, uint32_t line) const {
    return readFlag(*this, PRP_CollClass_duplicatesAllowed, allowed, line);
}

int DskCollClass::getDeleteWhenEmptied(bool* deleteWhenEmptied, uint32_t line) const {
    int32_t flags = 0;
    int rc = readInteger(*this, PRP_CollClass__collFlags, &flags, line);
    if (rc == 0 && deleteWhenEmptied)
        *deleteWhenEmptied = (flags & CollFlagDeleteWhenEmptied) != 0;
    return rc;
}

int DskCollClass::setMaxBlockSize(int32_t size, uint32_t line) {
    return setProperty(PRP_CollClass_maxBlockSize, size, line);
}

int DskCollClass::setMaxLogicalBlockSize(int32_t size, uint32_t line) {
    return setProperty(PRP_CollClass_maxLogicalBlockSize, size, line);
}

int DskCollClass::setBlockSize(int32_t size, uint32_t line) {
    return setProperty(PRP_CollClass_blockSize, size, line);
}

int DskCollClass::setExpectedPopulation(int32_t population, uint32_t line) {
    return setProperty(PRP_CollClass_expectedPopulation, population, line);
}

int DskCollClass::setLoadFactor(int32_t factor, uint32_t line) {
    return setProperty(PRP_CollClass_loadFactor, factor, line);
}

int DskCollClass::setMemberType(const DskType* type, uint32_t line) {
    return writeRef(*this, PRP_CollClass_memberType, type, line);
}

int DskCollClass::setMemberTypeSize(int32_t size, uint32_t line) {
    return setProperty(PRP_CollClass_memberTypeSize, size, line);
}

// ---- DskKelpImportedClass: the generated readers -----------------------------------------

int DskKelpImportedClass::getPackage(DskKelpImportedPackage& package, uint32_t line) const {
    return getProperty(PRP_KelpImportedClass_package, package, line);
}

int DskKelpImportedClass::getExportedClass(DskKelpExportedClass& exported, uint32_t line) const {
    return getProperty(PRP_KelpImportedClass_exportedClass, exported, line);
}
