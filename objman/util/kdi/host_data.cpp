// Host data descriptions: the local description, the registry of peers'
// descriptions, byte-order tests and swapping.
#include <cstring>
#include <mutex>

#include "containers.h"
#include "kdi.h"
#include "kdi_internal.h"
#include "kom_log.h"
#include "komkdi_heap.h"
#include "kos_assert.h"
#include "remap_file.h"
#include "synch.h"

// The widths that stored and wire formats rely on.
static_assert(sizeof(ClassID) == 2 && sizeof(PFormat) == 2);
static_assert(sizeof(InstanceID) == 4 && sizeof(Edition) == 4);
static_assert(sizeof(DskDate) == 4 && sizeof(DskTime) == 4);
static_assert(sizeof(SubID) == 1 && sizeof(PUsage) == 1);
static_assert(sizeof(float) == 4 && sizeof(double) == 8);

namespace {

// A registered copy: the handle points at desc; the number names it for
// callers that carry only integers.
struct RegisteredHdd {
    KDI_HostDataDescription desc;
    uint32_t number;
};
static_assert(offsetof(RegisteredHdd, desc) == 0);

ThreadMutex__ hddAccessLock("hddAccessLock");
Array<RegisteredHdd, 10> registry; // guarded by hddAccessLock
uint32_t nextNumber = 1;           // guarded by hddAccessLock

std::once_flag localOnce;
KDI_HostDataDescription* localHandle = nullptr;
// Written once, inside the call_once that builds the local description.
bool bootstrapReplicate = false;

bool sameEntries(const KDI_HostDataDescription& a, const KDI_HostDataDescription& b) {
    return !bootstrapReplicate && std::memcmp(a.types, b.types, sizeof a.types) == 0;
}

RegisteredHdd* findLocked(const KDI_HostDataDescription* handle) {
    for (uint32_t i = 0; i < registry.size(); ++i)
        if (&registry[i]->desc == handle) return registry[i];
    return nullptr;
}

KDI_HostDataDescription* registerCopy(const KDI_HostDataDescription& description) {
    KosLockGuard<ThreadMutex__> guard(hddAccessLock);
    for (uint32_t i = 0; i < registry.size(); ++i) {
        RegisteredHdd* entry = registry[i];
        if (sameEntries(entry->desc, description)) {
            ++entry->desc.referenceCount;
            return &entry->desc;
        }
    }
    auto* entry = static_cast<RegisteredHdd*>(komkdiHeap().alloc(sizeof(RegisteredHdd), true));
    if (!entry) {
        komLog("kdiRegisterHostDataDescription: failed to allocate local HostDataDescription");
        return nullptr;
    }
    std::memcpy(&entry->desc, &description, sizeof description);
    entry->desc.referenceCount = 1;
    entry->number = nextNumber++;
    try {
        registry.add(entry);
    } catch (const std::bad_alloc&) {
        komkdiHeap().free(entry);
        komLog("kdiRegisterHostDataDescription: failed to allocate local HostDataDescription");
        return nullptr;
    }
    return &entry->desc;
}

void buildLocal() {
    const uint8_t o = kdiIsLocalBigEndian() ? KdiBigEndian : KdiLittleEndian;
    const uint8_t na = KdiNoByteOrder;
    // {byte order, size, alignment} by kind.
    static const uint8_t table[KdiKindCount][3] = {
        {na, 0, 1}, {na, 1, 1}, {0, 2, 1},  {0, 4, 1},  {0, 8, 1}, {0, 4, 1},  {0, 8, 1},
        {0, 16, 1}, {0, 0, 0},  {0, 14, 1}, {0, 6, 1},  {0, 4, 1}, {0, 6, 1},  {0, 43, 1},
        {0, 0, 1},  {0, 8, 1},  {0, 8, 1},  {0, 8, 1},  {0, 8, 1}, {0, 14, 1}, {na, 0, 0},
        {na, 0, 0}, {0, 10, 1}, {0, 18, 1}, {0, 10, 1}, {0, 0, 0}, {na, 1, 1}, {na, 1, 1},
    };
    KDI_HostDataDescription local;
    std::memset(&local, 0, sizeof local);
    for (unsigned k = 0; k < KdiKindCount; ++k) {
        local.types[k].kind = uint8_t(k);
        local.types[k].byteOrder = table[k][0] ? table[k][0] : o;
        local.types[k].size = table[k][1];
        local.types[k].alignment = table[k][2];
    }
    // Entry 25 is all zero but for the pointer width.
    local.types[KdiPointerWidthEntry] = KdiTypeEntry{0, 0, uint8_t(sizeof(void*)), 0};
    bootstrapReplicate = isBootStrapReplicate();
    localHandle = registerCopy(local);
    KOS_ASSERT_MSG("local host data description not registered", localHandle != nullptr);
}

// A peer's description must describe a representation the converters read.
bool isReadable(const KDI_HostDataDescription& d) {
    for (unsigned k = KdiInt16; k <= KdiReal8; ++k)
        if (d.types[k].byteOrder != KdiLittleEndian && d.types[k].byteOrder != KdiBigEndian)
            return false;
    const KdiTypeEntry& c = d.types[KdiCharacter];
    if (c.size != 1 && c.size != 2 && c.size != 4) return false;
    if (c.size > 1 && c.byteOrder != KdiLittleEndian && c.byteOrder != KdiBigEndian) return false;
    return d.types[KdiObjectId].size == KdiObjectIdSize;
}

uint8_t* adjust(const KDI_HostDataDescription* handle, void* p, unsigned kind) {
    if (!handle) handle = kdiGetLocalHDDHandle();
    const unsigned alignment = handle->types[kind].alignment;
    auto* bytes = static_cast<uint8_t*>(p);
    if (alignment <= 1) return bytes;
    const unsigned r = unsigned(reinterpret_cast<uintptr_t>(p) % alignment);
    return r ? bytes + alignment - r : bytes;
}

} // namespace

bool kdiBootstrapReplicate() {
    kdiGetLocalHDDHandle();
    return bootstrapReplicate;
}

KDI_HostDataDescription* kdiGetLocalHDDHandle() {
    std::call_once(localOnce, buildLocal);
    return localHandle;
}

KDI_HostDataDescription* kdiGetLocalHostDataDescription() {
    return kdiGetLocalHDDHandle();
}

KDI_HostDataDescription*
kdiRegisterHostDataDescription(unsigned node, const KDI_HostDataDescription* description) {
    kdiGetLocalHDDHandle();
    if (!description) return nullptr;
    if (!isReadable(*description)) {
        komLog("kdiRegisterHostDataDescription: node %u sent a host data description that cannot "
               "be converted",
               node);
        return nullptr;
    }
    return registerCopy(*description);
}

int kdiUnregisterHostDataDescription(KDI_HostDataDescription* handle) {
    if (!handle) return 0;
    KosLockGuard<ThreadMutex__> guard(hddAccessLock);
    RegisteredHdd* entry = findLocked(handle);
    if (!entry) return 0;
    // The library keeps its own reference to the local description.
    if (entry->desc.referenceCount == 1 && handle == localHandle) return 0;
    if (--entry->desc.referenceCount == 0) {
        registry.remove(entry);
        komkdiHeap().free(entry);
    }
    return 0;
}

bool operator==(const KDI_HostDataDescription& a, const KDI_HostDataDescription& b) {
    kdiGetLocalHDDHandle();
    return sameEntries(a, b);
}

uint32_t kdiHostDataHandleNumber(const KDI_HostDataDescription* handle) {
    kdiGetLocalHDDHandle();
    KosLockGuard<ThreadMutex__> guard(hddAccessLock);
    RegisteredHdd* entry = findLocked(handle);
    return entry ? entry->number : 0;
}

KDI_HostDataDescription* kdiHostDataHandleOfNumber(uint32_t number) {
    kdiGetLocalHDDHandle();
    KosLockGuard<ThreadMutex__> guard(hddAccessLock);
    for (uint32_t i = 0; i < registry.size(); ++i)
        if (registry[i]->number == number) return &registry[i]->desc;
    return nullptr;
}

bool kdiIsLocalBigEndian() {
    const uint16_t one = 1;
    uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 0;
}

bool kdiIsLocalLittleEndian() {
    return !kdiIsLocalBigEndian();
}

uint8_t* kdiAdjustPointerForUInt16(const KDI_HostDataDescription* h, void* p) {
    return adjust(h, p, KdiInt16);
}
uint8_t* kdiAdjustPointerForInt16(const KDI_HostDataDescription* h, void* p) {
    return adjust(h, p, KdiInt16);
}
uint8_t* kdiAdjustPointerForUInt32(const KDI_HostDataDescription* h, void* p) {
    return adjust(h, p, KdiInt32);
}
uint8_t* kdiAdjustPointerForInt32(const KDI_HostDataDescription* h, void* p) {
    return adjust(h, p, KdiInt32);
}
uint8_t* kdiAdjustPointerForReal4(const KDI_HostDataDescription* h, void* p) {
    return adjust(h, p, KdiReal4);
}
uint8_t* kdiAdjustPointerForReal8(const KDI_HostDataDescription* h, void* p) {
    return adjust(h, p, KdiReal8);
}
uint8_t* kdiAdjustPointerForReal16(const KDI_HostDataDescription* h, void* p) {
    return adjust(h, p, KdiReal16);
}
uint8_t* kdiAdjustPointerForBinary(const KDI_HostDataDescription* h, void* p) {
    return adjust(h, p, KdiBinary);
}
uint8_t* kdiAdjustPointerForString(const KDI_HostDataDescription*, void* p) {
    return static_cast<uint8_t*>(p);
}

uint16_t kdiSwapSize2Endian(uint16_t value) {
    return __builtin_bswap16(value);
}
uint32_t kdiSwapSize4Endian(uint32_t value) {
    return __builtin_bswap32(value);
}
float kdiSwapSize4Endian(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    bits = __builtin_bswap32(bits);
    std::memcpy(&value, &bits, 4);
    return value;
}
uint64_t kdiSwapSize8Endian(uint64_t value) {
    return __builtin_bswap64(value);
}
int64_t kdiSwapSize8Endian(int64_t value) {
    return int64_t(__builtin_bswap64(uint64_t(value)));
}
double kdiSwapSize8Endian(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    bits = __builtin_bswap64(bits);
    std::memcpy(&value, &bits, 8);
    return value;
}
char kdiSwapCharacterEndian(char value) {
    return value;
}
long double kdiSwapSize16Endian(long double) {
    kosAssertFail("Precondition contract violated", "16-byte reals are not supported", KELP_MODULE,
                  __FILE__, __LINE__);
}

uint32_t kdiNetworkToHostOrderUInt32(uint32_t value) {
    return kdiIsLocalBigEndian() ? value : __builtin_bswap32(value);
}
uint32_t kdiHostToNetworkOrderUInt32(uint32_t value) {
    return kdiIsLocalBigEndian() ? value : __builtin_bswap32(value);
}

int kdiInitialize() {
    return 0;
}
int kdiFinalize() {
    return 0;
}
