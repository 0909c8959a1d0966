// The in-memory bootstrap schema: the root schema rebuilt from the built-in
// schema resource of the data library "komscm" before any database is open,
// as DskMemSchema holding DskMem elements. Each element derives from the
// proxy class of its meta class and answers from memory (isProxyObject is
// false); what it does not answer stays the proxy's and reaches the stored
// meta object its identifier names (after storing, the stored object).
//
// Ownership: the schema holds its elements through its dictionaries, a class
// its features, a feature its parts; each dictionary and array holds one
// reference per member. A class holds a reference on its superclass (and its
// superclass one on it through its subclasses): the schema's destructor
// breaks these cycles first. Pointer out forms hand out the object held,
// without a reference; the proxy out forms that are overridden do nothing.
//
// Names are held in fields of at most 31 characters; every name copied out
// honours the caller's size (31 when 0 is given): 1035 and the buffer
// unchanged when the name does not fit.
//
// Loading keeps its state per call: loads on several threads do not meet.
// Reading a loaded schema changes only reference counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dsk_mem_containers.h"
#include "dsk_proxies.h"

class DskMemSchema;
class DskMemExternalMethod;
class DskMemLibrary;
class DskMemDbFile;

// Error numbers of the bootstrap schema.
enum : int {
    KOM_ERR_LIBRARY_NOT_LOADED = 1006,
    KOM_ERR_BAD_SCHEMA_RESOURCE = 1019, // missing, cut, or a name that cannot be resolved
    KOM_ERR_SCHEMA_VERSION = 1057,
    KOM_ERR_DUMP_OPEN = 6000,
};

// A name field: at most 31 characters and the nul.
struct DskMemName {
    char text[32] = {};
    void set(const char* name);
    const char* c_str() const { return text; }
};
// Copies the name into the caller's buffer (size 0: 31 bytes).
KOS_EXPORT int copyMemName(const char* name, char* buffer, uint32_t size);
// The name of an in-memory element (empty for none or for a proxy).
KOS_EXPORT const char* memNameOf(const DskObject* element);

#define DSK_MEM_OBJECT(Class)                                                                      \
    Class(const Class&) = delete;                                                                  \
    Class& operator=(const Class&) = delete;                                                       \
    bool isProxyObject() const override { return false; }

// ---- types ------------------------------------------------------------------------

// A primitive type, or (class number 7 in its identifier) a pseudo type.
class KOS_EXPORT DskMemPrimType : public DskPrimType {
public:
    DSK_MEM_OBJECT(DskMemPrimType)
    DskMemPrimType(const char* name, uint16_t number, uint16_t methodNumberBase, uint8_t access,
                   uint8_t subAccess);

    int getName(char* buffer, uint32_t size = DskNameSize, uint32_t line = 0) const override;
    int getNumber(uint16_t* number, uint32_t line = 0) const override;
    int getAccess(char* access, uint32_t line = 0) const override;
    int getSubAccess(char* subAccess, uint32_t line = 0) const override;
    bool isPrimitive() const override { return getOid().classId == DskPrimType::MetaClassNumber; }
    bool isPseudoType() const override { return getOid().classId == DskPseudoType::MetaClassNumber; }
    // The proxy form does nothing.
    int getSchema(DskSchema&, uint32_t = 0) const override { return 0; }
    int getSchema(DskMemSchema*& schema) const;
    // Keeps the schema and finds the type of the same name in its superschema.
    int setSchema(DskMemSchema* schema);
    int addMethod(DskMemExternalMethod* method);
    int methods(KomColl& methods, uint32_t line = 0) const override;
    int getMethod(const char* name, DskMemExternalMethod*& method) const;
    int isMethodNumAvailable(uint16_t number, bool* available) const;
    int assignMethodNumbers();

    const char* name() const { return name_.c_str(); }
    uint16_t number() const { return number_; }
    uint16_t methodNumberBase() const { return methodNumberBase_; }
    uint8_t access() const { return access_; }
    uint8_t subAccess() const { return subAccess_; }
    const DskMemNameDict& methodDict() const { return methods_; }
    DskMemPrimType* superschemaType() const { return superschemaType_; }

private:
    DskMemName name_;
    uint16_t number_;
    uint16_t methodNumberBase_;
    uint16_t highestMethodNumber_ = 0;
    uint8_t access_;
    uint8_t subAccess_;
    DskMemNameDict methods_;
    DskMemSchema* schema_ = nullptr;
    DskMemPrimType* superschemaType_ = nullptr;
};

// What a class record gives a class.
struct DskMemClassValues {
    const char* name = "";
    uint16_t number = 0;
    uint16_t propertyNumberBase = 0;
    uint16_t ordinalBase = 0;
    uint16_t methodNumberBase = 0;
    uint8_t referenceSubIdBase = 0;
    uint8_t primitiveSubIdBase = 0;
    int32_t instanceVolatility = 0;
    bool abstract = false;
    uint8_t access = 0;
    uint8_t subAccess = 0;
    bool transient = false;
    bool persistentAllowed = true;
    bool transientAllowed = true;
    bool sharedTransientAllowed = true;
    bool subclassPersistentAllowed = true;
    bool subclassTransientAllowed = true;
    bool subclassSharedTransientAllowed = true;
    bool final = false;
    bool subschemaFinal = false;
};

// What a collection class adds.
struct DskMemCollValues {
    DskType* memberType = nullptr;
    uint32_t maxBlockSize = 0;
    uint32_t maxLogicalBlockSize = 0;
    uint32_t blockSize = 0;
    uint32_t loadFactor = 0;
    uint32_t expectedPopulation = 0;
    bool duplicatesAllowed = false;
};

class DskMemClassLike;

// The state and the operations that plain and collection classes share.
class KOS_EXPORT DskMemClassState {
public:
    DskMemClassState(DskClass& self, const DskMemClassValues& values);
    ~DskMemClassState();

    DskClass& self;
    DskMemName name;
    DskMemClassValues values; // name points at the field above
    uint16_t highestPropertyNumber = 0;
    uint16_t highestOrdinal = 0;
    uint16_t highestMethodNumber = 0;
    uint8_t highestReferenceSubId = 0;
    uint8_t highestPrimitiveSubId = 0;
    DskClass* superclass = nullptr; // counted
    DskMemExternalMethod* constructor = nullptr; // owned
    DskMemExternalMethod* destructor = nullptr;  // owned
    DskMemSchema* schema = nullptr;
    DskClass* superschemaClass = nullptr;
    DskMemNameDict properties;
    DskMemNumberDict propertyOrder;
    DskMemNameDict methods;
    DskMemNameDict subclasses;
    DskMemNameDict accessTypes;

    // Keeps a reference on the superclass and becomes its subclass.
    int addSuperclass(DskClass* superclass);
    int addProperty(DskObject* property);
    int addMethod(DskMemExternalMethod* method);
    int setSchema(DskMemSchema* schema);
    int allSuperclasses(KomColl& classes) const;
    int inheritsFrom(uint16_t number, bool* inherits) const;
    // The property in the class or its superclasses; null when none has it.
    DskProperty* getPropertyInHTree(const char* name) const;
    DskMemExternalMethod* getMethod(const char* name) const;
    bool isMethodNumAvailable(uint16_t number) const;
    bool isPropertyNumAvailable(uint16_t number) const;
    bool isOrdinalNumAvailable(uint16_t number) const;
    bool isSubIdAvailable(bool primitive, uint8_t subId) const;
    int assignPropertyNumbers();
    int assignMethodNumbers();
    void allocateNewNumber();
    // Breaks the links to other classes (access types, superclass,
    // subclasses).
    void clearClassMemRefers(bool withAccessTypes);
    // The number of superclasses above the class.
    unsigned depth() const;
};

// The common face of DskMemClass and DskMemCollClass.
class KOS_EXPORT DskMemClassLike {
public:
    virtual ~DskMemClassLike() = default;
    virtual DskMemClassState& mem() = 0;
    virtual const DskMemClassState& mem() const = 0;
};
// The class state of an in-memory class or collection class; null otherwise.
KOS_EXPORT DskMemClassState* memClassOf(const DskObject* object);

#define DSK_MEM_CLASS_OPERATIONS                                                                   \
    DskMemClassState& mem() override { return state_; }                                            \
    const DskMemClassState& mem() const override { return state_; }                                \
    int getName(char* buffer, uint32_t size = DskNameSize, uint32_t line = 0) const override;      \
    int getNumber(uint16_t* number, uint32_t line = 0) const override;                             \
    int getAccess(char* access, uint32_t line = 0) const override;                                 \
    int getSubAccess(char* subAccess, uint32_t line = 0) const override;                           \
    int getAbstract(bool* abstract, uint32_t line = 0) const override;                             \
    int getSchema(DskSchema&, uint32_t = 0) const override { return 0; }                           \
    int getSchema(DskMemSchema*& schema) const;                                                    \
    int properties(KomColl& properties, uint32_t line = 0) const override;                         \
    int propertyOrder(KomColl& properties, uint32_t line = 0) const override;                      \
    int methods(KomColl& methods, uint32_t line = 0) const override;                               \
    int subclasses(KomColl& classes, uint32_t line = 0) const override;                            \
    int allSuperclasses(KomColl& classes, uint32_t line = 0) const override;                       \
    int withAllSuperclasses(KomColl& classes, uint32_t line = 0) const override;                   \
    int inheritsFrom(uint16_t classNumber, bool* inherits, uint32_t line = 0) const override;      \
    using DskType::inheritsFrom;                                                                   \
    int getSuperclass(DskClass*& superclass) const;                                                \
    int getMethod(const char* name, DskMemExternalMethod*& method) const;                          \
    int getPropertyInHTree(const char* name, DskProperty*& property) const;                        \
    int createSubschemaCopy(DskMemSchema* schema, DskClass*& copy) const;                          \
    int firstInstance(DskObjectId& first, uint32_t line = 0) const override;

class KOS_EXPORT DskMemClass : public DskClass, public DskMemClassLike {
public:
    DSK_MEM_OBJECT(DskMemClass)
    explicit DskMemClass(const DskMemClassValues& values);
    ~DskMemClass() override = default;
    DSK_MEM_CLASS_OPERATIONS
    bool isMemClass() const override { return true; }
    int addAccessType(DskClass* type);
    int accessTypes(KomColl& types) const;

private:
    DskMemClassState state_;
};

class KOS_EXPORT DskMemCollClass : public DskCollClass, public DskMemClassLike {
public:
    DSK_MEM_OBJECT(DskMemCollClass)
    DskMemCollClass(const DskMemClassValues& values, const DskMemCollValues& coll);
    ~DskMemCollClass() override = default;
    DSK_MEM_CLASS_OPERATIONS
    bool isMemCollClass() const override { return true; }
    int keys(KomColl& keys, uint32_t line = 0) const override;
    int addKey(DskObject* key);
    // A collection class keeps no access types.
    int addAccessType(DskClass*) { return 0; }
    int accessTypes(KomColl&) const { return 0; }
    // Rejected: an in-memory collection class is never emptied and deleted.
    int setDeleteWhenEmptied(bool);

    const DskMemCollValues& coll() const { return coll_; }
    const DskMemArray& keyArray() const { return keys_; }

private:
    DskMemClassState state_;
    DskMemCollValues coll_;
    DskMemArray keys_;
};

// A member key of a dictionary class.
class KOS_EXPORT DskMemMemberKey : public DskMemberKey {
public:
    DSK_MEM_OBJECT(DskMemMemberKey)
    DskMemMemberKey(DskProperty* keyProperty, bool caseInsensitive);
    DskProperty* keyProperty() const { return keyProperty_; }
    bool caseInsensitive() const { return caseInsensitive_; }
    // The key property's length, cut to 16 bits; 0 without a key property.
    int getLength(uint16_t* length) const;
    bool isEqual(const KomObj& other) const override;
    using DskObject::isEqual;

private:
    DskProperty* keyProperty_;
    bool caseInsensitive_;
};

// ---- properties ---------------------------------------------------------------------

// What a property record gives a property.
struct DskMemPropertyValues {
    const char* name = "";
    DskType* schemaType = nullptr;
    DskType* type = nullptr;
    uint16_t number = 0;
    uint16_t ordinal = 0;
    uint8_t subId = 0;
    uint32_t length = 0; // primitive attributes
    uint8_t access = 0;
    uint8_t subAccess = 0;
    bool embedded = true;
    bool isVirtual = false;
    uint8_t updateMode = 0; // explicit references
    uint8_t kind = 0;
    bool allowTransToPersistRef = false;
};

// A primitive attribute (meta class 12), implicit (13) or explicit (14)
// inverse reference: one class, its kind in its identifier.
class KOS_EXPORT DskMemProperty : public DskProperty {
public:
    DSK_MEM_OBJECT(DskMemProperty)
    DskMemProperty(uint16_t metaClass, const DskMemPropertyValues& values);

    int getName(char* buffer, uint32_t size = DskNameSize, uint32_t line = 0) const override;
    int getNumber(uint16_t* number, uint32_t line = 0) const override;
    bool isMemPrimAttribute() const override { return getOid().classId == 12; }
    bool isMemImplicitInverseRef() const override { return getOid().classId == 13; }
    bool isMemExplicitInverseRef() const override { return getOid().classId == 14; }
    // The length of an attribute; a reference: 0 when embedded, else 6.
    uint32_t length() const;
    int setKey(bool key);
    int addInverse(DskObject* inverse);
    // Same name.
    bool isEqual(const KomObj& other) const override;
    using DskObject::isEqual;

    DskMemName name;
    DskMemPropertyValues values; // name points at the field above
    bool key = false;
    DskMemArray inverses;
};

class KOS_EXPORT DskMemInverse : public DskInverse {
public:
    DSK_MEM_OBJECT(DskMemInverse)
    DskMemInverse(DskMemProperty* left, DskMemProperty* right, uint8_t kind);
    bool isEqual(const KomObj&) const override { return false; }
    using DskObject::isEqual;
    DskMemProperty* left;
    DskMemProperty* right;
    uint8_t kind;
};

// ---- methods -------------------------------------------------------------------------

class KOS_EXPORT DskMemParameter : public DskParameter {
public:
    DSK_MEM_OBJECT(DskMemParameter)
    DskMemParameter(const char* name, uint8_t usage, DskType* type);
    DskMemName name;
    uint8_t usage;
    DskType* type;
};

class KOS_EXPORT DskMemReturnType : public DskReturnType {
public:
    DSK_MEM_OBJECT(DskMemReturnType)
    explicit DskMemReturnType(DskType* type);
    DskType* type;
    DskMemExternalMethod* method = nullptr;
};

struct DskMemMethodValues {
    const char* name = "";
    uint16_t number = 0;
    const char* entrypoint = nullptr;
    DskMemLibrary* library = nullptr;
    DskMemReturnType* returnType = nullptr; // owned by the method
    bool updating = false;
    bool final = false;
    bool subschemaFinal = false;
    bool subschemaCopyFinal = false;
    bool lockReceiver = false;
    uint8_t access = 0;
    uint8_t subAccess = 0;
    bool abstract = false;
    uint8_t executionLocation = 65;
    DskMemExternalMethod* superMethod = nullptr;
};

class KOS_EXPORT DskMemExternalMethod : public DskExternalMethod {
public:
    DSK_MEM_OBJECT(DskMemExternalMethod)
    explicit DskMemExternalMethod(const DskMemMethodValues& values);
    ~DskMemExternalMethod() override;

    int getName(char* buffer, uint32_t size = DskNameSize, uint32_t line = 0) const override;
    int getNumber(uint16_t* number, uint32_t line = 0) const override;
    int addParameter(DskMemParameter* parameter);
    // Keeps the return type and makes this method its owner.
    int setReturnType(DskMemReturnType* returnType);
    // Same name.
    bool isEqual(const KomObj& other) const override;
    using DskObject::isEqual;
    // The database-method form stores nothing.
    virtual bool storesItself() const { return true; }

    DskMemName name;
    DskMemName entrypoint;
    DskMemMethodValues values; // name and entrypoint point at the fields above
    uint16_t typeNumber = 0;
    DskType* schemaType = nullptr;
    DskMemArray parameters;
};

class KOS_EXPORT DskMemDbMethod : public DskMemExternalMethod {
public:
    using DskMemExternalMethod::DskMemExternalMethod;
    bool storesItself() const override { return false; }
};

// ---- databases and libraries -----------------------------------------------------------

class KOS_EXPORT DskMemLibrary : public DskLibrary {
public:
    DSK_MEM_OBJECT(DskMemLibrary)
    explicit DskMemLibrary(const char* name);
    int getName(char* buffer, uint32_t size = DskNameSize, uint32_t line = 0) const override;
    DskMemName name;
};

class KOS_EXPORT DskMemDbServer : public DskDbServer {
public:
    DSK_MEM_OBJECT(DskMemDbServer)
    DskMemDbServer(const char* name, const char* dbLibrary, uint16_t locationType,
                   uint16_t connectionType, uint16_t connectionPort, const char* identification);
    int getName(char* buffer, uint32_t size = DskNameSize, uint32_t line = 0) const override;
    DskMemName name;
    DskMemName dbLibrary;
    uint16_t locationType;
    uint16_t connectionType;
    uint16_t connectionPort;
    DskMemName identification;
};

class KOS_EXPORT DskMemDbFile : public DskDbFile {
public:
    DSK_MEM_OBJECT(DskMemDbFile)
    DskMemDbFile(const char* name, uint16_t number, bool isDefault);
    int getName(char* buffer, uint32_t size = DskNameSize, uint32_t line = 0) const override;
    int getNumber(uint16_t* number, uint32_t line = 0) const override;
    DskMemName name;
    uint16_t number;
    bool isDefault;
};

class KOS_EXPORT DskMemDbClassMap : public DskDbClassMap {
public:
    DSK_MEM_OBJECT(DskMemDbClassMap)
    DskMemDbClassMap(DskClass* cls, DskMemDbFile* file, uint8_t mode, uint8_t remapMode);
    int getMode(uint8_t* mode, uint32_t line = 0) const override;
    int getDiskClass(DskClass*& cls, uint32_t line = 0) const override;
    int getDiskFile(DskDbFile*& file, uint32_t line = 0) const override;
    int getDiskClass(DskClass&, uint32_t = 0) const override { return 0; }
    int getDiskFile(DskDbFile&, uint32_t = 0) const override { return 0; }
    int getClassName(char* name, uint32_t size = DskNameSize, uint32_t line = 0) const override;
    int getFileName(char* name, uint32_t size = DskNameSize, uint32_t line = 0) const override;
    DskClass* cls;
    DskMemDbFile* file;
    uint8_t mode;
    uint8_t remapMode;
};

class KOS_EXPORT DskMemDatabase : public DskDatabase {
public:
    DSK_MEM_OBJECT(DskMemDatabase)
    DskMemDatabase(const char* name, uint16_t number, const char* serverName);
    int getName(char* buffer, uint32_t size = DskNameSize, uint32_t line = 0) const override;
    int getNumber(uint16_t* number, uint32_t line = 0) const override;
    int files(KomColl& files, uint32_t line = 0) const override;
    int classMaps(KomColl& maps, uint32_t line = 0) const override;
    int getDbFile(const char* name, DskDbFile*& file, uint32_t line = 0) const override;
    int getDbFile(const char*, DskDbFile&, uint32_t = 0) const override { return 0; }
    DskMemDbFile* fileOfNumber(uint16_t number) const;
    int addFile(DskMemDbFile* file);
    int addClassMap(DskMemDbClassMap* map);

    DskMemName name;
    uint16_t number;
    DskMemName serverName;
    DskMemDbFile* defaultFile = nullptr;
    DskMemNameDict classMapDict; // by the mapped class's name
    DskMemNameDict fileDict;
};

// ---- the schema ------------------------------------------------------------------------

class KOS_EXPORT DskMemSchema : public DskSchema {
public:
    DSK_MEM_OBJECT(DskMemSchema)
    DskMemSchema(const char* name, const char* version);
    ~DskMemSchema() override;

    // Loads "komscm" (or the library named) and builds the root schema from
    // its resource 1024/1; the caller receives one reference. 0, 1006 (the
    // library does not load), 1019 (no resource, a cut resource, a name that
    // cannot be resolved, a name given twice, no "RootSchema"), 1057 (the
    // resource was made for another kernel version), or an error of the
    // numbering.
    static int loadBootstrapSchema(DskMemSchema*& schema, const char* kernelVersion,
                                   const char* libraryName = "komscm");
    // The same from resource bytes (a library's resource, a test's copy).
    static int loadBootstrapSchema(DskMemSchema*& schema, const char* kernelVersion,
                                   const void* resource, size_t size);

    // Writes the resource of this schema and its subschemas: 0, 6000 when
    // the file cannot be opened, or the error of a failed write or close
    // (the partial file is then removed).
    int dumpSchema(const char* fileName);
    // The resource's bytes.
    int dumpSchema(std::string& bytes);
    // Writes the constants header: 0, or the error of deleting an old file,
    // of opening, writing or closing the file (a partial file is removed).
    int writeDefinesFile(const char* fileName);
    // Numbers the class objects per meta class in hierarchy order.
    int updateClassInstIds();

    // The schema object's instance number from the database's first
    // instance of "Schema" (0 when the database holds none).
    int loadDskOid();
    // Storing into a database, inside the caller's transaction: the schema
    // object and the class objects, then everything else.
    int storeOnDisk1();
    int storeOnDisk2();

    int allocateFeatureNums();

    // ---- the schema's answers from memory ----
    int getName(char* buffer, uint32_t size = DskNameSize, uint32_t line = 0) const override;
    int getKomVersion(char* buffer, uint32_t size = DskNameSize, uint32_t line = 0) const override;
    bool isEqual(const KomObj& other) const override;
    using DskObject::isEqual;
    int classes(KomColl& classes, uint32_t line = 0) const override;
    int databases(KomColl& databases, uint32_t line = 0) const override;
    int dbServers(KomColl& servers, uint32_t line = 0) const override;
    int libraries(KomColl& libraries, uint32_t line = 0) const override;
    int primitives(KomColl& types, uint32_t line = 0) const override;
    int pseudoTypes(KomColl& types, uint32_t line = 0) const override;
    int subschemas(KomColl& schemas, uint32_t line = 0) const override;
    int getSuperschema(DskSchema&, uint32_t = 0) const override { return 0; }
    int setSuperschema(const DskSchema* superschema, uint32_t line = 0) override;
    int getDatabase(const char*, DskDatabase&, uint32_t = 0) const override { return 0; }
    int getDbServer(const char*, DskDbServer&, uint32_t = 0) const override { return 0; }
    int getLibrary(const char* name, DskLibrary*& library, uint32_t line = 0) const override;
    int getLibrary(const char*, DskLibrary&, uint32_t = 0) const override { return 0; }
    int getLocalPrimitive(const char* name, DskPrimType*& type, uint32_t line = 0) const override;
    int getLocalPrimitive(const char*, DskPrimType&, uint32_t = 0) const override { return 0; }
    int getSchemaClass(const char* name, DskClass*& cls, uint32_t line = 0) const override;
    int getSchemaClass(const char*, DskClass&, uint32_t = 0) const override { return 0; }
    int getSchemaClass(uint16_t, DskClass&, uint32_t = 0) const override { return 0; }
    int getSchemaOrImportedClass(const char*, DskClass&, uint32_t = 0) const override { return 0; }
    int getSchemaOrImportedClass(uint16_t, DskClass&, uint32_t = 0) const override { return 0; }
    int getLocalClass(const char* name, DskClass*& cls, uint32_t line = 0) const override;
    int getLocalClass(const char*, DskClass&, uint32_t = 0) const override { return 0; }
    int getSubschema(const char*, DskSchema&, uint32_t = 0) const override { return 0; }
    int findSchema(const char*, DskSchema&, uint32_t = 0) const override { return 0; }
    int getType(const char* name, DskType*& type, uint32_t line = 0) const override;
    int getType(const char*, DskType&, uint32_t = 0) const override { return 0; }

    int getDatabase(const char* name, DskMemDatabase*& database) const;
    int getDbServer(const char* name, DskMemDbServer*& server) const;
    int getSuperschema(DskMemSchema*& superschema) const;
    int getSubschema(const char* name, DskMemSchema*& subschema) const;
    int findSchema(const char* name, DskMemSchema*& schema) const;
    int findDbFile(uint16_t fileNumber, DskMemDbFile*& file) const;
    bool isKelpRoot() const;
    uint16_t getSchemaNumber() const { return 1; }
    // Depth first from "Object" (the one the schema sees, or with ownOnly
    // its own), each class before its subclasses.
    int classesHierarchical(KomColl& classes, bool ownOnly = false) const;

    // Links an element into the schema; DskMemKeyPresent for a name held.
    int addClass(DskClass* cls);
    int addPrimitive(DskMemPrimType* type);
    int addPseudoType(DskMemPrimType* type);
    int addLibrary(DskMemLibrary* library);
    int addDatabase(DskMemDatabase* database);
    int addDbServer(DskMemDbServer* server);
    int addSubschema(DskMemSchema* subschema);
    int addInverse(DskMemInverse* inverse);

    const char* name() const { return name_.c_str(); }
    const char* version() const { return version_; }
    void setVersion(const char* version);
    const DskMemNameDict& classDict() const { return classes_; }
    const DskMemNameDict& primitiveDict() const { return primitives_; }
    const DskMemNameDict& pseudoTypeDict() const { return pseudoTypes_; }
    const DskMemNameDict& libraryDict() const { return libraries_; }
    const DskMemNameDict& databaseDict() const { return databases_; }
    const DskMemNameDict& dbServerDict() const { return dbServers_; }
    const DskMemNameDict& subschemaDict() const { return subschemas_; }
    const OrderedKomColl& inverseList() const { return inverses_; }

private:
    DskMemSchema* superschema_ = nullptr;
    DskMemName name_;
    char version_[10] = {};
    DskMemNameDict classes_;
    DskMemNameDict databases_;
    DskMemNameDict dbServers_;
    DskMemNameDict primitives_;
    DskMemNameDict pseudoTypes_;
    DskMemNameDict libraries_;
    OrderedKomColl inverses_;
    DskMemNameDict subschemas_;
};
