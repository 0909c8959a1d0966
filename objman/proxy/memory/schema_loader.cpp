// Loading the bootstrap schema from the built-in schema resource. The
// reading state belongs to one call: a cursor over the resource's bytes
// that never reads past its end (a cut resource is refused with 1019).
#include <cstring>
#include <memory>

#include "dll_desc.h"
#include "dsk_mem_schema.h"
#include "kom_errors.h"
#include "kom_log.h"
#include "memory/resource_layout.h"

using namespace memresource;

namespace {

constexpr int Bad = KOM_ERR_BAD_SCHEMA_RESOURCE;

// A name field: the text up to its zero byte, which must lie in the field.
bool nameAt(const uint8_t* record, size_t offset, size_t width, const char*& name) {
    const void* end = std::memchr(record + offset, 0, width);
    if (!end) return false;
    name = reinterpret_cast<const char*>(record + offset);
    return true;
}

// The unit an element is made for: deleted unless linked (released when
// the reference the link took is dropped).
template <class T> struct Made {
    T* object;
    explicit Made(T* made) : object(made) {
        if (object) object->referenceInc();
    }
    ~Made() {
        if (object) releaseKomObj(object);
    }
    Made(const Made&) = delete;
    Made& operator=(const Made&) = delete;
    T* operator->() const { return object; }
};

// The link's result as a loader's: a name given twice and any failed link
// are a bad resource; no memory stays what it is.
int linked(int rc) {
    return rc == 0 || rc == KOM_ERR_NO_MEMORY ? rc : Bad;
}

class Loader {
public:
    Loader(const uint8_t* bytes, size_t size, const char* version)
        : bytes_(bytes), size_(size), version_(version) {}

    int run(DskMemSchema*& root);

private:
    // The next record of the size; false when it would pass the end.
    bool record(size_t size, const uint8_t*& at) {
        if (size > size_ - pos_) return false;
        at = bytes_ + pos_;
        pos_ += size;
        return true;
    }
    // Runs the record reader over a section up to its terminator.
    template <class Read> int section(unsigned which, Read read) {
        for (;;) {
            const uint8_t* at = nullptr;
            if (!record(RecordSize[which], at)) return Bad;
            if (at[EndTestByte(which)] == 0) return 0;
            if (int rc = read(at)) return rc;
        }
    }
    int loadSchema();
    int loadSections(DskMemSchema& schema);

    DskClass* cls(const uint8_t* at, size_t offset) const;
    DskMemPrimType* primitive(const uint8_t* at, size_t offset) const;
    // Classes, then primitive types, then pseudo types; an empty name is
    // none (allowed when optional).
    bool type(const uint8_t* at, size_t offset, DskType*& found, bool optional) const;
    bool library(const uint8_t* at, size_t offset, DskMemLibrary*& found) const;

    const uint8_t* bytes_;
    size_t size_;
    size_t pos_ = 0;
    const char* version_;
    DskMemNameDict loaded_;
    DskMemSchema* schema_ = nullptr; // the block being read
};

DskClass* Loader::cls(const uint8_t* at, size_t offset) const {
    const char* name = nullptr;
    if (!nameAt(at, offset, 31, name)) return nullptr;
    DskClass* found = nullptr;
    schema_->getLocalClass(name, found);
    return found;
}

DskMemPrimType* Loader::primitive(const uint8_t* at, size_t offset) const {
    const char* name = nullptr;
    if (!nameAt(at, offset, 31, name)) return nullptr;
    DskObject* found = nullptr;
    schema_->primitiveDict().getAtKey(name, found);
    return static_cast<DskMemPrimType*>(found);
}

bool Loader::type(const uint8_t* at, size_t offset, DskType*& found, bool optional) const {
    found = nullptr;
    const char* name = nullptr;
    if (!nameAt(at, offset, 31, name)) return false;
    if (!*name) return optional;
    schema_->getType(name, found);
    return found != nullptr;
}

bool Loader::library(const uint8_t* at, size_t offset, DskMemLibrary*& found) const {
    found = nullptr;
    const char* name = nullptr;
    if (!nameAt(at, offset, 31, name)) return false;
    if (!*name) return true;
    DskLibrary* library = nullptr;
    schema_->getLibrary(name, library);
    found = static_cast<DskMemLibrary*>(library);
    return found != nullptr;
}

DskMemClassValues classValues(const char* name, const uint8_t* at, size_t bases, size_t flags) {
    DskMemClassValues v;
    v.name = name;
    v.propertyNumberBase = u16(at + bases);
    v.ordinalBase = u16(at + bases + 2);
    v.methodNumberBase = u16(at + bases + 4);
    v.referenceSubIdBase = at[bases + 6];
    v.primitiveSubIdBase = at[bases + 7];
    v.persistentAllowed = at[flags] != 0;
    v.transientAllowed = at[flags + 1] != 0;
    v.sharedTransientAllowed = at[flags + 2] != 0;
    v.subclassPersistentAllowed = at[flags + 3] != 0;
    v.subclassTransientAllowed = at[flags + 4] != 0;
    v.subclassSharedTransientAllowed = at[flags + 5] != 0;
    v.final = at[flags + 6] != 0;
    v.subschemaFinal = at[flags + 7] != 0;
    return v;
}

// The class object's identifier from the record's meta class and instance.
void setClassOid(DskClass& cls, uint16_t meta, uint32_t instance) {
    DskObjectId oid = cls.getOid();
    oid.classId = meta < 16384 ? ClassID((oid.classId & 0xC000) | (meta & 0x3FFF))
                               : ClassID(0x8000 + ((meta - 16384) & 0xFFF));
    oid.instId = instance;
    cls.setOid(oid);
}

int Loader::run(DskMemSchema*& root) {
    root = nullptr;
    const void* zero = std::memchr(bytes_, 0, size_);
    if (!zero) return Bad;
    const char* resourceVersion = reinterpret_cast<const char*>(bytes_);
    pos_ = size_t(static_cast<const uint8_t*>(zero) - bytes_) + 1;
    if (std::strcmp(resourceVersion, version_) != 0) {
        komLog("Schema version mismatch: komscm %s - Kernel %s", resourceVersion, version_);
        return KOM_ERR_SCHEMA_VERSION;
    }
    while (pos_ != size_)
        if (int rc = loadSchema()) return rc;
    DskObject* found = nullptr;
    loaded_.getAtKey("RootSchema", found);
    auto* schema = static_cast<DskMemSchema*>(found);
    if (!schema) return Bad;
    schema->setVersion(version_);
    if (int rc = schema->allocateFeatureNums()) return rc;
    schema->referenceInc();
    root = schema;
    return 0;
}

int Loader::loadSchema() {
    const uint8_t* at = nullptr;
    const char* name = nullptr;
    const char* superName = nullptr;
    if (!record(SchemaRecordSize, at) || !nameAt(at, 0, 31, name) ||
        !nameAt(at, 31, 31, superName))
        return Bad;
    Made<DskMemSchema> schema(new DskMemSchema(name, version_));
    if (!schema.object) return KOM_ERR_NO_MEMORY;
    if (*superName) {
        DskObject* superschema = nullptr;
        loaded_.getAtKey(superName, superschema);
        if (!superschema) return Bad;
        if (int rc = linked(static_cast<DskMemSchema*>(superschema)->addSubschema(schema.object)))
            return rc;
    }
    if (int rc = linked(loaded_.putAtKey(name, schema.object))) return rc;
    schema_ = schema.object;
    return loadSections(*schema.object);
}

int Loader::loadSections(DskMemSchema& schema) {
    const auto newObject = [](auto* made) { return made ? 0 : KOM_ERR_NO_MEMORY; };

    if (int rc = section(Classes, [&](const uint8_t* at) {
            const char* name = nullptr;
            if (!nameAt(at, 0, 32, name)) return Bad;
            DskMemClassValues v = classValues(name, at, 48, 56);
            v.instanceVolatility = int32_t(u32(at + 32));
            v.number = u16(at + 36);
            v.abstract = at[44] != 0;
            v.access = at[45];
            v.subAccess = at[46];
            v.transient = at[47] != 0;
            Made<DskMemClass> cls(new DskMemClass(v));
            if (int rc = newObject(cls.object)) return rc;
            setClassOid(*cls.object, u16(at + 38), u32(at + 40));
            return linked(schema.addClass(cls.object));
        }))
        return rc;

    if (int rc = section(Primitives, [&](const uint8_t* at) {
            const char* name = nullptr;
            if (!nameAt(at, 0, 32, name)) return Bad;
            Made<DskMemPrimType> type(
                new DskMemPrimType(name, u16(at + 32), u16(at + 36), at[34], at[35]));
            if (int rc = newObject(type.object)) return rc;
            return linked(schema.addPrimitive(type.object));
        }))
        return rc;

    if (int rc = section(PseudoTypes, [&](const uint8_t* at) {
            const char* name = nullptr;
            if (!nameAt(at, 0, 32, name)) return Bad;
            Made<DskMemPrimType> type(new DskMemPrimType(name, u16(at + 32), 0, at[34], at[35]));
            if (int rc = newObject(type.object)) return rc;
            DskObjectId oid = type->getOid();
            oid.classId = DskPseudoType::MetaClassNumber;
            type->setOid(oid);
            return linked(schema.addPseudoType(type.object));
        }))
        return rc;

    if (int rc = section(CollClasses, [&](const uint8_t* at) {
            const char* name = nullptr;
            const char* memberName = nullptr;
            if (!nameAt(at, 0, 32, name) || !nameAt(at, 43, 31, memberName)) return Bad;
            DskMemClassValues v = classValues(name, at, 76, 84);
            v.number = u16(at + 32);
            v.abstract = at[40] != 0;
            v.access = at[41];
            v.subAccess = at[42];
            v.transient = at[75] != 0;
            v.instanceVolatility = int32_t(u32(at + 112));
            DskMemCollValues c;
            DskClass* memberClass = nullptr;
            schema.getLocalClass(memberName, memberClass);
            c.memberType = memberClass;
            if (!c.memberType) c.memberType = primitive(at, 43);
            if (!c.memberType) return Bad;
            c.duplicatesAllowed = at[74] != 0;
            c.maxBlockSize = u32(at + 92);
            c.maxLogicalBlockSize = u32(at + 96);
            c.blockSize = u32(at + 100);
            c.loadFactor = u32(at + 104);
            c.expectedPopulation = u32(at + 108);
            Made<DskMemCollClass> cls(new DskMemCollClass(v, c));
            if (int rc = newObject(cls.object)) return rc;
            setClassOid(*cls.object, u16(at + 34), u32(at + 36));
            return linked(schema.addClass(cls.object));
        }))
        return rc;

    if (int rc = section(Subclasses, [&](const uint8_t* at) {
            DskClass* superclass = cls(at, 0);
            DskClass* sub = cls(at, 31);
            if (!superclass || !sub || memClassOf(sub)->superclass) return Bad;
            return linked(memClassOf(sub)->addSuperclass(superclass));
        }))
        return rc;

    // Properties: each record names its class; the names of the property
    // and its type follow.
    const auto property = [&](const uint8_t* at, uint16_t meta, bool reference,
                              DskMemPropertyValues& v) -> int {
        DskClass* owner = cls(at, 0);
        if (!owner || !nameAt(at, 31, 31, v.name)) return Bad;
        v.type = reference ? static_cast<DskType*>(cls(at, 62)) : primitive(at, 62);
        if (!v.type) return Bad;
        v.number = u16(at + 94);
        v.ordinal = u16(at + 96);
        v.subId = at[98];
        Made<DskMemProperty> made(new DskMemProperty(meta, v));
        if (int rc = newObject(made.object)) return rc;
        return linked(memClassOf(owner)->addProperty(made.object));
    };

    if (int rc = section(PrimAttributes, [&](const uint8_t* at) {
            DskMemPropertyValues v;
            v.length = u32(at + 100);
            v.access = at[104];
            v.subAccess = at[105];
            v.isVirtual = at[106] != 0;
            DskMemPrimType* type = primitive(at, 62);
            const bool longText = type && (type->number() == 1 || type->number() == 11);
            v.embedded = !longText || v.length <= 540;
            return property(at, 12, false, v);
        }))
        return rc;

    if (int rc = section(InverseRefs, [&](const uint8_t* at) {
            DskMemPropertyValues v;
            v.updateMode = at[99];
            v.kind = at[100];
            v.access = at[101];
            v.subAccess = at[102];
            v.isVirtual = at[103] != 0;
            v.allowTransToPersistRef = at[104] != 0;
            DskClass* referred = cls(at, 62);
            v.embedded = !(referred && referred->isMemCollClass());
            return property(at, 14, true, v);
        }))
        return rc;

    if (int rc = section(ImplicitRefs, [&](const uint8_t* at) {
            DskMemPropertyValues v;
            v.access = at[99];
            v.subAccess = at[100];
            v.isVirtual = at[101] != 0;
            DskClass* referred = cls(at, 62);
            v.embedded = !(referred && referred->isMemCollClass());
            return property(at, 13, true, v);
        }))
        return rc;

    // An explicit inverse reference named by class and reference name.
    const auto reference = [&](const uint8_t* at, size_t classAt,
                               size_t nameAt_) -> DskMemProperty* {
        DskClass* owner = cls(at, classAt);
        const char* name = nullptr;
        if (!owner || !nameAt(at, nameAt_, 31, name)) return nullptr;
        auto* found = dynamic_cast<DskMemProperty*>(memClassOf(owner)->getPropertyInHTree(name));
        return found && found->isMemExplicitInverseRef() ? found : nullptr;
    };

    if (int rc = section(Relationships, [&](const uint8_t* at) {
            DskMemProperty* left = reference(at, 32, 94);
            DskMemProperty* right = reference(at, 125, 156);
            if (!left || !right) return Bad;
            Made<DskMemInverse> inverse(new DskMemInverse(left, right, at[31]));
            if (int rc = newObject(inverse.object)) return rc;
            if (int rc = left->addInverse(inverse.object)) return rc;
            if (int rc = right->addInverse(inverse.object)) return rc;
            return schema.addInverse(inverse.object);
        }))
        return rc;

    if (int rc = section(DictKeys, [&](const uint8_t* at) {
            auto* dictionary = dynamic_cast<DskMemCollClass*>(cls(at, 0));
            const char* keyName = nullptr;
            if (!dictionary || !nameAt(at, 31, 31, keyName)) return Bad;
            DskMemClassState* member = memClassOf(dictionary->coll().memberType);
            DskProperty* keyProperty = member ? member->getPropertyInHTree(keyName) : nullptr;
            auto* memKey = dynamic_cast<DskMemProperty*>(keyProperty);
            if (!memKey) return Bad;
            Made<DskMemMemberKey> key(new DskMemMemberKey(keyProperty, at[62] != 0));
            if (int rc = newObject(key.object)) return rc;
            if (int rc = dictionary->addKey(key.object)) return rc;
            return memKey->setKey(true);
        }))
        return rc;

    if (int rc = section(Libraries, [&](const uint8_t* at) {
            const char* name = nullptr;
            if (!nameAt(at, 0, 31, name)) return Bad;
            Made<DskMemLibrary> library(new DskMemLibrary(name));
            if (int rc = newObject(library.object)) return rc;
            return linked(schema.addLibrary(library.object));
        }))
        return rc;

    // A method record's common part: name, entry point, library and return
    // type (resolved by the given look-up).
    const auto methodValues = [&](const uint8_t* at, DskMemMethodValues& v,
                                  bool primitiveReturn) -> int {
        const char* returnName = nullptr;
        if (!nameAt(at, 31, 31, v.name) || !nameAt(at, 62, 31, v.entrypoint) ||
            !library(at, 93, v.library) || !nameAt(at, 124, 31, returnName))
            return Bad;
        if (*returnName) {
            DskType* returnType = nullptr;
            if (primitiveReturn)
                returnType = primitive(at, 124);
            else
                type(at, 124, returnType, false);
            if (!returnType) return Bad;
            v.returnType = new DskMemReturnType(returnType);
            if (!v.returnType) return KOM_ERR_NO_MEMORY;
        }
        v.number = u16(at + 156);
        v.updating = at[158] != 0;
        v.final = at[159] != 0;
        v.subschemaFinal = at[160] != 0;
        v.subschemaCopyFinal = at[161] != 0;
        return 0;
    };

    if (int rc = section(Methods, [&](const uint8_t* at) {
            DskClass* owner = cls(at, 0);
            if (!owner) return Bad;
            DskMemMethodValues v;
            if (int rc = methodValues(at, v, false)) return rc;
            std::unique_ptr<DskMemReturnType> returnType(v.returnType);
            v.lockReceiver = at[162] != 0;
            v.access = at[163];
            v.subAccess = at[164];
            v.abstract = at[165] != 0;
            v.executionLocation = at[166];
            if (at[167]) {
                OrderedKomColl chain(8);
                if (int rc = owner->withAllSuperclasses(chain)) return rc;
                for (uint32_t i = 0; i < chain.size() && !v.superMethod; ++i)
                    v.superMethod = memClassOf(static_cast<DskObject*>(chain[i]))->getMethod(v.name);
                if (!v.superMethod) return Bad;
            }
            Made<DskMemExternalMethod> method(new DskMemExternalMethod(v));
            if (int rc = newObject(method.object)) return rc;
            returnType.release();
            return linked(memClassOf(owner)->addMethod(method.object));
        }))
        return rc;

    if (int rc = section(TypeMethods, [&](const uint8_t* at) {
            DskMemPrimType* owner = primitive(at, 0);
            if (!owner) return Bad;
            DskMemMethodValues v;
            if (int rc = methodValues(at, v, true)) return rc;
            std::unique_ptr<DskMemReturnType> returnType(v.returnType);
            v.access = at[162];
            v.subAccess = at[163];
            Made<DskMemExternalMethod> method(new DskMemExternalMethod(v));
            if (int rc = newObject(method.object)) return rc;
            returnType.release();
            return linked(owner->addMethod(method.object));
        }))
        return rc;

    // Constructors and destructors: methods "create" and "delete" kept by
    // the class.
    const auto lifeMethod = [&](const uint8_t* at, const char* name, bool constructor) -> int {
        DskClass* owner = cls(at, 0);
        DskMemMethodValues v;
        if (!owner || !nameAt(at, 31, 31, v.entrypoint) || !library(at, 62, v.library))
            return Bad;
        v.name = name;
        v.updating = true;
        v.access = 2;
        DskMemExternalMethod*& slot =
            constructor ? memClassOf(owner)->constructor : memClassOf(owner)->destructor;
        if (slot) return Bad;
        slot = new DskMemExternalMethod(v);
        if (!slot) return KOM_ERR_NO_MEMORY;
        slot->schemaType = owner;
        return 0;
    };
    if (int rc = section(Constructors, [&](const uint8_t* at) { return lifeMethod(at, "create", true); }))
        return rc;
    if (int rc = section(Destructors, [&](const uint8_t* at) { return lifeMethod(at, "delete", false); }))
        return rc;

    if (int rc = section(AccessTypes, [&](const uint8_t* at) {
            DskClass* owner = cls(at, 0);
            DskClass* accessType = cls(at, 31);
            if (!owner || !accessType) return Bad;
            auto* plain = dynamic_cast<DskMemClass*>(owner);
            return plain ? linked(plain->addAccessType(accessType)) : 0;
        }))
        return rc;

    if (int rc = section(Params, [&](const uint8_t* at) {
            const char* ownerName = nullptr;
            const char* methodName = nullptr;
            const char* name = nullptr;
            if (!nameAt(at, 0, 31, ownerName) || !nameAt(at, 31, 31, methodName) ||
                !nameAt(at, 62, 31, name))
                return Bad;
            DskMemExternalMethod* method = nullptr;
            if (DskClass* owner = cls(at, 0))
                method = memClassOf(owner)->getMethod(methodName);
            else if (DskMemPrimType* type = primitive(at, 0))
                type->getMethod(methodName, method);
            DskType* type = nullptr;
            if (!method || !this->type(at, 94, type, false)) return Bad;
            Made<DskMemParameter> parameter(new DskMemParameter(name, at[93], type));
            if (int rc = newObject(parameter.object)) return rc;
            return method->addParameter(parameter.object);
        }))
        return rc;

    if (int rc = section(Servers, [&](const uint8_t* at) {
            const char* name = nullptr;
            const char* library = nullptr;
            const char* network = nullptr;
            if (!nameAt(at, 0, 31, name) || !nameAt(at, 31, 31, library) ||
                !nameAt(at, 68, 32, network))
                return Bad;
            Made<DskMemDbServer> server(new DskMemDbServer(name, library, u16(at + 62),
                                                           u16(at + 66), u16(at + 64), network));
            if (int rc = newObject(server.object)) return rc;
            return linked(schema.addDbServer(server.object));
        }))
        return rc;

    if (int rc = section(Databases, [&](const uint8_t* at) {
            const char* name = nullptr;
            const char* server = nullptr;
            if (!nameAt(at, 0, 32, name) || !nameAt(at, 34, 32, server)) return Bad;
            Made<DskMemDatabase> database(new DskMemDatabase(name, u16(at + 32), server));
            if (int rc = newObject(database.object)) return rc;
            return linked(schema.addDatabase(database.object));
        }))
        return rc;

    const auto database = [&](const uint8_t* at) -> DskMemDatabase* {
        const char* name = nullptr;
        DskMemDatabase* found = nullptr;
        if (nameAt(at, 0, 31, name)) schema.getDatabase(name, found);
        return found;
    };

    if (int rc = section(Files, [&](const uint8_t* at) {
            DskMemDatabase* owner = database(at);
            const char* name = nullptr;
            if (!owner || !nameAt(at, 31, 31, name)) return Bad;
            Made<DskMemDbFile> file(new DskMemDbFile(name, u16(at + 64), at[62] != 0));
            if (int rc = newObject(file.object)) return rc;
            if (int rc = linked(owner->addFile(file.object))) return rc;
            if (file->isDefault) owner->defaultFile = file.object;
            return 0;
        }))
        return rc;

    return section(Maps, [&](const uint8_t* at) {
        DskMemDatabase* owner = database(at);
        DskClass* mapped = cls(at, 31);
        const char* fileName = nullptr;
        if (!owner || !mapped || !nameAt(at, 62, 31, fileName)) return Bad;
        DskDbFile* file = nullptr;
        owner->getDbFile(fileName, file);
        if (!file) return Bad;
        Made<DskMemDbClassMap> map(
            new DskMemDbClassMap(mapped, static_cast<DskMemDbFile*>(file), at[93], at[94]));
        if (int rc = newObject(map.object)) return rc;
        return linked(owner->addClassMap(map.object));
    });
}

} // namespace

int DskMemSchema::loadBootstrapSchema(DskMemSchema*& schema, const char* kernelVersion,
                                      const void* resource, size_t size) {
    schema = nullptr;
    if (!resource || size == 0) return KOM_ERR_BAD_SCHEMA_RESOURCE;
    Loader loader(static_cast<const uint8_t*>(resource), size, kernelVersion ? kernelVersion : "");
    return loader.run(schema);
}

int DskMemSchema::loadBootstrapSchema(DskMemSchema*& schema, const char* kernelVersion,
                                      const char* libraryName) {
    schema = nullptr;
    // Every element copies what it needs: nothing points into the resource
    // once the library is released at the end of this call.
    DllDesc library(libraryName, true);
    if (!library.isLoaded()) return KOM_ERR_LIBRARY_NOT_LOADED;
    uint32_t size = 0;
    const void* resource = library.getResource(1024, 1, size);
    if (!resource) return KOM_ERR_BAD_SCHEMA_RESOURCE;
    return loadBootstrapSchema(schema, kernelVersion, resource, size);
}
