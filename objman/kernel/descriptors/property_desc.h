// Property descriptors: where one property's value lies in an owner's
// record (or in which sub-object), of which type it is, and how a value is
// copied out of the record into a parameter cell and back. Root class
// descriptors make them when they lay out a class level and hold them in
// their property arrays; class agents and the process agent reach every
// property through them. Read-only after the class set-up; an operation
// keeps its state in the caller's process, record and cells.
//
// Offsets count from the first byte of the owner's packed identifier (byte
// 29 of its buffer), so a value lies at record + 29 + offset.
#pragma once

#include <cstdint>

#include "descriptors/method_desc.h"
#include "dsk_object_id.h"

class ClassAgent;
class ObjectCacheMgr;
class ProcessAgent;
class SchemaAgent;
struct KDI_ObjectElement;

// The size of the packed identifier every record starts with.
constexpr uint32_t PackedOidSize = 14;
// The buffer byte where the packed identifier starts.
constexpr uint32_t RecordOidOffset = 29;

// Primitive type numbers of the attributes.
enum : uint16_t {
    PrimString = 1,
    PrimInteger = 4,
    PrimCharacter = 6,
    PrimBoolean = 7,
    PrimPoint = 8,
    PrimBinary = 11,
    PrimDate = 16,
    PrimTime = 17,
    PrimTimeStamp = 18,
    PrimDecimal = 19,
    PrimReal = 21,
};

// What every descriptor is made with.
struct PropertyDescInit {
    const char* name = "";
    uint16_t number = 0;
    uint8_t access = 0;
    uint16_t typeNo = 0; // the class number of a reference's type, the primitive number
    uint8_t typeIsInterface = 0;
    uint8_t subLevel = 0;
    uint16_t schemaTypeNo = 0;
    ShortDskObjectId propertyOid{};
    uint32_t offset = 0; // embedded kinds
    bool isVirtual = false;
    uint32_t length = 0;     // String, Binary, Decimal, Real; slob and blob
    uint8_t precision = 0;   // Decimal
    uint8_t scaleFactor = 0; // Decimal
    uint8_t subId = 0;       // slob, blob and sub-objects
    // Explicit references.
    uint8_t updateMode = 0;
    uint8_t kind = 0;
    bool allowTransToPersistRef = false;
    bool inverseNotRequired = false;
};

class KOS_EXPORT PropertyDesc : public FeatureDesc {
public:
    explicit PropertyDesc(const PropertyDescInit& init);
    ~PropertyDesc() override;

    virtual uint16_t getSubObjectCount() const = 0;
    virtual uint32_t getLength() const = 0;
    virtual uint32_t getRecordSize() const = 0;
    virtual uint8_t getParamFormat() const = 0;
    virtual uint16_t getValueTypeNo() const = 0;
    virtual uint32_t getOffset() const = 0;
    virtual uint8_t getSubId() const { return 0; }
    virtual uint8_t getScaleFactor() const { return 0; }
    virtual uint8_t getPrecision() const { return 0; }
    virtual int isReference() const { return 0; }
    virtual bool isVirtual() const { return false; }
    virtual int isExplicitInverse() const { return 0; }
    virtual void setKeyMember(bool) {}
    virtual int hasKeyDictInverse() const { return 0; }
    virtual int hasNarrowMemberInverse() const { return 0; }
    virtual int hasConstrainedInverse() const { return 0; }
    virtual bool isExplicitCollection() const { return false; }
    virtual bool isString() const { return false; }
    virtual bool isBinary() const { return false; }
    virtual bool isEmbedded() const { return false; }
    virtual bool isSlob() const { return false; }
    virtual bool isBlob() const { return false; }
    virtual bool isReal() const { return false; }
    virtual bool isTime() const { return false; }
    virtual bool isTimeStamp() const { return false; }
    virtual bool isDecimal() const { return false; }
    virtual bool isExplicitRef() const { return false; }
    virtual bool isSubObject() const { return false; }
    virtual bool isKeyMember() const { return false; }
    virtual bool hasConstraintLinks() const { return false; }
    virtual bool isValidFormat(const DskParam* cell) const = 0;
    // Copies the value of the owner whose record is given into the cell.
    virtual int copyTo(DskBuffer* record, DskParam* cell, ProcessAgent* pa, ObjectCacheMgr* cache,
                       ClassAgent* agent, uint32_t trace) = 0;
    // The changing operation callers use: nothing for a virtual property,
    // then the store (the key and constraint walks join when the links
    // exist).
    virtual int setValue(DskBuffer* record, DskParam* cell, ProcessAgent* pa,
                         ObjectCacheMgr* cache, uint32_t trace);
    // Writes the value without maintenance; a refused store leaves the
    // record as it was.
    virtual int storeValue(DskBuffer* record, DskParam* cell, ProcessAgent* pa,
                           ObjectCacheMgr* cache, uint32_t trace) = 0;
    virtual int deleteSubObject(ProcessAgent* pa, ObjectCacheMgr* cache, DskBuffer* record);
    virtual int clearValue(DskBuffer* record);
    virtual int copyValue(DskBuffer* destination, const DskBuffer* source);
    // The entry of the byte-order converter's object description.
    virtual int describeStorage(KDI_ObjectElement& entry) const;
    // Whether the owner's value refers to (or its collection holds) the
    // target; lockType 0 asks no lock.
    virtual int hasRefTo(DskBuffer* record, const DskObjectId& target, uint8_t lockType,
                         ProcessAgent* pa, bool& out);
    virtual int makeSubObjectOid(const DskObjectId& owner, DskObjectId& oid, ProcessAgent* pa);

    uint16_t getSchemaTypeNo() const { return _schemaTypeNo; }
    uint8_t getSubLevel() const { return _subLevel; }
    bool hasDirectAccess() const { return _directAccess != 0; }
    bool hasMappingMethod() const { return _hasMappingMethod != 0; }
    // A method of the property's name exists in the class hierarchy.
    void setMappingMethod() {
        _hasMappingMethod = 1;
        _directAccess = 0;
    }
    void setKeyPathMissingInverse() { _keyPathMissingInverse = 1; }
    const ShortDskObjectId& getPropertyOid() const { return _propertyOid; }
    // Chain of the class descriptor's sub-object bucket.
    PropertyDesc* bucketNext = nullptr;

protected:
    // The virtual embedded entry: kind 20, the unreduced offset, length 0.
    static void describeVirtual(KDI_ObjectElement& entry, uint32_t offset);
    // Kind, offset less 14 (asserted not below 14) and length.
    void describe(KDI_ObjectElement& entry, uint32_t kind, uint32_t length) const;

    uint16_t _schemaTypeNo;
    uint8_t _hasMappingMethod = 0;
    uint8_t _keyPathMissingInverse = 0;
    uint8_t _subLevel;
    ShortDskObjectId _propertyOid;
    uint8_t _directAccess = 1;
};

// The value lies in the owner's record at an offset.
class KOS_EXPORT EmbeddedPropDesc : public PropertyDesc {
public:
    explicit EmbeddedPropDesc(const PropertyDescInit& init);
    uint16_t getSubObjectCount() const override { return 0; }
    uint32_t getRecordSize() const override { return _virtual ? 0 : getLength(); }
    uint32_t getOffset() const override { return _offset; }
    bool isVirtual() const override { return _virtual; }
    bool isEmbedded() const override { return true; }

protected:
    uint8_t* valueIn(DskBuffer* record) const;
    const uint8_t* valueIn(const DskBuffer* record) const;

    uint32_t _offset;
    bool _virtual;
};

// A primitive attribute: class number 0, the key flag.
class KOS_EXPORT PrimPropDesc : public EmbeddedPropDesc {
public:
    explicit PrimPropDesc(const PropertyDescInit& init);
    uint16_t getClassNo() const override { return 0; }
    uint16_t getValueTypeNo() const override { return _typeNo; }
    void setKeyMember(bool on) override { _isKeyMember = on; }
    bool isKeyMember() const override { return _isKeyMember; }

protected:
    bool _isKeyMember = false;
};

class KOS_EXPORT StringPropDesc : public PrimPropDesc {
public:
    explicit StringPropDesc(const PropertyDescInit& init);
    uint32_t getLength() const override { return _length; }
    uint8_t getParamFormat() const override { return DSKCSTRING; }
    bool isString() const override { return true; }
    bool isValidFormat(const DskParam* cell) const override;
    int copyTo(DskBuffer* record, DskParam* cell, ProcessAgent* pa, ObjectCacheMgr* cache,
               ClassAgent* agent, uint32_t trace) override;
    int storeValue(DskBuffer* record, DskParam* cell, ProcessAgent* pa, ObjectCacheMgr* cache,
                   uint32_t trace) override;
    int describeStorage(KDI_ObjectElement& entry) const override;

protected:
    uint32_t _length;
};

class KOS_EXPORT BinaryPropDesc : public PrimPropDesc {
public:
    explicit BinaryPropDesc(const PropertyDescInit& init);
    uint32_t getLength() const override { return _length; }
    uint8_t getParamFormat() const override { return DSKBINARY; }
    bool isBinary() const override { return true; }
    bool isValidFormat(const DskParam* cell) const override;
    int copyTo(DskBuffer* record, DskParam* cell, ProcessAgent* pa, ObjectCacheMgr* cache,
               ClassAgent* agent, uint32_t trace) override;
    int storeValue(DskBuffer* record, DskParam* cell, ProcessAgent* pa, ObjectCacheMgr* cache,
                   uint32_t trace) override;
    int describeStorage(KDI_ObjectElement& entry) const override;

protected:
    uint32_t _length;
};

// A string or binary held in a sub-object of its own: the record holds an
// 8-byte reference (length word, edition word).
template <class Base>
class KOS_EXPORT LargeValuePropDesc : public Base {
public:
    explicit LargeValuePropDesc(const PropertyDescInit& init);
    uint32_t getRecordSize() const override { return this->_virtual ? 0 : 8; }
    uint8_t getSubId() const override { return _subId; }
    int copyTo(DskBuffer* record, DskParam* cell, ProcessAgent* pa, ObjectCacheMgr* cache,
               ClassAgent* agent, uint32_t trace) override;
    int storeValue(DskBuffer* record, DskParam* cell, ProcessAgent* pa, ObjectCacheMgr* cache,
                   uint32_t trace) override;
    int deleteSubObject(ProcessAgent* pa, ObjectCacheMgr* cache, DskBuffer* record) override;
    int describeStorage(KDI_ObjectElement& entry) const override;
    // The sub-object's identifier from the owner's; returns the offset.
    uint32_t getSubObjectOid(const DskBuffer* record, DskObjectId& oid, uint32_t& offset) const;

protected:
    uint8_t _subId;
};

extern template class LargeValuePropDesc<StringPropDesc>;
extern template class LargeValuePropDesc<BinaryPropDesc>;

class KOS_EXPORT SlobPropDesc : public LargeValuePropDesc<StringPropDesc> {
public:
    using LargeValuePropDesc::LargeValuePropDesc;
    bool isSlob() const override { return true; }
};

class KOS_EXPORT BlobPropDesc : public LargeValuePropDesc<BinaryPropDesc> {
public:
    using LargeValuePropDesc::LargeValuePropDesc;
    bool isBlob() const override { return true; }
};

// The fixed-size attributes: one class per type, by primitive number.
template <uint16_t Prim>
class KOS_EXPORT FixedPropDesc : public PrimPropDesc {
public:
    explicit FixedPropDesc(const PropertyDescInit& init) : PrimPropDesc(init) {}
    uint32_t getLength() const override;
    uint8_t getParamFormat() const override { return static_cast<uint8_t>(Prim); }
    bool isTime() const override { return Prim == PrimTime; }
    bool isTimeStamp() const override { return Prim == PrimTimeStamp; }
    bool isValidFormat(const DskParam* cell) const override;
    int copyTo(DskBuffer* record, DskParam* cell, ProcessAgent* pa, ObjectCacheMgr* cache,
               ClassAgent* agent, uint32_t trace) override;
    int storeValue(DskBuffer* record, DskParam* cell, ProcessAgent* pa, ObjectCacheMgr* cache,
                   uint32_t trace) override;
    int describeStorage(KDI_ObjectElement& entry) const override;
};

extern template class FixedPropDesc<PrimInteger>;
extern template class FixedPropDesc<PrimCharacter>;
extern template class FixedPropDesc<PrimBoolean>;
extern template class FixedPropDesc<PrimPoint>;
extern template class FixedPropDesc<PrimDate>;
extern template class FixedPropDesc<PrimTime>;
extern template class FixedPropDesc<PrimTimeStamp>;

using IntegerPropDesc = FixedPropDesc<PrimInteger>;
using CharacterPropDesc = FixedPropDesc<PrimCharacter>;
using BooleanPropDesc = FixedPropDesc<PrimBoolean>;
using PointPropDesc = FixedPropDesc<PrimPoint>;
using DatePropDesc = FixedPropDesc<PrimDate>;
using TimePropDesc = FixedPropDesc<PrimTime>;
using TimeStampPropDesc = FixedPropDesc<PrimTimeStamp>;

class KOS_EXPORT DecimalPropDesc : public PrimPropDesc {
public:
    explicit DecimalPropDesc(const PropertyDescInit& init);
    uint32_t getLength() const override { return _length; }
    uint8_t getParamFormat() const override { return DSKDECIMAL; }
    uint8_t getScaleFactor() const override { return _scaleFactor; }
    uint8_t getPrecision() const override { return _precision; }
    bool isDecimal() const override { return true; }
    bool isValidFormat(const DskParam* cell) const override;
    int copyTo(DskBuffer* record, DskParam* cell, ProcessAgent* pa, ObjectCacheMgr* cache,
               ClassAgent* agent, uint32_t trace) override;
    // Checks the value against precision and scale: 4033 on overflow, or
    // with the process's truncation switch the continuable exception 4043
    // and then the low digits.
    int storeValue(DskBuffer* record, DskParam* cell, ProcessAgent* pa, ObjectCacheMgr* cache,
                   uint32_t trace) override;
    int describeStorage(KDI_ObjectElement& entry) const override;

private:
    uint32_t _length;
    uint8_t _scaleFactor;
    uint8_t _precision;
};

class KOS_EXPORT RealPropDesc : public PrimPropDesc {
public:
    explicit RealPropDesc(const PropertyDescInit& init);
    uint32_t getLength() const override { return _length; }
    uint8_t getParamFormat() const override { return DSKREAL8; }
    bool isReal() const override { return true; }
    bool isValidFormat(const DskParam* cell) const override;
    int copyTo(DskBuffer* record, DskParam* cell, ProcessAgent* pa, ObjectCacheMgr* cache,
               ClassAgent* agent, uint32_t trace) override;
    int storeValue(DskBuffer* record, DskParam* cell, ProcessAgent* pa, ObjectCacheMgr* cache,
                   uint32_t trace) override;
    int describeStorage(KDI_ObjectElement& entry) const override;

private:
    uint32_t _length;
};

// ---- references ------------------------------------------------------------------------

// A 6-byte reference in the record: class identifier, instance number.
class KOS_EXPORT EmbeddedRefPropDesc : public EmbeddedPropDesc {
public:
    explicit EmbeddedRefPropDesc(const PropertyDescInit& init) : EmbeddedPropDesc(init) {}
    uint32_t getLength() const override { return 6; }
    uint8_t getParamFormat() const override { return DSKOBJECTID; }
    uint16_t getValueTypeNo() const override { return getClassNo(); }
    int isReference() const override { return 1; }
    bool isValidFormat(const DskParam* cell) const override;
    int copyTo(DskBuffer* record, DskParam* cell, ProcessAgent* pa, ObjectCacheMgr* cache,
               ClassAgent* agent, uint32_t trace) override;
    // The lifetime rule, then the 6 bytes: 1215 for a persistent owner and
    // a transient or shared transient target, 1289 for a shared transient
    // owner and a transient target.
    int storeValue(DskBuffer* record, DskParam* cell, ProcessAgent* pa, ObjectCacheMgr* cache,
                   uint32_t trace) override;
    int clearValue(DskBuffer* record) override;
    int copyValue(DskBuffer* destination, const DskBuffer* source) override;
    int describeStorage(KDI_ObjectElement& entry) const override;
    int hasRefTo(DskBuffer* record, const DskObjectId& target, uint8_t lockType, ProcessAgent* pa,
                 bool& out) override;
};

class KOS_EXPORT ImplicitRefPropDesc : public EmbeddedRefPropDesc {
public:
    explicit ImplicitRefPropDesc(const PropertyDescInit& init) : EmbeddedRefPropDesc(init) {}
    void setKeyMember(bool on) override { _isKeyMember = on; }
    bool isKeyMember() const override { return _isKeyMember; }
    int copyValue(DskBuffer* destination, const DskBuffer* source) override;

private:
    bool _isKeyMember = false;
};

// One inverse of an explicit reference.
struct InverseRefEntry {
    KomClassFeature inverse{};
    uint16_t refTypeNum = 0;
    uint16_t memberTypeNum = 0;
    KomClassFeature constraint{};
    InverseRefEntry* next = nullptr;
};

// What addInverseRef is given.
struct InverseRefInit {
    KomClassFeature inverse{};
    uint16_t refTypeNum = 0;
    uint16_t memberTypeNum = 0;
    bool keyDictionary = false;
    bool narrowMember = false;
    KomClassFeature constraint{};
};

// The inverse list and flags both explicit kinds hold.
class KOS_EXPORT ExplicitInverses {
public:
    explicit ExplicitInverses(const PropertyDescInit& init);
    ~ExplicitInverses();
    ExplicitInverses(const ExplicitInverses&) = delete;
    ExplicitInverses& operator=(const ExplicitInverses&) = delete;
    // Prepends an entry; a set flag stays set.
    void addInverse(const InverseRefInit& init);
    const InverseRefEntry* inverses() const { return _inverses; }

protected:
    uint8_t _allowTransToPersistRef;
    uint8_t _inverseNotRequired;
    uint8_t _updateMode;
    uint8_t _kind;
    uint32_t _keyDictInverse = 0;
    uint32_t _narrowMemberInverse = 0;
    uint32_t _constrainedInverse = 0;
    InverseRefEntry* _inverses = nullptr;
};

class KOS_EXPORT ExplicitRefPropDesc : public EmbeddedRefPropDesc, public ExplicitInverses {
public:
    explicit ExplicitRefPropDesc(const PropertyDescInit& init)
        : EmbeddedRefPropDesc(init), ExplicitInverses(init) {}
    int isExplicitInverse() const override { return 1; }
    bool isExplicitRef() const override { return true; }
    int hasKeyDictInverse() const override { return _keyDictInverse != 0; }
    int hasNarrowMemberInverse() const override { return _narrowMemberInverse != 0; }
    int hasConstrainedInverse() const override { return _constrainedInverse != 0; }
    void setKeyMember(bool on) override { _isKeyMember = on; }
    bool isKeyMember() const override { return _isKeyMember; }

private:
    bool _isKeyMember = false;
};

// ---- sub-object collections -------------------------------------------------------------

// The value is the owner's exclusive sub-object collection.
class KOS_EXPORT SubObjPropDesc : public PropertyDesc {
public:
    explicit SubObjPropDesc(const PropertyDescInit& init);
    uint16_t getSubObjectCount() const override { return 1; }
    uint32_t getLength() const override { return 0; }
    uint32_t getRecordSize() const override { return 0; }
    uint8_t getParamFormat() const override { return DSKOBJECTID; }
    uint16_t getValueTypeNo() const override { return getClassNo(); }
    uint32_t getOffset() const override { return 0; }
    uint8_t getSubId() const override { return _subId; }
    bool isSubObject() const override { return true; }
    bool isValidFormat(const DskParam* cell) const override;
    // Writes nothing: the class agent makes the sub-object's identifier.
    int copyTo(DskBuffer*, DskParam*, ProcessAgent*, ObjectCacheMgr*, ClassAgent*,
               uint32_t) override {
        return 0;
    }
    int setValue(DskBuffer*, DskParam*, ProcessAgent*, ObjectCacheMgr*, uint32_t) override {
        return 0;
    }
    int storeValue(DskBuffer*, DskParam*, ProcessAgent*, ObjectCacheMgr*, uint32_t) override {
        return 0;
    }
    int describeStorage(KDI_ObjectElement& entry) const override;
    // Sub-level, the owner's instance and class identifiers, the type's
    // class number (mapped for an owner in 1280 to 2047), the sub-object
    // number, and the owner's lifetime.
    int makeSubObjectOid(const DskObjectId& owner, DskObjectId& oid, ProcessAgent* pa) override;

protected:
    uint8_t _subId;
};

class KOS_EXPORT ImplicitSubObjPropDesc : public SubObjPropDesc {
public:
    using SubObjPropDesc::SubObjPropDesc;
};

class KOS_EXPORT PrimCollSubObjPropDesc : public ImplicitSubObjPropDesc {
public:
    using ImplicitSubObjPropDesc::ImplicitSubObjPropDesc;
};

class KOS_EXPORT ExplicitSubObjPropDesc : public SubObjPropDesc, public ExplicitInverses {
public:
    explicit ExplicitSubObjPropDesc(const PropertyDescInit& init)
        : SubObjPropDesc(init), ExplicitInverses(init) {}
    int isExplicitInverse() const override { return 1; }
    bool isExplicitRef() const override { return true; }
    bool isExplicitCollection() const override { return true; }
    int hasKeyDictInverse() const override { return _keyDictInverse != 0; }
    int hasNarrowMemberInverse() const override { return _narrowMemberInverse != 0; }
    int hasConstrainedInverse() const override { return _constrainedInverse != 0; }
};
