// The in-memory meta objects below the schema: types, classes, keys,
// properties, inverses, methods, parameters, databases and libraries.
#include <cstring>

#include "dsk_mem_schema.h"
#include "kom_errors.h"
#include "kos_assert.h"

namespace {

// Adds the members of a dictionary; the in-memory objects are not copied.
template <class Dict> int listOf(const Dict& dict, KomColl& values) {
    return dict.values(values);
}

template <class T> int answer(T* out, T value) {
    if (out) *out = value;
    return 0;
}

} // namespace

void DskMemName::set(const char* name) {
    std::memset(text, 0, sizeof text);
    if (name) std::strncpy(text, name, sizeof text - 1);
}

int copyMemName(const char* name, char* buffer, uint32_t size) {
    if (size == 0) size = DskNameSize;
    const size_t length = std::strlen(name);
    if (!buffer || length + 1 > size) return KOM_ERR_TEXT_TOO_LONG;
    std::memcpy(buffer, name, length + 1);
    return 0;
}

const char* memNameOf(const DskObject* element) {
    if (!element) return "";
    if (const DskMemClassState* cls = memClassOf(element)) return cls->name.c_str();
    if (auto* type = dynamic_cast<const DskMemPrimType*>(element)) return type->name();
    if (auto* property = dynamic_cast<const DskMemProperty*>(element)) return property->name.c_str();
    if (auto* method = dynamic_cast<const DskMemExternalMethod*>(element))
        return method->name.c_str();
    if (auto* library = dynamic_cast<const DskMemLibrary*>(element)) return library->name.c_str();
    if (auto* file = dynamic_cast<const DskMemDbFile*>(element)) return file->name.c_str();
    if (auto* database = dynamic_cast<const DskMemDatabase*>(element))
        return database->name.c_str();
    if (auto* server = dynamic_cast<const DskMemDbServer*>(element)) return server->name.c_str();
    if (auto* schema = dynamic_cast<const DskMemSchema*>(element)) return schema->name();
    return "";
}

DskMemClassState* memClassOf(const DskObject* object) {
    auto* like = dynamic_cast<const DskMemClassLike*>(object);
    return like ? const_cast<DskMemClassState*>(&like->mem()) : nullptr;
}

// ---- primitive and pseudo types ----------------------------------------------------

DskMemPrimType::DskMemPrimType(const char* name, uint16_t number, uint16_t methodNumberBase,
                               uint8_t access, uint8_t subAccess)
    : DskPrimType(uint16_t(DskPrimType::MetaClassNumber)), number_(number),
      methodNumberBase_(methodNumberBase), access_(access), subAccess_(subAccess) {
    name_.set(name);
    oid_.classId = DskPrimType::MetaClassNumber;
}

int DskMemPrimType::getName(char* buffer, uint32_t size, uint32_t) const {
    return copyMemName(name_.c_str(), buffer, size);
}
int DskMemPrimType::getNumber(uint16_t* number, uint32_t) const {
    return answer(number, number_);
}
int DskMemPrimType::getAccess(char* access, uint32_t) const {
    return answer(access, char(access_));
}
int DskMemPrimType::getSubAccess(char* subAccess, uint32_t) const {
    return answer(subAccess, char(subAccess_));
}
int DskMemPrimType::getSchema(DskMemSchema*& schema) const {
    schema = schema_;
    return 0;
}

int DskMemPrimType::setSchema(DskMemSchema* schema) {
    schema_ = schema;
    superschemaType_ = nullptr;
    DskMemSchema* superschema = nullptr;
    if (schema) schema->getSuperschema(superschema);
    if (superschema) {
        DskObject* found = nullptr;
        const DskMemNameDict& dict =
            isPseudoType() ? superschema->pseudoTypeDict() : superschema->primitiveDict();
        dict.getAtKey(name(), found);
        superschemaType_ = dynamic_cast<DskMemPrimType*>(found);
    }
    return 0;
}

int DskMemPrimType::addMethod(DskMemExternalMethod* method) {
    if (int rc = methods_.putAtKey(method->name.c_str(), method)) return rc;
    method->schemaType = this;
    return 0;
}
int DskMemPrimType::methods(KomColl& methods, uint32_t) const {
    return listOf(methods_, methods);
}
int DskMemPrimType::getMethod(const char* name, DskMemExternalMethod*& method) const {
    DskObject* found = nullptr;
    methods_.getAtKey(name, found);
    method = static_cast<DskMemExternalMethod*>(found);
    return 0;
}

namespace {

bool methodNumberFree(const DskMemNameDict& methods, uint16_t number) {
    for (uint32_t i = 0; i < methods.size(); ++i)
        if (static_cast<DskMemExternalMethod*>(methods.at(i))->values.number == number)
            return false;
    return true;
}

// Raises the highest number to the largest own method number and the base,
// then numbers the methods without one, by name; each records its owner.
void numberMethods(const DskMemNameDict& methods, uint16_t& highest, uint16_t base,
                   uint16_t ownerNumber) {
    for (uint32_t i = 0; i < methods.size(); ++i)
        highest = std::max(highest, static_cast<DskMemExternalMethod*>(methods.at(i))->values.number);
    highest = std::max(highest, base);
    for (uint32_t i = 0; i < methods.size(); ++i) {
        auto* method = static_cast<DskMemExternalMethod*>(methods.at(i));
        if (method->values.number == 0) method->values.number = ++highest;
        method->typeNumber = ownerNumber;
    }
}

} // namespace

int DskMemPrimType::isMethodNumAvailable(uint16_t number, bool* available) const {
    return answer(available, methodNumberFree(methods_, number));
}

int DskMemPrimType::assignMethodNumbers() {
    numberMethods(methods_, highestMethodNumber_, methodNumberBase_, number_);
    return 0;
}

// ---- classes -----------------------------------------------------------------------

DskMemClassState::DskMemClassState(DskClass& self, const DskMemClassValues& given)
    : self(self), values(given) {
    name.set(given.name);
    values.name = name.c_str();
}

DskMemClassState::~DskMemClassState() {
    delete constructor;
    delete destructor;
}

int DskMemClassState::addSuperclass(DskClass* cls) {
    DskMemClassState* above = memClassOf(cls);
    if (!above) return KOM_ERR_BAD_SCHEMA_RESOURCE;
    if (int rc = above->subclasses.putAtKey(name.c_str(), &self)) return rc;
    superclass = cls;
    cls->referenceInc();
    return 0;
}

int DskMemClassState::addProperty(DskObject* object) {
    auto* property = static_cast<DskMemProperty*>(object);
    if (int rc = properties.putAtKey(property->name.c_str(), property)) return rc;
    // A property without an ordinal joins the order when it is numbered.
    if (property->values.ordinal != 0)
        if (int rc = propertyOrder.putAtKey(property->values.ordinal, property)) {
            properties.remove(property);
            return rc;
        }
    property->values.schemaType = &self;
    return 0;
}

int DskMemClassState::addMethod(DskMemExternalMethod* method) {
    if (int rc = methods.putAtKey(method->name.c_str(), method)) return rc;
    method->schemaType = &self;
    return 0;
}

int DskMemClassState::setSchema(DskMemSchema* owner) {
    schema = owner;
    superschemaClass = nullptr;
    DskMemSchema* superschema = nullptr;
    if (owner) owner->getSuperschema(superschema);
    if (superschema) superschema->getSchemaClass(name.c_str(), superschemaClass);
    return 0;
}

int DskMemClassState::allSuperclasses(KomColl& classes) const {
    if (!superclass) return 0;
    if (int rc = superclass->allSuperclasses(classes)) return rc;
    return classes.add(superclass) ? 0 : KOM_ERR_NO_MEMORY;
}

int DskMemClassState::inheritsFrom(uint16_t number, bool* inherits) const {
    bool answer = false;
    for (const DskMemClassState* cls = this; cls && !answer;
         cls = cls->superclass ? memClassOf(cls->superclass) : nullptr)
        answer = cls->values.number == number;
    if (inherits) *inherits = answer;
    return 0;
}

DskProperty* DskMemClassState::getPropertyInHTree(const char* propertyName) const {
    for (const DskMemClassState* cls = this; cls;
         cls = cls->superclass ? memClassOf(cls->superclass) : nullptr) {
        DskObject* found = nullptr;
        cls->properties.getAtKey(propertyName, found);
        if (found) return static_cast<DskProperty*>(found);
    }
    return nullptr;
}

DskMemExternalMethod* DskMemClassState::getMethod(const char* methodName) const {
    DskObject* found = nullptr;
    methods.getAtKey(methodName, found);
    return static_cast<DskMemExternalMethod*>(found);
}

bool DskMemClassState::isMethodNumAvailable(uint16_t number) const {
    return methodNumberFree(methods, number);
}

namespace {
template <class Test> bool noProperty(const DskMemNameDict& properties, Test test) {
    for (uint32_t i = 0; i < properties.size(); ++i)
        if (test(*static_cast<DskMemProperty*>(properties.at(i)))) return false;
    return true;
}
} // namespace

bool DskMemClassState::isPropertyNumAvailable(uint16_t number) const {
    return noProperty(properties, [&](const DskMemProperty& p) { return p.values.number == number; });
}

bool DskMemClassState::isOrdinalNumAvailable(uint16_t number) const {
    return noProperty(properties,
                      [&](const DskMemProperty& p) { return p.values.ordinal == number; });
}

bool DskMemClassState::isSubIdAvailable(bool primitive, uint8_t subId) const {
    return noProperty(properties, [&](const DskMemProperty& p) {
        return p.isMemPrimAttribute() == primitive && p.values.subId == subId;
    });
}

int DskMemClassState::assignPropertyNumbers() {
    for (uint32_t i = 0; i < properties.size(); ++i) {
        const auto& p = *static_cast<DskMemProperty*>(properties.at(i));
        highestPropertyNumber = std::max(highestPropertyNumber, p.values.number);
        highestOrdinal = std::max(highestOrdinal, p.values.ordinal);
        if (p.values.embedded) continue;
        uint8_t& highest = p.isMemPrimAttribute() ? highestPrimitiveSubId : highestReferenceSubId;
        highest = std::max(highest, p.values.subId);
    }
    highestPropertyNumber = std::max(highestPropertyNumber, values.propertyNumberBase);
    highestOrdinal = std::max(highestOrdinal, values.ordinalBase);
    highestPrimitiveSubId = std::max(highestPrimitiveSubId, values.primitiveSubIdBase);
    highestReferenceSubId = std::max(highestReferenceSubId, values.referenceSubIdBase);
    for (uint32_t i = 0; i < properties.size(); ++i) {
        auto& p = *static_cast<DskMemProperty*>(properties.at(i));
        if (p.values.number == 0) p.values.number = ++highestPropertyNumber;
        if (p.values.ordinal == 0) {
            p.values.ordinal = ++highestOrdinal;
            if (int rc = propertyOrder.putAtKey(p.values.ordinal, &p)) return rc;
        }
        if (!p.values.embedded && p.values.subId == 0)
            p.values.subId =
                p.isMemPrimAttribute() ? ++highestPrimitiveSubId : ++highestReferenceSubId;
    }
    return 0;
}

int DskMemClassState::assignMethodNumbers() {
    if (constructor) ++highestMethodNumber;
    if (destructor) ++highestMethodNumber;
    numberMethods(methods, highestMethodNumber, values.methodNumberBase, values.number);
    return 0;
}

void DskMemClassState::allocateNewNumber() {
    if (schema && !schema->isKelpRoot()) values.number = uint16_t(values.number + 1279);
}

void DskMemClassState::clearClassMemRefers(bool withAccessTypes) {
    if (withAccessTypes)
        while (accessTypes.size()) accessTypes.remove(accessTypes.at(0));
    if (superclass) releaseKomObj(superclass);
    while (subclasses.size()) subclasses.remove(subclasses.at(0));
}

unsigned DskMemClassState::depth() const {
    unsigned count = 0;
    for (const DskMemClassState* cls = this; cls->superclass; cls = memClassOf(cls->superclass))
        ++count;
    return count;
}

// The operations DskMemClass and DskMemCollClass answer alike.
#define DSK_MEM_CLASS_BODIES(Class)                                                                \
    int Class::getName(char* buffer, uint32_t size, uint32_t) const {                              \
        return copyMemName(state_.name.c_str(), buffer, size);                                     \
    }                                                                                              \
    int Class::getNumber(uint16_t* number, uint32_t) const {                                       \
        return answer(number, state_.values.number);                                               \
    }                                                                                              \
    int Class::getAccess(char* access, uint32_t) const {                                           \
        return answer(access, char(state_.values.access));                                         \
    }                                                                                              \
    int Class::getSubAccess(char* subAccess, uint32_t) const {                                     \
        return answer(subAccess, char(state_.values.subAccess));                                   \
    }                                                                                              \
    int Class::getAbstract(bool* abstract, uint32_t) const {                                       \
        return answer(abstract, state_.values.abstract);                                           \
    }                                                                                              \
    int Class::getSchema(DskMemSchema*& schema) const {                                            \
        schema = state_.schema;                                                                    \
        return 0;                                                                                  \
    }                                                                                              \
    int Class::properties(KomColl& values, uint32_t) const {                                       \
        return listOf(state_.properties, values);                                                  \
    }                                                                                              \
    int Class::propertyOrder(KomColl& values, uint32_t) const {                                    \
        return listOf(state_.propertyOrder, values);                                               \
    }                                                                                              \
    int Class::methods(KomColl& values, uint32_t) const {                                          \
        return listOf(state_.methods, values);                                                     \
    }                                                                                              \
    int Class::subclasses(KomColl& values, uint32_t) const {                                       \
        return listOf(state_.subclasses, values);                                                  \
    }                                                                                              \
    int Class::allSuperclasses(KomColl& classes, uint32_t) const {                                 \
        return state_.allSuperclasses(classes);                                                    \
    }                                                                                              \
    int Class::withAllSuperclasses(KomColl& classes, uint32_t) const {                             \
        if (int rc = state_.allSuperclasses(classes)) return rc;                                   \
        return classes.add(const_cast<Class*>(this)) ? 0 : KOM_ERR_NO_MEMORY;                      \
    }                                                                                              \
    int Class::inheritsFrom(uint16_t classNumber, bool* inherits, uint32_t) const {                \
        return state_.inheritsFrom(classNumber, inherits);                                         \
    }                                                                                              \
    int Class::getSuperclass(DskClass*& superclass) const {                                        \
        superclass = state_.superclass;                                                            \
        return 0;                                                                                  \
    }                                                                                              \
    int Class::getMethod(const char* name, DskMemExternalMethod*& method) const {                  \
        method = state_.getMethod(name);                                                           \
        return 0;                                                                                  \
    }                                                                                              \
    int Class::getPropertyInHTree(const char* name, DskProperty*& property) const {                \
        property = state_.getPropertyInHTree(name);                                                \
        return 0;                                                                                  \
    }

DskMemClass::DskMemClass(const DskMemClassValues& values)
    : DskClass(uint16_t(DskClass::MetaClassNumber)), state_(*this, values) {
    oid_.classId = DskClass::MetaClassNumber;
}

DSK_MEM_CLASS_BODIES(DskMemClass)

int DskMemClass::addAccessType(DskClass* type) {
    return state_.accessTypes.putAtKey(memNameOf(type), type);
}

int DskMemClass::accessTypes(KomColl& types) const {
    return listOf(state_.accessTypes, types);
}

int DskMemClass::firstInstance(DskObjectId& first, uint32_t line) const {
    DskObject probe(state_.values.number);
    return probe.classFirstOid(first, line);
}

int DskMemClass::createSubschemaCopy(DskMemSchema* schema, DskClass*& copy) const {
    copy = nullptr;
    auto* made = new DskMemClass(state_.values);
    if (!made) return KOM_ERR_NO_MEMORY;
    made->oid_ = oid_;
    made->oid_.instId = 0;
    return schema->addClass(made) ? KOM_ERR_BAD_SCHEMA_RESOURCE : (copy = made, 0);
}

DskMemCollClass::DskMemCollClass(const DskMemClassValues& values, const DskMemCollValues& coll)
    : DskCollClass(uint16_t(DskCollClass::MetaClassNumber)), state_(*this, values), coll_(coll) {
    oid_.classId = DskCollClass::MetaClassNumber;
}

DSK_MEM_CLASS_BODIES(DskMemCollClass)

int DskMemCollClass::keys(KomColl& keys, uint32_t) const {
    return keys_.values(keys);
}

int DskMemCollClass::addKey(DskObject* key) {
    return keys_.add(key);
}

int DskMemCollClass::setDeleteWhenEmptied(bool) {
    kosAssertFail("Assertion failed", "false", "komobj", "kommobj", 1760);
    return KOM_ERR_NOT_SUPPORTED;
}

int DskMemCollClass::firstInstance(DskObjectId& first, uint32_t line) const {
    DskCollClass stored(getOid());
    return stored.DskClass::firstInstance(first, line);
}

int DskMemCollClass::createSubschemaCopy(DskMemSchema* schema, DskClass*& copy) const {
    copy = nullptr;
    auto* made = new DskMemCollClass(state_.values, coll_);
    if (!made) return KOM_ERR_NO_MEMORY;
    made->oid_ = oid_;
    made->oid_.instId = 0;
    return schema->addClass(made) ? KOM_ERR_BAD_SCHEMA_RESOURCE : (copy = made, 0);
}

// ---- member keys ---------------------------------------------------------------------

DskMemMemberKey::DskMemMemberKey(DskProperty* keyProperty, bool caseInsensitive)
    : DskMemberKey(uint16_t(DskMemberKey::MetaClassNumber)), keyProperty_(keyProperty),
      caseInsensitive_(caseInsensitive) {
    oid_.classId = DskMemberKey::MetaClassNumber;
}

int DskMemMemberKey::getLength(uint16_t* length) const {
    auto* property = dynamic_cast<const DskMemProperty*>(keyProperty_);
    return answer(length, uint16_t(property ? property->length() : 0));
}

bool DskMemMemberKey::isEqual(const KomObj& other) const {
    auto* key = dynamic_cast<const DskMemMemberKey*>(&other);
    return key && key->keyProperty_ == keyProperty_;
}

// ---- properties ----------------------------------------------------------------------

DskMemProperty::DskMemProperty(uint16_t metaClass, const DskMemPropertyValues& given)
    : DskProperty(metaClass), values(given) {
    oid_.classId = metaClass;
    name.set(given.name);
    values.name = name.c_str();
}

int DskMemProperty::getName(char* buffer, uint32_t size, uint32_t) const {
    return copyMemName(name.c_str(), buffer, size);
}

int DskMemProperty::getNumber(uint16_t* number, uint32_t) const {
    return answer(number, values.number);
}

uint32_t DskMemProperty::length() const {
    if (isMemPrimAttribute()) return values.length;
    return values.embedded ? 0 : 6;
}

int DskMemProperty::setKey(bool value) {
    if (!isMemImplicitInverseRef()) key = value;
    return 0;
}

int DskMemProperty::addInverse(DskObject* inverse) {
    return inverses.add(inverse);
}

bool DskMemProperty::isEqual(const KomObj& other) const {
    auto* property = dynamic_cast<const DskMemProperty*>(&other);
    return property && std::strcmp(property->name.c_str(), name.c_str()) == 0;
}

DskMemInverse::DskMemInverse(DskMemProperty* left, DskMemProperty* right, uint8_t kind)
    : DskInverse(uint16_t(DskInverse::MetaClassNumber)), left(left), right(right), kind(kind) {
    oid_.classId = DskInverse::MetaClassNumber;
}

// ---- methods -------------------------------------------------------------------------

DskMemParameter::DskMemParameter(const char* given, uint8_t usage, DskType* type)
    : DskParameter(uint16_t(DskParameter::MetaClassNumber)), usage(usage), type(type) {
    oid_.classId = DskParameter::MetaClassNumber;
    name.set(given);
}

DskMemReturnType::DskMemReturnType(DskType* type)
    : DskReturnType(uint16_t(DskReturnType::MetaClassNumber)), type(type) {
    oid_.classId = DskReturnType::MetaClassNumber;
}

DskMemExternalMethod::DskMemExternalMethod(const DskMemMethodValues& given)
    : DskExternalMethod(uint16_t(DskExternalMethod::MetaClassNumber)), values(given) {
    oid_.classId = DskExternalMethod::MetaClassNumber;
    name.set(given.name);
    entrypoint.set(given.entrypoint);
    values.name = name.c_str();
    values.entrypoint = entrypoint.c_str();
    values.returnType = nullptr;
    setReturnType(given.returnType);
}

DskMemExternalMethod::~DskMemExternalMethod() {
    delete values.returnType;
}

int DskMemExternalMethod::getName(char* buffer, uint32_t size, uint32_t) const {
    return copyMemName(name.c_str(), buffer, size);
}

int DskMemExternalMethod::getNumber(uint16_t* number, uint32_t) const {
    return answer(number, values.number);
}

int DskMemExternalMethod::addParameter(DskMemParameter* parameter) {
    return parameters.add(parameter);
}

int DskMemExternalMethod::setReturnType(DskMemReturnType* returnType) {
    if (values.returnType && values.returnType != returnType) delete values.returnType;
    values.returnType = returnType;
    if (returnType) returnType->method = this;
    return 0;
}

bool DskMemExternalMethod::isEqual(const KomObj& other) const {
    auto* method = dynamic_cast<const DskMemExternalMethod*>(&other);
    return method && std::strcmp(method->name.c_str(), name.c_str()) == 0;
}

// ---- databases, servers, files, maps, libraries --------------------------------------

DskMemLibrary::DskMemLibrary(const char* given)
    : DskLibrary(uint16_t(DskLibrary::MetaClassNumber)) {
    oid_.classId = DskLibrary::MetaClassNumber;
    name.set(given);
}

int DskMemLibrary::getName(char* buffer, uint32_t size, uint32_t) const {
    return copyMemName(name.c_str(), buffer, size);
}

DskMemDbServer::DskMemDbServer(const char* given, const char* library, uint16_t locationType,
                               uint16_t connectionType, uint16_t connectionPort,
                               const char* networkName)
    : DskDbServer(uint16_t(DskDbServer::MetaClassNumber)), locationType(locationType),
      connectionType(connectionType), connectionPort(connectionPort) {
    oid_.classId = DskDbServer::MetaClassNumber;
    name.set(given);
    dbLibrary.set(library);
    identification.set(networkName);
}

int DskMemDbServer::getName(char* buffer, uint32_t size, uint32_t) const {
    return copyMemName(name.c_str(), buffer, size);
}

DskMemDbFile::DskMemDbFile(const char* given, uint16_t number, bool isDefault)
    : DskDbFile(uint16_t(DskDbFile::MetaClassNumber)), number(number), isDefault(isDefault) {
    oid_.classId = DskDbFile::MetaClassNumber;
    name.set(given);
}

int DskMemDbFile::getName(char* buffer, uint32_t size, uint32_t) const {
    return copyMemName(name.c_str(), buffer, size);
}

int DskMemDbFile::getNumber(uint16_t* value, uint32_t) const {
    return answer(value, number);
}

DskMemDbClassMap::DskMemDbClassMap(DskClass* cls, DskMemDbFile* file, uint8_t mode,
                                   uint8_t remapMode)
    : DskDbClassMap(uint16_t(DskDbClassMap::MetaClassNumber)), cls(cls), file(file), mode(mode),
      remapMode(remapMode) {
    oid_.classId = DskDbClassMap::MetaClassNumber;
}

int DskMemDbClassMap::getMode(uint8_t* value, uint32_t) const {
    return answer(value, mode);
}
int DskMemDbClassMap::getDiskClass(DskClass*& value, uint32_t) const {
    value = cls;
    return 0;
}
int DskMemDbClassMap::getDiskFile(DskDbFile*& value, uint32_t) const {
    value = file;
    return 0;
}
int DskMemDbClassMap::getClassName(char* buffer, uint32_t size, uint32_t) const {
    return copyMemName(memNameOf(cls), buffer, size);
}
int DskMemDbClassMap::getFileName(char* buffer, uint32_t size, uint32_t) const {
    return copyMemName(memNameOf(file), buffer, size);
}

DskMemDatabase::DskMemDatabase(const char* given, uint16_t number, const char* server)
    : DskDatabase(uint16_t(DskDatabase::MetaClassNumber)), number(number) {
    oid_.classId = DskDatabase::MetaClassNumber;
    oid_.instId = 0;
    name.set(given);
    serverName.set(server);
}

int DskMemDatabase::getName(char* buffer, uint32_t size, uint32_t) const {
    return copyMemName(name.c_str(), buffer, size);
}
int DskMemDatabase::getNumber(uint16_t* value, uint32_t) const {
    return answer(value, number);
}
int DskMemDatabase::files(KomColl& values, uint32_t) const {
    return listOf(fileDict, values);
}
int DskMemDatabase::classMaps(KomColl& values, uint32_t) const {
    return listOf(classMapDict, values);
}
int DskMemDatabase::getDbFile(const char* fileName, DskDbFile*& file, uint32_t) const {
    DskObject* found = nullptr;
    fileDict.getAtKey(fileName, found);
    file = static_cast<DskDbFile*>(found);
    return 0;
}
DskMemDbFile* DskMemDatabase::fileOfNumber(uint16_t fileNumber) const {
    for (uint32_t i = 0; i < fileDict.size(); ++i) {
        auto* file = static_cast<DskMemDbFile*>(fileDict.at(i));
        if (file->number == fileNumber) return file;
    }
    return nullptr;
}
int DskMemDatabase::addFile(DskMemDbFile* file) {
    return fileDict.putAtKey(file->name.c_str(), file);
}
int DskMemDatabase::addClassMap(DskMemDbClassMap* map) {
    return classMapDict.putAtKey(memNameOf(map->cls), map);
}
