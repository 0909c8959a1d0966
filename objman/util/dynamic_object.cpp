// Property bags: declarations, values in and out of parameter cells, and
// the checks that keep a rebuilt bag from being read past its strings.
#include "dynamic_object.h"

#include <bit>
#include <cstring>
#include <new>

#include "kom_exception.h"
#include "kom_log.h"
#include "kos_assert.h"
#include "param_cells.h"

// The records and values are kept in host order, which must be the stored
// little-endian order.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr uint32_t DescSize = sizeof(KelpDynamicObject::PropertyDesc);
constexpr uint16_t DskLongReal = 42; // the eight-byte format without a name
constexpr int ErrBadParameter = 1000;
constexpr int ErrWrongLength = 1002;
constexpr int ErrTextDoesNotFit = 1035;
constexpr int ErrBytesDoNotFit = 1091;

// The place the empty text or byte value of a read points at.
char emptyValue[1] = {0};

// The size of a property's value in the values string; 0 for an
// unsupported type.
uint32_t valueSize(uint16_t type) {
    switch (type) {
    case DSKCSTRING:
    case DSKBINARY:
        return 8; // stored length, offset in the long values
    case DSKOBJECTID:
    case DSKSHORTOBJECTID:
        return 6;
    case DSKINTEGER:
    case DSKDATE:
    case DSKTIME:
    case DSKREAL:
        return 4;
    case DSKCHARACTER:
    case DSKBOOLEAN:
        return 1;
    case DSKPOINT:
    case DSKTIMESTAMP:
    case DSKREAL8:
    case DSKREAL16:
    case DskLongReal:
        return 8;
    case DSKDECIMAL:
        return 14;
    default:
        return 0;
    }
}

bool isReference(uint16_t type) {
    return type == DSKOBJECTID || type == DSKSHORTOBJECTID;
}

uint32_t readWord(const unsigned char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

void writeWord(unsigned char* p, uint32_t w) {
    std::memcpy(p, &w, 4);
}

// Whether p lies inside the size bytes at base.
bool within(const void* p, const void* base, size_t size) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base);
    return size && a >= b && a - b < size;
}

int callHandler(DskParam* cell, int op, const void* data, uint32_t length) {
    DskKelpValue& value = cell->body.kelpValue;
    if (!value.handler) return ErrBadParameter;
    void* p = const_cast<void*>(data);
    return value.handler(op, value.owner ? value.owner : cell, &p, &length);
}

// The bytes a text or byte cell holds: length bytes that belong at offset
// within the whole value (block cells carry that offset).
struct CellBytes {
    const unsigned char* bytes = nullptr;
    uint32_t length = 0;
    uint32_t offset = 0;
};

int handlerBytes(const DskParam* cell, int op, CellBytes& out) {
    const DskKelpValue& value = cell->body.kelpValue;
    if (!value.handler) return ErrBadParameter;
    void* data = nullptr;
    uint32_t length = 0;
    int rc =
        value.handler(op, value.owner ? value.owner : const_cast<DskParam*>(cell), &data, &length);
    if (rc) return rc;
    out.bytes = static_cast<const unsigned char*>(data);
    out.length = data ? length : 0;
    return 0;
}

int cellBytes(const DskParam* cell, CellBytes& out) {
    const DskBytes& body = cell->body;
    out = CellBytes{};
    switch (cell->header.format) {
    case DSKCSTRING:
        out.bytes = reinterpret_cast<const unsigned char*>(body.pText);
        out.length = body.pText ? uint32_t(std::strlen(body.pText)) : 0;
        return 0;
    case DSKSTRING:
        if (body.string.length > DSKSTRING_MAX_LENGTH) return ErrBadParameter;
        out.bytes = reinterpret_cast<const unsigned char*>(body.string.text);
        out.length = body.string.length;
        return 0;
    case DSKCHARACTER:
        out.bytes = reinterpret_cast<const unsigned char*>(&body.character);
        out.length = 1;
        return 0;
    case DSKBINARY:
        if (body.binary.length > DSKBINARY_MAX_LENGTH) return ErrBadParameter;
        out.bytes = body.binary.bytes;
        out.length = body.binary.length;
        return 0;
    case DSKCHARBLOCKPOINTER:
        if (!body.charBlockPtr.charPtr && body.charBlockPtr.length) return ErrBadParameter;
        out.bytes = reinterpret_cast<const unsigned char*>(body.charBlockPtr.charPtr);
        out.length = body.charBlockPtr.length;
        out.offset = body.charBlockPtr.offset;
        return 0;
    case DSKSTRINGBLOCK:
        if (body.stringBlock.length > DSKSTRINGBLOCK_MAX_LENGTH) return ErrBadParameter;
        out.bytes = reinterpret_cast<const unsigned char*>(body.stringBlock.text);
        out.length = body.stringBlock.length;
        out.offset = body.stringBlock.position;
        return 0;
    case DSKBINARYBLOCKPOINTER:
        if (!body.binaryBlockPtr.bytePtr && body.binaryBlockPtr.length) return ErrBadParameter;
        out.bytes = body.binaryBlockPtr.bytePtr;
        out.length = body.binaryBlockPtr.length;
        out.offset = body.binaryBlockPtr.offset;
        return 0;
    case DSKKELPSTRING:
        return handlerBytes(cell, DSKOP_TEXT_GET, out);
    case DSKKELPBINARY:
        return handlerBytes(cell, DSKOP_BYTES_GET, out);
    case DSKNULL:
        return 0;
    default:
        komLog("paramBytesLen: invalid parameter type (0x%x)", unsigned(cell->header.format));
        return ErrBadParameter;
    }
}

[[noreturn]] void throwOutOfMemory() {
    throw KomException(KomException::OutOfMemory, KOS_ERR_NO_MEMORY);
}

} // namespace

// ---------------------------------------------------------------------------
// Making and copying

KelpDynamicObject::KelpDynamicObject(const DskObjectId* parent) {
    if (parent)
        parent_ = *parent;
    else
        std::memset(&parent_, 0, sizeof parent_);
}

KelpDynamicObject::KelpDynamicObject(const KelpDynamicObject& other) = default;
KelpDynamicObject& KelpDynamicObject::operator=(const KelpDynamicObject& other) = default;
KelpDynamicObject::~KelpDynamicObject() = default;

KelpDynamicObject* KelpDynamicObject::createInstance(const DskObjectId* parent) {
    try {
        return new KelpDynamicObject(parent);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void KelpDynamicObject::deleteInstance(KelpDynamicObject* object) {
    delete object;
}

void KelpDynamicObject::cloneSelf(KelpDynamicObject& target) const {
    if (&target == this) {
        target.revision_ = 1;
        return;
    }
    target.descriptions_ = descriptions_;
    target.values_ = values_;
    target.longValues_ = longValues_;
    target.revision_ = 1;
}

void KelpDynamicObject::clear() {
    descriptions_.clear();
    values_.clear();
    longValues_.clear();
    ++revision_;
}

void KelpDynamicObject::clearValues() {
    if (values_.length()) std::memset(values_.data(), 0, values_.length());
    longValues_.clear();
    ++revision_;
}

int KelpDynamicObject::setPropertyDescriptions(const unsigned char* bytes, uint32_t length) {
    if (length % DescSize != 0 || (!bytes && length)) return KELP_ERR_PROPERTY_BAG_DAMAGED;
    descriptions_.setValue(bytes, length);
    return 0;
}

int KelpDynamicObject::setValues(const unsigned char* bytes, uint32_t length) {
    if (!bytes && length) return KELP_ERR_PROPERTY_BAG_DAMAGED;
    values_.setValue(bytes, length);
    return 0;
}

int KelpDynamicObject::setLongValues(const unsigned char* bytes, uint32_t length) {
    if (!bytes && length) return KELP_ERR_PROPERTY_BAG_DAMAGED;
    longValues_.setValue(bytes, length);
    return 0;
}

// ---------------------------------------------------------------------------
// Checked access to the three strings

int KelpDynamicObject::describe(int index, PropertyDesc& desc) const {
    if (index < 0 || uint32_t(index) >= getPropertyCount()) return KELP_ERR_PROPERTY_INDEX;
    std::memcpy(&desc, descriptions_.data() + size_t(index) * DescSize, DescSize);
    if (!std::memchr(desc.name, 0, sizeof desc.name)) return KELP_ERR_PROPERTY_BAG_DAMAGED;
    return 0;
}

int KelpDynamicObject::findProperty(const char* name, int& index) const {
    if (!name) return KELP_ERR_PROPERTY_NOT_FOUND;
    int count = int(getPropertyCount());
    for (int i = 0; i < count; ++i) {
        PropertyDesc desc;
        if (int rc = describe(i, desc)) return rc;
        if (std::strcmp(desc.name, name) == 0) {
            index = i;
            return 0;
        }
    }
    return KELP_ERR_PROPERTY_NOT_FOUND;
}

int KelpDynamicObject::valuePlace(const PropertyDesc& desc, uint32_t size,
                                  unsigned char*& place) const {
    if (uint64_t(desc.valueOffset) + size > values_.length()) return KELP_ERR_PROPERTY_BAG_DAMAGED;
    place = values_.data() + desc.valueOffset;
    return 0;
}

// The stored length and bytes of a text or binary value. A text's stored
// length counts its terminator, which must be there.
int KelpDynamicObject::longPlace(const unsigned char* value, bool text, uint32_t& stored,
                                 const unsigned char*& bytes) const {
    stored = readWord(value);
    uint32_t offset = readWord(value + 4);
    bytes = nullptr;
    if (stored == 0) return 0;
    if (uint64_t(offset) + stored > longValues_.length()) return KELP_ERR_PROPERTY_BAG_DAMAGED;
    bytes = longValues_.data() + offset;
    if (text && bytes[stored - 1] != 0) return KELP_ERR_PROPERTY_BAG_DAMAGED;
    return 0;
}

// Stores length bytes at blockOffset of a text or binary value (a text gets
// its terminator behind them). A value that no longer fits its place moves
// to a new, zeroed area at the end of the long values; the old bytes stay
// behind. The source may lie inside the long values.
int KelpDynamicObject::storeLong(unsigned char* value, bool text, const unsigned char* bytes,
                                 uint32_t blockOffset, uint32_t length) {
    uint32_t stored;
    const unsigned char* current;
    if (int rc = longPlace(value, false, stored, current)) return rc;
    uint64_t needed = uint64_t(blockOffset) + length + (text ? 1 : 0);
    if (needed > kstr_detail::MaxLength) throwOutOfMemory();
    uint32_t n = uint32_t(needed);
    uint32_t offset = readWord(value + 4);
    if (stored < n) {
        unsigned char* base = longValues_.data();
        bool inside = length && within(bytes, base, longValues_.capacity());
        size_t sourceOffset = inside ? size_t(bytes - base) : 0;
        uint32_t end = longValues_.length();
        if (uint64_t(end) + n > kstr_detail::MaxLength) throwOutOfMemory();
        longValues_.reSize(end + n);
        std::memset(longValues_.data() + end, 0, n);
        if (inside) bytes = longValues_.data() + sourceOffset;
        offset = end;
    }
    writeWord(value, n);
    writeWord(value + 4, offset);
    unsigned char* area = longValues_.data() + offset;
    if (length) std::memmove(area + blockOffset, bytes, length);
    if (text) area[n - 1] = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Declarations

int KelpDynamicObject::addProperty(const char* name, const DskObjectId* type, uint16_t typeCode,
                                   uint32_t size) {
    if (!name) return ErrBadParameter;
    if (std::strlen(name) > MaxNameLength) {
        komInfo("KelpDynamicObject::addProperty: property %s name too long", name);
        return KELP_ERR_PROPERTY_NAME_TOO_LONG;
    }
    int existing;
    int rc = findProperty(name, existing);
    if (rc == 0) {
        komLog("KelpDynamicObject::addProperty: property %s already defined", name);
        return KELP_ERR_PROPERTY_DEFINED;
    }
    if (rc != KELP_ERR_PROPERTY_NOT_FOUND) return rc;

    PropertyDesc desc;
    std::memset(&desc, 0, sizeof desc);
    std::memcpy(desc.name, name, std::strlen(name));
    desc.type = typeCode;
    if (type) {
        desc.typeClass = type->classId;
        desc.typeInstance = type->instId;
    }
    uint32_t end = values_.length();
    if (uint64_t(end) + size > kstr_detail::MaxLength) throwOutOfMemory();
    desc.valueOffset = end;
    values_.reSize(end + size);
    std::memset(values_.data() + end, 0, size);
    try {
        descriptions_.append(reinterpret_cast<const unsigned char*>(&desc), DescSize);
    } catch (...) {
        values_.reSize(end);
        throw;
    }
    ++revision_;
    return 0;
}

int KelpDynamicObject::addAttribute(const char* name, const DskObjectId* type, uint16_t typeCode) {
    uint32_t size = valueSize(typeCode);
    if (!size) {
        komLog("KelpDynamicObject::addAttribute(%s) invalid type: %d", name ? name : "",
               int(typeCode));
        return ErrBadParameter;
    }
    return addProperty(name, type, typeCode, size);
}

int KelpDynamicObject::addReference(const char* name, const DskObjectId* type) {
    return addProperty(name, type, DSKSHORTOBJECTID, valueSize(DSKSHORTOBJECTID));
}

int KelpDynamicObject::addAndSetAttributeValue(const char* name, const DskParam* cell) {
    if (!cell) return ErrBadParameter;
    if (int rc = addAttribute(name, nullptr, cell->header.format)) return rc;
    return setFromCell(int(getPropertyCount()) - 1, cell);
}

// ---------------------------------------------------------------------------
// Descriptions

int KelpDynamicObject::getPropertyCount(DskParam* cell) const {
    if (!cell) return ErrBadParameter;
    cell->header.format = DSKINTEGER;
    cell->header.more = 0;
    cell->body.integer = int32_t(getPropertyCount());
    return 0;
}

int KelpDynamicObject::getPropertyName(int index, const char** name) const {
    if (index < 0 || uint32_t(index) >= getPropertyCount()) {
        komLog("[KelpDynamicObject::getPropertyName] index out of range (%d), maxIndex=%d", index,
               int(getPropertyCount()));
        return KELP_ERR_PROPERTY_INDEX;
    }
    PropertyDesc desc;
    if (int rc = describe(index, desc)) return rc;
    if (name)
        *name = reinterpret_cast<const char*>(descriptions_.data() + size_t(index) * DescSize);
    return 0;
}

int KelpDynamicObject::getPropertyUsage(int index, unsigned* usage) const {
    PropertyDesc desc;
    if (int rc = describe(index, desc)) return rc;
    if (usage) *usage = desc.usage;
    return 0;
}

int KelpDynamicObject::getPropertyUsage(const char* name, unsigned* usage) const {
    int index;
    if (int rc = findProperty(name, index)) return rc;
    return getPropertyUsage(index, usage);
}

int KelpDynamicObject::setPropertyUsage(const char* name, unsigned usage) {
    int index;
    if (int rc = findProperty(name, index)) return rc;
    descriptions_.data()[size_t(index) * DescSize + offsetof(PropertyDesc, usage)] = uint8_t(usage);
    ++revision_;
    return 0;
}

int KelpDynamicObject::getPropertyType(int index, DskObjectId* type) const {
    PropertyDesc desc;
    if (int rc = describe(index, desc)) return rc;
    if (type) {
        std::memset(type, 0, sizeof *type);
        type->classId = desc.typeClass;
        type->instId = desc.typeInstance;
    }
    return 0;
}

int KelpDynamicObject::getPropertyType(const char* name, DskObjectId* type) const {
    int index;
    if (int rc = findProperty(name, index)) return rc;
    return getPropertyType(index, type);
}

// ---------------------------------------------------------------------------
// Values out

namespace {

int storeText(DskParam* cell, const char* text, uint32_t length, const KelpBinaryString& owner) {
    switch (cell->header.format) {
    case DSKANY:
    case DSKKELPSTRING:
    case DSKKELPBINARY:
        if (int rc = callHandler(cell, DSKOP_TEXT_SET, text, length)) return rc;
        if (cell->header.format == DSKANY) cell->header.format = DSKKELPSTRING;
        return 0;
    case DSKCSTRING: {
        // A cell still pointing into this object is pointed anew, never
        // written through.
        char* target = cell->body.pText;
        if (target && !within(target, owner.data(), owner.capacity())) {
            if (length) std::memcpy(target, text, length);
            target[length] = 0;
            return 0;
        }
        break;
    }
    case DSKCHARBLOCKPOINTER: {
        CharBlockPtr& block = cell->body.charBlockPtr;
        if (!block.charPtr || uint64_t(length) + 1 > block.capacity) return ErrTextDoesNotFit;
        if (length) std::memcpy(block.charPtr, text, length);
        block.charPtr[length] = 0;
        block.length = length;
        return 0;
    }
    default:
        break;
    }
    cell->header.format = DSKCSTRING;
    cell->body.pText = text ? const_cast<char*>(text) : emptyValue;
    return 0;
}

int storeBytes(DskParam* cell, const unsigned char* bytes, uint32_t length) {
    switch (cell->header.format) {
    case DSKANY:
    case DSKKELPSTRING:
    case DSKKELPBINARY:
        if (int rc = callHandler(cell, DSKOP_BYTES_SET, bytes, length)) return rc;
        if (cell->header.format == DSKANY) cell->header.format = DSKKELPBINARY;
        return 0;
    case DSKBINARY:
        if (length > DSKBINARY_MAX_LENGTH) return ErrBytesDoNotFit;
        cell->body.binary.length = uint16_t(length);
        if (length) std::memcpy(cell->body.binary.bytes, bytes, length);
        return 0;
    default:
        cell->header.format = DSKBINARYBLOCKPOINTER;
        cell->body.binaryBlockPtr.bytePtr = bytes ? const_cast<unsigned char*>(bytes)
                                                  : reinterpret_cast<unsigned char*>(emptyValue);
        cell->body.binaryBlockPtr.offset = 0;
        cell->body.binaryBlockPtr.length = length;
        cell->body.binaryBlockPtr.capacity = length;
        return 0;
    }
}

} // namespace

int KelpDynamicObject::getPropertyValue(int index, DskParam* cell) {
    if (!cell) return ErrBadParameter;
    PropertyDesc desc;
    if (int rc = describe(index, desc)) return rc;
    uint32_t size = valueSize(desc.type);
    if (!size) {
        komLog("KelpDynamicObject::getPropertyValue(%s) invalid attribute type %d", desc.name,
               int(desc.type));
        return ErrBadParameter;
    }
    unsigned char* value;
    if (int rc = valuePlace(desc, size, value)) return rc;

    if (desc.type == DSKCSTRING || desc.type == DSKBINARY) {
        bool text = desc.type == DSKCSTRING;
        uint32_t stored;
        const unsigned char* bytes;
        if (int rc = longPlace(value, text, stored, bytes)) return rc;
        int rc = text ? storeText(cell, reinterpret_cast<const char*>(bytes),
                                  stored ? stored - 1 : 0, longValues_)
                      : storeBytes(cell, bytes, stored);
        if (rc == 0) cell->header.more = 0;
        return rc;
    }

    DskBytes& body = cell->body;
    if (isReference(desc.type)) {
        cell->header.format = DSKSHORTOBJECTID;
        std::memcpy(&body.shortOid, value, sizeof body.shortOid);
    } else if (desc.type == DSKBOOLEAN) {
        cell->header.format = DSKBOOLEAN;
        body.boolean = value[0] ? 1 : 0;
    } else if (desc.type == DSKDECIMAL) {
        cell->header.format = DSKDECIMAL;
        std::memcpy(&body.decimal, value, sizeof body.decimal);
        body.decimal.reserved[0] = 0;
        body.decimal.reserved[1] = 0;
    } else {
        cell->header.format = desc.type;
        std::memcpy(body.bytes, value, size);
    }
    cell->header.more = 0;
    return 0;
}

int KelpDynamicObject::getPropertyValue(const char* name, DskParam* cell) {
    int index;
    if (int rc = findProperty(name, index)) return rc;
    return getPropertyValue(index, cell);
}

// ---------------------------------------------------------------------------
// Values in

int KelpDynamicObject::setFromCell(int index, const DskParam* cell) {
    if (!cell) return ErrBadParameter;
    PropertyDesc desc;
    if (int rc = describe(index, desc)) return rc;
    uint32_t size = valueSize(desc.type);
    if (!size) {
        komLog("KelpDynamicObject::_setPropertyValue(%s) invalid type: %d", desc.name,
               int(desc.type));
        return ErrBadParameter;
    }
    PFormat format = cell->header.format;
    bool longValue = desc.type == DSKCSTRING || desc.type == DSKBINARY;
    if (format != DSKNULL && !longValue) {
        bool accepted = isReference(desc.type)
                            ? (format == DSKOBJECTID || format == DSKSHORTOBJECTID)
                            : format == desc.type;
        if (!accepted) return KELP_ERR_PROPERTY_WRONG_FORMAT;
    }
    unsigned char* value;
    if (int rc = valuePlace(desc, size, value)) return rc;

    if (longValue) {
        CellBytes source;
        if (int rc = cellBytes(cell, source)) return rc;
        if (int rc = storeLong(value, desc.type == DSKCSTRING, source.bytes, source.offset,
                               source.length))
            return rc;
    } else {
        std::memcpy(value, cell->body.bytes, size);
    }
    ++revision_;
    return 0;
}

int KelpDynamicObject::setRaw(int index, uint32_t length, const void* bytes) {
    PropertyDesc desc;
    if (int rc = describe(index, desc)) return rc;
    uint32_t size = valueSize(desc.type);
    if (!size) {
        komLog("KelpDynamicObject::_setPropertyValue(%s) invalid type: %d", desc.name,
               int(desc.type));
        return ErrBadParameter;
    }
    if (!bytes && length) return ErrBadParameter;
    unsigned char* value;
    if (int rc = valuePlace(desc, size, value)) return rc;
    const unsigned char* source = static_cast<const unsigned char*>(bytes);
    if (desc.type == DSKCSTRING || desc.type == DSKBINARY) {
        if (int rc = storeLong(value, desc.type == DSKCSTRING, source, 0, length)) return rc;
    } else {
        if (length > size) return ErrWrongLength;
        if (length) std::memmove(value, source, length);
    }
    ++revision_;
    return 0;
}

int KelpDynamicObject::setPropertyValue(int index, const DskParam* cell) {
    return setFromCell(index, cell);
}

int KelpDynamicObject::setPropertyValue(const char* name, const DskParam* cell) {
    int index;
    if (int rc = findProperty(name, index)) return rc;
    return setFromCell(index, cell);
}

int KelpDynamicObject::setPropertyValue(int index, uint32_t length, const void* bytes) {
    return setRaw(index, length, bytes);
}

int KelpDynamicObject::setPropertyValue(const char* name, uint32_t length, const void* bytes) {
    int index;
    if (int rc = findProperty(name, index)) return rc;
    return setRaw(index, length, bytes);
}

int KelpDynamicObject::setPropertyValue(int index, const char* name, uint16_t, uint32_t length,
                                        const void* bytes) {
    PropertyDesc desc;
    if (int rc = describe(index, desc)) return rc;
    if (name && std::strcmp(name, desc.name) != 0) return KELP_ERR_PROPERTY_NAME_MISMATCH;
    return setRaw(index, length, bytes);
}

// ---------------------------------------------------------------------------
// Parameter lists

int KelpDynamicObject::copyToDskParamList(DskParam* list, ShortDskParam* array, int arraySize) {
    uint32_t count = getPropertyCount();
    if (!list || (!array && count)) return ErrBadParameter;
    if (arraySize < 0 || count > uint32_t(arraySize))
        kosAssertFail("Assertion failed", "getPropertyCount() <= paramArraySize", KELP_MODULE,
                      __FILE__, __LINE__);
    KOS_ASSERT(count <= DSKPARAMLIST_MAX_ENTRIES);
    for (uint32_t i = 0; i < count; ++i) {
        // Only the short forms are written into these cells.
        DskParam* entry = reinterpret_cast<DskParam*>(&array[i]);
        paramCreateKelpAny(entry);
        if (int rc = getPropertyValue(int(i), entry)) return rc;
        list->header.format = DSKPARAMLIST;
        list->header.usage = USAGE_CONSTANT;
        list->header.more = 0;
        list->body.parameterList.param[i] = entry;
        list->body.parameterList.entries = uint16_t(i + 1);
    }
    return 0;
}

int KelpDynamicObject::copyFromDskParamList(DskParam* list) {
    uint32_t count = getPropertyCount();
    for (uint32_t i = 0; i < count; ++i) {
        if (!list || list->header.format != DSKPARAMLIST || list->body.parameterList.entries <= i)
            break;
        DskParam* entry = list->body.parameterList.param[i];
        if (!entry) continue;
        PropertyDesc desc;
        if (describe(int(i), desc) == 0 && (entry->header.usage > 1 || desc.usage > 1))
            setFromCell(int(i), entry); // a failure leaves the property as it was
        paramDeleteKelpAny(entry);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Identity

bool KelpDynamicObject::operator==(const KelpDynamicObject& other) const {
    const DskObjectId& a = parent_;
    const DskObjectId& b = other.parent_;
    return a.classId == b.classId && a.instId == b.instId && a.parClassId == b.parClassId &&
           a.subLevel == b.subLevel && a.subId == b.subId;
}

uint32_t KelpDynamicObject::hash() const {
    return (uint32_t(parent_.instId) << 16) | parent_.classId;
}
