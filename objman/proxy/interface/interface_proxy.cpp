// DskKelpInterface: its hierarchy, its implementors, the look-up of its
// methods and constants and the messages that change it.
#include "kom.h"
#include "meta/proxy_ops.h"

using namespace proxy_ops;

namespace {

constexpr const char* MsgAddSuperinterface = "addSuperinterface";
constexpr const char* MsgDelSuperinterface = "delSuperinterface";
constexpr const char* MsgCopyMethods = "copyMethods";
constexpr const char* MsgRemSuperinterfaceByName = "_remSuperinterfaceByName";
constexpr const char* MsgGetInterfaceMethodByName = "getInterfaceMethodByName";
constexpr const char* MsgGetInterfaceConstantByName = "getInterfaceConstantByName";
constexpr const char* MsgExtends = "extends";
constexpr const char* MsgGenerateMethodStubs = "_generateMethodStubs";
constexpr const char* MsgStructureChanged = "_structureChanged";
constexpr const char* MsgStructureChangedForDeletion = "_structureChangedForDeletion";

// The answer goes into the out proxy only when it is an object reference.
int askOptional(const DskObject& receiver, const char* message, const char* name,
                DskObject& out, uint32_t line) {
    DskParam parameter = textCell(name);
    DskParam result = objectResult(USAGE_CONSTANT);
    if (int rc = receiver.sendMsg(message, &parameter, &result, line)) return rc;
    DskObjectId oid{};
    if (objectAnswer(result, oid)) out.setOid(oid);
    return 0;
}

} // namespace

int DskKelpInterface::subinterfaces(KomColl& interfaces, uint32_t line) const {
    return valuesFromProperty(PRP_KelpInterface_subinterfaces, interfaces, line);
}

int DskKelpInterface::superinterfaces(KomColl& interfaces, uint32_t line) const {
    return valuesFromProperty(PRP_KelpInterface_superinterfaces, interfaces, line);
}

int DskKelpInterface::implementorClasses(KomColl& classes, uint32_t line) const {
    return valuesFromProperty(PRP_KelpInterface_implementorClasses, classes, line);
}

int DskKelpInterface::properties(KomColl& properties, uint32_t line) const {
    return valuesFromProperty(PRP_KelpInterface_properties, properties, line);
}

int DskKelpInterface::exportedInterfaceRefs(KomColl& exports, uint32_t line) const {
    return valuesFromProperty(PRP_KelpInterface_exportedInterfaceRefs, exports, line);
}

int DskKelpInterface::addSuperinterface(const DskKelpInterface* other, uint32_t line) const {
    return sendUpdMsg(MsgAddSuperinterface, other, line);
}

int DskKelpInterface::delSuperinterface(const DskKelpInterface* other, uint32_t line) const {
    return sendUpdMsg(MsgDelSuperinterface, other, line);
}

int DskKelpInterface::copyMethods(const DskKelpInterface* other, uint32_t line) const {
    return sendUpdMsg(MsgCopyMethods, other, line);
}

int DskKelpInterface::remSuperinterfaceByName(const char* name, bool flag, uint32_t line) const {
    DskParam nameCell = textCell(name);
    DskParam flagCell = booleanCell(flag);
    ParamList list{&nameCell, &flagCell};
    return sendMsg(MsgRemSuperinterfaceByName, list.cell(), nullptr, line);
}

int DskKelpInterface::getInterfaceMethodByName(const char* name, DskMethod& method,
                                               uint32_t line) const {
    return askOptional(*this, MsgGetInterfaceMethodByName, name, method, line);
}

int DskKelpInterface::getInterfaceConstantByName(const char* name, DskConstant& constant,
                                                 uint32_t line) const {
    return askOptional(*this, MsgGetInterfaceConstantByName, name, constant, line);
}

namespace {

// The interface as the schema sees it: itself in its own schema (same
// true), else the schema's interface of its name, current or latest.
int interfaceInSchema(const DskKelpInterface& type, const DskSchema& schema, bool current,
                      DskKelpInterface& seen, bool& same, uint32_t line) {
    DskSchema own;
    if (int rc = type.getSchema(own, line)) return rc;
    same = own.isEqual(schema);
    if (same) return 0;
    char name[DskNameSize] = {};
    if (int rc = type.getName(name, sizeof name, line)) return rc;
    return current ? schema.getSchemaKelpInterface(name, seen, line)
                   : schema.getSchemaKelpInterfaceLatestVersion(name, seen, line);
}

} // namespace

int DskKelpInterface::getInterfaceMethodInSchema(const char* name, const DskSchema& schema,
                                                 bool current, DskMethod& method,
                                                 uint32_t line) const {
    DskKelpInterface seen;
    bool same = false;
    if (int rc = interfaceInSchema(*this, schema, current, seen, same, line)) return rc;
    return same ? getMethod(name, method, line) : seen.getMethod(name, method, line);
}

int DskKelpInterface::getInterfaceConstantInSchema(const char* name, const DskSchema& schema,
                                                   bool current, DskConstant& constant,
                                                   uint32_t line) const {
    DskKelpInterface seen;
    bool same = false;
    if (int rc = interfaceInSchema(*this, schema, current, seen, same, line)) return rc;
    return same ? getConstant(name, constant, !current, line)
                : seen.getConstant(name, constant, !current, line);
}

bool DskKelpInterface::extends(const DskKelpInterface* other, uint32_t line) const {
    DskParam parameter = objectCell(other);
    DskParam result = booleanResult(USAGE_CONSTANT);
    if (sendMsg(MsgExtends, &parameter, &result, line) != 0) return false;
    return result.header.format == DSKBOOLEAN && result.body.boolean != 0;
}

int DskKelpInterface::getAllSuperinterfaces(KomColl& interfaces, uint32_t line) const {
    // The interfaces whose walk has begun, this one included: a circle of
    // superinterfaces comes back to one of them and ends there.
    OidArray visited;
    if (!visited.add(getOid())) return KOM_ERR_NO_MEMORY;
    return superinterfacesOnce(interfaces, visited, line);
}

int DskKelpInterface::superinterfacesOnce(KomColl& interfaces, OidArray& visited,
                                          uint32_t line) const {
    OrderedKomColl direct;
    superinterfaces(direct, line);
    DskKelpInterface scratch;
    for (uint32_t i = 0; i < direct.size(); ++i) {
        const DskKelpInterface& superinterface = as(direct[i], scratch);
        if (interfaces.includes(superinterface) || visited.includes(superinterface.getOid()))
            continue;
        if (!visited.add(superinterface.getOid())) return KOM_ERR_NO_MEMORY;
        if (int rc = superinterface.superinterfacesOnce(interfaces, visited, line)) return rc;
        if (!interfaces.add(direct[i])) return KOM_ERR_NO_MEMORY;
    }
    return 0;
}

int DskKelpInterface::getImplementorClassesAndSubclasses(KomColl& classes, uint32_t line) const {
    OrderedKomColl implementors;
    implementors.enableReadAhead();
    if (int rc = implementorClasses(implementors, line)) return rc;
    implementors.start();
    DskClass scratch;
    for (KomObj* entry = nullptr; implementors.next(entry);)
        if (int rc = as(entry, scratch).withAllSubclassesAndSubschemaSubclasses(classes, line))
            return rc;
    return 0;
}

int DskKelpInterface::getLatestImplementorClassesAndSubclasses(KomColl& classes,
                                                               uint32_t line) const {
    DskKelpInterface latest(getOid());
    latest.makeLatestVersionIfAny(line);
    OrderedKomColl implementors;
    implementors.enableReadAhead();
    if (int rc = latest.implementorClasses(implementors, line)) return rc;
    implementors.start();
    DskClass scratch;
    for (KomObj* entry = nullptr; implementors.next(entry);) {
        DskClass cls(as(entry, scratch).getOid());
        if (int rc = cls.makeLatestVersionIfAny(line)) return rc;
        if (int rc = cls.withAllLatestSubclassesAndSubschemaSubclasses(classes, line)) return rc;
    }
    return 0;
}

int DskKelpInterface::generateMethodStubs(const DskMethod* method, bool first,
                                          const DskObjectSet& set, bool second,
                                          uint32_t line) const {
    DskParam methodCell = objectCell(method);
    DskParam firstCell = booleanCell(first);
    DskParam setCell = objectCell(&set, USAGE_IO);
    DskParam secondCell = booleanCell(second);
    ParamList list{&methodCell, &firstCell, &setCell, &secondCell};
    return sendMsg(MsgGenerateMethodStubs, list.cell(), nullptr, line);
}

int DskKelpInterface::structureChanged(DskKelpInterface& result, uint32_t line) const {
    return notice(*this, MsgStructureChanged, nullptr, result, line);
}

int DskKelpInterface::structureChangedForDeletion(DskKelpInterface& result,
                                                  uint32_t line) const {
    return notice(*this, MsgStructureChangedForDeletion, nullptr, result, line);
}
