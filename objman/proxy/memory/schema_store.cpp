// Storing the bootstrap schema into a database that holds no root schema:
// every element is created as a stored meta object (its identifier then
// names that object), its properties are set, and the elements are tied
// together by the meta-schema's messages. Runs inside the caller's
// transaction; the first examined error ends the store and the caller
// aborts.
#include <cstring>

#include "dsk_mem_schema.h"
#include "kom_assert_exception.h"
#include "kom_errors.h"
#include "kos_assert.h"
#include "proxy_errors.h"
#include "komscm_defines.h"

namespace {

template <class T, class Each> int eachIn(const DskMemNameDict& dict, Each each) {
    for (uint32_t i = 0; i < dict.size(); ++i)
        if (int rc = each(*static_cast<T*>(dict.at(i)))) return rc;
    return 0;
}

// Creates the stored object of the element's meta class; the element's
// identifier takes the new one.
int create(DskObject& element) {
    DskObjectId oid = element.getOid();
    oid.instId = 0;
    element.setOid(oid);
    return element.createObject();
}

int storeClass(DskClass& cls) {
    DskMemClassState& s = *memClassOf(&cls);
    const DskMemClassValues& v = s.values;
    const uint32_t calculated = cls.getOid().instId;
    create(cls);
    if (calculated != 0 && calculated != cls.getOid().instId) {
        raiseAssertException(KomAssertInternal, "calculatedInstId == oid.instId", "komobj",
                             "kommobj", __LINE__);
        // A root schema with wrong class numbers must not be committed.
        return KOM_ERR_INTERNAL_CHECK_FAILED;
    }
    DskCollClass stored(cls.getOid());
    stored.setName(v.name);
    stored.setAbstract(v.abstract);
    stored.setAccess(char(v.access));
    stored.setSubAccess(char(v.subAccess));
    stored.setTransient(v.transient);
    stored.setPersistentAllowed(v.persistentAllowed);
    stored.setTransientAllowed(v.transientAllowed);
    stored.setSharedTransientAllowed(v.sharedTransientAllowed);
    stored.setSubclassPersistentAllowed(v.subclassPersistentAllowed);
    stored.setSubclassTransientAllowed(v.subclassTransientAllowed);
    stored.setSubclassSharedTransientAllowed(v.subclassSharedTransientAllowed);
    stored.setFinal(v.final);
    stored.setSubschemaFinal(v.subschemaFinal);
    stored.setNumber(v.number);
    stored.setInstanceVolatility(v.instanceVolatility);
    if (auto* coll = dynamic_cast<DskMemCollClass*>(&cls)) {
        const DskMemCollValues& c = coll->coll();
        stored.setMaxBlockSize(int32_t(c.maxBlockSize));
        stored.setMaxLogicalBlockSize(int32_t(c.maxLogicalBlockSize));
        stored.setBlockSize(int32_t(c.blockSize));
        stored.setExpectedPopulation(int32_t(c.expectedPopulation));
        stored.setLoadFactor(int32_t(c.loadFactor));
        stored.setProperty(PRP_CollClass_duplicatesAllowed, c.duplicatesAllowed);
    }
    if (int rc = stored.setSystemBasic(true)) return rc;
    if (s.superschemaClass)
        if (int rc = stored.setSuperschemaType(s.superschemaClass)) return rc;
    return eachIn<DskClass>(s.subclasses, [](DskClass& sub) { return storeClass(sub); });
}

int storeType(DskMemPrimType& type) {
    if (int rc = create(type)) return rc;
    DskPrimType stored(type.getOid());
    stored.setProperty(PRP_SchemaEntity_name, type.name());
    stored.setNumber(type.number());
    stored.sendMsg("setAccess", int32_t(type.access()), 0);
    stored.sendMsg("setSubAccess", int32_t(type.subAccess()), 0);
    const int rc = stored.setSystemBasic(true);
    if (type.superschemaType()) return stored.setSuperschemaType(type.superschemaType());
    return rc;
}

int storeProperty(DskMemProperty& p) {
    const DskMemPropertyValues& v = p.values;
    if (int rc = create(p)) return rc;
    DskExplicitInverseRef stored(p.getOid());
    DskAttribute attribute(p.getOid());
    stored.setName(p.name.c_str());
    stored.setNumber(v.number);
    stored.setOrdinal(v.ordinal);
    stored.setSubId(v.subId);
    if (p.isMemPrimAttribute()) {
        stored.setAccess(char(v.access));
        stored.sendMsg("setSubAccess", int32_t(v.subAccess), 0);
        const uint16_t typeNumber = dynamic_cast<DskMemPrimType*>(v.type)
                                        ? static_cast<DskMemPrimType*>(v.type)->number()
                                        : 0;
        if (typeNumber == 1 || typeNumber == 6)
            attribute.setCharLength(v.length);
        else
            attribute.setByteLength(v.length);
        stored.setType(v.type);
        stored.setProperty(PRP_Property_key, p.key);
        stored.setProperty(PRP_Property_embedded, v.embedded);
        stored.setProperty(PRP_Property_virtual, v.isVirtual);
    } else if (p.isMemImplicitInverseRef()) {
        stored.sendMsg("setAccess", int32_t(v.access), 0);
        stored.sendMsg("setSubAccess", int32_t(v.subAccess), 0);
        stored.setProperty(PRP_Property_embedded, v.embedded);
        stored.setType(v.type);
        stored.setProperty(PRP_Property_virtual, v.isVirtual);
    } else {
        stored.setAccess(char(v.access));
        stored.setSubAccess(char(v.subAccess));
        stored.setEmbedded(v.embedded);
        stored.setType(v.type);
        stored.setUpdateMode(char(v.updateMode));
        stored.setKind(char(v.kind));
        stored.setProperty(PRP_Property_key, p.key);
        stored.setProperty(PRP_Property_virtual, v.isVirtual);
        stored.setProperty(PRP_ExplicitInverseRef__allowTransToPersistRef,
                           v.allowTransToPersistRef);
    }
    return stored.setSystemBasic(true);
}

int storeMethod(DskMemExternalMethod& m) {
    if (!m.storesItself()) return 0;
    const DskMemMethodValues& v = m.values;
    if (int rc = create(m)) return rc;
    DskExternalMethod stored(m.getOid());
    stored.setProperty(PRP_SchemaEntity_name, m.name.c_str());
    stored.setNumber(v.number);
    stored.setEntrypoint(m.entrypoint.c_str());
    if (v.library) stored.setLibrary(v.library);
    stored.setUpdating(v.updating);
    stored.setFinal(v.final);
    stored.setSubschemaFinal(v.subschemaFinal);
    stored.setSubschemaCopyFinal(v.subschemaCopyFinal);
    stored.setLockReceiver(v.lockReceiver);
    stored.setAccess(char(v.access));
    stored.setSubAccess(char(v.subAccess));
    stored.setAbstract(v.abstract);
    stored.setExecutionLocation(char(v.executionLocation));
    stored.setStatus(1);
    stored.setSystemBasic(true);
    if (DskMemReturnType* returnType = v.returnType) {
        if (int rc = create(*returnType)) return rc;
        DskReturnType storedType(returnType->getOid());
        if (int rc = storedType.setSchemaScript(&m)) return rc;
        storedType.setType(returnType->type);
        if (int rc = storedType.setSystemBasic(true)) return rc;
    }
    for (uint32_t i = 0; i < m.parameters.size(); ++i) {
        auto& p = *static_cast<DskMemParameter*>(m.parameters.at(i));
        if (int rc = create(p)) return rc;
        DskParameter storedParameter(p.getOid());
        storedParameter.setProperty(PRP_TypeUsage_name, p.name.c_str());
        storedParameter.setUsage(char(p.usage));
        storedParameter.setType(p.type);
        if (int rc = storedParameter.setSystemBasic(true)) return rc;
        if (int rc = stored.sendMsg("_addParameter", p, 0)) return rc;
    }
    return 0;
}

int storeKey(DskMemMemberKey& key) {
    if (int rc = create(key)) return rc;
    DskMemberKey stored(key.getOid());
    stored.sendMsg("setKeyProperty", *key.keyProperty(), 0);
    stored.setProperty(PRP_Key_caseInsensitive, key.caseInsensitive());
    return stored.setSystemBasic(true);
}

int storeClassFeatures(DskClass& cls, int phase) {
    DskMemClassState& s = *memClassOf(&cls);
    DskClass stored(cls.getOid());
    switch (phase) {
    case 1: // storeProperties1
        return eachIn<DskMemProperty>(s.properties, storeProperty);
    case 2: { // storeSubclasses, addClass, storeProperties2, storeMethods, storeAccessTypes
        eachIn<DskClass>(s.subclasses, [&](DskClass& sub) {
            DskClass(sub.getOid()).sendUpdMsg("addSuperclass", &cls);
            return 0;
        });
        if (int rc = s.schema->sendUpdMsg("addClass", &cls)) return rc;
        if (int rc = eachIn<DskMemProperty>(
                s.properties, [&](DskMemProperty& p) { return stored.sendUpdMsg("addProperty", &p); }))
            return rc;
        for (DskMemExternalMethod* life : {s.constructor, s.destructor}) {
            if (!life) continue;
            if (int rc = storeMethod(*life)) return rc;
            if (int rc = stored.addMethod(life)) return rc;
        }
        if (int rc = eachIn<DskMemExternalMethod>(s.methods, [&](DskMemExternalMethod& m) {
                if (int rc = storeMethod(m)) return rc;
                return stored.addMethod(&m);
            }))
            return rc;
        if (cls.isMemCollClass()) return 0;
        return eachIn<DskClass>(s.accessTypes,
                                [&](DskClass& type) { return stored.addAccessType(&type); });
    }
    default: { // storeSuperMethods
        const auto superMethod = [](DskMemExternalMethod& m) {
            if (!m.values.superMethod) return 0;
            DskMethod stored(m.getOid());
            stored.setSuperMethod(m.values.superMethod);
            return 0;
        };
        for (DskMemExternalMethod* life : {s.constructor, s.destructor})
            if (life) superMethod(*life);
        return eachIn<DskMemExternalMethod>(s.methods, superMethod);
    }
    }
}

int storeExtraInfo(DskMemCollClass& coll) {
    DskCollClass stored(coll.getOid());
    stored.setMemberType(coll.coll().memberType);
    stored.setMemberTypeSize(6);
    for (uint32_t i = 0; i < coll.keyArray().size(); ++i) {
        auto& key = *static_cast<DskMemMemberKey*>(coll.keyArray().at(i));
        if (int rc = storeKey(key)) return rc;
        if (int rc = stored.sendUpdMsg("addKey", &key)) return rc;
    }
    return 0;
}

int storeDatabase(DskMemDatabase& database) {
    if (int rc = create(database)) return rc;
    DskDatabase stored(database.getOid());
    stored.setName(database.name.c_str());
    if (int rc = stored.setSystemBasic(true)) return rc;
    const auto storeFile = [&](DskMemDbFile& file) {
        if (int rc = create(file)) return rc;
        DskDbFile storedFile(file.getOid());
        storedFile.setProperty(PRP_SchemaEntity_name, file.name.c_str());
        storedFile.setNumber(file.number);
        storedFile.setSystemBasic(true);
        return stored.addFile(&file);
    };
    DskDbFile* system = nullptr;
    database.getDbFile("system", system);
    if (system)
        if (int rc = storeFile(*static_cast<DskMemDbFile*>(system))) return rc;
    if (int rc = eachIn<DskMemDbFile>(database.fileDict, [&](DskMemDbFile& file) {
            return &file == system ? 0 : storeFile(file);
        }))
        return rc;
    if (int rc = eachIn<DskMemDbClassMap>(database.classMapDict, [&](DskMemDbClassMap& map) {
            if (int rc = create(map)) return rc;
            DskDbClassMap storedMap(map.getOid());
            storedMap.setDiskClass(map.cls);
            storedMap.setDiskFile(map.file);
            storedMap.setMode(map.mode);
            storedMap.setRemapMode(char(map.remapMode));
            if (int rc = storedMap.setSystemBasic(true)) return rc;
            return stored.addClassMap(&map);
        }))
        return rc;
    return database.defaultFile ? stored.setDefaultFile(database.defaultFile) : 0;
}

int storeServer(DskMemDbServer& server) {
    if (int rc = create(server)) return rc;
    DskDbServer stored(server.getOid());
    stored.setProperty(PRP_SchemaEntity_name, server.name.c_str());
    stored.setProperty(PRP_DbServer_dbLibrary, server.dbLibrary.c_str());
    stored.setLocationType(server.locationType);
    stored.setConnectionType(server.connectionType);
    stored.setConnectionPort(server.connectionPort);
    return stored.setProperty(PRP_DbServer_networkName, server.identification.c_str());
}

} // namespace

int DskMemSchema::storeOnDisk1() {
    if (int rc = create(*this)) return rc;
    DskSchema stored(getOid());
    if (int rc = stored.setProperty(PRP_Schema_komVersion, version_)) return rc;
    if (int rc = stored.setProperty(PRP_Schema_name, name_.c_str())) return rc;
    if (std::strcmp(name_.c_str(), "RootSchema") != 0)
        kosAssertFail("Assertion failed", "intlStrcmpFixed(name, TEXT(\"RootSchema\")) == 0",
                      "komobj", "kommobj", __LINE__);
    if (int rc = stored.setNumber(1)) return rc;
    if (int rc = stored.setProperty(PRP_Schema__rootSchema, getOid())) return rc;
    if (superschema_)
        if (int rc = stored.setSuperschema(superschema_)) return rc;
    DskClass* object = nullptr;
    getLocalClass("Object", object);
    return object ? storeClass(*object) : 0;
}

int DskMemSchema::storeOnDisk2() {
    const auto classes = [&](auto step) { return eachIn<DskClass>(classes_, step); };
    if (int rc = eachIn<DskMemPrimType>(primitives_, storeType)) return rc;
    if (int rc = eachIn<DskMemPrimType>(pseudoTypes_, storeType)) return rc;
    if (int rc = classes([](DskClass& cls) { return storeClassFeatures(cls, 1); })) return rc;
    if (int rc = classes([](DskClass& cls) {
            auto* coll = dynamic_cast<DskMemCollClass*>(&cls);
            return coll ? storeExtraInfo(*coll) : 0;
        }))
        return rc;
    DskSchema stored(getOid());
    if (int rc = eachIn<DskMemPrimType>(primitives_,
                                        [&](DskMemPrimType& type) { return stored.addPrimitive(&type); }))
        return rc;
    if (int rc = eachIn<DskMemPrimType>(pseudoTypes_, [&](DskMemPrimType& type) {
            return stored.sendMsg("_addPseudoType", type, 0);
        }))
        return rc;
    if (int rc = eachIn<DskMemLibrary>(libraries_, [&](DskMemLibrary& library) {
            if (int rc = create(library)) return rc;
            DskLibrary storedLibrary(library.getOid());
            storedLibrary.setProperty(PRP_SchemaEntity_name, library.name.c_str());
            if (int rc = storedLibrary.setSystemBasic(true)) return rc;
            return stored.sendMsg("addLibrary", library, 0);
        }))
        return rc;
    if (int rc = classes([](DskClass& cls) { return storeClassFeatures(cls, 2); })) return rc;
    if (int rc = classes([](DskClass& cls) { return storeClassFeatures(cls, 3); })) return rc;
    for (uint32_t i = 0; i < inverses_.size(); ++i) {
        auto& inverse = *static_cast<DskMemInverse*>(inverses_[i]);
        if (int rc = create(inverse)) return rc;
        DskInverse storedInverse(inverse.getOid());
        const DskExplicitInverseRef left(inverse.left->getOid());
        const DskExplicitInverseRef right(inverse.right->getOid());
        storedInverse.setLeftReference(&left);
        storedInverse.setRightReference(&right);
        storedInverse.setKind(char(inverse.kind));
        if (int rc = storedInverse.setSystemBasic(true)) return rc;
    }
    if (int rc = eachIn<DskMemPrimType>(primitives_, [](DskMemPrimType& type) {
            DskPrimType storedType(type.getOid());
            return eachIn<DskMemExternalMethod>(type.methodDict(), [&](DskMemExternalMethod& m) {
                if (int rc = storeMethod(m)) return rc;
                return storedType.addMethod(&m);
            });
        }))
        return rc;
    if (int rc = eachIn<DskMemDatabase>(databases_, [&](DskMemDatabase& database) {
            if (int rc = storeDatabase(database)) return rc;
            return stored.sendUpdMsg("addDatabase", &database);
        }))
        return rc;
    return eachIn<DskMemDbServer>(dbServers_, [&](DskMemDbServer& server) {
        if (int rc = storeServer(server)) return rc;
        return stored.sendMsg("addDbServer", server, 0);
    });
}
