// Type descriptors: the resolved picture of one class or primitive type as
// one schema agent sees it: the method table (by method number), the
// constructor and destructor, the interfaces the class implements. Schema
// agents create and own them; class agents take their method tables and
// layouts from them. A constructor never throws: the first failing step
// leaves its error in constructionResult and the creator destroys the
// descriptor.
//
// Descriptors take no locks: their schema agent serialises creation and
// changes; method look-ups read the tables without a lock.
#pragma once

#include <cstdint>
#include <vector>

#include "descriptors/method_desc.h"
#include "descriptors/obj_hash.h"
#include "kom_obj.h"

class DskClass;
class DskKelpInterface;
class DskProperty;
class PropertyDesc;
struct KDI_ObjectElement;
class DskMethod;
class DskType;

// The class numbers the descriptors know by number.
constexpr uint16_t ObjectClassNo = 51;
constexpr uint16_t CollectionClassNo = 70;
constexpr uint16_t CollectionBlockClassNo = 85;
// The record of Object starts after the packed identifier.
constexpr uint32_t ObjectStartOffset = 14;
// The hard-coded classes of the root schema end here.
constexpr uint16_t MaxHardcodedSchemaClassNo = 278;

// One method of an interface and its implementor in the class.
class KOS_EXPORT InterfaceMethodMap : public KomObj {
public:
    InterfaceMethodMap(const char* interfaceMethod, uint16_t number, const char* implementor);
    uint32_t hash() const override;
    uint32_t hashNumber() const override { return _number; }
    bool isEqual(uint32_t number) const override { return number == _number; }
    bool isEqual(const char* name) const override;
    bool isEqual(const KomObj& other) const override;
    const char* getInterfaceMethod() const { return _interfaceMethod; }
    const char* getImplementor() const { return _implementor; }
    uint16_t getNumber() const { return _number; }

private:
    char _interfaceMethod[31] = {};
    char _implementor[31] = {};
    uint16_t _number;
};

// An interface the class implements and its method maps.
class KOS_EXPORT InterfaceDesc : public KomObj {
public:
    InterfaceDesc(const char* name, uint16_t number);
    uint32_t hash() const override;
    uint32_t hashNumber() const override { return _number; }
    bool isEqual(uint32_t number) const override { return number == _number; }
    bool isEqual(const char* name) const override;
    bool isEqual(const KomObj& other) const override;
    const char* getName() const { return _name; }
    uint16_t getNumber() const { return _number; }

    bool addEntry(InterfaceMethodMap* map) { return _methods.add(map); }
    // Null when absent.
    InterfaceMethodMap* findByName(const char* interfaceMethod) const;
    InterfaceMethodMap* findByNumber(uint16_t number) const;
    // Fills the maps: the interface's methods whose implementor belongs to
    // the class.
    int loadMethodMap(const DskKelpInterface& interface, uint16_t classNo);

private:
    char _name[31] = {};
    ObjHash _methods{4, true};
    uint16_t _number;
};

class KOS_EXPORT TypeDesc : public KomObj {
public:
    ~TypeDesc() override;

    // ---- the kinds ----
    virtual bool isClassDesc() const { return false; }
    virtual bool isFinal() const { return false; }
    virtual bool isPrimitiveDesc() const { return false; }
    virtual bool isRootClassDesc() const { return false; }
    virtual bool isObjectClassDesc() const { return false; }
    virtual bool isCollClassDesc() const { return false; }
    virtual bool isRootCollClassDesc() const { return false; }
    virtual bool isRootTypeDesc() const { return false; }
    virtual bool isImportedClassDesc() const { return false; }
    virtual bool belongsToSchemaAgent(const SchemaAgent* sa) const { return sa == _schemaAgent; }
    virtual uint32_t getSchemaLevel() const { return 0; }

    // ---- the method table ----
    // Fills the empty table from the type's methods (with inherit, the base
    // descriptor's entries first).
    int loadMethods(SchemaAgent* sa, const DskType& type, bool inherit);
    // The descriptor of the method's number, made and added when absent; a
    // second method object with a held number is logged and the held one
    // returned.
    virtual int createMethodDesc(SchemaAgent* sa, const DskMethod& method, MethodDesc*& desc);
    // A fresh descriptor of the method, not added to the table.
    int newMethodDescFor(SchemaAgent* sa, const DskMethod& method, MethodDesc*& desc);
    virtual int addMethodDesc(SchemaAgent* sa, MethodDesc* desc);
    virtual int removeMethodDesc(SchemaAgent* sa, MethodDesc* desc);
    // Format 4: the method number; format 45: the class and feature (the
    // class must be this type); else 1000. 1010 and null when none.
    int findMethod(MethodDesc*& desc, const DskParam* message) const;
    int findMethodDescByName(MethodDesc*& desc, const char* name);
    int getMethodDesc(MethodDesc*& desc, uint16_t number) const;
    void updateMethodOid(uint16_t number, const ShortDskObjectId& oldOid,
                         const ShortDskObjectId& newOid);
    int32_t incAgentUserCount() { return ++_agentUsers; }
    int32_t decAgentUserCount();

    uint16_t getTypeNo() const { return _typeNo; }
    int getConstructionResult() const { return _constructionResult; }
    SchemaAgent* getSchemaAgent() const { return _schemaAgent; }
    TypeDesc* getBaseDesc() const { return _baseDesc; }
    const ObjHash& methods() const { return _methods; }
    bool methodsLoaded() const { return _methodsLoaded; }

protected:
    TypeDesc(SchemaAgent* sa, const DskType& type, TypeDesc* base);
    // Makes the descriptor of the kind this type descriptor calls for.
    virtual MethodDesc* newMethodDesc(SchemaAgent* sa, const MethodDescInit& init,
                                      const DskMethod& method) = 0;
    int buildMethodDesc(SchemaAgent* sa, const DskMethod& method, MethodDesc*& desc,
                        uint16_t number);
    // Records a "create" or "delete" descriptor (classes).
    virtual void noteMethodDesc(MethodDesc*) {}

    int32_t _agentUsers = 0;
    SchemaAgent* _schemaAgent;
    ObjHash _methods{4, true};
    TypeDesc* _baseDesc;
    uint16_t _typeNo = 0;
    bool _methodsLoaded = false;
    int _constructionResult = 0;
};

class KOS_EXPORT ClassDesc : public TypeDesc {
public:
    ~ClassDesc() override;
    bool isClassDesc() const override { return true; }
    bool isFinal() const override { return _final; }
    uint32_t getSchemaLevel() const override { return _schemaLevel; }
    int addMethodDesc(SchemaAgent* sa, MethodDesc* desc) override;
    int removeMethodDesc(SchemaAgent* sa, MethodDesc* desc) override;

    MethodDesc* getConstructor() const { return _constructor; }
    MethodDesc* getDestructor() const { return _destructor; }
    const ShortDskObjectId& getClassOid() const { return _thisClassOid; }
    const ObjHash& getInterfaces() const { return _interfaces; }
    // Adds an interface unless one of its number is held (0 either way).
    int addInterface(InterfaceDesc* interface);
    int loadInterfaces(const DskClass& cls);

protected:
    // Construction: the class identifier, final flag, schema level, the
    // methods (with the kind's inherit flag), destructor and constructor,
    // and for a stored class its interfaces.
    ClassDesc(SchemaAgent* sa, const DskClass& cls, TypeDesc* base);
    void construct(SchemaAgent* sa, const DskClass& cls, bool inherit);
    MethodDesc* newMethodDesc(SchemaAgent* sa, const MethodDescInit& init,
                              const DskMethod& method) override;
    void noteMethodDesc(MethodDesc* desc) override;
    int setConstructorDesc(SchemaAgent* sa, const DskClass& cls, bool destructor);

    uint32_t _schemaLevel = 0;
    ShortDskObjectId _thisClassOid{};
    MethodDesc* _constructor = nullptr; // counted
    MethodDesc* _destructor = nullptr;  // counted
    bool _final = false;
    ObjHash _interfaces{4, true};
};

// The root schema's descriptor of a class: the class level's record
// layout. Each level starts at its superclass's record size (Object at 14);
// its properties follow in the class's property order, then one bit per
// sub-object id. A set-up error is the construction result.
class KOS_EXPORT RootClassDesc : public ClassDesc {
public:
    RootClassDesc(SchemaAgent* sa, const DskClass& cls, uint32_t startOffset, uint8_t level);
    // Releases the property descriptors and deletes the class's data
    // description from the byte-order converter.
    ~RootClassDesc() override;
    bool isRootClassDesc() const override { return true; }
    bool isRootTypeDesc() const override { return true; }
    bool belongsToSchemaAgent(const SchemaAgent* sa) const override;

    const char* getClassName() const { return _className; }
    bool constructorsEnabled() const { return _enableConstructors; }
    bool destructorsEnabled() const { return _enableDestructors; }
    bool mappingMethodsEnabled() const { return _enableMappingMethods; }
    void enableConstructors(bool on) { _enableConstructors = on; }
    void enableDestructors(bool on) { _enableDestructors = on; }
    void enableMappingMethods(bool on) { _enableMappingMethods = on; }

    // ---- layout ----
    uint32_t getStartOffset() const { return _startOffset; }
    uint8_t getLevel() const { return _level; }
    uint32_t getClassRecSize() const { return _classRecSize; }
    uint32_t getSubObjectBitVectorOffset() const { return _subObjectBitVectorOffset; }
    uint32_t getPropertyCount() const { return _propertyCount; }
    uint32_t getSubObjectBucketCount() const { return uint32_t(_buckets.size()); }
    uint32_t getPropertyDescArraySize() const { return uint32_t(_propertyDescs.size()); }
    PropertyDesc* const* getPropertyDescs() const { return _propertyDescs.data(); }
    // 1011 when the number has no descriptor.
    int getPropertyDesc(PropertyDesc*& desc, uint16_t number) const;
    PropertyDesc* findSubObjectDesc(uint8_t subId) const;
    bool isCollectionBlock() const { return _collectionBlock; }
    bool hasKeyDictInverses() const { return _hasKeyDictInverses; }
    bool hasNarrowMemberInverses() const { return _hasNarrowMemberInverses; }
    bool hasExplicitSubObjectInverses() const { return _hasExplicitSubObjInverses; }
    bool hasConstrainedInverses() const { return _hasConstrainedInverses; }
    bool persistentAllowed() const { return _allowed[0]; }
    bool transientAllowed() const { return _allowed[1]; }
    bool sharedTransientAllowed() const { return _allowed[2]; }
    // Appends the level's storage entries (offsets after the identifier)
    // and, with sub-objects, the bit vector's; the number appended.
    uint32_t addDataDescription(std::vector<KDI_ObjectElement>& entries) const;

protected:
    int setUpProperties(SchemaAgent* sa, const DskClass& cls);
    int createPropertyDesc(SchemaAgent* sa, const DskProperty& property, uint32_t offset,
                           PropertyDesc*& desc);
    void addPropertyDesc(PropertyDesc* desc);

    char _className[31] = {};
    DskObjectId _schemaOid{};
    bool _enableConstructors = true;
    bool _enableDestructors = true;
    bool _enableMappingMethods = true;
    std::vector<PropertyDesc*> _propertyDescs; // counted, by property number
    std::vector<PropertyDesc*> _buckets;       // chains through bucketNext
    uint32_t _startOffset;
    uint8_t _level;
    uint32_t _classRecSize;
    uint32_t _subObjectBitVectorOffset = 0;
    uint32_t _propertyCount = 0;
    bool _allowed[3] = {true, true, true};
    bool _collectionBlock = false;
    bool _hasKeyDictInverses = false;
    bool _hasNarrowMemberInverses = false;
    bool _hasExplicitSubObjInverses = false;
    bool _hasConstrainedInverses = false;
};

class KOS_EXPORT RootCollClassDesc : public RootClassDesc {
public:
    RootCollClassDesc(SchemaAgent* sa, const DskClass& cls, uint32_t startOffset, uint8_t level);
    bool isCollClassDesc() const override { return true; }
    bool isRootCollClassDesc() const override { return true; }
};

// The class without a superclass descriptor: Object (51), its record
// starting at 14, level 1.
class KOS_EXPORT ObjectClassDesc : public RootClassDesc {
public:
    ObjectClassDesc(SchemaAgent* sa, const DskClass& cls);
    bool isObjectClassDesc() const override { return true; }
};

// A primitive type: all its methods final.
class KOS_EXPORT PrimitiveDesc : public TypeDesc {
public:
    PrimitiveDesc(SchemaAgent* sa, const DskType& type, TypeDesc* base = nullptr);
    bool isPrimitiveDesc() const override { return true; }
    bool isRootTypeDesc() const override { return true; }

protected:
    MethodDesc* newMethodDesc(SchemaAgent* sa, const MethodDescInit& init,
                              const DskMethod& method) override;
};

// A subschema's copy of a primitive type: the superschema's descriptor as
// base.
class KOS_EXPORT SubschemaPrimitiveDesc : public PrimitiveDesc {
public:
    SubschemaPrimitiveDesc(SchemaAgent* sa, const DskType& type, TypeDesc* base)
        : PrimitiveDesc(sa, type, base) {}
};
