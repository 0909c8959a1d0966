// A property bag whose properties are declared at run time. Its whole state
// is three byte strings (the 80-byte property descriptions, the fixed-size
// values, and the bytes of text and binary values), the identifier of the
// object it belongs to and a revision, so that it can be sent between nodes
// or stored as three blobs and rebuilt on the other side. Values go in and
// out as parameter cells.
//
// A rebuilt bag is never trusted: every access checks the description's
// name, its value offset and the stored place of a text or binary value
// against the lengths of the strings, and refuses a damaged bag with
// KELP_ERR_PROPERTY_BAG_DAMAGED instead of reading past its end.
//
// An object belongs to one thread at a time. Growing a string throws the
// string heap's KomException (-100). Cells handed in are the caller's; a
// cell that receives a text or bytes by reference (a nul-terminated string
// cell or a byte block cell made by a read) points into this object and is
// valid until the object next changes. A read into a nul-terminated string
// cell that points at a buffer copies into that buffer, so never read into a
// cell that still points into an object's earlier state: use a fresh cell.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsk_param.h"
#include "kelp_string.h"
#include "komutil_heap.h"
#include "kos_export.h"

// Error numbers of the property bag.
enum : int {
    KELP_ERR_PROPERTY_NOT_FOUND = 1011,
    KELP_ERR_PROPERTY_INDEX = 1423,
    KELP_ERR_PROPERTY_NAME_TOO_LONG = 1425,
    KELP_ERR_PROPERTY_WRONG_FORMAT = 1426,
    KELP_ERR_PROPERTY_NAME_MISMATCH = 1427,
    KELP_ERR_PROPERTY_BAG_DAMAGED = 1430,
    KELP_ERR_PROPERTY_DEFINED = 1433,
};

class KOS_EXPORT KelpDynamicObject {
public:
    KOS_HEAP_OPERATORS(komutilHeap())

    static constexpr unsigned MaxNameLength = 64;

    // One property, as it lies in the descriptions string (little-endian,
    // every byte defined).
    struct __attribute__((packed)) PropertyDesc {
        char name[MaxNameLength + 1]; // zero-filled
        uint8_t usage;
        uint16_t type; // format code of the value
        ClassID typeClass;
        InstanceID typeInstance;
        uint16_t zero;
        uint32_t valueOffset; // in the values string
    };

    // A null parent gives an all-zero identifier.
    explicit KelpDynamicObject(const DskObjectId* parent = nullptr);
    KelpDynamicObject(const KelpDynamicObject& other);
    KelpDynamicObject& operator=(const KelpDynamicObject& other);
    virtual ~KelpDynamicObject();

    // A new object from the library's heap, or null.
    static KelpDynamicObject* createInstance(const DskObjectId* parent);
    // Destroys and frees an object of createInstance; null is ignored.
    static void deleteInstance(KelpDynamicObject* object);

    // The target takes copies of the three strings and revision 1.
    void cloneSelf(KelpDynamicObject& target) const;
    // Empties all three strings.
    void clear();
    // Zeroes every value and empties the long values; the properties stay.
    void clearValues();

    // The serialised state. The setters replace a string as it is (the
    // revision stays); descriptions must be a whole number of records, else
    // KELP_ERR_PROPERTY_BAG_DAMAGED and nothing changes.
    const KelpBinaryString& getPropertyDescriptions() const { return descriptions_; }
    const KelpBinaryString& getValues() const { return values_; }
    const KelpBinaryString& getLongValues() const { return longValues_; }
    int setPropertyDescriptions(const unsigned char* bytes, uint32_t length);
    int setValues(const unsigned char* bytes, uint32_t length);
    int setLongValues(const unsigned char* bytes, uint32_t length);
    uint32_t getRevision() const { return revision_; }
    void setRevision(uint32_t revision) { revision_ = revision; }
    const DskObjectId& getParentOid() const { return parent_; }

    // Declarations. type is the property's type (its class identifier and
    // instance number are kept) or null; typeCode is a format code of the
    // value table, else 1000.
    int addAttribute(const char* name, const DskObjectId* type, uint16_t typeCode);
    int addReference(const char* name, const DskObjectId* type);
    // Declares a property of the cell's format and sets it from the cell.
    int addAndSetAttributeValue(const char* name, const DskParam* cell);

    uint32_t getPropertyCount() const { return descriptions_.length() / sizeof(PropertyDesc); }
    // Makes the cell an Integer holding the count; its usage stays.
    int getPropertyCount(DskParam* cell) const;
    // The name inside the descriptions, valid until they change.
    int getPropertyName(int index, const char** name) const;
    int getPropertyUsage(const char* name, unsigned* usage) const;
    int getPropertyUsage(int index, unsigned* usage) const;
    int setPropertyUsage(const char* name, unsigned usage);
    // 14 bytes, zero but for the type's class identifier and instance number.
    int getPropertyType(const char* name, DskObjectId* type) const;
    int getPropertyType(int index, DskObjectId* type) const;

    // Reads a value into a cell; the cell's usage stays. A nul-terminated
    // string cell that already points at a buffer receives a copy of the text
    // and its terminator: the buffer must be large enough. A character block
    // receives a copy within its capacity (1035 when it does not fit).
    int getPropertyValue(const char* name, DskParam* cell);
    int getPropertyValue(int index, DskParam* cell);
    // Writes a value from a cell of the property's kind (1426 otherwise).
    int setPropertyValue(const char* name, const DskParam* cell);
    int setPropertyValue(int index, const DskParam* cell);
    // Writes length raw bytes: a text's characters without its terminator, a
    // binary's bytes, or at most the value size of the other types (1002
    // for more).
    int setPropertyValue(const char* name, uint32_t length, const void* bytes);
    int setPropertyValue(int index, uint32_t length, const void* bytes);
    // As above by index; a given name must be the indexed property's (1427).
    int setPropertyValue(int index, const char* name, uint16_t type, uint32_t length,
                         const void* bytes);

    // Makes array cell i an untyped handler-held cell holding property i's
    // value and the list cell a parameter list over those cells. The array
    // must hold a cell per property (an assertion otherwise).
    int copyToDskParamList(DskParam* list, ShortDskParam* array, int arraySize);
    // Sets each property from the list entry of its index when either usage
    // is above 1, and frees the entries' handler-held items.
    int copyFromDskParamList(DskParam* list);

    // Identity: the parent identifier without its edition.
    bool operator==(const KelpDynamicObject& other) const;
    bool operator!=(const KelpDynamicObject& other) const { return !(*this == other); }
    uint32_t hash() const;

private:
    int addProperty(const char* name, const DskObjectId* type, uint16_t typeCode,
                    uint32_t valueSize);
    int describe(int index, PropertyDesc& desc) const;
    int findProperty(const char* name, int& index) const;
    int valuePlace(const PropertyDesc& desc, uint32_t size, unsigned char*& place) const;
    int longPlace(const unsigned char* value, bool text, uint32_t& stored,
                  const unsigned char*& bytes) const;
    int storeLong(unsigned char* value, bool text, const unsigned char* bytes, uint32_t blockOffset,
                  uint32_t length);
    int setFromCell(int index, const DskParam* cell);
    int setRaw(int index, uint32_t length, const void* bytes);

    KelpBinaryString descriptions_;
    KelpBinaryString values_;
    KelpBinaryString longValues_;
    DskObjectId parent_;
    uint32_t revision_ = 0;
};

static_assert(sizeof(KelpDynamicObject::PropertyDesc) == 80);
static_assert(offsetof(KelpDynamicObject::PropertyDesc, usage) == 65);
static_assert(offsetof(KelpDynamicObject::PropertyDesc, type) == 66);
static_assert(offsetof(KelpDynamicObject::PropertyDesc, typeClass) == 68);
static_assert(offsetof(KelpDynamicObject::PropertyDesc, typeInstance) == 70);
static_assert(offsetof(KelpDynamicObject::PropertyDesc, zero) == 74);
static_assert(offsetof(KelpDynamicObject::PropertyDesc, valueOffset) == 76);
