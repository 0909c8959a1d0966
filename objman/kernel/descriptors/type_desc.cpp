#include "descriptors/type_desc.h"

#include <cstring>

#include "descriptors/method_object.h"
#include "dll_desc.h"
#include "dsk_features.h"
#include "dsk_mem_schema.h"
#include "dsk_schema_entities.h"
#include "kom_coll.h"
#include "kom_errors.h"
#include "kom_log.h"
#include "kos_assert.h"
#include "oid_formatter.h"
#include "schema_agent.h"

namespace {

void copyName31(char* to, const char* from) {
    std::strncpy(to, from ? from : "", 30);
    to[30] = 0;
}

template <class T>
void releaseHeld(T*& held) {
    if (held) releaseKomObj(held);
    held = nullptr;
}

template <class T>
void hold(T*& slot, T* desc) {
    if (desc) desc->referenceInc();
    releaseHeld(slot);
    slot = desc;
}

} // namespace

// ---- interfaces -----------------------------------------------------------------------

InterfaceMethodMap::InterfaceMethodMap(const char* interfaceMethod, uint16_t number,
                                       const char* implementor)
    : _number(number) {
    copyName31(_interfaceMethod, interfaceMethod);
    copyName31(_implementor, implementor);
}

uint32_t InterfaceMethodMap::hash() const {
    return ObjHash::hashName(_interfaceMethod);
}

bool InterfaceMethodMap::isEqual(const char* name) const {
    return name && std::strcmp(name, _interfaceMethod) == 0;
}

bool InterfaceMethodMap::isEqual(const KomObj& other) const {
    auto* map = dynamic_cast<const InterfaceMethodMap*>(&other);
    return map && std::strcmp(map->_interfaceMethod, _interfaceMethod) == 0;
}

InterfaceDesc::InterfaceDesc(const char* name, uint16_t number) : _number(number) {
    copyName31(_name, name);
}

uint32_t InterfaceDesc::hash() const {
    return ObjHash::hashName(_name);
}

bool InterfaceDesc::isEqual(const char* name) const {
    return name && std::strcmp(name, _name) == 0;
}

bool InterfaceDesc::isEqual(const KomObj& other) const {
    auto* desc = dynamic_cast<const InterfaceDesc*>(&other);
    return desc && std::strcmp(desc->_name, _name) == 0;
}

InterfaceMethodMap* InterfaceDesc::findByName(const char* interfaceMethod) const {
    KomObj* entry = nullptr;
    // A number table: walk it (interfaces have few methods).
    auto& table = const_cast<ObjHash&>(_methods);
    table.reset();
    while (table.next(entry))
        if (entry->isEqual(interfaceMethod)) return static_cast<InterfaceMethodMap*>(entry);
    return nullptr;
}

InterfaceMethodMap* InterfaceDesc::findByNumber(uint16_t number) const {
    return static_cast<InterfaceMethodMap*>(_methods.findByNumber(number));
}

int InterfaceDesc::loadMethodMap(const DskKelpInterface& interface, uint16_t classNo) {
    OrderedKomColl methods;
    int rc = interface.methods(methods);
    if (rc) return rc;
    KomObj* entry = nullptr;
    methods.start();
    while (methods.next(entry)) {
        auto* method = dynamic_cast<DskKelpInterfaceMethod*>(entry);
        if (!method) continue;
        uint16_t number = 0;
        char name[32] = {};
        if ((rc = method->getNumber(&number)) || (rc = method->getName(name, sizeof name)))
            return rc;
        OrderedKomColl implementors;
        if ((rc = method->interfaceImplementors(implementors))) return rc;
        KomObj* held = nullptr;
        implementors.start();
        while (implementors.next(held)) {
            auto* implementor = dynamic_cast<DskMethod*>(held);
            if (!implementor) continue;
            DskType type;
            uint16_t typeNo = 0;
            if ((rc = implementor->getSchemaType(type)) || (rc = type.getNumber(&typeNo)))
                return rc;
            if (typeNo != classNo) continue;
            char implementorName[32] = {};
            if ((rc = implementor->getName(implementorName, sizeof implementorName))) return rc;
            auto* map = new InterfaceMethodMap(name, number, implementorName);
            if (!map) return KOM_ERR_NO_MEMORY;
            if (!addEntry(map)) delete map;
        }
    }
    return 0;
}

// ---- TypeDesc -------------------------------------------------------------------------

TypeDesc::TypeDesc(SchemaAgent* sa, const DskType& type, TypeDesc* base)
    : _schemaAgent(sa), _baseDesc(base) {
    _constructionResult = type.getNumber(&_typeNo);
}

TypeDesc::~TypeDesc() {
    if (_agentUsers != 0) {
        komLog("TypeDesc dtor: agentUsers=%d, typeNo=%u", _agentUsers, unsigned{_typeNo});
        kosAssertFail("Type descriptor destroyed while in use", "agentUsers == 0", KELP_MODULE,
                      __FILE__, __LINE__);
    }
}

int32_t TypeDesc::decAgentUserCount() {
    if (_agentUsers <= 0) {
        komLog("decAgentUserCount: agentUsers=%d, typeNo=%u", _agentUsers, unsigned{_typeNo});
        kosAssertFail("Agent user count below 0", "agentUsers > 0", KELP_MODULE, __FILE__,
                      __LINE__);
    }
    return --_agentUsers;
}

int TypeDesc::loadMethods(SchemaAgent* sa, const DskType& type, bool inherit) {
    KOS_ASSERT(_methods.size() == 0);
    OrderedKomColl methods;
    if (inherit && _baseDesc) {
        ObjHash& base = _baseDesc->_methods;
        _methods.reserve(base.size());
        KomObj* entry = nullptr;
        base.reset();
        while (base.next(entry)) _methods.add(entry);
    }
    int rc = type.methods(methods);
    if (rc) return rc;
    _methodsLoaded = false;
    if (type.isProxyObject()) methods.enableReadAhead();
    KomObj* entry = nullptr;
    methods.start();
    while (methods.next(entry)) {
        auto* method = dynamic_cast<DskMethod*>(entry);
        if (!method) continue;
        MethodDesc* desc = nullptr;
        if ((rc = createMethodDesc(sa, *method, desc))) return rc;
    }
    return 0;
}

int TypeDesc::createMethodDesc(SchemaAgent* sa, const DskMethod& method, MethodDesc*& desc) {
    desc = nullptr;
    uint16_t number = 0;
    int rc = readMethodNumber(method, number);
    if (rc) return rc;
    if (auto* held = static_cast<MethodDesc*>(_methods.findByNumber(number))) {
        ShortDskObjectId oid = methodObjectOid(method);
        const ShortDskObjectId& heldOid = held->getMethodOid();
        if (heldOid.instId != 0 && (heldOid.classId != oid.classId || heldOid.instId != oid.instId)) {
            char name[32] = {};
            char typeName[32] = {};
            readMethodName(method, name, typeName);
            OidFormatter ho, mo;
            komLog("TypeDesc::createMethodDesc: ERROR: Duplicate feature numbers detected Original "
                   "method %s (%s) typeNo=%d mNo=%d Duplicate method is %s::%s (%s)",
                   held->getName(), ho.formatOid(heldOid), int{_typeNo}, int{number}, typeName,
                   name, mo.formatOid(oid));
        }
        desc = held;
        return 0;
    }
    if ((rc = buildMethodDesc(sa, method, desc, number))) return rc;
    if (!_methods.add(desc)) {
        delete desc;
        desc = nullptr;
        return KOM_ERR_NO_MEMORY;
    }
    noteMethodDesc(desc);
    return 0;
}

int TypeDesc::newMethodDescFor(SchemaAgent* sa, const DskMethod& method, MethodDesc*& desc) {
    desc = nullptr;
    uint16_t number = 0;
    int rc = readMethodNumber(method, number);
    return rc ? rc : buildMethodDesc(sa, method, desc, number);
}

int TypeDesc::buildMethodDesc(SchemaAgent* sa, const DskMethod& method, MethodDesc*& desc,
                              uint16_t number) {
    desc = nullptr;
    MethodAttributes attributes;
    int rc = readMethodAttributes(method, attributes);
    if (rc) return rc;
    if (!attributes.final) attributes.final = isFinal();
    DskDeltaInfo delta;
    if (!sa->isMemorySchemaAgent() && (rc = method.getDelta(delta))) return rc;
    DllDesc* library = nullptr;
    char entryPoint[32] = {};
    if (method.getOid().classId == ExternalMethodClassNo && !attributes.abstract) {
        if ((rc = sa->getMethodLibrary(method, &library, entryPoint))) return rc;
    }
    MethodDescInit init;
    init.schemaAgent = sa;
    init.name = attributes.name;
    init.number = number;
    init.access = attributes.access;
    init.library = library;
    init.entryPoint = entryPoint;
    init.lockReceiver = attributes.lockReceiver;
    init.methodOid = methodObjectOid(method);
    init.abstract = attributes.abstract;
    init.executionLocation = attributes.executionLocation;
    init.condition = attributes.condition;
    init.final = attributes.final;
    init.subAccess5 = attributes.subAccess == 5;
    init.typeNo = _typeNo;
    init.schemaLevel = static_cast<int32_t>(getSchemaLevel());
    desc = newMethodDesc(sa, init, method);
    if (!desc) return KOM_ERR_NO_MEMORY;
    if (!delta.isNull() && sa->isDelta(delta) && (rc = desc->useCheckedOutMethod(sa, method))) {
        delete desc;
        desc = nullptr;
        return rc;
    }
    if ((rc = desc->prepare(method))) {
        delete desc;
        desc = nullptr;
    }
    return rc;
}

int TypeDesc::addMethodDesc(SchemaAgent*, MethodDesc* desc) {
    if (!_methods.findByNumber(desc->getFeatureNo())) _methods.add(desc);
    return 0;
}

int TypeDesc::removeMethodDesc(SchemaAgent*, MethodDesc* desc) {
    desc->markDeleted();
    if (_methods.findByNumber(desc->getFeatureNo()) == desc)
        _methods.remove(desc->getFeatureNo(), true);
    return 0;
}

int TypeDesc::findMethod(MethodDesc*& desc, const DskParam* message) const {
    desc = nullptr;
    uint16_t number;
    if (message->header.format == DSKINTEGER) {
        number = static_cast<uint16_t>(message->body.integer);
    } else if (message->header.format == DSKPRIMFEATURE) {
        KOS_ASSERT_MSG("typeNo == msg->body.primFeature.feature.classNo",
                       _typeNo == message->body.primFeature.feature.classNo);
        number = message->body.primFeature.feature.featureNo;
    } else {
        return KOM_ERR_WRONG_FORMAT;
    }
    return getMethodDesc(desc, number);
}

int TypeDesc::findMethodDescByName(MethodDesc*& desc, const char* name) {
    desc = nullptr;
    KomObj* entry = nullptr;
    _methods.reset();
    while (_methods.next(entry)) {
        if (entry->isEqual(name)) {
            desc = static_cast<MethodDesc*>(entry);
            return 0;
        }
    }
    return KOM_ERR_METHOD_NOT_FOUND;
}

int TypeDesc::getMethodDesc(MethodDesc*& desc, uint16_t number) const {
    desc = static_cast<MethodDesc*>(_methods.findByNumber(number));
    return desc ? 0 : KOM_ERR_METHOD_NOT_FOUND;
}

void TypeDesc::updateMethodOid(uint16_t number, const ShortDskObjectId& oldOid,
                               const ShortDskObjectId& newOid) {
    auto* desc = static_cast<MethodDesc*>(_methods.findByNumber(number));
    if (!desc) return;
    const ShortDskObjectId& held = desc->getMethodOid();
    if (held.classId == oldOid.classId && held.instId == oldOid.instId) desc->setMethodOid(newOid);
}

// ---- ClassDesc ------------------------------------------------------------------------

ClassDesc::ClassDesc(SchemaAgent* sa, const DskClass& cls, TypeDesc* base)
    : TypeDesc(sa, cls, base) {}

ClassDesc::~ClassDesc() {
    releaseHeld(_constructor);
    releaseHeld(_destructor);
}

void ClassDesc::construct(SchemaAgent* sa, const DskClass& cls, bool inherit) {
    if (_constructionResult) return;
    const DskObjectId& oid = cls.getOid();
    _thisClassOid = ShortDskObjectId{oid.classId, oid.instId};
    KOS_ASSERT_MSG("thisClassOid.classId != NullClassID && thisClassOid.instId",
                   _thisClassOid.classId != 0 && _thisClassOid.instId != 0);
    int rc = readClassFinal(cls, _final);
    if (!rc) rc = sa->getScmLvlForCls(cls, _schemaLevel);
    if (!rc) rc = loadMethods(sa, cls, inherit);
    if (!rc) rc = setConstructorDesc(sa, cls, true);
    if (!rc) rc = setConstructorDesc(sa, cls, false);
    if (!rc && cls.isProxyObject()) rc = loadInterfaces(cls);
    _constructionResult = rc;
}

MethodDesc* ClassDesc::newMethodDesc(SchemaAgent* sa, const MethodDescInit& init,
                                     const DskMethod& method) {
    if (init.abstract) return new AbstractMethodDesc(init);
    if (method.getOid().classId != KelpMethodClassNo) {
        bool collection = false;
        sa->classInheritsFrom(_typeNo, CollectionClassNo, nullptr, collection);
        if (collection) return new ExtCollObjMethodDesc(init);
        return new ExtObjMethodDesc(init);
    }
    if (init.condition) return new ConditionMethodDesc(init, sa->interpExecute());
    return new ObjLanguageMethodDesc(init, sa->interpExecute());
}

void ClassDesc::noteMethodDesc(MethodDesc* desc) {
    if (std::strcmp(desc->getName(), "create") == 0 && !_constructor) hold(_constructor, desc);
    if (std::strcmp(desc->getName(), "delete") == 0 && !_destructor) hold(_destructor, desc);
}

int ClassDesc::setConstructorDesc(SchemaAgent* sa, const DskClass& cls, bool destructor) {
    MethodDesc*& slot = destructor ? _destructor : _constructor;
    if (auto* base = dynamic_cast<ClassDesc*>(_baseDesc)) {
        hold(slot, destructor ? base->_destructor : base->_constructor);
        return 0;
    }
    DskMethod* method = nullptr;
    bool inMemory = false;
    int rc = readClassConstructor(cls, destructor, method, inMemory);
    if (rc || !method) return rc;
    if (method->getOid().classId == 0) {
        if (!inMemory) delete method;
        return 0;
    }
    if (!inMemory) {
        uint16_t number = 0;
        rc = readMethodNumber(*method, number);
        delete method;
        if (rc) return rc;
        hold(slot, static_cast<MethodDesc*>(_methods.findByNumber(number)));
        return 0;
    }
    // A bootstrap method: a descriptor of its own, number 0, outside the
    // table.
    MethodDesc* desc = nullptr;
    if ((rc = buildMethodDesc(sa, *method, desc, 0))) return rc;
    hold(slot, desc);
    return 0;
}

int ClassDesc::addMethodDesc(SchemaAgent* sa, MethodDesc* desc) {
    TypeDesc::addMethodDesc(sa, desc);
    bool isCreate = std::strcmp(desc->getName(), "create") == 0;
    bool isDelete = std::strcmp(desc->getName(), "delete") == 0;
    if (!isCreate && !isDelete) return 0;
    auto* entry = static_cast<MethodDesc*>(_methods.findByNumber(desc->getFeatureNo()));
    if (!entry || entry->getFeatureNo() != desc->getFeatureNo() ||
        std::strcmp(entry->getName(), desc->getName()) != 0) {
        DskObjectId schema = sa ? sa->getSchemaOid() : DskObjectId{};
        komLog(isCreate ? "addMD ctor: pMD=0x%x[%s:%u], pCtorMD=0x%x[%s:%u], pSA=%u.%u, cls=%u"
                        : "addMD dtor: pMD=0x%x[%s:%u], pDtorMD=0x%x[%s:%u], pSA=%u.%u, cls=%u",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(desc)), desc->getName(),
               unsigned{desc->getFeatureNo()},
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(entry)),
               entry ? entry->getName() : "null", entry ? unsigned{entry->getFeatureNo()} : 0u,
               unsigned{schema.classId}, unsigned{schema.instId}, unsigned{_typeNo});
        return KOM_ERR_DESCRIPTOR_MISMATCH;
    }
    hold(isCreate ? _constructor : _destructor, entry);
    return 0;
}

int ClassDesc::removeMethodDesc(SchemaAgent* sa, MethodDesc* desc) {
    if (desc == _constructor) releaseHeld(_constructor);
    if (desc == _destructor) releaseHeld(_destructor);
    return TypeDesc::removeMethodDesc(sa, desc);
}

int ClassDesc::addInterface(InterfaceDesc* interface) {
    if (!_interfaces.findByNumber(interface->getNumber())) _interfaces.add(interface);
    return 0;
}

int ClassDesc::loadInterfaces(const DskClass& cls) {
    if (auto* base = dynamic_cast<ClassDesc*>(_baseDesc)) {
        _interfaces.reserve(base->_interfaces.size());
        KomObj* entry = nullptr;
        base->_interfaces.reset();
        while (base->_interfaces.next(entry)) _interfaces.add(entry);
    }
    OrderedKomColl interfaces;
    int rc = cls.implementedInterfaces(interfaces);
    if (rc) return rc;
    interfaces.enableReadAhead();
    KomObj* entry = nullptr;
    interfaces.start();
    while (interfaces.next(entry)) {
        auto* interface = dynamic_cast<DskKelpInterface*>(entry);
        if (!interface) continue;
        uint16_t number = 0;
        char name[32] = {};
        if ((rc = interface->getNumber(&number)) || (rc = interface->getName(name, sizeof name)))
            return rc;
        if (_interfaces.findByNumber(number)) continue;
        auto* desc = new InterfaceDesc(name, number);
        if (!desc) return KOM_ERR_NO_MEMORY;
        _interfaces.add(desc);
        if ((rc = desc->loadMethodMap(*interface, _typeNo))) return rc;
    }
    return 0;
}

// ---- the root kinds -------------------------------------------------------------------

RootClassDesc::RootClassDesc(SchemaAgent* sa, const DskClass& cls) : ClassDesc(sa, cls, nullptr) {
    char name[32] = {};
    if (!_constructionResult) _constructionResult = cls.getName(name, sizeof name);
    copyName31(_className, name);
    _schemaOid = sa->getSchemaOid();
    construct(sa, cls, true);
}

bool RootClassDesc::belongsToSchemaAgent(const SchemaAgent* sa) const {
    if (!sa) return false;
    DskObjectId schema = sa->getSchemaOid();
    return schema.classId == _schemaOid.classId && schema.instId == _schemaOid.instId;
}

RootCollClassDesc::RootCollClassDesc(SchemaAgent* sa, const DskClass& cls)
    : RootClassDesc(sa, cls) {}

ObjectClassDesc::ObjectClassDesc(SchemaAgent* sa, const DskClass& cls) : RootClassDesc(sa, cls) {}

// ---- primitives -----------------------------------------------------------------------

PrimitiveDesc::PrimitiveDesc(SchemaAgent* sa, const DskType& type, TypeDesc* base)
    : TypeDesc(sa, type, base) {
    if (!_constructionResult) _constructionResult = loadMethods(sa, type, true);
}

MethodDesc* PrimitiveDesc::newMethodDesc(SchemaAgent* sa, const MethodDescInit& given,
                                         const DskMethod& method) {
    MethodDescInit init = given;
    init.final = true;
    if (init.abstract) return new AbstractMethodDesc(init);
    if (method.getOid().classId == KelpMethodClassNo)
        return new PrimLanguageMethodDesc(init, sa->interpPrimitiveOp());
    return new ExtPrimMethodDesc(init);
}
