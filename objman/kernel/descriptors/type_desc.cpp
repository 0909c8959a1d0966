#include "descriptors/type_desc.h"

#include <cstring>

#include "descriptors/method_object.h"
#include "descriptors/property_desc.h"
#include "descriptors/property_object.h"
#include "kdi.h"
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
    // The bootstrap schema's methods (in memory) are never checked out.
    if (!sa->isMemorySchemaAgent() && method.isProxyObject() && (rc = method.getDelta(delta)))
        return rc;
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

RootClassDesc::RootClassDesc(SchemaAgent* sa, const DskClass& cls, uint32_t startOffset,
                             uint8_t level)
    : ClassDesc(sa, cls, nullptr),
      _startOffset(startOffset),
      _level(level),
      _classRecSize(startOffset) {
    construct(sa, cls, true);
    if (_constructionResult) return;
    char name[64] = {};
    int rc = cls.getName(name, sizeof name);
    size_t length = std::strlen(name);
    if (!rc && length > 30) {
        komLog("cls name too long: name=%s, len=%u, max=%u, clsNo=%u", name,
               static_cast<unsigned>(length), 30u, unsigned{_typeNo});
        kosAssertFail("Class name too long", "strlen(name) <= 30", KELP_MODULE, __FILE__,
                      __LINE__);
    }
    if (!rc && length == 0) {
        komLog("cls name null: typeNo=%u", unsigned{_typeNo});
        kosAssertFail("Class without a name", "name && *name", KELP_MODULE, __FILE__, __LINE__);
    }
    copyName31(_className, name);
    _schemaOid = sa->getSchemaOid();
    uint8_t highestSubId = 0;
    if (!rc) rc = readClassLayoutValues(cls, highestSubId, _allowed);
    if (!rc) rc = sa->classInheritsFrom(_typeNo, CollectionBlockClassNo, nullptr, _collectionBlock);
    if (!rc && highestSubId) _buckets.assign(highestSubId, nullptr);
    if (!rc) rc = setUpProperties(sa, cls);
    _constructionResult = rc;
}

RootClassDesc::~RootClassDesc() {
    for (PropertyDesc*& desc : _propertyDescs)
        if (desc) releaseKomObj(desc);
    for (PropertyDesc* head : _buckets)
        for (PropertyDesc* desc = head; desc;) {
            PropertyDesc* next = desc->bucketNext;
            releaseKomObj(desc);
            desc = next;
        }
    if (!_collectionBlock && _typeNo) {
        int rc = kdiDeleteClassDescription(_typeNo);
        KOS_ASSERT_MSG("rc == 0 || rc == KDI_INVALID_CLASSID", rc == 0 || rc == KDI_INVALID_CLASSID);
    }
}

bool RootClassDesc::belongsToSchemaAgent(const SchemaAgent* sa) const {
    if (!sa) return false;
    DskObjectId schema = sa->getSchemaOid();
    return schema.classId == _schemaOid.classId && schema.instId == _schemaOid.instId;
}

int RootClassDesc::setUpProperties(SchemaAgent* sa, const DskClass& cls) {
    OrderedKomColl order;
    int rc = cls.propertyOrder(order);
    if (rc) return rc;
    _propertyCount = order.size();
    if (_propertyCount) _propertyDescs.reserve(_propertyCount + 10);
    uint32_t offset = _startOffset;
    KomObj* entry = nullptr;
    order.start();
    while (order.next(entry)) {
        auto* property = dynamic_cast<DskProperty*>(entry);
        if (!property) continue;
        PropertyDesc* desc = nullptr;
        if ((rc = createPropertyDesc(sa, *property, offset, desc))) return rc;
        offset += desc->getRecordSize();
        if (desc->hasKeyDictInverse()) _hasKeyDictInverses = true;
        if (desc->hasNarrowMemberInverse()) _hasNarrowMemberInverses = true;
        if (desc->hasConstrainedInverse()) _hasConstrainedInverses = true;
        addPropertyDesc(desc);
    }
    _propertyDescs.shrink_to_fit();
    _subObjectBitVectorOffset = offset;
    _classRecSize = offset;
    if (!_buckets.empty()) _classRecSize += (uint32_t(_buckets.size()) - 1) / 8 + 1;
    return 0;
}

void RootClassDesc::addPropertyDesc(PropertyDesc* desc) {
    uint16_t number = desc->getFeatureNo();
    if (_propertyDescs.size() <= number) _propertyDescs.resize(number + 1u, nullptr);
    desc->referenceInc();
    if (_propertyDescs[number]) releaseKomObj(_propertyDescs[number]);
    _propertyDescs[number] = desc;
    if (desc->isSubObject() && !_buckets.empty()) {
        desc->referenceInc();
        PropertyDesc*& head = _buckets[desc->getSubId() % _buckets.size()];
        desc->bucketNext = head;
        head = desc;
    }
}

namespace {

void logProperty(const char* format, const PropertyAttributes& a, uint16_t classNo) {
    komLog(format, a.name, unsigned{a.number}, unsigned{a.schemaTypeNo}, unsigned{a.subId},
           unsigned{classNo});
}

} // namespace

int RootClassDesc::createPropertyDesc(SchemaAgent* sa, const DskProperty& property,
                                      uint32_t offset, PropertyDesc*& desc) {
    desc = nullptr;
    PropertyAttributes a;
    int rc = readPropertyAttributes(property, a);
    if (rc) return rc;
    PropertyDescInit init;
    init.name = a.name;
    init.number = a.number;
    init.access = a.access;
    init.subLevel = _level;
    init.schemaTypeNo = a.schemaTypeNo;
    init.propertyOid = a.oid;
    init.offset = offset;
    init.isVirtual = a.isVirtual;
    init.subId = a.subId;
    if (a.metaClass == PrimAttributeClassNo) {
        if (!a.hasType) {
            komLog("Property missing type: name=%s, number=%u, classNo=%u", a.name,
                   unsigned{a.number}, unsigned{_typeNo});
            return KOM_ERR_NO_SCHEMA_TYPE;
        }
        if (!a.hasSchemaType) {
            komLog("Prim missing schema type: name=%s, number=%u, classNo=%u", a.name,
                   unsigned{a.number}, unsigned{_typeNo});
            return KOM_ERR_NO_SCHEMA_TYPE;
        }
        init.typeNo = a.typeNo;
        init.length = a.length;
        init.precision = a.precision;
        init.scaleFactor = a.scaleFactor;
        switch (a.typeNo) {
        case PrimString:
        case PrimBinary: {
            bool text = a.typeNo == PrimString;
            if (a.embedded && a.subId) {
                komLog(text ? "Embedded string with non-zero subId: prop=%s, num=%u, "
                              "schemaTypeNo=%u, classNo=%u"
                            : "Embedded binary with non-zero subId: prop=%s, num=%u, "
                              "schemaTypeNo=%u, classNo=%u",
                       a.name, unsigned{a.number}, unsigned{a.schemaTypeNo}, unsigned{_typeNo});
                kosAssertFail("Embedded value with a sub-object id", "subId == 0", KELP_MODULE,
                              __FILE__, __LINE__);
            }
            if (!a.embedded && !a.subId)
                komLog(text ? "Slob with zero subId: prop=%s, num=%u, schemaTypeNo=%u, classNo=%u"
                            : "Blob with zero subId: prop=%s, num=%u, schemaTypeNo=%u, classNo=%u",
                       a.name, unsigned{a.number}, unsigned{a.schemaTypeNo}, unsigned{_typeNo});
            if (text)
                desc = a.embedded ? static_cast<PropertyDesc*>(new StringPropDesc(init))
                                  : new SlobPropDesc(init);
            else
                desc = a.embedded ? static_cast<PropertyDesc*>(new BinaryPropDesc(init))
                                  : new BlobPropDesc(init);
            break;
        }
        case PrimInteger: desc = new IntegerPropDesc(init); break;
        case PrimCharacter: desc = new CharacterPropDesc(init); break;
        case PrimBoolean: desc = new BooleanPropDesc(init); break;
        case PrimPoint: desc = new PointPropDesc(init); break;
        case PrimDate: desc = new DatePropDesc(init); break;
        case PrimTime: desc = new TimePropDesc(init); break;
        case PrimTimeStamp: desc = new TimeStampPropDesc(init); break;
        case PrimDecimal: desc = new DecimalPropDesc(init); break;
        case PrimReal: desc = new RealPropDesc(init); break;
        default:
            komLog("Bad primNo: primNo=%u, prop=%s, num=%u, scmTypeNo=%u, clsNo=%u",
                   unsigned{a.typeNo}, a.name, unsigned{a.number}, unsigned{a.schemaTypeNo},
                   unsigned{_typeNo});
            return KOM_ERR_DESCRIPTOR_MISMATCH;
        }
    } else {
        if (!a.hasSchemaType) {
            logProperty("No schema type for property: name=%s, num=%u, propTypeNo=%u, subId=%u, "
                        "classNo=%u",
                        a, _typeNo);
            return KOM_ERR_NO_SCHEMA_TYPE;
        }
        init.typeNo = a.typeNo;
        init.typeIsInterface = a.typeIsInterface;
        if (a.metaClass != ExplicitInverseRefClassNo) {
            if (a.subId == 0) {
                desc = new ImplicitRefPropDesc(init);
            } else if (!a.hasType) {
                logProperty("No type for property: name=%s, num=%u, propTypeNo=%u, subId=%u, "
                            "classNo=%u",
                            a, _typeNo);
                return KOM_ERR_NO_SCHEMA_TYPE;
            } else if (a.typeIsCollection && !a.hasMemberType) {
                komLog("No member type for coll prop: name=%s, num=%u, propTypeNo=%u, classNo=%u",
                       a.name, unsigned{a.number}, unsigned{a.schemaTypeNo}, unsigned{_typeNo});
                return KOM_ERR_NO_MEMBER_TYPE;
            } else if (a.typeIsCollection && a.memberTypeIsPrimitive) {
                desc = new PrimCollSubObjPropDesc(init);
            } else {
                desc = new ImplicitSubObjPropDesc(init);
            }
        } else {
            init.updateMode = a.updateMode;
            init.kind = a.kind;
            init.allowTransToPersistRef = a.allowTransToPersistRef;
            init.inverseNotRequired = a.inverseNotRequired;
            ExplicitInverses* inverses;
            if (a.subId) {
                auto* made = new ExplicitSubObjPropDesc(init);
                desc = made;
                inverses = made;
            } else {
                auto* made = new ExplicitRefPropDesc(init);
                desc = made;
                inverses = made;
            }
            if (!desc) return KOM_ERR_NO_MEMORY;
            uint32_t count = 0;
            rc = forEachInverse(property, count, [&](const InverseAttributes& inv) {
                if (!inv.found) {
                    logProperty("Failed to find inverse: name=%s, number=%u, propTypeNo=%u, "
                                "subId=%u, classNo=%u",
                                a, _typeNo);
                    return int{KOM_ERR_INVERSE_NOT_FOUND};
                }
                if (!inv.hasSchemaType || !inv.hasType) {
                    logProperty(!inv.hasSchemaType
                                    ? "Inverse missing schema type: name=%s, number=%u, "
                                      "propTypeNo=%u, subId=%u, classNo=%u"
                                    : "Inverse missing type: name=%s, number=%u, propTypeNo=%u, "
                                      "subId=%u, classNo=%u",
                                a, _typeNo);
                    return int{KOM_ERR_NO_MEMBER_TYPE};
                }
                if (inv.typeIsCollection && !inv.hasMemberType) {
                    logProperty("Coll inv missing type: name=%s, num=%u, propTypeNo=%u, subId=%u, "
                                "classNo=%u",
                                a, _typeNo);
                    return int{KOM_ERR_NO_MEMBER_TYPE};
                }
                InverseRefInit entry;
                entry.inverse = KomClassFeature{inv.schemaTypeNo, inv.number};
                entry.refTypeNum = inv.typeNo;
                entry.memberTypeNum = inv.memberTypeNo;
                if (inv.memberTypeNo) {
                    sa->classInheritsFrom(inv.typeNo, MemberKeyDictionaryClassNo, nullptr,
                                          entry.keyDictionary);
                    if (entry.keyDictionary && inv.memberTypeNo != a.schemaTypeNo) {
                        bool narrow = false;
                        sa->classInheritsFrom(inv.memberTypeNo, a.schemaTypeNo, nullptr, narrow);
                        entry.narrowMember = narrow;
                    }
                }
                inverses->addInverse(entry);
                return 0;
            });
            if (!rc && count == 0) {
                logProperty("Reference missing inverses: name=%s, number=%u, propTypeNo=%u, "
                            "subId=%u, classNo=%u",
                            a, _typeNo);
                rc = KOM_ERR_INVERSE_NOT_FOUND;
            }
            if (rc) {
                delete desc;
                desc = nullptr;
                return rc;
            }
            if (a.subId) _hasExplicitSubObjInverses = true;
        }
    }
    if (!desc) return KOM_ERR_NO_MEMORY;
    desc->setKeyMember(a.key);
    return 0;
}

int RootClassDesc::getPropertyDesc(PropertyDesc*& desc, uint16_t number) const {
    desc = number < _propertyDescs.size() ? _propertyDescs[number] : nullptr;
    return desc ? 0 : KOM_ERR_PROPERTY_NOT_FOUND;
}

PropertyDesc* RootClassDesc::findSubObjectDesc(uint8_t subId) const {
    if (_buckets.empty()) return nullptr;
    for (PropertyDesc* desc = _buckets[subId % _buckets.size()]; desc; desc = desc->bucketNext)
        if (desc->getSubId() == subId) return desc;
    return nullptr;
}

uint32_t RootClassDesc::addDataDescription(std::vector<KDI_ObjectElement>& entries) const {
    uint32_t added = 0;
    for (PropertyDesc* desc : _propertyDescs) {
        if (!desc) continue;
        KDI_ObjectElement entry{};
        desc->describeStorage(entry);
        entries.push_back(entry);
        ++added;
    }
    if (!_buckets.empty()) {
        KOS_ASSERT_MSG("classRecSize > subObjectBitVectorOffset",
                       _classRecSize > _subObjectBitVectorOffset);
        KOS_ASSERT_MSG("subObjectBitVectorOffset >= sizeof(DskObjectId)",
                       _subObjectBitVectorOffset >= ObjectStartOffset);
        entries.push_back(KDI_ObjectElement{KdiBinary, _subObjectBitVectorOffset - ObjectStartOffset,
                                            _classRecSize - _subObjectBitVectorOffset});
        ++added;
    }
    return added;
}

RootCollClassDesc::RootCollClassDesc(SchemaAgent* sa, const DskClass& cls, uint32_t startOffset,
                                     uint8_t level)
    : RootClassDesc(sa, cls, startOffset, level) {}

ObjectClassDesc::ObjectClassDesc(SchemaAgent* sa, const DskClass& cls)
    : RootClassDesc(sa, cls, ObjectStartOffset, 1) {}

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
