// DskSchemaEntity and DskType: names and numbers, flags, superschema types
// and the method and constant look-ups along them.
#include "kom.h"
#include "meta/proxy_ops.h"

using namespace proxy_ops;

namespace {

constexpr const char* MsgGetMethod = "getMethod";
constexpr const char* MsgGetConstant = "getConstant";
constexpr const char* MsgInheritsFrom = "inheritsFrom";
constexpr const char* MsgAddMethod = "addMethod";
constexpr const char* MsgAddAccessType = "addAccessType";

} // namespace

// ---- DskSchemaEntity ----------------------------------------------------------------

int DskSchemaEntity::getNumber(uint16_t* number, uint32_t line) const {
    return readNumber(*this, PRP_SchemaEntity_number, number, line);
}

int DskSchemaEntity::getName(char* buffer, uint32_t size, uint32_t line) const {
    return readText(*this, PRP_SchemaEntity_name, buffer, size, line);
}

int DskSchemaEntity::getAccess(char* access, uint32_t line) const {
    return readChar(*this, PRP_SchemaEntity_access, access, line);
}

int DskSchemaEntity::getSubAccess(char* subAccess, uint32_t line) const {
    return readChar(*this, PRP_SchemaEntity_subAccess, subAccess, line);
}

int DskSchemaEntity::getAbstract(bool* abstract, uint32_t line) const {
    return readFlag(*this, PRP_SchemaEntity_abstract, abstract, line);
}

int DskSchemaEntity::setName(const char* name, uint32_t line) {
    return setProperty(PRP_SchemaEntity_name, name, line);
}

int DskSchemaEntity::setNumber(uint16_t number, uint32_t line) {
    return setUInt16Property(PRP_SchemaEntity_number, number, line);
}

int DskSchemaEntity::setAbstract(bool abstract, uint32_t line) {
    return setProperty(PRP_SchemaEntity_abstract, abstract, line);
}

int DskSchemaEntity::setAccess(char access, uint32_t line) {
    return setProperty(PRP_SchemaEntity_access, access, line);
}

int DskSchemaEntity::setSubAccess(char subAccess, uint32_t line) {
    return setProperty(PRP_SchemaEntity_subAccess, subAccess, line);
}

// ---- DskType --------------------------------------------------------------------------

int DskType::getSchema(DskSchema& schema, uint32_t line) const {
    return getProperty(PRP_Type_schema, schema, line);
}

int DskType::getSuperschemaType(DskType& type, uint32_t line) const {
    return getProperty(PRP_Type_superschemaType, type, line);
}

int DskType::getRootType(DskType& type, uint32_t line) const {
    // Each step goes to the type a subschema copy was made from, so the
    // chain ends at the root schema; the bound guards against a circle.
    DskType current(getOid());
    for (unsigned steps = 0; steps <= 0xFFFF; ++steps) {
        DskType above;
        if (int rc = current.getSuperschemaType(above, line)) return rc;
        if (above.isNull()) {
            type.setOid(current.getOid());
            return 0;
        }
        current.setOid(above.getOid());
    }
    return KOM_ERR_INVALID_REQUEST;
}

int DskType::isSubschemaCopy(bool* copy, uint32_t line) const {
    DskType above;
    int rc = getSuperschemaType(above, line);
    if (rc == 0 && copy) *copy = !above.isNull();
    return rc;
}

int DskType::subschemaTypes(KomColl& types, uint32_t line) const {
    if (int rc = valuesFromProperty(PRP_Type__sysSubschemaTypes, types, line)) return rc;
    return valuesFromProperty(PRP_Type_subschemaTypes, types, line);
}

int DskType::methods(KomColl& methods, uint32_t line) const {
    return valuesFromProperty(PRP_Type_methods, methods, line);
}

int DskType::localMethods(KomColl& methods, uint32_t line) const {
    return valuesFromProperty(PRP_Type_methods, methods, line);
}

int DskType::propertyRefs(KomColl& properties, uint32_t line) const {
    return valuesFromProperty(PRP_Type_propertyRefs, properties, line);
}

int DskType::getPersistentAllowed(bool* allowed, uint32_t line) const {
    return readFlag(*this, PRP_Type_persistentAllowed, allowed, line);
}

int DskType::getTransientAllowed(bool* allowed, uint32_t line) const {
    return readFlag(*this, PRP_Type_transientAllowed, allowed, line);
}

int DskType::getSharedTransientAllowed(bool* allowed, uint32_t line) const {
    return readFlag(*this, PRP_Type_sharedTransientAllowed, allowed, line);
}

int DskType::getFinal(bool* final, uint32_t line) const {
    return readFlag(*this, PRP_Type_final, final, line);
}

int DskType::getSubschemaFinal(bool* final, uint32_t line) const {
    return readFlag(*this, PRP_Type_subschemaFinal, final, line);
}

bool DskType::isKind(uint16_t metaClass) const {
    bool kind = false;
    return isKindOf(metaClass, kind) == 0 && kind;
}

bool DskType::isClass() const {
    return isKind(DskClass::MetaClassNumber);
}

bool DskType::isCollClass() const {
    return isKind(DskCollClass::MetaClassNumber);
}

bool DskType::isPrimitive() const {
    return isKind(DskPrimType::MetaClassNumber);
}

bool DskType::isPseudoType() const {
    return isKind(DskPseudoType::MetaClassNumber);
}

bool DskType::isKelpInterface() const {
    return isKind(DskKelpInterface::MetaClassNumber);
}

bool DskType::isImportedClass() const {
    return isKind(DskKelpImportedClass::MetaClassNumber);
}

int DskType::getLocalMethod(const char* name, DskMethod& method, uint32_t line) const {
    return askObjectByName(*this, MsgGetMethod, name, method, line);
}

int DskType::getLocalConstant(const char* name, DskConstant& constant, uint32_t line) const {
    return askObjectByName(*this, MsgGetConstant, name, constant, line);
}

int DskType::getMethod(const char* name, DskMethod& method, uint32_t line) const {
    method.makeOidNull();
    DskType current(getOid());
    for (unsigned steps = 0; steps <= 0xFFFF && !current.isNull(); ++steps) {
        if (int rc = current.getLocalMethod(name, method, line)) return rc;
        if (!method.isNull()) return 0;
        DskType above;
        if (int rc = current.getSuperschemaType(above, line)) return rc;
        current.setOid(above.getOid());
    }
    return 0;
}

int DskType::getConstant(const char* name, DskConstant& constant, bool latest,
                         uint32_t line) const {
    constant.makeOidNull();
    DskType current(getOid());
    for (unsigned steps = 0; steps <= 0xFFFF && !current.isNull(); ++steps) {
        if (latest)
            if (int rc = current.makeLatestVersionIfAny(line)) return rc;
        if (int rc = current.getLocalConstant(name, constant, line)) return rc;
        if (!constant.isNull()) return 0;
        DskType above;
        if (int rc = current.getSuperschemaType(above, line)) return rc;
        current.setOid(above.getOid());
    }
    return 0;
}

int DskType::inheritsFrom(const DskType& type, bool* inherits, uint32_t line) const {
    DskParam parameter = objectCell(&type);
    DskParam result = booleanResult(USAGE_OUTPUT);
    if (int rc = sendMsg(MsgInheritsFrom, &parameter, &result, line)) return rc;
    if (result.header.format != DSKBOOLEAN) return KOM_ERR_WRONG_FORMAT;
    if (inherits) *inherits = result.body.boolean != 0;
    return 0;
}

int DskType::setPersistentAllowed(bool allowed, uint32_t line) {
    return setProperty(PRP_Type_persistentAllowed, allowed, line);
}

int DskType::setTransientAllowed(bool allowed, uint32_t line) {
    return setProperty(PRP_Type_transientAllowed, allowed, line);
}

int DskType::setSharedTransientAllowed(bool allowed, uint32_t line) {
    return setProperty(PRP_Type_sharedTransientAllowed, allowed, line);
}

int DskType::setSubclassPersistentAllowed(bool allowed, uint32_t line) {
    return setProperty(PRP_Type_subclassPersistentAllowed, allowed, line);
}

int DskType::setSubclassTransientAllowed(bool allowed, uint32_t line) {
    return setProperty(PRP_Type_subclassTransientAllowed, allowed, line);
}

int DskType::setSubclassSharedTransientAllowed(bool allowed, uint32_t line) {
    return setProperty(PRP_Type_subclassSharedTransientAllowed, allowed, line);
}

int DskType::setFinal(bool final, uint32_t line) {
    return setProperty(PRP_Type_final, final, line);
}

int DskType::setSubschemaFinal(bool final, uint32_t line) {
    return setProperty(PRP_Type_subschemaFinal, final, line);
}

int DskType::setSuperschemaType(const DskType* type, uint32_t line) {
    return writeRef(*this, PRP_Type_superschemaType, type, line);
}

int DskType::addMethod(const DskMethod* method, uint32_t line) {
    return sendUpdMsg(MsgAddMethod, method, line);
}

int DskType::addAccessType(const DskType* type, uint32_t line) {
    return sendUpdMsg(MsgAddAccessType, type, line);
}
