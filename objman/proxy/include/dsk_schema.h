// The proxy of a schema and of the objects a schema keeps beside its types:
// libraries, databases and their files, class maps and servers, constant
// categories, views, deltas, user profiles, locales, relationships,
// applications and scripts.
//
// DskSchema navigates a schema hierarchy: name look-ups that fall back to
// the superschemas, version-aware variants on the latest versions, type
// look-ups, the search for a schema by name and for a database file by name
// and path, walks that fill a proxy collection in a fixed order, and the
// change notices by which schema-editing code tells the object manager that
// a schema entity changed.
//
// "Not found" is a null result proxy with result 0. Collections are
// appended to, never cleared first; every member is a new proxy. Nothing is
// cached in the proxy.
#pragma once

#include <cstdint>

#include "dsk_features.h"
#include "dsk_schema_entities.h"
#include "kom_errors.h"

class KOS_EXPORT DskSchema : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskSchema, DskObject, 1)

    // ---- properties and the schema's own collections --------------------------
    virtual int getKomVersion(char* buffer, uint32_t size = DskNameSize, uint32_t line = 0) const;
    virtual int getName(char* buffer, uint32_t size = DskNameSize, uint32_t line = 0) const;
    int getNumber(uint16_t* number, uint32_t line = 0) const;
    // -2 for a schema being deleted.
    int getStatus(int32_t* status, uint32_t line = 0) const;
    virtual int getSuperschema(DskSchema& superschema, uint32_t line = 0) const;
    virtual int setSuperschema(const DskSchema* superschema, uint32_t line = 0);
    int setNumber(uint16_t number, uint32_t line = 0);

    virtual int classes(KomColl& classes, uint32_t line = 0) const;
    virtual int databases(KomColl& databases, uint32_t line = 0) const;
    virtual int dbServers(KomColl& servers, uint32_t line = 0) const;
    virtual int libraries(KomColl& libraries, uint32_t line = 0) const;
    virtual int functions(KomColl& functions, uint32_t line = 0) const;
    virtual int primitives(KomColl& types, uint32_t line = 0) const;
    virtual int pseudoTypes(KomColl& types, uint32_t line = 0) const;
    // The system subschemas, then the user subschemas.
    virtual int subschemas(KomColl& schemas, uint32_t line = 0) const;
    virtual int exportedPackages(KomColl& packages, uint32_t line = 0) const;
    virtual int importedPackages(KomColl& packages, uint32_t line = 0) const;
    virtual int interfaces(KomColl& interfaces, uint32_t line = 0) const;

    // Update messages that add an entity to the schema.
    virtual int addClass(const DskClass* cls, uint32_t line = 0);
    virtual int addDatabase(const DskDatabase* database, uint32_t line = 0);
    virtual int addDbServer(const DskDbServer* server, uint32_t line = 0);
    virtual int addLibrary(const DskLibrary* library, uint32_t line = 0);
    virtual int addPrimitive(const DskPrimType* type, uint32_t line = 0);
    virtual int addPseudoType(const DskPseudoType* type, uint32_t line = 0);
    virtual int addSubschema(const DskSchema* subschema, uint32_t line = 0);
    virtual int addKelpInterface(const DskKelpInterface* type, uint32_t line = 0);

    // ---- look-ups by message (the schema object searches) ---------------------
    virtual int getDatabase(const char* name, DskDatabase& database, uint32_t line = 0) const;
    virtual int getDbServer(const char* name, DskDbServer& server, uint32_t line = 0) const;
    virtual int getLibrary(const char* name, DskLibrary*& library, uint32_t line = 0) const;
    virtual int getLibrary(const char* name, DskLibrary& library, uint32_t line = 0) const;
    int getPrimitive(const char* name, DskPrimType& type, uint32_t line = 0) const;
    int getPrimitiveLatestVersion(const char* name, DskPrimType& type, uint32_t line = 0) const;
    // The class of the name visible in the schema ("getClass").
    virtual int getSchemaClass(const char* name, DskClass*& cls, uint32_t line = 0) const;
    virtual int getSchemaClass(const char* name, DskClass& cls, uint32_t line = 0) const;
    int getSchemaClassLatestVersion(const char* name, DskClass& cls, uint32_t line = 0) const;
    int getPseudoType(const char* name, DskPseudoType& type, uint32_t line = 0) const;
    virtual int getSchemaKelpInterface(const char* name, DskKelpInterface& type,
                                       uint32_t line = 0) const;
    int getSchemaKelpInterfaceLatestVersion(const char* name, DskKelpInterface& type,
                                            uint32_t line = 0) const;
    // The class of the number visible in the schema ("getClassByNumber"), and
    // the same in the latest version of this schema.
    int getClassByNumber(uint16_t classNumber, DskClass& cls, uint32_t line = 0) const;
    int getClassByNumberLatest(uint16_t classNumber, DskClass& cls, uint32_t line = 0) const;

    // ---- look-ups in one dictionary of this schema ------------------------------
    virtual int getLocalPrimitive(const char* name, DskPrimType*& type, uint32_t line = 0) const;
    virtual int getLocalPrimitive(const char* name, DskPrimType& type, uint32_t line = 0) const;
    virtual int getLocalClass(const char* name, DskClass*& cls, uint32_t line = 0) const;
    virtual int getLocalClass(const char* name, DskClass& cls, uint32_t line = 0) const;
    int getLocalKelpInterface(const char* name, DskKelpInterface& type, uint32_t line = 0) const;
    int getLocalPseudoType(const char* name, DskPseudoType& type, uint32_t line = 0) const;
    // The schema's own class of the number (its class-number dictionary).
    virtual int getSchemaClass(uint16_t classNumber, DskClass& cls, uint32_t line = 0) const;
    // The schema of the number (system schemas first), asked of this schema's
    // schema-number dictionaries.
    int getSchemaByNumber(uint16_t schemaNumber, DskSchema& schema, uint32_t line = 0) const;
    // A failed read of users is returned; the other three go on to the
    // look-up after a failed read.
    int getUserProfile(const char* name, DskUserProfile& profile, uint32_t line = 0) const;
    int getExposedList(const char* name, DskKelpExposedList& list, uint32_t line = 0) const;
    virtual int getExportedPackage(const char* name, DskKelpExportedPackage& package,
                                   uint32_t line = 0) const;
    int getLocalImportedPackage(const char* name, DskKelpImportedPackage& package,
                                uint32_t line = 0) const;

    // ---- look-ups with a fall-back ------------------------------------------------
    // subschemas first, then the system subschemas; no deeper search.
    virtual int getSubschema(const char* name, DskSchema& subschema, uint32_t line = 0) const;
    // This schema's applications, then each superschema's; 1214 when no
    // schema up to the root has the name.
    int getApplication(const char* name, DskObject& application, uint32_t line = 0) const;
    virtual int getImportedPackage(const char* name, DskKelpImportedPackage& package,
                                   uint32_t line = 0) const;
    // Each schema up the chain asks its imported packages in order; the first
    // answer wins, a package that fails counts as not having the entry.
    virtual int getImportedClass(uint16_t classNumber, DskKelpImportedClass& cls,
                                 uint32_t line = 0) const;
    virtual int getImportedClass(const char* name, DskKelpImportedClass& cls,
                                 uint32_t line = 0) const;
    int getImportedInterface(const char* name, DskKelpImportedInterface& type,
                             uint32_t line = 0) const;
    int getImportedClassLatestVersion(const char* name, DskKelpImportedClass& cls,
                                      uint32_t line = 0) const;
    int getImportedInterfaceLatestVersion(const char* name, DskKelpImportedInterface& type,
                                          uint32_t line = 0) const;
    // The schema's class, else the imported class, of the name or number.
    virtual int getSchemaOrImportedClass(const char* name, DskClass& cls, uint32_t line = 0) const;
    virtual int getSchemaOrImportedClass(uint16_t classNumber, DskClass& cls,
                                         uint32_t line = 0) const;

    // ---- types ---------------------------------------------------------------------
    // Primitive, class, pseudo type, interface: the first kind found.
    virtual int getType(const char* name, DskType& type, uint32_t line = 0) const;
    // A new proxy the caller owns (holding the null identifier when nothing
    // was found).
    virtual int getType(const char* name, DskType*& type, uint32_t line = 0) const;
    int getTypeLatestVersion(const char* name, DskType& type, uint32_t line = 0) const;
    // The schema's own primitive, class, interface, pseudo type.
    int getLocalType(const char* name, DskType& type, uint32_t line = 0) const;

    // ---- schemas and files ---------------------------------------------------------
    // The four system schemas by their fixed identifiers, without a read;
    // else this schema or one below it (exact, case-sensitive names).
    virtual int findSchema(const char* name, DskSchema& schema, uint32_t line = 0) const;
    // The first file of the name (number) in the databases of this schema
    // and its subschemas; failures count as no match.
    int findDbFile(const char* fileName, DskDbFile& file, uint32_t line = 0) const;
    int findDbFile(uint16_t fileNumber, DskDbFile& file, uint32_t line = 0) const;
    // The first file of the name and exactly the path, over the latest
    // versions of this schema and its subschemas, skipping the excluded one.
    int findDbFileExcluding(const char* fileName, const char* path, const DskDbFile& excluded,
                            DskDbFile& found, uint32_t line = 0) const;
    int findDbFile(const char* fileName, const char* path, DskDbFile& found,
                   uint32_t line = 0) const;
    // The description of the error number into the caller's buffer of the
    // given capacity (never written past).
    int getErrorDesc(int32_t errorNumber, char* text, uint32_t capacity, uint32_t line = 0) const;

    // ---- hierarchy walks -----------------------------------------------------------
    int allSuperschemas(KomColl& schemas, uint32_t line = 0) const;
    int withAllSuperschemas(KomColl& schemas, uint32_t line = 0) const;
    int allSubschemas(KomColl& schemas, uint32_t line = 0) const;
    int withAllSubschemas(KomColl& schemas, uint32_t line = 0) const;
    int allLatestSuperschemas(KomColl& schemas, uint32_t line = 0) const;
    int withAllLatestSuperschemas(KomColl& schemas, uint32_t line = 0) const;
    int allLatestSubschemas(KomColl& schemas, uint32_t line = 0) const;
    int withAllLatestSubschemas(KomColl& schemas, uint32_t line = 0) const;
    // This schema's classes, then each superschema's, each class number once:
    // a subschema's class hides a superschema's class of the same number.
    int allClasses(KomColl& classes, uint32_t line = 0) const;
    int allLibraries(KomColl& libraries, uint32_t line = 0) const;
    int allFunctions(KomColl& functions, uint32_t line = 0) const;
    int allImportedPackages(KomColl& packages, uint32_t line = 0) const;

    // ---- messages ------------------------------------------------------------------
    int createExportedPackage(const char* name, DskKelpExportedPackage& package,
                              uint32_t line = 0) const;
    int createImportedPackage(const char* name, const DskKelpExportedPackage& exported,
                              DskKelpImportedPackage& package, uint32_t line = 0) const;
    // Change notices: the object manager records the change and may answer
    // the entity that now stands for the changed one; an answer of another
    // format leaves the result as it was.
    int structureChanged(DskSchema& result, uint32_t line = 0) const;
    int structureChangedChangingCat(const DskConstantCategory& category, bool flag,
                                    DskConstantCategory& result, uint32_t line = 0) const;
    int structureChangedChangingConst(const DskConstant& constant, bool first, bool second,
                                      const DskArray& array, DskConstant& result,
                                      uint32_t line = 0) const;
    int structureChangedChangingLocaleFormat(const DskLocaleFormat& format, bool first,
                                             bool second, const DskArray& array,
                                             DskLocaleFormat& result, uint32_t line = 0) const;
    int structureChangedChangingFunction(const DskFunction& function, bool first, bool second,
                                         const DskArray& array, DskFunction& result,
                                         uint32_t line = 0) const;
    int structureChangedRPSDeleteCls(const DskClass* cls, bool& answer, uint32_t line = 0) const;
    int structureChangedRPSChangeCls(const DskClass* cls, bool& answer, uint32_t line = 0) const;

    // ---- locales, user formats, translatable strings ------------------------------
    // The first string of the name in the primary locale of this schema, then
    // of each superschema; the walk stops at the first schema without a
    // primary locale. Not found: the result as the last look-up left it.
    int getTranslatableStringInDfltLocale(const char* name, DskTranslatableString& string,
                                          uint32_t line = 0) const;
    // The same over the latest versions of the schemas and locales.
    int getTranslatableStringInDfltLocaleLatestVersion(const char* name,
                                                       DskTranslatableString& string,
                                                       uint32_t line = 0) const;
    // Asked of the schema object; an answer that is no object reference
    // gives 1000.
    int getUserFormat(const char* name, DskLocaleFormat& format, uint32_t line = 0) const;
    int getUserFormatLatestVersion(const char* name, DskLocaleFormat& format,
                                   uint32_t line = 0) const;
    // In this schema's own user formats.
    int getLocalUserFormat(const char* name, DskLocaleFormat& format, uint32_t line = 0) const;
    // The number of the last user format by number (0 when none); a failure
    // leaves number as it was.
    int getLocaleFormatHighestNumber(uint16_t& number, uint32_t line = 0) const;
    // Appends the locales that are not clones, in order.
    int nonCloneLocales(KomColl& locales, uint32_t line = 0) const;
    int copyLocales(const DskSchema& from, bool flag, uint32_t line = 0) const;
    // The lowest translatable-string number (1 to 0xFFFE) of the primary
    // locale that is free after start, wrapping round to 1 once (start 0 or
    // 0xFFFF: from 1); the numbers of the locale's prior version count as
    // taken. 6330 without a primary locale, 1110 when none is free (number
    // then 0).
    int getNextTransStringNum(uint16_t start, uint16_t& number, uint32_t line = 0) const;

private:
    int subschemaWalk(KomColl& schemas, bool latest, bool withSelf, unsigned depth,
                      uint32_t line) const;
    int latestSuperschemas(KomColl& schemas, uint32_t line) const;
    int eachOfWithAllSuperschemas(KomColl& values,
                                  int (DskSchema::*members)(KomColl&, uint32_t) const,
                                  uint32_t line) const;
    int findSchemaBelow(const char* name, DskSchema& schema, unsigned depth,
                        uint32_t line) const;
    template <class Result, class Ask>
    int importedLookUp(bool latest, Result& result, Ask ask, uint32_t line) const;
};

class KOS_EXPORT DskLibrary : public DskSchemaEntity {
public:
    DSK_PROXY_CONSTRUCTORS(DskLibrary, DskSchemaEntity, 36)
};

class KOS_EXPORT DskDbFile : public DskSchemaEntity {
public:
    DSK_PROXY_CONSTRUCTORS(DskDbFile, DskSchemaEntity, 27)

    // The file's path into the caller's buffer of the given size.
    virtual int getPath(char* buffer, uint32_t size = KOM_MAX_PATH + 1, uint32_t line = 0) const;
    int getDatabase(DskDatabase& database, uint32_t line = 0) const;
};

// A database of a schema. The empty form is the database object (class 37,
// instance 1), to which database messages that address no class go.
class KOS_EXPORT DskDatabase : public DskSchemaEntity {
public:
    static constexpr uint16_t MetaClassNumber = 37;
    DskDatabase() noexcept;
    explicit DskDatabase(const DskObjectId* oid) noexcept : DskSchemaEntity(oid) {}
    explicit DskDatabase(const DskObjectId& oid) noexcept : DskSchemaEntity(oid) {}
    explicit DskDatabase(uint16_t classNumber) noexcept : DskSchemaEntity(classNumber) {}

    virtual int files(KomColl& files, uint32_t line = 0) const;
    virtual int classMaps(KomColl& maps, uint32_t line = 0) const;
    int getDefaultFile(DskDbFile& file, uint32_t line = 0) const;
    // The database's own files by name (its file dictionary) or by number.
    int getLocalDbFile(const char* name, DskDbFile& file, uint32_t line = 0) const;
    int getLocalDbFile(uint16_t fileNumber, DskDbFile& file, uint32_t line = 0) const;
    // Asked of the database object ("getFile"); the pointer form gives a new
    // proxy the caller deletes, null when none.
    virtual int getDbFile(const char* name, DskDbFile& file, uint32_t line = 0) const;
    virtual int getDbFile(const char* name, DskDbFile*& file, uint32_t line = 0) const;

    int addFile(const DskDbFile* file, uint32_t line = 0);
    int addClassMap(const DskDbClassMap* map, uint32_t line = 0);
    int setDefaultFile(const DskDbFile* file, uint32_t line = 0);
};

class KOS_EXPORT DskDbClassMap : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskDbClassMap, DskObject, 26)

    virtual int getMode(uint8_t* mode, uint32_t line = 0) const;
    virtual int getRemapMode(char* mode, uint32_t line = 0) const;
    virtual int getDiskClass(DskClass*& cls, uint32_t line = 0) const;
    virtual int getDiskClass(DskClass& cls, uint32_t line = 0) const;
    virtual int getDiskFile(DskDbFile*& file, uint32_t line = 0) const;
    virtual int getDiskFile(DskDbFile& file, uint32_t line = 0) const;
    virtual int getDatabase(DskDatabase& database, uint32_t line = 0) const;
    // The names of the mapped class and file into the caller's buffer (31
    // bytes when no size is given); a failed read of the class or file is
    // returned without reading a name.
    virtual int getClassName(char* name, uint32_t size = DskNameSize, uint32_t line = 0) const;
    virtual int getFileName(char* name, uint32_t size = DskNameSize, uint32_t line = 0) const;
    int structureChanged(DskDbClassMap& result, uint32_t line = 0) const;

    int setDiskClass(const DskClass* cls, uint32_t line = 0);
    int setDiskFile(const DskDbFile* file, uint32_t line = 0);
    int setMode(uint8_t mode, uint32_t line = 0);
    int setRemapMode(char mode, uint32_t line = 0);
};

class KOS_EXPORT DskDbServer : public DskSchemaEntity {
public:
    DSK_PROXY_CONSTRUCTORS(DskDbServer, DskSchemaEntity, 38)

    int setLocationType(int32_t type, uint32_t line = 0);
    int setConnectionType(int32_t type, uint32_t line = 0);
    int setConnectionPort(int32_t port, uint32_t line = 0);
};

class KOS_EXPORT DskConstantCategory : public DskSchemaEntity {
public:
    DSK_PROXY_CONSTRUCTORS(DskConstantCategory, DskSchemaEntity, 39)
};

class KOS_EXPORT DskSchemaView : public DskSchemaEntity {
public:
    DSK_PROXY_CONSTRUCTORS(DskSchemaView, DskSchemaEntity, 40)
};

// The change description of schema entities (a delta); its methods are its
// feature 7.
class KOS_EXPORT DskDeltaInfo : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskDeltaInfo, DskObject, 41)

    int methods(KomColl& methods, uint32_t line = 0) const;
};

class KOS_EXPORT DskUserProfile : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskUserProfile, DskObject, 42)
};

class KOS_EXPORT DskLocale : public DskSchemaEntity {
public:
    DSK_PROXY_CONSTRUCTORS(DskLocale, DskSchemaEntity, 45)

    // The string of the name among the locale's translatable strings, or,
    // for a clone, among those of the locale it is cloned from.
    int getLocalTranslatableString(const char* name, DskTranslatableString& string,
                                   uint32_t line = 0) const;
    // Whether the locale is a clone of another (its cloneOf reference set).
    int isClone(bool* clone, uint32_t line = 0) const;
    int getCloneOf(DskLocale& source, uint32_t line = 0) const;
};

class KOS_EXPORT DskRelationship : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskRelationship, DskObject, 47)
};

class KOS_EXPORT DskKelpSchemaRestartState : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpSchemaRestartState, DskObject, 102)
};

class KOS_EXPORT DskKelpScript : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpScript, DskObject, 107)
};

class KOS_EXPORT DskApplication : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskApplication, DskObject, 183)
};
