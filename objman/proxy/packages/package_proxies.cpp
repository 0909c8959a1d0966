// Packages and their exported and imported classes, interfaces and
// features: name look-ups, creations, collection reads and change notices.
#include "dsk_packages.h"
#include "kom.h"
#include "meta/proxy_ops.h"

using namespace proxy_ops;

namespace {

constexpr const char* MsgStructureChanged = "_structureChanged";
constexpr const char* MsgChangingFeature = "_structureChangedChangingFeat";
constexpr const char* MsgAddingFeature = "_structureChangedAddingFeat";
constexpr const char* MsgDeletingFeature = "_structureChangedDeletingFeat";
constexpr const char* MsgChangingClass = "_structureChangedChangingClass";
constexpr const char* MsgChangingInterface = "_structureChangedChangingInterface";
// One message for a changed imported constant and a changed imported method.
constexpr const char* MsgChangingImported = "_structureChangedChangingImpCo";
constexpr const char* MsgCreateExportedClass = "createExportedClass";
constexpr const char* MsgCreateExportedInterface = "createExportedInterface";
constexpr const char* MsgCreateExportedConstant = "createExportedConstant";
constexpr const char* MsgCreateExportedMethod = "createExportedMethod";
constexpr const char* MsgCreateExportedProperty = "createExportedProperty";
constexpr const char* MsgCreateImportedClass = "createImportedClass";
constexpr const char* MsgCreateImportedInterface = "createImportedInterface";
constexpr const char* MsgCreateImportedConstant = "createImportedConstant";
constexpr const char* MsgCreateImportedMethod = "createImportedMethod";
constexpr const char* MsgCreateImportedProperty = "createImportedProperty";
constexpr const char* MsgCanImportPackage = "canImportPackage";
constexpr const char* MsgUpdateOptions = "updateOptions";
// Read by its name: the property is not among the generated constants.
constexpr const char* PropImportedInterfaceRefs = "importedInterfaceRefs";

// A change notice with the entity as its one parameter.
int noticeWith(const DskObject& receiver, const char* message, const DskObject* entity,
               DskObject& result, uint32_t line) {
    DskParam parameter = objectCell(entity);
    return notice(receiver, message, &parameter, result, line);
}

} // namespace

// ---- DskKelpPackage ----------------------------------------------------------------------

int DskKelpPackage::setSchema(const DskSchema* schema, uint32_t line) {
    return writeRef(*this, PRP_KelpPackage_schema, schema, line);
}

int DskKelpPackage::getSchema(DskSchema& schema, uint32_t line) const {
    return getProperty(PRP_KelpPackage_schema, schema, line);
}

// ---- DskKelpExportedPackage -------------------------------------------------------------------

int DskKelpExportedPackage::classes(KomColl& classes, uint32_t line) const {
    return valuesFromProperty(PRP_KelpExportedPackage_classes, classes, line);
}

int DskKelpExportedPackage::getClassByName(const char* name, DskKelpExportedClass& cls,
                                           uint32_t line) const {
    return lookUp(*this, PRP_KelpExportedPackage_classes, name, cls, line);
}

int DskKelpExportedPackage::getInterfaceByName(const char* name, DskKelpExportedInterface& type,
                                               uint32_t line) const {
    return lookUp(*this, PRP_KelpExportedPackage_interfaces, name, type, line);
}

int DskKelpExportedPackage::importedPackageRefs(KomColl& packages, uint32_t line) const {
    return valuesFromProperty(PRP_KelpExportedPackage_importedPackageRefs, packages, line);
}

int DskKelpExportedPackage::createExportedClass(const DskClass& cls,
                                                DskKelpExportedClass& exported,
                                                uint32_t line) const {
    return create(*this, MsgCreateExportedClass, &cls, exported, line);
}

int DskKelpExportedPackage::createExportedInterface(const DskKelpInterface& type,
                                                    DskKelpExportedInterface& exported,
                                                    uint32_t line) const {
    return create(*this, MsgCreateExportedInterface, &type, exported, line);
}

int DskKelpExportedPackage::canImportPackage(const DskSchema& schema, bool* allowed,
                                             uint32_t line) const {
    DskParam parameter = objectCell(&schema);
    DskParam result = booleanResult(USAGE_OUTPUT);
    if (int rc = sendMsg(MsgCanImportPackage, &parameter, &result, line)) return rc;
    if (result.header.format != DSKBOOLEAN) return KOM_ERR_WRONG_FORMAT;
    if (allowed) *allowed = result.body.boolean != 0;
    return 0;
}

int DskKelpExportedPackage::structureChanged(DskKelpExportedPackage& result,
                                             uint32_t line) const {
    return notice(*this, MsgStructureChanged, nullptr, result, line);
}

int DskKelpExportedPackage::structureChangedChangingClass(const DskKelpExportedClass& cls,
                                                          DskKelpExportedPackage& result,
                                                          uint32_t line) const {
    return noticeWith(*this, MsgChangingClass, &cls, result, line);
}

int DskKelpExportedPackage::structureChangedChangingInterface(
    const DskKelpExportedInterface& type, DskKelpExportedPackage& result, uint32_t line) const {
    return noticeWith(*this, MsgChangingInterface, &type, result, line);
}

// ---- DskKelpImportedPackage ---------------------------------------------------------------------

int DskKelpImportedPackage::getExportedPackage(DskKelpExportedPackage& exported,
                                               uint32_t line) const {
    return getProperty(PRP_KelpImportedPackage_exportedPackage, exported, line);
}

int DskKelpImportedPackage::interfaces(KomColl& interfaces, uint32_t line) const {
    return valuesFromProperty(PRP_KelpImportedPackage_interfaces, interfaces, line);
}

int DskKelpImportedPackage::createImportedClass(const DskKelpExportedClass& exported,
                                                DskKelpImportedClass& imported,
                                                uint32_t line) const {
    return create(*this, MsgCreateImportedClass, &exported, imported, line);
}

int DskKelpImportedPackage::createImportedInterface(const DskKelpExportedInterface& exported,
                                                    DskKelpImportedInterface& imported,
                                                    uint32_t line) const {
    return create(*this, MsgCreateImportedInterface, &exported, imported, line);
}

int DskKelpImportedPackage::getClassByNumber(uint16_t classNumber, DskKelpImportedClass& cls,
                                             uint32_t line) const {
    return lookUp(*this, PRP_KelpImportedPackage__classesByNumber, uint32_t(classNumber), cls,
                  line);
}

int DskKelpImportedPackage::getClassByName(const char* name, DskKelpImportedClass& cls,
                                           uint32_t line) const {
    return lookUp(*this, PRP_KelpImportedPackage_classes, name, cls, line);
}

int DskKelpImportedPackage::getInterfaceByName(const char* name, DskKelpImportedInterface& type,
                                               uint32_t line) const {
    return lookUp(*this, PRP_KelpImportedPackage_interfaces, name, type, line);
}

int DskKelpImportedPackage::structureChanged(DskKelpImportedPackage& result,
                                             uint32_t line) const {
    return notice(*this, MsgStructureChanged, nullptr, result, line);
}

// ---- exported types ---------------------------------------------------------------------------

int DskKelpExportedType::setPackage(const DskKelpPackage* package, uint32_t line) {
    return writeRef(*this, PRP_KelpExportedType_package, package, line);
}

int DskKelpExportedType::getPackage(DskKelpPackage& package, uint32_t line) const {
    return getProperty(PRP_KelpExportedType_package, package, line);
}

int DskKelpExportedType::getExportedConstant(const char* name, DskKelpExportedConstant& constant,
                                             uint32_t line) const {
    return lookUp(*this, PRP_KelpExportedType_exportedConstants, name, constant, line);
}

int DskKelpExportedType::getExportedMethod(const char* name, DskKelpExportedMethod& method,
                                           uint32_t line) const {
    return lookUp(*this, PRP_KelpExportedType_exportedMethods, name, method, line);
}

int DskKelpExportedType::getExportedProperty(const char* name, DskKelpExportedProperty& property,
                                             uint32_t line) const {
    return lookUp(*this, PRP_KelpExportedType_exportedProperties, name, property, line);
}

int DskKelpExportedType::structureChanged(DskKelpExportedType& result, uint32_t line) const {
    return notice(*this, MsgStructureChanged, nullptr, result, line);
}

int DskKelpExportedType::structureChangedChangingFeature(const DskKelpExportedFeature* feature,
                                                         DskKelpExportedType& result,
                                                         uint32_t line) const {
    return noticeWith(*this, MsgChangingFeature, feature, result, line);
}

int DskKelpExportedType::structureChangedAddingFeature(const DskFeature* feature,
                                                       DskKelpExportedType& result,
                                                       uint32_t line) const {
    return noticeWith(*this, MsgAddingFeature, feature, result, line);
}

int DskKelpExportedType::structureChangedDeletingFeature(const DskKelpExportedFeature* feature,
                                                         DskKelpExportedType& result,
                                                         uint32_t line) const {
    return noticeWith(*this, MsgDeletingFeature, feature, result, line);
}

int DskKelpExportedClass::getOriginalClass(DskClass& cls, uint32_t line) const {
    return getProperty(PRP_KelpExportedClass_originalClass, cls, line);
}

int DskKelpExportedClass::importedClassRefs(KomColl& classes, uint32_t line) const {
    return valuesFromProperty(PRP_KelpExportedClass_importedClassRefs, classes, line);
}

int DskKelpExportedClass::createExportedConstant(const DskConstant& constant,
                                                 DskKelpExportedConstant& exported,
                                                 uint32_t line) const {
    return create(*this, MsgCreateExportedConstant, &constant, exported, line);
}

int DskKelpExportedClass::createExportedMethod(const DskMethod& method,
                                               DskKelpExportedMethod& exported,
                                               uint32_t line) const {
    return create(*this, MsgCreateExportedMethod, &method, exported, line);
}

int DskKelpExportedClass::createExportedProperty(const DskProperty& property,
                                                 DskKelpExportedProperty& exported,
                                                 uint32_t line) const {
    return create(*this, MsgCreateExportedProperty, &property, exported, line);
}

int DskKelpExportedInterface::getOriginalInterface(DskKelpInterface& type, uint32_t line) const {
    return getProperty(PRP_KelpExportedInterface_originalInterface, type, line);
}

int DskKelpExportedInterface::importedInterfaceRefs(KomColl& interfaces, uint32_t line) const {
    return valuesFromProperty(PropImportedInterfaceRefs, interfaces, line);
}

int DskKelpExportedInterface::createExportedConstant(const DskConstant& constant,
                                                     DskKelpExportedConstant& exported,
                                                     uint32_t line) const {
    return create(*this, MsgCreateExportedConstant, &constant, exported, line);
}

int DskKelpExportedInterface::createExportedMethod(const DskMethod& method,
                                                   DskKelpExportedMethod& exported,
                                                   uint32_t line) const {
    return create(*this, MsgCreateExportedMethod, &method, exported, line);
}

// ---- exported features ----------------------------------------------------------------------------

int DskKelpExportedFeature::getExportedType(DskKelpExportedType& type, uint32_t line) const {
    return getProperty(PRP_KelpExportedFeature_exportedType, type, line);
}

int DskKelpExportedMethod::getMethod(DskMethod& method, uint32_t line) const {
    return getProperty(PRP_KelpExportedMethod_method, method, line);
}

int DskKelpExportedMethod::importedMethodRefs(KomColl& methods, uint32_t line) const {
    return valuesFromProperty(PRP_KelpExportedMethod_importedMethodRefs, methods, line);
}

int DskKelpExportedProperty::getProperty(DskProperty& property, uint32_t line) const {
    return DskObject::getProperty(PRP_KelpExportedProperty_property, property, line);
}

int DskKelpExportedProperty::importedPropertyRefs(KomColl& properties, uint32_t line) const {
    return valuesFromProperty(PRP_KelpExportedProperty_importedPropertyRefs, properties, line);
}

int DskKelpExportedConstant::getConstant(DskConstant& constant, uint32_t line) const {
    return getProperty(PRP_KelpExportedConstant_constant, constant, line);
}

int DskKelpExportedConstant::importedConstantRefs(KomColl& constants, uint32_t line) const {
    return valuesFromProperty(PRP_KelpExportedConstant_importedConstantRefs, constants, line);
}

// ---- imported classes and interfaces ------------------------------------------------------------

int DskKelpImportedInterface::getExportedInterface(DskKelpExportedInterface& exported,
                                                   uint32_t line) const {
    return getProperty(PRP_KelpImportedInterface_exportedInterface, exported, line);
}

int DskKelpImportedInterface::createImportedConstant(const DskKelpExportedConstant& exported,
                                                     DskKelpImportedConstant& imported,
                                                     uint32_t line) const {
    return create(*this, MsgCreateImportedConstant, &exported, imported, line);
}

int DskKelpImportedInterface::createImportedMethod(const DskKelpExportedMethod& exported,
                                                   DskKelpImportedMethod& imported,
                                                   uint32_t line) const {
    return create(*this, MsgCreateImportedMethod, &exported, imported, line);
}

int DskKelpImportedInterface::getImportedConstant(const char* name,
                                                  DskKelpImportedConstant& imported,
                                                  uint32_t line) const {
    return lookUp(*this, PRP_KelpImportedInterface_importedConstants, name, imported, line);
}

int DskKelpImportedInterface::getImportedMethod(const char* name, DskKelpImportedMethod& imported,
                                                uint32_t line) const {
    return lookUp(*this, PRP_KelpImportedInterface_importedMethods, name, imported, line);
}

int DskKelpImportedInterface::structureChangedChangingImpConst(
    const DskKelpExportedConstant& exported, DskKelpImportedInterface& result,
    uint32_t line) const {
    return noticeWith(*this, MsgChangingImported, &exported, result, line);
}

int DskKelpImportedInterface::structureChangedChangingImpMethod(
    const DskKelpExportedMethod& exported, DskKelpImportedInterface& result, uint32_t line) const {
    return noticeWith(*this, MsgChangingImported, &exported, result, line);
}

int DskKelpImportedClass::updateOptions(uint32_t line) const {
    return sendMsg(MsgUpdateOptions, line);
}

int DskKelpImportedClass::createImportedConstant(const DskKelpExportedConstant& exported,
                                                 DskKelpImportedConstant& imported,
                                                 uint32_t line) const {
    return create(*this, MsgCreateImportedConstant, &exported, imported, line);
}

int DskKelpImportedClass::createImportedMethod(const DskKelpExportedMethod& exported,
                                               DskKelpImportedMethod& imported,
                                               uint32_t line) const {
    return create(*this, MsgCreateImportedMethod, &exported, imported, line);
}

int DskKelpImportedClass::createImportedProperty(const DskKelpExportedProperty& exported,
                                                 DskKelpImportedProperty& imported,
                                                 uint32_t line) const {
    return create(*this, MsgCreateImportedProperty, &exported, imported, line);
}

int DskKelpImportedClass::getImportedConstant(const char* name, DskKelpImportedConstant& imported,
                                              uint32_t line) const {
    return lookUp(*this, PRP_KelpImportedClass_importedConstants, name, imported, line);
}

int DskKelpImportedClass::getImportedMethod(const char* name, DskKelpImportedMethod& imported,
                                            uint32_t line) const {
    return lookUp(*this, PRP_KelpImportedClass_importedMethods, name, imported, line);
}

int DskKelpImportedClass::getImportedProperty(const char* name, DskKelpImportedProperty& imported,
                                              uint32_t line) const {
    return lookUp(*this, PRP_KelpImportedClass_importedProperties, name, imported, line);
}

int DskKelpImportedClass::structureChangedChangingFeature(const DskKelpImportedFeature* feature,
                                                          DskKelpImportedClass& result,
                                                          uint32_t line) const {
    return noticeWith(*this, MsgChangingFeature, feature, result, line);
}
