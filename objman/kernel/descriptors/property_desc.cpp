#include "descriptors/property_desc.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "decimal.h"
#include "dsk_buffer.h"
#include "kdi.h"
#include "kom_errors.h"
#include "kom_log.h"
#include "kom_params.h"
#include "kos_assert.h"
#include "oid_formatter.h"
#include "param_copy.h"
#include "process_agent.h"
#include "schema_agent.h"

namespace {

uint8_t* recordBytes(DskBuffer* record) {
    return reinterpret_cast<uint8_t*>(record) + RecordOidOffset;
}

void setFormat(DskParam* cell, PFormat format) {
    cell->header.format = format;
}

// The byte length of a text or byte value in a cell.
int valueByteLength(const DskParam* cell, bool text, uint32_t& length) {
    length = 0;
    switch (cell->header.format) {
    case DSKNULL:
        return 0;
    case DSKBINARY:
        length = cell->body.binary.length;
        return 0;
    case DSKBINARYBLOCKPOINTER:
        length = cell->body.binaryBlockPtr.length;
        return 0;
    case DSKCHARACTER:
        length = 1;
        return 0;
    case DSKSTRINGBLOCK:
        length = cell->body.stringBlock.length;
        return 0;
    case DSKKELPBINARY:
    case DSKANY:
        if (!text || cell->header.format == DSKKELPBINARY) {
            void* data = nullptr;
            return cell->body.kelpValue.handler
                       ? cell->body.kelpValue.handler(DSKOP_BYTES_LENGTH,
                                                      cell->body.kelpValue.owner, &data, &length)
                       : 0;
        }
        [[fallthrough]];
    default: {
        const char* chars = nullptr;
        return paramGetString(cell, chars, length);
    }
    }
}

bool isSubObjectOwner(const DskBuffer* record) {
    return record->oid.parClassId != NullClassId;
}

} // namespace

// ---- PropertyDesc -----------------------------------------------------------------------

PropertyDesc::PropertyDesc(const PropertyDescInit& init)
    : FeatureDesc(init.typeNo, init.typeIsInterface, init.name, init.number, init.access),
      _schemaTypeNo(init.schemaTypeNo),
      _subLevel(init.subLevel),
      _propertyOid(init.propertyOid) {}

PropertyDesc::~PropertyDesc() = default;

int PropertyDesc::setValue(DskBuffer* record, DskParam* cell, ProcessAgent* pa,
                           ObjectCacheMgr* cache, uint32_t trace) {
    if (isVirtual()) return 0;
    return storeValue(record, cell, pa, cache, trace);
}

int PropertyDesc::deleteSubObject(ProcessAgent*, ObjectCacheMgr*, DskBuffer*) {
    return 0;
}

int PropertyDesc::clearValue(DskBuffer*) {
    return 0;
}

int PropertyDesc::copyValue(DskBuffer*, const DskBuffer*) {
    return 0;
}

int PropertyDesc::describeStorage(KDI_ObjectElement&) const {
    kosAssertFail("describeStorage of a property without storage", "false", KELP_MODULE, __FILE__,
                  __LINE__);
}

int PropertyDesc::hasRefTo(DskBuffer*, const DskObjectId&, uint8_t, ProcessAgent*, bool& out) {
    out = false;
    return 0;
}

int PropertyDesc::makeSubObjectOid(const DskObjectId&, DskObjectId&, ProcessAgent*) {
    kosAssertFail("makeSubObjectOid of a property without sub-object", "false", KELP_MODULE,
                  __FILE__, __LINE__);
}

void PropertyDesc::describeVirtual(KDI_ObjectElement& entry, uint32_t offset) {
    entry.kind = KdiNoData;
    entry.offset = offset;
    entry.length = 0;
}

void PropertyDesc::describe(KDI_ObjectElement& entry, uint32_t kind, uint32_t length) const {
    uint32_t offset = getOffset();
    KOS_ASSERT_MSG("propertyOffset >= sizeof(DskObjectId)", offset >= PackedOidSize);
    entry.kind = kind;
    entry.offset = offset - PackedOidSize;
    entry.length = length;
}

// ---- embedded ---------------------------------------------------------------------------

EmbeddedPropDesc::EmbeddedPropDesc(const PropertyDescInit& init)
    : PropertyDesc(init), _offset(init.offset), _virtual(init.isVirtual) {}

uint8_t* EmbeddedPropDesc::valueIn(DskBuffer* record) const {
    return recordBytes(record) + _offset;
}

const uint8_t* EmbeddedPropDesc::valueIn(const DskBuffer* record) const {
    return reinterpret_cast<const uint8_t*>(record) + RecordOidOffset + _offset;
}

PrimPropDesc::PrimPropDesc(const PropertyDescInit& given)
    : EmbeddedPropDesc([&] {
          PropertyDescInit init = given;
          init.typeIsInterface = 0;
          return init;
      }()) {}

// ---- String and Binary ------------------------------------------------------------------

StringPropDesc::StringPropDesc(const PropertyDescInit& init)
    : PrimPropDesc(init), _length(init.length) {}

bool StringPropDesc::isValidFormat(const DskParam* cell) const {
    switch (cell->header.format) {
    case DSKCSTRING:
    case DSKSTRING:
    case DSKCHARACTER:
    case DSKCHARBLOCKPOINTER:
    case DSKSTRINGBLOCK:
    case DSKKELPSTRING:
    case DSKNULL:
        return true;
    default:
        return false;
    }
}

int StringPropDesc::copyTo(DskBuffer* record, DskParam* cell, ProcessAgent*, ObjectCacheMgr*,
                           ClassAgent*, uint32_t) {
    if (_virtual) return paramcpy(cell, "", 0u);
    const char* text = reinterpret_cast<const char*>(valueIn(record));
    return paramcpy(cell, text, static_cast<unsigned>(strnlen(text, _length)));
}

int StringPropDesc::storeValue(DskBuffer* record, DskParam* cell, ProcessAgent*, ObjectCacheMgr*,
                               uint32_t) {
    // Copied into a zeroed field of its own first, so a value that does not
    // fit leaves the record as it was.
    std::vector<uint8_t> field(_length, 0);
    if (cell->header.format != DSKNULL) {
        int rc = paramcpy(field.data(), cell, _length);
        if (rc) return rc;
    }
    std::memcpy(valueIn(record), field.data(), _length);
    return 0;
}

int StringPropDesc::describeStorage(KDI_ObjectElement& entry) const {
    if (_virtual)
        describeVirtual(entry, _offset);
    else
        describe(entry, KdiString, getRecordSize());
    return 0;
}

BinaryPropDesc::BinaryPropDesc(const PropertyDescInit& init)
    : PrimPropDesc(init), _length(init.length) {}

bool BinaryPropDesc::isValidFormat(const DskParam* cell) const {
    switch (cell->header.format) {
    case DSKBINARY:
    case DSKKELPBINARY:
    case DSKBINARYBLOCKPOINTER:
    case DSKNULL:
        return true;
    default:
        return false;
    }
}

int BinaryPropDesc::copyTo(DskBuffer* record, DskParam* cell, ProcessAgent*, ObjectCacheMgr*,
                           ClassAgent*, uint32_t) {
    if (_virtual) return paramcpy(cell, static_cast<const void*>(""), 0u);
    return paramcpy(cell, static_cast<const void*>(valueIn(record)), _length);
}

int BinaryPropDesc::storeValue(DskBuffer* record, DskParam* cell, ProcessAgent*, ObjectCacheMgr*,
                               uint32_t) {
    std::vector<uint8_t> field(_length, 0);
    if (cell->header.format != DSKNULL) {
        int rc = paramcpy(field.data(), cell, _length);
        if (rc) return rc;
    }
    std::memcpy(valueIn(record), field.data(), _length);
    return 0;
}

int BinaryPropDesc::describeStorage(KDI_ObjectElement& entry) const {
    if (_virtual) {
        describeVirtual(entry, _offset);
        return 0;
    }
    // The collection's query words are 16-bit values the converter swaps.
    static const char* const queryWords[] = {"_qep1_", "_qep2_", "_qep3_", "_qep4_"};
    if (_schemaTypeNo == 70)
        for (const char* word : queryWords)
            if (std::strcmp(_name, word) == 0) {
                describe(entry, KdiInt16, 2);
                return 0;
            }
    describe(entry, KdiBinary, getRecordSize());
    return 0;
}

// ---- slobs and blobs --------------------------------------------------------------------

template <class Base>
LargeValuePropDesc<Base>::LargeValuePropDesc(const PropertyDescInit& init)
    : Base(init), _subId(init.subId) {
    this->_directAccess = 0;
}

template <class Base>
uint32_t LargeValuePropDesc<Base>::getSubObjectOid(const DskBuffer* record, DskObjectId& oid,
                                                   uint32_t& offset) const {
    std::memset(&oid, 0, sizeof oid);
    oid.instId = record->oid.instId;
    oid.parClassId = record->oid.classId;
    oid.subLevel = this->_subLevel;
    oid.subId = _subId;
    offset = this->_offset;
    return offset;
}

template <class Base>
int LargeValuePropDesc<Base>::copyTo(DskBuffer* record, DskParam* cell, ProcessAgent* pa,
                                     ObjectCacheMgr* cache, ClassAgent*, uint32_t trace) {
    constexpr bool text = std::is_same_v<Base, StringPropDesc>;
    if (this->_virtual || !isSubObjectOwner(record)) {
        uint32_t lengthWord = 0;
        if (!this->_virtual) std::memcpy(&lengthWord, this->valueIn(record), 4);
        if (this->_virtual || lengthWord == 0) {
            if constexpr (text)
                return paramcpy(cell, "", 0u);
            else
                return paramcpy(cell, static_cast<const void*>(""), 0u);
        }
    } else {
        return KOM_ERR_SUBOBJECT_OWNER;
    }
    DskObjectId oid;
    uint32_t offset;
    getSubObjectOid(record, oid, offset);
    return pa->readBlobObject(record, oid, offset, cell, cache, trace);
}

template <class Base>
int LargeValuePropDesc<Base>::storeValue(DskBuffer* record, DskParam* cell, ProcessAgent* pa,
                                         ObjectCacheMgr* cache, uint32_t) {
    constexpr bool text = std::is_same_v<Base, StringPropDesc>;
    if (text && this->_virtual) return 0;
    if (isSubObjectOwner(record)) return KOM_ERR_SUBOBJECT_OWNER;
    uint32_t byteLength = 0;
    int rc = valueByteLength(cell, text, byteLength);
    if (rc) return rc;
    if (this->_length != 0xFFFFFFFFu) {
        if (text && byteLength > this->_length - 1) return KOM_ERR_TEXT_TOO_LONG;
        if (!text && byteLength > this->_length) return KOM_ERR_BINARY_TOO_LONG;
    }
    DskObjectId oid;
    uint32_t offset;
    getSubObjectOid(record, oid, offset);
    return pa->writeBlobObject(record, oid, offset, cell, byteLength, cache);
}

template <class Base>
int LargeValuePropDesc<Base>::deleteSubObject(ProcessAgent* pa, ObjectCacheMgr* cache,
                                              DskBuffer* record) {
    if (this->_virtual) return 0;
    DskObjectId oid;
    uint32_t offset;
    getSubObjectOid(record, oid, offset);
    return pa->deleteBlobObject(record, oid, offset, cache);
}

template <class Base>
int LargeValuePropDesc<Base>::describeStorage(KDI_ObjectElement& entry) const {
    if (this->_virtual) {
        PropertyDesc::describeVirtual(entry, this->_offset);
        return 0;
    }
    constexpr bool text = std::is_same_v<Base, StringPropDesc>;
    // The length word carries the sub-object number and the sub-level.
    uint32_t length = 0;
    auto* bytes = reinterpret_cast<uint8_t*>(&length);
    bytes[0] = _subId;
    bytes[1] = this->_subLevel;
    this->describe(entry, text ? KdiStringRef : KdiBinaryRef, length);
    return 0;
}

template class LargeValuePropDesc<StringPropDesc>;
template class LargeValuePropDesc<BinaryPropDesc>;

// ---- fixed-size attributes --------------------------------------------------------------

namespace {

constexpr uint32_t fixedLength(uint16_t prim) {
    switch (prim) {
    case PrimCharacter:
    case PrimBoolean:
        return 1;
    case PrimPoint:
    case PrimTimeStamp:
        return 8;
    default:
        return 4;
    }
}

constexpr uint32_t fixedKind(uint16_t prim) {
    switch (prim) {
    case PrimCharacter:
        return KdiCharacter;
    case PrimBoolean:
        return KdiBinary;
    case PrimPoint:
        return KdiPoint;
    case PrimTimeStamp:
        return KdiTimeStamp;
    default:
        return KdiInt32;
    }
}

} // namespace

template <uint16_t Prim>
uint32_t FixedPropDesc<Prim>::getLength() const {
    return fixedLength(Prim);
}

template <uint16_t Prim>
bool FixedPropDesc<Prim>::isValidFormat(const DskParam* cell) const {
    return cell->header.format == Prim || cell->header.format == DSKNULL;
}

template <uint16_t Prim>
int FixedPropDesc<Prim>::copyTo(DskBuffer* record, DskParam* cell, ProcessAgent*,
                                ObjectCacheMgr*, ClassAgent*, uint32_t) {
    setFormat(cell, static_cast<PFormat>(Prim));
    std::memset(cell->body.bytes, 0, fixedLength(Prim));
    if (_virtual) return 0;
    std::memcpy(cell->body.bytes, valueIn(record), fixedLength(Prim));
    if (Prim == PrimBoolean) cell->body.boolean = cell->body.boolean ? 1 : 0;
    return 0;
}

template <uint16_t Prim>
int FixedPropDesc<Prim>::storeValue(DskBuffer* record, DskParam* cell, ProcessAgent*,
                                    ObjectCacheMgr*, uint32_t) {
    std::memcpy(valueIn(record), cell->body.bytes, fixedLength(Prim));
    return 0;
}

template <uint16_t Prim>
int FixedPropDesc<Prim>::describeStorage(KDI_ObjectElement& entry) const {
    if (_virtual)
        describeVirtual(entry, _offset);
    else
        describe(entry, fixedKind(Prim), fixedLength(Prim));
    return 0;
}

template class FixedPropDesc<PrimInteger>;
template class FixedPropDesc<PrimCharacter>;
template class FixedPropDesc<PrimBoolean>;
template class FixedPropDesc<PrimPoint>;
template class FixedPropDesc<PrimDate>;
template class FixedPropDesc<PrimTime>;
template class FixedPropDesc<PrimTimeStamp>;

// ---- Decimal ------------------------------------------------------------------------------

DecimalPropDesc::DecimalPropDesc(const PropertyDescInit& init)
    : PrimPropDesc(init),
      _length(init.length),
      _scaleFactor(init.scaleFactor),
      _precision(init.precision) {}

bool DecimalPropDesc::isValidFormat(const DskParam* cell) const {
    return cell->header.format == DSKDECIMAL || cell->header.format == DSKNULL;
}

int DecimalPropDesc::copyTo(DskBuffer* record, DskParam* cell, ProcessAgent*, ObjectCacheMgr*,
                            ClassAgent*, uint32_t) {
    setFormat(cell, DSKDECIMAL);
    std::memset(&cell->body.decimal, 0, sizeof cell->body.decimal);
    uint32_t length = std::min<uint32_t>(_length, sizeof cell->body.decimal);
    if (!_virtual) std::memcpy(&cell->body.decimal, valueIn(record), length);
    return 0;
}

int DecimalPropDesc::storeValue(DskBuffer* record, DskParam* cell, ProcessAgent* pa,
                                ObjectCacheMgr*, uint32_t trace) {
    DskDecimal checked{};
    int rc = checkDskDecimal(&cell->body.decimal, _precision, _scaleFactor, &checked);
    if (rc == KOM_ERR_DECIMAL_OVERFLOW && pa && pa->truncateDecimalOverflow) {
        Decimal value(cell->body.decimal);
        char text[25] = {};
        value.decimalToString(text, sizeof text, value.getScaleFactor());
        DskParam textCell{};
        setFormat(&textCell, DSKCSTRING);
        textCell.body.pText = text;
        rc = pa->handleException(20, &record->oid, KOM_ERR_DECIMAL_TRUNCATED, trace, &textCell);
        if (rc) return rc;
        int digits = int(_precision) - (_scaleFactor == 255 ? 0 : int(_scaleFactor));
        Decimal low = value % Decimal::power10(unsigned(std::max(digits, 0)));
        if (!low.decimalToDskDecimal(checked, 255)) return KOM_ERR_DECIMAL_OVERFLOW;
        rc = 0;
    }
    if (rc) return rc;
    uint32_t length = std::min<uint32_t>(_length, sizeof checked);
    std::memcpy(valueIn(record), &checked, length);
    return 0;
}

int DecimalPropDesc::describeStorage(KDI_ObjectElement& entry) const {
    if (_virtual)
        describeVirtual(entry, _offset);
    else
        describe(entry, KdiDecimal, _length);
    return 0;
}

// ---- Real ---------------------------------------------------------------------------------

RealPropDesc::RealPropDesc(const PropertyDescInit& init)
    : PrimPropDesc(init), _length(init.length) {}

bool RealPropDesc::isValidFormat(const DskParam* cell) const {
    switch (cell->header.format) {
    case DSKREAL:
    case DSKREAL8:
    case DSKREAL16:
    case DSKNULL:
        return true;
    default:
        return false;
    }
}

int RealPropDesc::copyTo(DskBuffer* record, DskParam* cell, ProcessAgent*, ObjectCacheMgr*,
                         ClassAgent*, uint32_t) {
    if (_length == 4) {
        setFormat(cell, DSKREAL);
        cell->body.real = 0;
        if (!_virtual) std::memcpy(&cell->body.real, valueIn(record), 4);
        return 0;
    }
    if (_length == 8) {
        setFormat(cell, DSKREAL8);
        cell->body.real8 = 0;
        if (!_virtual) std::memcpy(&cell->body.real8, valueIn(record), 8);
        return 0;
    }
    OidFormatter of;
    komLog(_virtual ? "RealPropDesc::copyTo virt bad len: oid=%s, len=%u, this=%u::%u(%s)"
                    : "RealPropDesc::copyTo bad length: oid=%s, len=%u, this=%u::%u(%s)",
           of.formatOid(record->oid), _length, unsigned{_schemaTypeNo}, unsigned{_featureNo}, _name);
    return KOM_ERR_DESCRIPTOR_MISMATCH;
}

int RealPropDesc::storeValue(DskBuffer* record, DskParam* cell, ProcessAgent*, ObjectCacheMgr*,
                             uint32_t) {
    PFormat format = cell->header.format;
    if (_length == 4) {
        float value;
        if (format == DSKREAL)
            value = cell->body.real;
        else if (format == DSKREAL8 || format == DSKREAL16)
            value = static_cast<float>(cell->body.real8);
        else if (format == DSKNULL)
            value = 0;
        else
            return KOM_ERR_WRONG_FORMAT;
        std::memcpy(valueIn(record), &value, 4);
        return 0;
    }
    if (_length == 8) {
        double value;
        if (format == DSKREAL8 || format == DSKREAL16)
            value = cell->body.real8;
        else if (format == DSKREAL)
            value = cell->body.real;
        else if (format == DSKNULL)
            value = 0;
        else
            return KOM_ERR_WRONG_FORMAT;
        std::memcpy(valueIn(record), &value, 8);
        return 0;
    }
    return KOM_ERR_WRONG_FORMAT;
}

int RealPropDesc::describeStorage(KDI_ObjectElement& entry) const {
    if (_virtual)
        describeVirtual(entry, _offset);
    else
        describe(entry, _length == 8 ? KdiReal8 : KdiReal4, _length);
    return 0;
}

// ---- references ---------------------------------------------------------------------------

bool EmbeddedRefPropDesc::isValidFormat(const DskParam* cell) const {
    PFormat format = cell->header.format;
    return format == DSKOBJECTID || format == DSKSHORTOBJECTID || format == DSKNULL;
}

int EmbeddedRefPropDesc::copyTo(DskBuffer* record, DskParam* cell, ProcessAgent*,
                                ObjectCacheMgr*, ClassAgent*, uint32_t) {
    setFormat(cell, DSKOBJECTID);
    std::memset(&cell->body.oid, 0, sizeof cell->body.oid);
    if (_virtual) return 0;
    ShortDskObjectId value;
    std::memcpy(&value, valueIn(record), 6);
    cell->body.oid.classId = value.classId;
    cell->body.oid.instId = value.instId;
    return 0;
}

int EmbeddedRefPropDesc::storeValue(DskBuffer* record, DskParam* cell, ProcessAgent*,
                                    ObjectCacheMgr*, uint32_t) {
    if (_virtual) return 0;
    ShortDskObjectId value{};
    if (cell->header.format == DSKOBJECTID) {
        value.classId = cell->body.oid.classId;
        value.instId = cell->body.oid.instId;
    } else if (cell->header.format == DSKSHORTOBJECTID) {
        value = cell->body.shortOid;
    }
    if (value.classId != NullClassId && isTransientClassId(value.classId)) {
        ClassIdLifetime owner = classIdLifetime(lifetimeClassIdOf(record->oid));
        bool ownerPersistent =
            owner == ClassIdLifetime::Persistent || owner == ClassIdLifetime::Goid;
        if (ownerPersistent) return KOM_ERR_PERSISTENT_TO_TRANSIENT;
        if (owner == ClassIdLifetime::SharedTransient && !isSharedTransientClassId(value.classId))
            return KOM_ERR_SHARED_TO_TRANSIENT;
    }
    std::memcpy(valueIn(record), &value, 6);
    return 0;
}

int EmbeddedRefPropDesc::clearValue(DskBuffer* record) {
    if (!_virtual) std::memset(valueIn(record), 0, 6);
    return 0;
}

int EmbeddedRefPropDesc::copyValue(DskBuffer* destination, const DskBuffer*) {
    return clearValue(destination);
}

int ImplicitRefPropDesc::copyValue(DskBuffer* destination, const DskBuffer* source) {
    if (!_virtual) std::memcpy(valueIn(destination), valueIn(source), 6);
    return 0;
}

int EmbeddedRefPropDesc::describeStorage(KDI_ObjectElement& entry) const {
    if (_virtual) {
        entry.kind = KdiNoData;
        entry.offset = _typeNo;
        entry.length = 0;
    } else {
        describe(entry, KdiShortObjectId, 6);
    }
    return 0;
}

int EmbeddedRefPropDesc::hasRefTo(DskBuffer* record, const DskObjectId& target, uint8_t lockType,
                                  ProcessAgent* pa, bool& out) {
    out = false;
    SchemaAgent* sa = pa ? pa->getSchemaAgent() : nullptr;
    bool related = false;
    if (sa) {
        int rc = sa->classInheritsFrom(classNumberOf(lifetimeClassIdOf(record->oid)),
                                       _schemaTypeNo, pa, related);
        if (rc) return rc;
    }
    if (!related) return 0;
    if (lockType && isPersistentOrSharedTransientOid(record->oid)) {
        if (!pa->transactionState && !pa->transientTransactionState) {
            OidFormatter of, tf;
            komLog("ERPD hasRefTo no trx: prop=%s[%u:%u], obj=%s, oid=%s, lck=%u, trx=[%d:%d]",
                   _name, unsigned{_schemaTypeNo}, unsigned{_featureNo},
                   of.formatOid(record->oid), tf.formatOid(target), unsigned{lockType},
                   int{pa->transactionState}, int{pa->transientTransactionState});
            return KOM_ERR_NOT_IN_TRANSACTION;
        }
        uint32_t locked = 0;
        if (int rc = pa->lockObject(&record->oid, lockType, 0, 0, 1, &locked, 0, __LINE__)) return rc;
    }
    DskParam value{};
    int rc = copyTo(record, &value, pa, nullptr, nullptr, 0);
    if (rc) return rc;
    out = value.body.oid.classId == target.classId && value.body.oid.instId == target.instId;
    return 0;
}

// ---- explicit inverses ---------------------------------------------------------------------

ExplicitInverses::ExplicitInverses(const PropertyDescInit& init)
    : _allowTransToPersistRef(init.allowTransToPersistRef),
      _inverseNotRequired(init.inverseNotRequired),
      _updateMode(init.updateMode),
      _kind(init.kind) {}

ExplicitInverses::~ExplicitInverses() {
    while (_inverses) {
        InverseRefEntry* next = _inverses->next;
        delete _inverses;
        _inverses = next;
    }
}

void ExplicitInverses::addInverse(const InverseRefInit& init) {
    auto* entry = new InverseRefEntry{init.inverse, init.refTypeNum, init.memberTypeNum,
                                      init.constraint, _inverses};
    _inverses = entry;
    if (!_keyDictInverse && init.keyDictionary) _keyDictInverse = 1;
    if (!_narrowMemberInverse && init.narrowMember) _narrowMemberInverse = 1;
    if (!_constrainedInverse && init.constraint.classNo) _constrainedInverse = 1;
}

// ---- sub-object collections -----------------------------------------------------------------

SubObjPropDesc::SubObjPropDesc(const PropertyDescInit& init)
    : PropertyDesc(init), _subId(init.subId) {
    _directAccess = 0;
}

bool SubObjPropDesc::isValidFormat(const DskParam* cell) const {
    PFormat format = cell->header.format;
    return format == DSKOBJECTID || format == DSKSHORTOBJECTID || format == DSKNULL;
}

int SubObjPropDesc::describeStorage(KDI_ObjectElement& entry) const {
    entry.kind = KdiSkip;
    entry.offset = 0;
    entry.length = 0;
    return 0;
}

int SubObjPropDesc::makeSubObjectOid(const DskObjectId& owner, DskObjectId& oid,
                                     ProcessAgent* pa) {
    std::memset(&oid, 0, sizeof oid);
    uint16_t classNo = getClassNo();
    uint16_t ownerNo = classNumberOf(owner.classId);
    if (ownerNo >= 1280 && ownerNo <= 2047 && pa) classNo = pa->mapSubObjectClassNumber(classNo);
    oid.classId = persistentClassIdOf(classNo);
    oid.instId = owner.instId;
    oid.parClassId = owner.classId;
    oid.subLevel = _subLevel;
    oid.subId = _subId;
    copyOidLifetime(oid, owner);
    return 0;
}
