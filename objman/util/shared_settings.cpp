// Free-number finder, process-wide texts and volatility texts.
#include "shared_settings.h"

#include <cstring>

#include "kelp_string.h"
#include "kom_exception.h"
#include "komutil_alloc.h"

HoleFinder::HoleFinder(uint32_t size, uint32_t first) : size_(size), first_(first ? first : 1) {
    if (size == 0) return;
    size_t bytes = size_t(size) + 1;
    marks_ = static_cast<unsigned char*>(komutilAllocate(bytes));
    if (!marks_) throw KomException(KomException::OutOfMemory, KOS_ERR_NO_MEMORY);
    std::memset(marks_, 0, bytes);
}

HoleFinder::~HoleFinder() {
    komutilFree(marks_);
}

void HoleFinder::markSlot(uint32_t n) {
    if (n == 0) return;
    if (n > size_) {
        overflow_ = true;
        return;
    }
    marks_[n] = 1;
}

uint32_t HoleFinder::getFirstFreeSlot() const {
    for (uint64_t n = first_; n <= size_; ++n)
        if (!marks_[n]) return uint32_t(n);
    return size_ + 1;
}

uint32_t HoleFinder::getNextSlot() const {
    return overflow_ ? getFirstFreeSlot() : size_ + 1;
}

namespace {

KelpTextString dbPath;
KelpTextString serverType;
KelpTextString serverNodeSpecifications;

void store(KelpTextString& target, const char* text) {
    target.setValue(text, text ? uint32_t(std::strlen(text)) : 0);
}

const char* fetch(const KelpTextString& stored, char* buffer, uint32_t size) {
    if (!buffer) return stored.c_string();
    if (size == 0) return buffer;
    uint32_t n = stored.length() < size - 1 ? stored.length() : size - 1;
    std::memcpy(buffer, stored.c_string(), n);
    buffer[n] = 0;
    return buffer;
}

} // namespace

void setDbPath(const char* text) {
    store(dbPath, text);
}

void setServerType(const char* text) {
    store(serverType, text);
}

const char* getDbPath(char* buffer, uint32_t size) {
    return fetch(dbPath, buffer, size);
}

const char* getServerType(char* buffer, uint32_t size) {
    return fetch(serverType, buffer, size);
}

KOS_EXTERN_C void incSaveServerNodeSpecifications(const char* text) {
    store(serverNodeSpecifications, text);
}

KOS_EXTERN_C const char* incRestoreServerNodeSpecifications() {
    return serverNodeSpecifications.isEmpty() ? nullptr : serverNodeSpecifications.c_string();
}

const char* decodeVolatility(ObjectVolatility volatility) {
    switch (volatility) {
    case 0:
        return "Volatile";
    case 4:
        return "Frozen";
    case 8:
        return "Stable";
    default:
        return "Unknown";
    }
}

const char* decodeDbVolatility(DbObjectVolatility volatility) {
    return volatility == 0 ? "Transparent" : decodeVolatility(volatility - 1);
}
