// The feature proxies' readers and setters: one property or one message
// each.
#include "kom.h"
#include "meta/proxy_ops.h"

using namespace proxy_ops;

namespace {

constexpr const char* MsgUpdateOptions = "updateOptions";

} // namespace

// ---- DskFeature ------------------------------------------------------------------------

int DskFeature::getSchemaType(DskType& type, uint32_t line) const {
    return getProperty(PRP_Feature_schemaType, type, line);
}

int DskFeature::getType(DskType*& type, uint32_t line) const {
    return readNew(*this, PRP_Feature_type, type, line);
}

int DskFeature::getType(DskType& type, uint32_t line) const {
    return getProperty(PRP_Feature_type, type, line);
}

int DskFeature::scriptRefs(KomColl& usages, uint32_t line) const {
    if (int rc = valuesFromProperty(PRP_Feature__sysScriptRefs, usages, line)) return rc;
    return valuesFromProperty(PRP_Feature_scriptRefs, usages, line);
}

int DskFeature::relationalAttributeRefs(KomColl& attributes, uint32_t line) const {
    return valuesFromProperty(PRP_Feature_relationalAttributeRefs, attributes, line);
}

int DskFeature::setType(const DskType* type, uint32_t line) {
    return writeRef(*this, PRP_Feature_type, type, line);
}

int DskFeature::setSchemaType(const DskType* type, uint32_t line) {
    return writeRef(*this, PRP_Feature_schemaType, type, line);
}

// ---- DskProperty and its kinds ------------------------------------------------------------

int DskProperty::getVirtual(bool* isVirtual, uint32_t line) const {
    return readFlag(*this, PRP_Property_virtual, isVirtual, line);
}

int DskProperty::getSubId(uint8_t* subId, uint32_t line) const {
    return readByte(*this, PRP_Property_subId, subId, line);
}

int DskProperty::getEmbedded(bool* embedded, uint32_t line) const {
    return readFlag(*this, PRP_Property_embedded, embedded, line);
}

int DskProperty::getKey(bool* key, uint32_t line) const {
    return readFlag(*this, PRP_Property_key, key, line);
}

int DskProperty::getOrdinal(uint32_t* ordinal, uint32_t line) const {
    return readUnsigned(*this, PRP_Property_ordinal, ordinal, line);
}

int DskProperty::getCharLength(uint32_t* length, uint32_t line) const {
    return readUnsigned(*this, PRP_Attribute_length, length, line);
}

int DskProperty::getByteLength(uint32_t* length, uint32_t line) const {
    return readUnsigned(*this, PRP_Attribute_length, length, line);
}

bool DskProperty::isReference(uint32_t line) const {
    bool kind = false;
    return isKindOf(DskReference::MetaClassNumber, kind, line) == 0 && kind;
}

bool DskProperty::isImplicitInverseRef(uint32_t line) const {
    bool kind = false;
    return isKindOf(DskImplicitInverseRef::MetaClassNumber, kind, line) == 0 && kind;
}

bool DskProperty::isExplicitInverseRef(uint32_t line) const {
    bool kind = false;
    return isKindOf(DskExplicitInverseRef::MetaClassNumber, kind, line) == 0 && kind;
}

int DskProperty::keyPathRefs(KomColl& keys, uint32_t line) const {
    return valuesFromProperty(PRP_Property_keyPathRefs, keys, line);
}

int DskProperty::keyRefs(KomColl& keys, uint32_t line) const {
    return valuesFromProperty(PRP_Property_keyRefs, keys, line);
}

int DskProperty::setOrdinal(uint32_t ordinal, uint32_t line) {
    return setProperty(PRP_Property_ordinal, ordinal, line);
}

int DskProperty::setSubId(uint8_t subId, uint32_t line) {
    return setProperty(PRP_Property_subId, char(subId), line);
}

int DskProperty::setEmbedded(bool embedded, uint32_t line) {
    return setProperty(PRP_Property_embedded, embedded, line);
}

int DskAttribute::setCharLength(uint32_t length, uint32_t line) {
    return setProperty(PRP_Attribute_length, length, line);
}

int DskAttribute::setByteLength(uint32_t length, uint32_t line) {
    return setProperty(PRP_Attribute_length, length, line);
}

int DskPrimAttribute::getScaleFactor(uint8_t* scaleFactor, uint32_t line) const {
    return readByte(*this, PRP_PrimAttribute_scaleFactor, scaleFactor, line);
}

int DskPrimAttribute::getPrecision(uint8_t* precision, uint32_t line) const {
    return readByte(*this, PRP_PrimAttribute_precision, precision, line);
}

int DskReference::getConstraint(DskKelpMethod& constraint, uint32_t line) const {
    return getProperty(PRP_Reference_constraint, constraint, line);
}

int DskExplicitInverseRef::getKind(char* kind, uint32_t line) const {
    return readChar(*this, PRP_ExplicitInverseRef_kind, kind, line);
}

int DskExplicitInverseRef::getUpdateMode(char* mode, uint32_t line) const {
    return readChar(*this, PRP_ExplicitInverseRef_updateMode, mode, line);
}

int DskExplicitInverseRef::getAllowTransToPersistRef(bool* allowed, uint32_t line) const {
    return readFlag(*this, PRP_ExplicitInverseRef__allowTransToPersistRef, allowed, line);
}

int DskExplicitInverseRef::getInverseNotRequired(bool* notRequired, uint32_t line) const {
    return readFlag(*this, PRP_ExplicitInverseRef_inverseNotRequired, notRequired, line);
}

int DskExplicitInverseRef::inverses(KomColl& inverses, uint32_t line) const {
    return valuesFromProperty(PRP_ExplicitInverseRef_inverses, inverses, line);
}

int DskExplicitInverseRef::setUpdateMode(char mode, uint32_t line) {
    return setProperty(PRP_ExplicitInverseRef_updateMode, mode, line);
}

int DskExplicitInverseRef::setKind(char kind, uint32_t line) {
    return setProperty(PRP_ExplicitInverseRef_kind, kind, line);
}

// ---- DskInverse ---------------------------------------------------------------------------

int DskInverse::getLeftReference(DskExplicitInverseRef*& reference, uint32_t line) const {
    return readNew(*this, PRP_Inverse_leftReference, reference, line);
}

int DskInverse::getRightReference(DskExplicitInverseRef*& reference, uint32_t line) const {
    return readNew(*this, PRP_Inverse_rightReference, reference, line);
}

int DskInverse::setLeftReference(const DskExplicitInverseRef* reference, uint32_t line) {
    return writeRef(*this, PRP_Inverse_leftReference, reference, line);
}

int DskInverse::setRightReference(const DskExplicitInverseRef* reference, uint32_t line) {
    return writeRef(*this, PRP_Inverse_rightReference, reference, line);
}

int DskInverse::setKind(char kind, uint32_t line) {
    return setProperty(PRP_Inverse_kind, kind, line);
}

// ---- scripts, routines and methods -----------------------------------------------------------

int DskScript::setStatus(int32_t status, uint32_t line) {
    return setProperty(PRP_Script_status, status, line);
}

int DskRoutine::getEntrypoint(char* buffer, uint32_t size, uint32_t line) const {
    return readText(*this, PRP_Routine_entrypoint, buffer, size, line);
}

int DskRoutine::getLibrary(DskLibrary*& library, uint32_t line) const {
    return readNew(*this, PRP_Routine_library, library, line);
}

int DskRoutine::getLibrary(DskLibrary& library, uint32_t line) const {
    return getProperty(PRP_Routine_library, library, line);
}

int DskRoutine::getExecutionLocation(char* location, uint32_t line) const {
    return readChar(*this, PRP_Routine_executionLocation, location, line);
}

int DskRoutine::setEntrypoint(const char* entrypoint, uint32_t line) {
    return setProperty(PRP_Routine_entrypoint, entrypoint, line);
}

int DskRoutine::setLibrary(const DskLibrary* library, uint32_t line) {
    return writeRef(*this, PRP_Routine_library, library, line);
}

int DskRoutine::setExecutionLocation(char location, uint32_t line) {
    return setProperty(PRP_Routine_executionLocation, location, line);
}

int DskMethod::getLockReceiver(bool* lock, uint32_t line) const {
    return readFlag(*this, PRP_Method_lockReceiver, lock, line);
}

int DskMethod::getUpdating(bool* updating, uint32_t line) const {
    return readFlag(*this, PRP_Method_updating, updating, line);
}

int DskMethod::getFinal(bool* final, uint32_t line) const {
    return readFlag(*this, PRP_Method_final, final, line);
}

int DskMethod::getCondition(bool* condition, uint32_t line) const {
    return readFlag(*this, PRP_Method_condition, condition, line);
}

int DskMethod::getDelta(DskDeltaInfo& delta, uint32_t line) const {
    return getProperty(PRP_Method_delta, delta, line);
}

int DskMethod::getCheckedOutMethod(DskMethod& method, uint32_t line) const {
    return getProperty(PRP_Method_checkedOutMethod, method, line);
}

int DskMethod::getSuperMethod(DskMethod& method, uint32_t line) const {
    return getProperty(PRP_Method_superMethod, method, line);
}

int DskMethod::setUpdating(bool updating, uint32_t line) {
    return setProperty(PRP_Method_updating, updating, line);
}

int DskMethod::setFinal(bool final, uint32_t line) {
    return setProperty(PRP_Method_final, final, line);
}

int DskMethod::setSubschemaFinal(bool final, uint32_t line) {
    return setProperty(PRP_Method_subschemaFinal, final, line);
}

int DskMethod::setSubschemaCopyFinal(bool final, uint32_t line) {
    return setProperty(PRP_Method_subschemaCopyFinal, final, line);
}

int DskMethod::setLockReceiver(bool lock, uint32_t line) {
    return setProperty(PRP_Method_lockReceiver, lock, line);
}

int DskMethod::setSuperMethod(const DskMethod* method, uint32_t line) {
    return writeRef(*this, PRP_Method_superMethod, method, line);
}

int DskKelpInterfaceMethod::interfaceImplementors(KomColl& methods, uint32_t line) const {
    return valuesFromProperty(PRP_KelpInterfaceMethod_interfaceImplementors, methods, line);
}

int DskKelpMethod::propertyUsages(KomColl& properties, uint32_t line) const {
    return valuesFromProperty(PRP_KelpMethod_propertyUsages, properties, line);
}

int DskKelpMethod::featureUsages(KomColl& usages, uint32_t line) const {
    return valuesFromProperty(PRP_Routine_featureUsages, usages, line);
}

int DskKelpMethod::referenceRefs(KomColl& references, uint32_t line) const {
    return valuesFromProperty(PRP_KelpMethod_referenceRefs, references, line);
}

// ---- script elements ---------------------------------------------------------------------------

int DskScriptElement::getSchemaScript(DskScript& script, uint32_t line) const {
    return getProperty(PRP_ScriptElement_schemaScript, script, line);
}

int DskScriptElement::setSchemaScript(const DskScript* script, uint32_t line) {
    return writeRef(*this, PRP_ScriptElement_schemaScript, script, line);
}

int DskTypeUsage::setType(const DskType* type, uint32_t line) {
    return writeRef(*this, PRP_TypeUsage_type, type, line);
}

int DskParameter::setUsage(char usage, uint32_t line) {
    return setProperty(PRP_Parameter_usage, usage, line);
}

int DskFeatureUsage::getFeature(DskFeature& feature, uint32_t line) const {
    return getProperty(PRP_FeatureUsage_feature, feature, line);
}

// ---- keys --------------------------------------------------------------------------------------

int DskKey::getCollClass(DskCollClass& collClass, uint32_t line) const {
    return getProperty(PRP_Key_collClass, collClass, line);
}

int DskMemberKey::keyPath(KomColl& properties, uint32_t line) const {
    return valuesFromProperty(PRP_MemberKey_keyPath, properties, line);
}

int DskMemberKey::getKeyProperty(DskProperty& property, uint32_t line) const {
    return getProperty(PRP_MemberKey_property, property, line);
}

// ---- imported features: the generated readers -----------------------------------------------------

int DskKelpImportedFeature::getImportedClass(DskKelpImportedClass& importedClass,
                                             uint32_t line) const {
    return getProperty(PRP_KelpImportedFeature_importedClass, importedClass, line);
}

int DskKelpImportedFeature::getImportedInterface(DskKelpImportedInterface& importedInterface,
                                                 uint32_t line) const {
    return getProperty(PRP_KelpImportedFeature_importedInterface, importedInterface, line);
}

int DskKelpImportedFeature::updateOptions(uint32_t line) const {
    return sendMsg(MsgUpdateOptions, line);
}

int DskKelpImportedMethod::getExportedMethod(DskKelpExportedMethod& exported,
                                             uint32_t line) const {
    return getProperty(PRP_KelpImportedMethod_exportedMethod, exported, line);
}

int DskKelpImportedProperty::getExportedProperty(DskKelpExportedProperty& exported,
                                                 uint32_t line) const {
    return getProperty(PRP_KelpImportedProperty_exportedProperty, exported, line);
}

int DskKelpImportedConstant::getExportedConstant(DskKelpExportedConstant& exported,
                                                 uint32_t line) const {
    return getProperty(PRP_KelpImportedConstant_exportedConstant, exported, line);
}
