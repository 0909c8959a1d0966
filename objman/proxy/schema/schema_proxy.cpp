// DskSchema: its properties and collections, the look-ups by message and in
// its dictionaries, the look-ups that fall back to the superschemas, the
// type look-ups and the messages that create packages.
#include <cstring>

#include "kom.h"
#include "meta/proxy_ops.h"
#include "proxy_errors.h"

using namespace proxy_ops;

namespace {

constexpr const char* MsgAddClass = "addClass";
constexpr const char* MsgAddDatabase = "addDatabase";
constexpr const char* MsgAddDbServer = "addDbServer";
constexpr const char* MsgAddLibrary = "addLibrary";
constexpr const char* MsgAddPrimitive = "addPrimitive";
constexpr const char* MsgAddPseudoType = "_addPseudoType";
constexpr const char* MsgAddSubschema = "_addSubschema";
constexpr const char* MsgAddKelpInterface = "addKelpInterface";
constexpr const char* MsgGetDatabase = "getDatabase";
constexpr const char* MsgGetDbServer = "getDbServer";
constexpr const char* MsgGetLibrary = "getLibrary";
constexpr const char* MsgGetPrimitive = "getPrimitive";
constexpr const char* MsgGetPrimitiveLatest = "getPrimitiveLatestVersion";
constexpr const char* MsgGetClass = "getClass";
constexpr const char* MsgGetClassLatest = "getClassLatestVersion";
constexpr const char* MsgGetPseudoType = "getPseudoType";
constexpr const char* MsgGetInterface = "getKelpInterface";
constexpr const char* MsgGetInterfaceLatest = "getKelpInterfaceLatestVersion";
constexpr const char* MsgGetClassByNumber = "getClassByNumber";
constexpr const char* MsgCreateExportedPackage = "createExportedPackage";
constexpr const char* MsgCreateImportedPackage = "createImportedPackage";

// A superschema chain longer than this is a circle.
constexpr unsigned MaxSchemaDepth = 1024;

} // namespace

// ---- properties and collections ----------------------------------------------------------

int DskSchema::getKomVersion(char* buffer, uint32_t size, uint32_t line) const {
    return readText(*this, PRP_Schema_komVersion, buffer, size, line);
}

int DskSchema::getName(char* buffer, uint32_t size, uint32_t line) const {
    return readText(*this, PRP_Schema_name, buffer, size, line);
}

int DskSchema::getNumber(uint16_t* number, uint32_t line) const {
    return readNumber(*this, PRP_Schema_number, number, line);
}

int DskSchema::getStatus(int32_t* status, uint32_t line) const {
    return readInteger(*this, PRP_Schema_status, status, line);
}

int DskSchema::getSuperschema(DskSchema& superschema, uint32_t line) const {
    return getProperty(PRP_Schema_superschema, superschema, line);
}

int DskSchema::setSuperschema(const DskSchema* superschema, uint32_t line) {
    return writeRef(*this, PRP_Schema_superschema, superschema, line);
}

int DskSchema::setNumber(uint16_t number, uint32_t line) {
    return setUInt16Property(PRP_Schema_number, number, line);
}

int DskSchema::classes(KomColl& classes, uint32_t line) const {
    return valuesFromProperty(PRP_Schema_classes, classes, line);
}

int DskSchema::databases(KomColl& databases, uint32_t line) const {
    return valuesFromProperty(PRP_Schema_databases, databases, line);
}

int DskSchema::dbServers(KomColl& servers, uint32_t line) const {
    return valuesFromProperty(PRP_Schema_dbServers, servers, line);
}

int DskSchema::libraries(KomColl& libraries, uint32_t line) const {
    return valuesFromProperty(PRP_Schema_libraries, libraries, line);
}

int DskSchema::functions(KomColl& functions, uint32_t line) const {
    return valuesFromProperty(PRP_Schema_functions, functions, line);
}

int DskSchema::primitives(KomColl& types, uint32_t line) const {
    return valuesFromProperty(PRP_Schema_primitives, types, line);
}

int DskSchema::pseudoTypes(KomColl& types, uint32_t line) const {
    return valuesFromProperty(PRP_Schema_pseudoTypes, types, line);
}

int DskSchema::subschemas(KomColl& schemas, uint32_t line) const {
    if (int rc = valuesFromProperty(PRP_Schema__sysSubschemas, schemas, line)) return rc;
    return valuesFromProperty(PRP_Schema_subschemas, schemas, line);
}

int DskSchema::exportedPackages(KomColl& packages, uint32_t line) const {
    return valuesFromProperty(PRP_Schema_exportedPackages, packages, line);
}

int DskSchema::importedPackages(KomColl& packages, uint32_t line) const {
    return valuesFromProperty(PRP_Schema_importedPackages, packages, line);
}

int DskSchema::interfaces(KomColl& interfaces, uint32_t line) const {
    return valuesFromProperty(PRP_Schema_interfaces, interfaces, line);
}

int DskSchema::addClass(const DskClass* cls, uint32_t line) {
    return sendUpdMsg(MsgAddClass, cls, line);
}

int DskSchema::addDatabase(const DskDatabase* database, uint32_t line) {
    return sendUpdMsg(MsgAddDatabase, database, line);
}

int DskSchema::addDbServer(const DskDbServer* server, uint32_t line) {
    return sendUpdMsg(MsgAddDbServer, server, line);
}

int DskSchema::addLibrary(const DskLibrary* library, uint32_t line) {
    return sendUpdMsg(MsgAddLibrary, library, line);
}

int DskSchema::addPrimitive(const DskPrimType* type, uint32_t line) {
    return sendUpdMsg(MsgAddPrimitive, type, line);
}

int DskSchema::addPseudoType(const DskPseudoType* type, uint32_t line) {
    return sendUpdMsg(MsgAddPseudoType, type, line);
}

int DskSchema::addSubschema(const DskSchema* subschema, uint32_t line) {
    return sendUpdMsg(MsgAddSubschema, subschema, line);
}

int DskSchema::addKelpInterface(const DskKelpInterface* type, uint32_t line) {
    return sendUpdMsg(MsgAddKelpInterface, type, line);
}

// ---- look-ups by message ---------------------------------------------------------------------

int DskSchema::getDatabase(const char* name, DskDatabase& database, uint32_t line) const {
    return askObjectByName(*this, MsgGetDatabase, name, database, line);
}

int DskSchema::getDbServer(const char* name, DskDbServer& server, uint32_t line) const {
    return askObjectByName(*this, MsgGetDbServer, name, server, line);
}

int DskSchema::getLibrary(const char* name, DskLibrary& library, uint32_t line) const {
    return askObjectByName(*this, MsgGetLibrary, name, library, line);
}

namespace {

// The pointer form of a look-up: a new proxy of the found object, or null.
template <class P> int newFromFound(int rc, const DskObject& found, P*& out) {
    out = nullptr;
    if (rc || found.isNull()) return rc;
    out = typedProxy<P>(found.getOid());
    return out ? 0 : KOM_ERR_NO_MEMORY;
}

} // namespace

int DskSchema::getLibrary(const char* name, DskLibrary*& library, uint32_t line) const {
    DskLibrary found(uint16_t(0));
    return newFromFound(getLibrary(name, found, line), found, library);
}

int DskSchema::getPrimitive(const char* name, DskPrimType& type, uint32_t line) const {
    return askObjectByName(*this, MsgGetPrimitive, name, type, line);
}

int DskSchema::getPrimitiveLatestVersion(const char* name, DskPrimType& type,
                                         uint32_t line) const {
    return askObjectByName(*this, MsgGetPrimitiveLatest, name, type, line);
}

int DskSchema::getSchemaClass(const char* name, DskClass& cls, uint32_t line) const {
    return askObjectByName(*this, MsgGetClass, name, cls, line);
}

int DskSchema::getSchemaClass(const char* name, DskClass*& cls, uint32_t line) const {
    DskClass found(uint16_t(0));
    return newFromFound(getSchemaClass(name, found, line), found, cls);
}

int DskSchema::getSchemaClassLatestVersion(const char* name, DskClass& cls, uint32_t line) const {
    return askObjectByName(*this, MsgGetClassLatest, name, cls, line);
}

int DskSchema::getPseudoType(const char* name, DskPseudoType& type, uint32_t line) const {
    return askObjectByName(*this, MsgGetPseudoType, name, type, line);
}

int DskSchema::getSchemaKelpInterface(const char* name, DskKelpInterface& type,
                                      uint32_t line) const {
    return askObjectByName(*this, MsgGetInterface, name, type, line);
}

int DskSchema::getSchemaKelpInterfaceLatestVersion(const char* name, DskKelpInterface& type,
                                                   uint32_t line) const {
    return askObjectByName(*this, MsgGetInterfaceLatest, name, type, line);
}

int DskSchema::getClassByNumber(uint16_t classNumber, DskClass& cls, uint32_t line) const {
    DskParam parameter = integerCell(classNumber);
    return askObject(*this, MsgGetClassByNumber, &parameter, cls, line);
}

int DskSchema::getClassByNumberLatest(uint16_t classNumber, DskClass& cls, uint32_t line) const {
    DskSchema latest(getOid());
    if (int rc = latest.makeLatestVersionIfAny(line)) return rc;
    return latest.getClassByNumber(classNumber, cls, line);
}

// ---- look-ups in this schema's dictionaries --------------------------------------------------

int DskSchema::getLocalPrimitive(const char* name, DskPrimType& type, uint32_t line) const {
    return lookUpStrict(*this, PRP_Schema_primitives, name, type, line);
}

int DskSchema::getLocalPrimitive(const char* name, DskPrimType*& type, uint32_t line) const {
    DskPrimType found(uint16_t(0));
    return newFromFound(getLocalPrimitive(name, found, line), found, type);
}

int DskSchema::getLocalClass(const char* name, DskClass& cls, uint32_t line) const {
    return lookUpStrict(*this, PRP_Schema_classes, name, cls, line);
}

int DskSchema::getLocalClass(const char* name, DskClass*& cls, uint32_t line) const {
    DskClass found(uint16_t(0));
    return newFromFound(getLocalClass(name, found, line), found, cls);
}

int DskSchema::getLocalKelpInterface(const char* name, DskKelpInterface& type,
                                     uint32_t line) const {
    return lookUpStrict(*this, PRP_Schema_interfaces, name, type, line);
}

int DskSchema::getLocalPseudoType(const char* name, DskPseudoType& type, uint32_t line) const {
    return lookUpStrict(*this, PRP_Schema_pseudoTypes, name, type, line);
}

int DskSchema::getSchemaClass(uint16_t classNumber, DskClass& cls, uint32_t line) const {
    DskMemberKeyDictionary byNumber;
    if (int rc = getProperty(PRP_Schema__classesByNumber, byNumber, line)) return rc;
    DskParam key = integerCell(classNumber);
    return byNumber.getAtKey(&key, cls, line);
}

int DskSchema::getSchemaByNumber(uint16_t schemaNumber, DskSchema& schema, uint32_t line) const {
    schema.makeOidNull();
    for (const KomClassFeatureLevel* dictionary :
         {&PRP_Schema__sysSchemasByNumber, &PRP_Schema__schemasByNumber}) {
        DskMemberKeyDictionary byNumber;
        if (int rc = getProperty(*dictionary, byNumber, line)) return rc;
        if (byNumber.isNull()) continue;
        DskParam key = integerCell(schemaNumber);
        if (int rc = byNumber.getAtKey(&key, schema, line)) return rc;
        if (!schema.isNull()) return 0;
    }
    return 0;
}

int DskSchema::getUserProfile(const char* name, DskUserProfile& profile, uint32_t line) const {
    return lookUpStrict(*this, PRP_Schema_users, name, profile, line);
}

int DskSchema::getExposedList(const char* name, DskKelpExposedList& list, uint32_t line) const {
    return lookUp(*this, PRP_Schema__exposedLists, name, list, line);
}

int DskSchema::getExportedPackage(const char* name, DskKelpExportedPackage& package,
                                  uint32_t line) const {
    return lookUp(*this, PRP_Schema_exportedPackages, name, package, line);
}

int DskSchema::getLocalImportedPackage(const char* name, DskKelpImportedPackage& package,
                                       uint32_t line) const {
    return lookUp(*this, PRP_Schema_importedPackages, name, package, line);
}

// ---- look-ups with a fall-back ----------------------------------------------------------------

int DskSchema::getSubschema(const char* name, DskSchema& subschema, uint32_t line) const {
    if (int rc = lookUpStrict(*this, PRP_Schema_subschemas, name, subschema, line)) return rc;
    if (!subschema.isNull()) return 0;
    return lookUpStrict(*this, PRP_Schema__sysSubschemas, name, subschema, line);
}

int DskSchema::getApplication(const char* name, DskObject& application, uint32_t line) const {
    application.makeOidNull();
    if (int rc = lookUpStrict(*this, PRP_Schema__applications, name, application, line)) return rc;
    if (!application.isNull()) return 0;
    // A failed first superschema read counts as having none.
    DskSchema current;
    if (getSuperschema(current, line) != 0) return KOM_ERR_APPLICATION_NOT_FOUND;
    for (unsigned depth = 0; depth < MaxSchemaDepth && !current.isNull(); ++depth) {
        if (int rc = lookUpStrict(current, PRP_Schema__applications, name, application, line))
            return rc;
        if (!application.isNull()) return 0;
        DskSchema superschema;
        if (int rc = current.getProperty(PRP_Schema_superschema, superschema, line)) return rc;
        current = superschema;
    }
    return KOM_ERR_APPLICATION_NOT_FOUND;
}

int DskSchema::getImportedPackage(const char* name, DskKelpImportedPackage& package,
                                  uint32_t line) const {
    package.makeOidNull();
    if (int rc = getLocalImportedPackage(name, package, line)) return rc;
    if (!package.isNull()) return 0;
    DskSchema current;
    if (int rc = getSuperschema(current, line)) return rc;
    for (unsigned depth = 0; depth < MaxSchemaDepth && !current.isNull(); ++depth) {
        if (int rc = current.getLocalImportedPackage(name, package, line)) return rc;
        if (!package.isNull()) return 0;
        DskSchema superschema;
        if (int rc = current.getSuperschema(superschema, line)) return rc;
        current = superschema;
    }
    package.makeOidNull();
    return 0;
}

// For this schema (its latest version) and each superschema (each moved to
// its latest version): ask the imported packages in order; the first
// non-null answer wins. The packages' read and answers are not tested.
template <class Result, class Ask>
int DskSchema::importedLookUp(bool latest, Result& result, Ask ask, uint32_t line) const {
    result.makeOidNull();
    DskSchema current(getOid());
    if (latest)
        if (int rc = current.makeLatestVersionIfAny(line)) return rc;
    for (unsigned depth = 0; depth < MaxSchemaDepth && !current.isNull(); ++depth) {
        OrderedKomColl packages;
        packages.enableReadAhead();
        const DskSchema& asked = depth == 0 && !latest ? *this : current;
        asked.importedPackages(packages, line);
        packages.start();
        DskKelpImportedPackage scratch;
        for (KomObj* entry = nullptr; packages.next(entry);) {
            Result found;
            if (ask(as(entry, scratch), found) == 0 && !found.isNull()) {
                result.setOid(found.getOid());
                return 0;
            }
        }
        DskSchema superschema;
        if (int rc = asked.getSuperschema(superschema, line)) return rc;
        if (latest && !superschema.isNull())
            if (int rc = superschema.makeLatestVersionIfAny(line)) return rc;
        current = superschema;
    }
    return 0;
}

int DskSchema::getImportedClass(uint16_t classNumber, DskKelpImportedClass& cls,
                                uint32_t line) const {
    return importedLookUp(
        false, cls,
        [&](const DskKelpImportedPackage& package, DskKelpImportedClass& found) {
            return package.getClassByNumber(classNumber, found, line);
        },
        line);
}

int DskSchema::getImportedClass(const char* name, DskKelpImportedClass& cls,
                                uint32_t line) const {
    return importedLookUp(
        false, cls,
        [&](const DskKelpImportedPackage& package, DskKelpImportedClass& found) {
            return package.getClassByName(name, found, line);
        },
        line);
}

int DskSchema::getImportedInterface(const char* name, DskKelpImportedInterface& type,
                                    uint32_t line) const {
    return importedLookUp(
        false, type,
        [&](const DskKelpImportedPackage& package, DskKelpImportedInterface& found) {
            return package.getInterfaceByName(name, found, line);
        },
        line);
}

int DskSchema::getImportedClassLatestVersion(const char* name, DskKelpImportedClass& cls,
                                             uint32_t line) const {
    return importedLookUp(
        true, cls,
        [&](const DskKelpImportedPackage& package, DskKelpImportedClass& found) {
            return package.getClassByName(name, found, line);
        },
        line);
}

int DskSchema::getImportedInterfaceLatestVersion(const char* name,
                                                 DskKelpImportedInterface& type,
                                                 uint32_t line) const {
    return importedLookUp(
        true, type,
        [&](const DskKelpImportedPackage& package, DskKelpImportedInterface& found) {
            return package.getInterfaceByName(name, found, line);
        },
        line);
}

int DskSchema::getSchemaOrImportedClass(const char* name, DskClass& cls, uint32_t line) const {
    if (int rc = getSchemaClass(name, cls, line)) return rc;
    if (!cls.isNull()) return 0;
    DskKelpImportedClass imported;
    int rc = getImportedClass(name, imported, line);
    if (rc == 0) cls.setOid(imported.getOid());
    return rc;
}

int DskSchema::getSchemaOrImportedClass(uint16_t classNumber, DskClass& cls,
                                        uint32_t line) const {
    if (int rc = getSchemaClass(classNumber, cls, line)) return rc;
    if (!cls.isNull()) return 0;
    DskKelpImportedClass imported;
    int rc = getImportedClass(classNumber, imported, line);
    if (rc == 0) cls.setOid(imported.getOid());
    return rc;
}

// ---- types -------------------------------------------------------------------------------------

namespace {

// Tries each kind in turn; the first non-null answer goes into the type.
template <class... Kinds> int firstKind(DskType& type, Kinds... kinds) {
    type.makeOidNull();
    int rc = 0;
    auto tryKind = [&](auto kind) {
        if (rc || !type.isNull()) return;
        DskType found(uint16_t(0));
        rc = kind(found);
        if (rc == 0 && !found.isNull()) type.setOid(found.getOid());
    };
    (tryKind(kinds), ...);
    return rc;
}

} // namespace

int DskSchema::getType(const char* name, DskType& type, uint32_t line) const {
    return firstKind(
        type,
        [&](DskType& found) {
            DskPrimType kind(uint16_t(0));
            int rc = getPrimitive(name, kind, line);
            found.setOid(kind.getOid());
            return rc;
        },
        [&](DskType& found) {
            DskClass kind(uint16_t(0));
            int rc = getSchemaClass(name, kind, line);
            found.setOid(kind.getOid());
            return rc;
        },
        [&](DskType& found) {
            DskPseudoType kind(uint16_t(0));
            int rc = getPseudoType(name, kind, line);
            found.setOid(kind.getOid());
            return rc;
        },
        [&](DskType& found) {
            DskKelpInterface kind(uint16_t(0));
            int rc = getSchemaKelpInterface(name, kind, line);
            found.setOid(kind.getOid());
            return rc;
        });
}

int DskSchema::getType(const char* name, DskType*& type, uint32_t line) const {
    type = nullptr;
    DskType found(uint16_t(0));
    if (int rc = getType(name, found, line)) return rc;
    type = typedProxy<DskType>(found.getOid());
    return type ? 0 : KOM_ERR_NO_MEMORY;
}

int DskSchema::getTypeLatestVersion(const char* name, DskType& type, uint32_t line) const {
    return firstKind(
        type,
        [&](DskType& found) {
            DskPrimType kind(uint16_t(0));
            int rc = getPrimitiveLatestVersion(name, kind, line);
            found.setOid(kind.getOid());
            return rc;
        },
        [&](DskType& found) {
            DskClass kind(uint16_t(0));
            int rc = getSchemaClassLatestVersion(name, kind, line);
            found.setOid(kind.getOid());
            return rc;
        },
        [&](DskType& found) {
            DskPseudoType kind(uint16_t(0));
            int rc = getPseudoType(name, kind, line);
            found.setOid(kind.getOid());
            return rc;
        },
        [&](DskType& found) {
            DskKelpInterface kind(uint16_t(0));
            int rc = getSchemaKelpInterfaceLatestVersion(name, kind, line);
            found.setOid(kind.getOid());
            return rc;
        });
}

int DskSchema::getLocalType(const char* name, DskType& type, uint32_t line) const {
    return firstKind(
        type,
        [&](DskType& found) {
            DskPrimType kind(uint16_t(0));
            int rc = getLocalPrimitive(name, kind, line);
            found.setOid(kind.getOid());
            return rc;
        },
        [&](DskType& found) {
            DskClass kind(uint16_t(0));
            int rc = getLocalClass(name, kind, line);
            found.setOid(kind.getOid());
            return rc;
        },
        [&](DskType& found) {
            DskKelpInterface kind(uint16_t(0));
            int rc = getLocalKelpInterface(name, kind, line);
            found.setOid(kind.getOid());
            return rc;
        },
        [&](DskType& found) {
            DskPseudoType kind(uint16_t(0));
            int rc = getLocalPseudoType(name, kind, line);
            found.setOid(kind.getOid());
            return rc;
        });
}

// ---- messages -------------------------------------------------------------------------------------

int DskSchema::createExportedPackage(const char* name, DskKelpExportedPackage& package,
                                     uint32_t line) const {
    return askObjectByName(*this, MsgCreateExportedPackage, name, package, line);
}

int DskSchema::createImportedPackage(const char* name, const DskKelpExportedPackage& exported,
                                     DskKelpImportedPackage& package, uint32_t line) const {
    DskParam nameCell = textCell(name);
    DskParam exportedCell = objectCell(&exported);
    ParamList list{&nameCell, &exportedCell};
    return askObject(*this, MsgCreateImportedPackage, list.cell(), package, line);
}

int DskSchema::getErrorDesc(int32_t errorNumber, char* text, uint32_t capacity,
                            uint32_t line) const {
    if (!text || capacity == 0) return KOM_ERR_TEXT_TOO_LONG;
    DskParam feature = integerCell(errorNumber);
    return getProperty(PropertyRef(feature), text, capacity, line);
}
