// Data interchange between hosts (library komkdi): host data descriptions,
// byte order, and the conversion of values, parameter cells and object
// buffers for a peer whose representation differs from this host's.
//
// Host data descriptions. Every node describes its representation in a
// 116-byte KDI_HostDataDescription, sends it to its peer when a connection
// starts and registers the one the peer sends back. A handle is the pointer to
// a registered copy; equal descriptions share one registered copy, so equal
// handles mean equal representations and callers copy data instead of
// converting it. The converters require two different handles (equal
// handles are a contract violation), except kdiConvertDskParam, which copies.
//
// Exchanged forms. Converters read and write packed records in the stored
// layout, each host in its own byte order and character width: a cell is
// its 4-byte header and its stored body, never the in-memory DskParam (whose
// pointer fields are 64 bits wide). Where the stored layout has an address
// field (formats 1, 14, 34 and the feature-name record) it is converted as a
// 32-bit value, and where the converter itself would set it to an address it
// writes 0 instead: the text it stood for follows inline.
//
// Lengths. Fixed-size records report the bytes consumed and written in the
// two lengths (outputs only). Records that carry a count or a length (lists,
// texts, byte strings, cells, object data) also READ the two lengths: on
// entry the source length is the number of bytes available at the source and
// the destination length the room at the destination; nothing is read or
// written outside them. A count or length that runs past its cell body or
// past the bytes available is refused with KdiErrMalformed; a destination
// without room for the result gives KdiErrBufferTooSmall with the needed
// length in destinationLength (cells) or in the buffer's length field
// (object buffers).
#pragma once

#include <cstddef>
#include <cstdint>

#include "code_page.h"
#include "dsk_param.h"
#include "dsk_types.h"
#include "kos_export.h"

// ---------------------------------------------------------------------------
// Error numbers of the library (the code-page results 5705 to 5710 are in
// code_page.h).
enum : int {
    KdiErrOutOfMemory = 5700,     // a description could not be allocated
    KDI_INVALID_CLASSID = 5701,   // no description for a class, collection class or dictionary
    KdiErrMalformed = 5702,       // a count or length does not fit its cell or buffer
    KdiErrNotConvertible = 5703,  // a format or kind this library cannot convert
    KdiErrNotArray = 5704,        // a data-array conversion without an array description
    KdiErrBufferTooSmall = 3115,  // the destination cannot hold the converted object
    KdiErrMoreAndReplaced = 5709, // more characters, and some replaced by the substitute
};

// ---------------------------------------------------------------------------
// Host data descriptions

#pragma pack(push, 1)

// One type entry: its kind (the entry's index), byte order (1 least
// significant byte first, 2 most significant first, 3 not applicable), the
// size of one value in bytes (0: variable or none) and the alignment.
struct KdiTypeEntry {
    uint8_t kind;
    uint8_t byteOrder;
    uint8_t size;
    uint8_t alignment;
};

// A host's data representation. The reference count is in host order and
// means something only inside the registry; equality compares the 112
// bytes of type entries. Entry 25, which the layout leaves all zero, holds
// this build's pointer width in its size byte (byte 106 of the record), so
// hosts of different pointer widths never count as equal.
struct KDI_HostDataDescription {
    uint32_t referenceCount;
    KdiTypeEntry types[28];
};

#pragma pack(pop)

static_assert(sizeof(KdiTypeEntry) == 4);
static_assert(sizeof(KDI_HostDataDescription) == 116);
static_assert(offsetof(KDI_HostDataDescription, types) == 4);

// Kinds of the type entries; object descriptions use the same codes.
enum : uint32_t {
    KdiBinary = 0,
    KdiByte = 1,
    KdiInt16 = 2,
    KdiInt32 = 3,
    KdiInt64 = 4,
    KdiReal4 = 5,
    KdiReal8 = 6,
    KdiReal16 = 7,
    KdiArray = 8,
    KdiObjectId = 9,
    KdiShortObjectId = 10,
    KdiStringRef = 15, // reference to a string large object
    KdiBinaryRef = 16, // reference to a binary large object
    KdiPoint = 17,
    KdiTimeStamp = 18,
    KdiDecimal = 19,
    KdiNoData = 20,
    KdiSkip = 21,
    KdiOidKey = 24,
    KdiString = 25,
    KdiCharacter = 26,
    KdiByte2 = 27,
    KdiKindCount = 28,
};

enum : uint8_t { KdiLittleEndian = 1, KdiBigEndian = 2, KdiNoByteOrder = 3 };

// Byte 106 of a description: the pointer width of the host.
constexpr unsigned KdiPointerWidthEntry = 25;

// This host's description (built on first use and registered with node 0);
// both names return the local handle, which lives as long as the library.
KOS_EXTERN_C KDI_HostDataDescription* kdiGetLocalHostDataDescription();
KOS_EXTERN_C KDI_HostDataDescription* kdiGetLocalHDDHandle();
// Registers a peer's description (the 116 bytes as received; the node
// number plays no part). Returns the registered copy, shared with every
// equal description and counted, or null when it cannot be allocated or
// describes a representation no converter can read (a character size other
// than 1, 2 or 4, a byte order other than 1 or 2 for the integers and reals,
// an identifier size other than 14).
KOS_EXTERN_C KDI_HostDataDescription*
kdiRegisterHostDataDescription(unsigned node, const KDI_HostDataDescription* description);
// Releases one reference; the last frees the copy. Null is ignored. 0.
KOS_EXTERN_C int kdiUnregisterHostDataDescription(KDI_HostDataDescription* handle);
// Equality as the registry uses it: the type entries byte for byte, and
// never while bootstrap replication is active.
KOS_EXPORT bool operator==(const KDI_HostDataDescription& a, const KDI_HostDataDescription& b);

// A registered handle as a number and back, for callers that can carry only
// an integer (the language's methods): numbers are given out at registration
// and never reused; 0 and null for an unknown number or handle.
KOS_EXTERN_C uint32_t kdiHostDataHandleNumber(const KDI_HostDataDescription* handle);
KOS_EXTERN_C KDI_HostDataDescription* kdiHostDataHandleOfNumber(uint32_t number);

KOS_EXTERN_C bool kdiIsLocalBigEndian();
KOS_EXTERN_C bool kdiIsLocalLittleEndian();

// The pointer moved up to the next multiple of the alignment that the
// description gives for the kind (an alignment of 0 or 1 leaves it).
KOS_EXTERN_C uint8_t* kdiAdjustPointerForUInt16(const KDI_HostDataDescription* handle, void* p);
KOS_EXTERN_C uint8_t* kdiAdjustPointerForInt16(const KDI_HostDataDescription* handle, void* p);
KOS_EXTERN_C uint8_t* kdiAdjustPointerForUInt32(const KDI_HostDataDescription* handle, void* p);
KOS_EXTERN_C uint8_t* kdiAdjustPointerForInt32(const KDI_HostDataDescription* handle, void* p);
KOS_EXTERN_C uint8_t* kdiAdjustPointerForReal4(const KDI_HostDataDescription* handle, void* p);
KOS_EXTERN_C uint8_t* kdiAdjustPointerForReal8(const KDI_HostDataDescription* handle, void* p);
KOS_EXTERN_C uint8_t* kdiAdjustPointerForReal16(const KDI_HostDataDescription* handle, void* p);
KOS_EXTERN_C uint8_t* kdiAdjustPointerForBinary(const KDI_HostDataDescription* handle, void* p);
KOS_EXTERN_C uint8_t* kdiAdjustPointerForString(const KDI_HostDataDescription* handle, void* p);

// Byte swapping: the value with its bytes in reverse order. The 2- and
// 4-byte integer forms are also reachable by their plain names.
KOS_EXTERN_C uint16_t kdiSwapSize2Endian(uint16_t value);
KOS_EXTERN_C uint32_t kdiSwapSize4Endian(uint32_t value);
KOS_EXPORT float kdiSwapSize4Endian(float value);
KOS_EXPORT uint64_t kdiSwapSize8Endian(uint64_t value);
KOS_EXPORT int64_t kdiSwapSize8Endian(int64_t value);
KOS_EXPORT double kdiSwapSize8Endian(double value);
// Characters are one byte in this build: returned as given.
KOS_EXPORT char kdiSwapCharacterEndian(char value);
// 16-byte reals are not supported here: calling it is a contract violation.
KOS_EXPORT long double kdiSwapSize16Endian(long double value);

KOS_EXTERN_C uint32_t kdiNetworkToHostOrderUInt32(uint32_t value);
KOS_EXTERN_C uint32_t kdiHostToNetworkOrderUInt32(uint32_t value);

// No work; kept for callers that bracket their use of the library. 0.
KOS_EXTERN_C int kdiInitialize();
KOS_EXTERN_C int kdiFinalize();

// ---------------------------------------------------------------------------
// Value and parameter conversion. Every converter has the shape
// (source host, source, source length, destination host, destination,
// destination length) and returns an error number; see "Lengths" above for
// which lengths are read. Identifiers are remapped while bootstrap
// replication is active (incoming when the source is not the local host).

#define KDI_CONVERTER(name)                                                                        \
    KOS_EXTERN_C int name(const KDI_HostDataDescription* sourceHost, const void* source,           \
                          unsigned& sourceLength, const KDI_HostDataDescription* destinationHost,  \
                          void* destination, unsigned& destinationLength)

// Fixed-size records: lengths are outputs.
KDI_CONVERTER(_kdiConvertUInt16);
KDI_CONVERTER(_kdiConvertInt16);
KDI_CONVERTER(_kdiConvertUInt32);
KDI_CONVERTER(_kdiConvertInt32);
KDI_CONVERTER(_kdiConvertUInt64);
KDI_CONVERTER(_kdiConvertInt64);
KDI_CONVERTER(_kdiConvertReal4);
KDI_CONVERTER(_kdiConvertReal8);
KDI_CONVERTER(_kdiConvertDskObjectId);                // 14 bytes
KDI_CONVERTER(_kdiConvertOidKey);                     // 10
KDI_CONVERTER(_kdiConvertShortDskObjectId);           // 6
KDI_CONVERTER(_kdiConvertObjectVersion);              // 10
KDI_CONVERTER(_kdiConvertVersionInfo);                // 18
KDI_CONVERTER(_kdiConvertDskHandle);                  // 6
KDI_CONVERTER(_kdiConvertDskHandleEx);                // 22
KDI_CONVERTER(_kdiConvertDskHeader);                  // 4
KDI_CONVERTER(_kdiConvertNotifyHdr);                  // 102
KDI_CONVERTER(_kdiConvertNotificationInfo);           // 122: the header and a 20-byte short cell
KDI_CONVERTER(_kdiConvertDskPoint);                   // 8
KDI_CONVERTER(_kdiConvertBinaryBlockPtr);             // 16
KDI_CONVERTER(_kdiConvertCharBlockPtr);               // 16
KDI_CONVERTER(_kdiConvertKomClassFeature);            // 4
KDI_CONVERTER(_kdiConvertKomInterfaceFeature);        // 4
KDI_CONVERTER(_kdiConvertKomPrimFeature);             // 6
KDI_CONVERTER(_kdiConvertKomClassFeatureLevelHandle); // 9, the handle written as 0
KDI_CONVERTER(_kdiConvertDskTime);                    // 4
KDI_CONVERTER(_kdiConvertDskDate);                    // 4
KDI_CONVERTER(_kdiConvertDskTimeStamp);               // 8
KDI_CONVERTER(_kdiConvertDskDecimal);                 // 14
KDI_CONVERTER(_kdiConvertKomPropertyDesc);            // the first 29 bytes of a 62-byte record
KDI_CONVERTER(_kdiConvertDbControlInfo);              // 129
KDI_CONVERTER(_kdiConvertDbMethodDesc);               // 8

// Records with a count or a length: lengths are read (available bytes and
// room) and written (bytes consumed and written).
KDI_CONVERTER(_kdiConvertOidKeyList);           // at most 51 keys
KDI_CONVERTER(_kdiConvertShortDskObjectIdList); // at most 86 identifiers
KDI_CONVERTER(_kdiConvertDskParamList);         // at most 129 entry references
KDI_CONVERTER(_kdiConvertDskBufferList);        // at most 129
KDI_CONVERTER(_kdiConvertIntegerList);          // at most 129
KDI_CONVERTER(_kdiConvertDskString);            // text of at most 514 bytes on either side
KDI_CONVERTER(_kdiConvertDskBinary);            // at most 518 bytes
KDI_CONVERTER(_kdiConvertDskStringBlock);       // text of at most 514 bytes on either side
KDI_CONVERTER(_kdiConvertKomFeatureNameHandle); // 8 bytes, then the text and its NUL

// One parameter cell in its exchanged form; copies when the handles are
// equal. Inline bodies are bounded by the stored body (520 bytes); formats 1,
// 25 and 33 carry their text or bytes inline after the body's words. A
// format without a conversion (30, 38, 45, 48, 22 between different hosts,
// codes no cell uses) converts the header only, reports 4 and 4, and
// returns KdiErrNotConvertible.
KDI_CONVERTER(kdiConvertDskParam);

// ---------------------------------------------------------------------------
// Object descriptions and object buffer conversion

#pragma pack(push, 1)

// One element of an object description. For kind 15 and 16 the first two
// bytes of length hold the sub-object number and the sub-level of the large
// object; for kind 8 (the array marker) its low 16 bits hold the number of
// elements of one array entry.
struct KDI_ObjectElement {
    uint32_t kind;
    uint32_t offset; // in the local object data
    uint32_t length; // bytes as supplied; characters for kind 25 once registered
};

// The layout of an object's data (44-byte header, then count elements). The
// caller fills count and the elements; the library computes the rest in its
// own copy. With an array: the fixed elements, the marker, one element
// whose offset locates the u32 entry count in the local data, then the
// elements of one entry. A data-array description is the marker followed by
// the elements of one entry (the count is passed by the caller).
struct KDI_ObjectDescription {
    uint32_t fixedLength;        // local format
    uint32_t peerFixedLength[4]; // for character sizes 1 to 4; 0 until computed
    uint32_t peerEntryLength[4];
    uint32_t entryLength; // local format
    uint16_t count;
    uint16_t suppliedCount; // class descriptions: the count as supplied
    // count KDI_ObjectElement records follow.

    KDI_ObjectElement* elements() { return reinterpret_cast<KDI_ObjectElement*>(this + 1); }
    const KDI_ObjectElement* elements() const {
        return reinterpret_cast<const KDI_ObjectElement*>(this + 1);
    }
    static constexpr size_t sizeFor(unsigned count) {
        return sizeof(KDI_ObjectDescription) + size_t(count) * sizeof(KDI_ObjectElement);
    }
};

#pragma pack(pop)

static_assert(sizeof(KDI_ObjectElement) == 12);
static_assert(sizeof(KDI_ObjectDescription) == 44);
static_assert(offsetof(KDI_ObjectDescription, count) == 40);

// Object buffers (DskBuffer, owned by the object cache) are handled as
// bytes: a 43-byte header, then the data. The object length counts the
// 14-byte identifier and the data.
constexpr unsigned KdiBufferHeaderSize = 43;
constexpr unsigned KdiBufferLengthOffset = 5;
constexpr unsigned KdiBufferOidOffset = 29;
constexpr unsigned KdiObjectIdSize = 14;
constexpr uint16_t KdiDynaDictClassNumber = 514;

// Registration: 0, KdiErrOutOfMemory, or KdiErrNotConvertible for a
// description with kinds that objects cannot hold (9, 11 to 14, 22, 23, 28
// and above) or an array marker without its elements.
KOS_EXTERN_C int kdiRegisterClassDescription(uint16_t classNumber,
                                             const KDI_ObjectDescription* description);
KOS_EXTERN_C int kdiDeleteClassDescription(uint16_t classNumber);
KOS_EXTERN_C int kdiRegisterCollBlockDescription(uint16_t classNumber,
                                                 const KDI_ObjectDescription* description);
KOS_EXTERN_C int kdiDeleteCollBlockDescription(uint16_t classNumber);
KOS_EXTERN_C int kdiRegisterDynaDictDescription(const OidKey& key,
                                                const KDI_ObjectDescription* description);
KOS_EXTERN_C int kdiDeleteDynaDictDescription(const OidKey& key);
KOS_EXTERN_C int kdiRegisterDataDescription(const KDI_ObjectDescription* description,
                                            KDI_ObjectDescription** registered);
KOS_EXTERN_C int kdiDeleteDataDescription(KDI_ObjectDescription* registered);
// The same, for callers that bind by plain name (the key by value).
KOS_EXTERN_C int kdiRegisterClassDescr(uint16_t classNumber,
                                       const KDI_ObjectDescription* description);
KOS_EXTERN_C int kdiDeleteClassDescr(uint16_t classNumber);
KOS_EXTERN_C int kdiRegisterDataDescr(const KDI_ObjectDescription* description,
                                      KDI_ObjectDescription** registered);
KOS_EXTERN_C int kdiDeleteDataDescr(KDI_ObjectDescription* registered);
KOS_EXTERN_C int _kdiRegisterDynaDictDescr(OidKey key, const KDI_ObjectDescription* description);
KOS_EXTERN_C int _kdiDeleteDynaDictDescr(OidKey key);

// Object data (without the buffer header). ToRemoteFormat converts local
// data into the peer's format, FromRemoteFormat the peer's into local
// format; the peer handle must not be the local handle. The lengths are read
// and written. Results: 0; 5706, 5708, 5709 text warnings (the data is
// converted with substitutes); KDI_INVALID_CLASSID; KdiErrNotArray;
// KdiErrMalformed; KdiErrNotConvertible; KdiErrBufferTooSmall.
#define KDI_OBJECT_CONVERTER(name, ...)                                                            \
    KOS_EXTERN_C int name(const KDI_HostDataDescription* peerHost, __VA_ARGS__,                    \
                          const void* source, unsigned& sourceLength, void* destination,           \
                          unsigned& destinationLength)

KDI_OBJECT_CONVERTER(_kdiConvertClassObjectToRemoteFormat, const DskObjectId& oid);
KDI_OBJECT_CONVERTER(_kdiConvertClassObjectFromRemoteFormat, const DskObjectId& oid);
KDI_OBJECT_CONVERTER(_kdiConvertCollBlockToRemoteFormat, uint16_t classNumber);
KDI_OBJECT_CONVERTER(_kdiConvertCollBlockFromRemoteFormat, uint16_t classNumber);
KDI_OBJECT_CONVERTER(_kdiConvertDynaDictToRemoteFormat, const OidKey& key);
KDI_OBJECT_CONVERTER(_kdiConvertDynaDictFromRemoteFormat, const OidKey& key);
KDI_OBJECT_CONVERTER(_kdiConvertDataObjectToRemoteFormat, const KDI_ObjectDescription* description);
KDI_OBJECT_CONVERTER(_kdiConvertDataObjectFromRemoteFormat,
                     const KDI_ObjectDescription* description);
KDI_OBJECT_CONVERTER(_kdiConvertDataArrayToRemoteFormat, const KDI_ObjectDescription* description,
                     uint16_t entryCount);
KDI_OBJECT_CONVERTER(_kdiConvertDataArrayFromRemoteFormat, const KDI_ObjectDescription* description,
                     uint16_t entryCount);

// Converts the 43-byte header of an object buffer. sourceLength is read
// (the bytes available at the source: 43, or the whole buffer where the
// length of a collection block must be recomputed) and set to 43;
// destinationLength is set to 43. Without lengthField the object length is
// adjusted to the destination's format; with it the length is converted
// unchanged and *lengthField receives the address of the destination's
// 4-byte length field (a byte address: the field is not aligned).
KOS_EXTERN_C int _kdiConvertDskBuffer(const KDI_HostDataDescription* sourceHost, const void* source,
                                      unsigned& sourceLength,
                                      const KDI_HostDataDescription* destinationHost,
                                      void* destination, unsigned& destinationLength,
                                      uint8_t** lengthField);
// Converts a whole object buffer, header and data. sourceLength is read
// (the bytes of the source buffer) and written, destinationLength written;
// the room at the destination is the object length found in the
// destination's length field (in local order) on entry. When it is too
// small the needed object length is put there and KdiErrBufferTooSmall
// returned, nothing converted. Other non-zero results go through the
// thread's conversion-error callback, whose answer is returned.
KOS_EXTERN_C int _kdiConvertClassObject(const KDI_HostDataDescription* sourceHost,
                                        const DskBuffer* source, unsigned& sourceLength,
                                        const KDI_HostDataDescription* destinationHost,
                                        DskBuffer* destination, unsigned& destinationLength);
// The object length the buffer's object takes in the destination's format
// (the buffer is in the source's format and holds its whole object).
KOS_EXTERN_C unsigned _kdiRemoteObjectSize(const KDI_HostDataDescription* sourceHost,
                                           const KDI_HostDataDescription* destinationHost,
                                           const DskBuffer* buffer);

// Conversion errors are reported to a callback registered per thread.
struct KDIErrorInfo;
using KDIConversionErrorCB = int (*)(KDIErrorInfo* registration, DskObjectId oid, unsigned offset,
                                     int error);
struct KDIErrorInfo {
    KDIConversionErrorCB callback;
    DskBuffer* buffer; // the buffer being converted, as the caller recorded it
};
// 0; 1 when the callback is null or the thread already has a registration.
// The registration record stays the caller's and must outlive it.
KOS_EXTERN_C int kdiRegisterConversionErrorCB(KDIErrorInfo* registration,
                                              KDIConversionErrorCB callback);
KOS_EXTERN_C void kdiSetConversionErrorCBDskBuffer(DskBuffer* buffer);
// callback(registration, oid, offset, error) when the thread has one, else error.
KOS_EXTERN_C int kdiInvokeConversionErrorCB(DskObjectId oid, unsigned offset, int error,
                                            unsigned length);
KOS_EXTERN_C int kdiUnregisterConversionErrorCB();

// External methods (receiver, parameter cell, result cell). convertIt
// converts the receiver through the host description named by the first
// list entry (an Integer holding a handle number, kdiHostDataHandleNumber)
// and back, hands the converted buffer to the second entry (a format-33
// cell) and sets the result's integer: 0 unchanged, 2 changed, 1 wrong
// parameters. The other two do nothing.
KOS_EXTERN_C int convertIt(DskBuffer* receiver, DskParam* parameter, DskParam* result);
KOS_EXTERN_C int kdiDataBufferSize(DskBuffer* receiver, DskParam* parameter, DskParam* result);
KOS_EXTERN_C int kdiGetRemoteBufferSize(DskBuffer* receiver, DskParam* parameter, DskParam* result);
