// The proxies of databases, their files and servers, and deltas.
#include "kom.h"
#include "meta/proxy_ops.h"

using namespace proxy_ops;

namespace {

constexpr const char* MsgGetFile = "getFile";
constexpr const char* MsgAddFile = "addFile";
constexpr const char* MsgAddClassMap = "addClassMap";

// The database object that database messages without a class go to.
constexpr InstanceID DatabaseInstance = 1;

} // namespace

// ---- DskDbFile ---------------------------------------------------------------------------

int DskDbFile::getPath(char* buffer, uint32_t size, uint32_t line) const {
    return readText(*this, PRP_DbFile_path, buffer, size, line);
}

int DskDbFile::getDatabase(DskDatabase& database, uint32_t line) const {
    return getProperty(PRP_DbFile_database, database, line);
}

// ---- DskDatabase --------------------------------------------------------------------------

DskDatabase::DskDatabase() noexcept : DskSchemaEntity(MetaClassNumber) {
    oid_.instId = DatabaseInstance;
}

int DskDatabase::files(KomColl& files, uint32_t line) const {
    return valuesFromProperty(PRP_Database_dbFiles, files, line);
}

int DskDatabase::classMaps(KomColl& maps, uint32_t line) const {
    return valuesFromProperty(PRP_Database_classMaps, maps, line);
}

int DskDatabase::getDefaultFile(DskDbFile& file, uint32_t line) const {
    return getProperty(PRP_Database_defaultFile, file, line);
}

int DskDatabase::getLocalDbFile(const char* name, DskDbFile& file, uint32_t line) const {
    return lookUpStrict(*this, PRP_Database_dbFiles, name, file, line);
}

int DskDatabase::getLocalDbFile(uint16_t fileNumber, DskDbFile& file, uint32_t line) const {
    file.makeOidNull();
    OrderedKomColl all;
    all.enableReadAhead();
    if (int rc = files(all, line)) return rc;
    all.start();
    DskDbFile scratch;
    for (KomObj* entry = nullptr; all.next(entry);) {
        const DskDbFile& candidate = as(entry, scratch);
        uint16_t number = 0;
        if (int rc = candidate.getNumber(&number, line)) return rc;
        if (number == fileNumber) {
            file.setOid(candidate.getOid());
            return 0;
        }
    }
    return 0;
}

int DskDatabase::getDbFile(const char* name, DskDbFile& file, uint32_t line) const {
    return askObjectByName(*this, MsgGetFile, name, file, line);
}

int DskDatabase::getDbFile(const char* name, DskDbFile*& file, uint32_t line) const {
    file = nullptr;
    DskDbFile found;
    if (int rc = getDbFile(name, found, line)) return rc;
    if (found.isNull()) return 0;
    file = typedProxy<DskDbFile>(found.getOid());
    return file ? 0 : KOM_ERR_NO_MEMORY;
}

int DskDatabase::addFile(const DskDbFile* file, uint32_t line) {
    return sendUpdMsg(MsgAddFile, file, line);
}

int DskDatabase::addClassMap(const DskDbClassMap* map, uint32_t line) {
    return sendUpdMsg(MsgAddClassMap, map, line);
}

int DskDatabase::setDefaultFile(const DskDbFile* file, uint32_t line) {
    return writeRef(*this, PRP_Database_defaultFile, file, line);
}

// ---- DskDbServer, DskDeltaInfo --------------------------------------------------------------

int DskDbServer::setLocationType(int32_t type, uint32_t line) {
    return setProperty(PRP_DbServer_locationType, type, line);
}

int DskDbServer::setConnectionType(int32_t type, uint32_t line) {
    return setProperty(PRP_DbServer_connectionType, type, line);
}

int DskDbServer::setConnectionPort(int32_t port, uint32_t line) {
    return setProperty(PRP_DbServer_connectionPort, port, line);
}

int DskDeltaInfo::methods(KomColl& methods, uint32_t line) const {
    return valuesFromProperty(PRP_DeltaInfo_methods, methods, line);
}
