// The in-memory schema: its dictionaries, look-ups, numbering of features
// and class objects, and the look-up of its stored schema object.
#include <cstring>

#include "dsk_mem_schema.h"
#include "kom_errors.h"

DskMemSchema::DskMemSchema(const char* name, const char* version)
    : DskSchema(uint16_t(DskSchema::MetaClassNumber)) {
    oid_.classId = DskSchema::MetaClassNumber;
    name_.set(name);
    setVersion(version);
}

DskMemSchema::~DskMemSchema() {
    // Superclasses and subclasses hold each other: break those links first,
    // so that each class's last reference is the schema's.
    for (uint32_t i = 0; i < classes_.size(); ++i)
        memClassOf(classes_.at(i))->clearClassMemRefers(true);
}

void DskMemSchema::setVersion(const char* version) {
    std::memset(version_, 0, sizeof version_);
    if (version) std::strncpy(version_, version, sizeof version_ - 1);
}

int DskMemSchema::getName(char* buffer, uint32_t size, uint32_t) const {
    return copyMemName(name_.c_str(), buffer, size);
}

int DskMemSchema::getKomVersion(char* buffer, uint32_t size, uint32_t) const {
    return copyMemName(version_, buffer, size);
}

bool DskMemSchema::isEqual(const KomObj& other) const {
    auto* schema = dynamic_cast<const DskMemSchema*>(&other);
    return schema && std::strcmp(schema->name(), name()) == 0;
}

int DskMemSchema::classes(KomColl& values, uint32_t) const {
    return classes_.values(values);
}
int DskMemSchema::databases(KomColl& values, uint32_t) const {
    return databases_.values(values);
}
int DskMemSchema::dbServers(KomColl& values, uint32_t) const {
    return dbServers_.values(values);
}
int DskMemSchema::libraries(KomColl& values, uint32_t) const {
    return libraries_.values(values);
}
int DskMemSchema::primitives(KomColl& values, uint32_t) const {
    return primitives_.values(values);
}
int DskMemSchema::pseudoTypes(KomColl& values, uint32_t) const {
    return pseudoTypes_.values(values);
}
int DskMemSchema::subschemas(KomColl& values, uint32_t) const {
    return subschemas_.values(values);
}

int DskMemSchema::setSuperschema(const DskSchema* superschema, uint32_t) {
    superschema_ = const_cast<DskMemSchema*>(dynamic_cast<const DskMemSchema*>(superschema));
    return 0;
}

int DskMemSchema::getSuperschema(DskMemSchema*& superschema) const {
    superschema = superschema_;
    return 0;
}

namespace {
template <class T> int lookUp(const DskMemNameDict& dict, const char* name, T*& out) {
    DskObject* found = nullptr;
    dict.getAtKey(name, found);
    out = dynamic_cast<T*>(found);
    return 0;
}
} // namespace

int DskMemSchema::getLibrary(const char* name, DskLibrary*& library, uint32_t) const {
    return lookUp(libraries_, name, library);
}
int DskMemSchema::getLocalPrimitive(const char* name, DskPrimType*& type, uint32_t) const {
    return lookUp(primitives_, name, type);
}
int DskMemSchema::getLocalClass(const char* name, DskClass*& cls, uint32_t) const {
    return lookUp(classes_, name, cls);
}
int DskMemSchema::getSchemaClass(const char* name, DskClass*& cls, uint32_t) const {
    lookUp(classes_, name, cls);
    if (!cls && superschema_) return superschema_->getSchemaClass(name, cls);
    return 0;
}
int DskMemSchema::getType(const char* name, DskType*& type, uint32_t) const {
    lookUp(classes_, name, type);
    if (!type) lookUp(primitives_, name, type);
    if (!type) lookUp(pseudoTypes_, name, type);
    return 0;
}
int DskMemSchema::getDatabase(const char* name, DskMemDatabase*& database) const {
    return lookUp(databases_, name, database);
}
int DskMemSchema::getDbServer(const char* name, DskMemDbServer*& server) const {
    return lookUp(dbServers_, name, server);
}
int DskMemSchema::getSubschema(const char* name, DskMemSchema*& subschema) const {
    return lookUp(subschemas_, name, subschema);
}

int DskMemSchema::findSchema(const char* name, DskMemSchema*& schema) const {
    schema = nullptr;
    if (std::strcmp(name, name_.c_str()) == 0) {
        schema = const_cast<DskMemSchema*>(this);
        return 0;
    }
    for (uint32_t i = 0; i < subschemas_.size() && !schema; ++i)
        static_cast<DskMemSchema*>(subschemas_.at(i))->findSchema(name, schema);
    return 0;
}

int DskMemSchema::findDbFile(uint16_t fileNumber, DskMemDbFile*& file) const {
    file = nullptr;
    for (uint32_t i = 0; i < databases_.size() && !file; ++i)
        file = static_cast<DskMemDatabase*>(databases_.at(i))->fileOfNumber(fileNumber);
    for (uint32_t i = 0; i < subschemas_.size() && !file; ++i)
        static_cast<DskMemSchema*>(subschemas_.at(i))->findDbFile(fileNumber, file);
    return 0;
}

bool DskMemSchema::isKelpRoot() const {
    return std::strcmp(name_.c_str(), "_KelpRootSchema") == 0;
}

namespace {
int addDepthFirst(DskClass* cls, KomColl& classes) {
    if (!classes.add(cls)) return KOM_ERR_NO_MEMORY;
    const DskMemNameDict& below = memClassOf(cls)->subclasses;
    for (uint32_t i = 0; i < below.size(); ++i)
        if (int rc = addDepthFirst(static_cast<DskClass*>(below.at(i)), classes)) return rc;
    return 0;
}
} // namespace

int DskMemSchema::classesHierarchical(KomColl& classes, bool ownOnly) const {
    DskClass* object = nullptr;
    if (ownOnly)
        getLocalClass("Object", object);
    else
        getSchemaClass("Object", object);
    return object ? addDepthFirst(object, classes) : 0;
}

// ---- linking -------------------------------------------------------------------------

int DskMemSchema::addClass(DskClass* cls) {
    DskMemClassState* state = memClassOf(cls);
    if (int rc = classes_.putAtKey(state->name.c_str(), cls)) return rc;
    return state->setSchema(this);
}

int DskMemSchema::addPrimitive(DskMemPrimType* type) {
    if (int rc = primitives_.putAtKey(type->name(), type)) return rc;
    return type->setSchema(this);
}

int DskMemSchema::addPseudoType(DskMemPrimType* type) {
    if (int rc = pseudoTypes_.putAtKey(type->name(), type)) return rc;
    return type->setSchema(this);
}

int DskMemSchema::addLibrary(DskMemLibrary* library) {
    return libraries_.putAtKey(library->name.c_str(), library);
}

int DskMemSchema::addDatabase(DskMemDatabase* database) {
    return databases_.putAtKey(database->name.c_str(), database);
}

int DskMemSchema::addDbServer(DskMemDbServer* server) {
    return dbServers_.putAtKey(server->name.c_str(), server);
}

int DskMemSchema::addSubschema(DskMemSchema* subschema) {
    if (int rc = subschemas_.putAtKey(subschema->name(), subschema)) return rc;
    return subschema->setSuperschema(this);
}

int DskMemSchema::addInverse(DskMemInverse* inverse) {
    return inverses_.add(inverse) ? 0 : KOM_ERR_NO_MEMORY;
}

// ---- numbering -----------------------------------------------------------------------

int DskMemSchema::allocateFeatureNums() {
    for (uint32_t i = 0; i < classes_.size(); ++i) {
        DskMemClassState* cls = memClassOf(classes_.at(i));
        if (int rc = cls->assignPropertyNumbers()) return rc;
        if (int rc = cls->assignMethodNumbers()) return rc;
    }
    for (uint32_t i = 0; i < primitives_.size(); ++i)
        if (int rc = static_cast<DskMemPrimType*>(primitives_.at(i))->assignMethodNumbers())
            return rc;
    return 0;
}

int DskMemSchema::updateClassInstIds() {
    OrderedKomColl walk(300);
    if (int rc = classesHierarchical(walk, true)) return rc;
    uint32_t counters[278] = {};
    for (uint32_t i = 0; i < walk.size(); ++i) {
        auto* cls = static_cast<DskClass*>(walk[i]);
        DskObjectId oid = cls->getOid();
        const uint16_t meta = classNumberOf(oid.classId);
        if (meta >= 278) continue;
        oid.instId = ++counters[meta];
        cls->setOid(oid);
    }
    return 0;
}

int DskMemSchema::loadDskOid() {
    DskClass* schemaClass = nullptr;
    if (int rc = getSchemaClass("Schema", schemaClass)) return rc;
    if (!schemaClass) return 0;
    DskObjectId first{};
    if (int rc = schemaClass->firstInstance(first)) return rc;
    oid_.instId = first.instId;
    return 0;
}
