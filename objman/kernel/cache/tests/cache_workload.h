// The objects of the cache's end-to-end test, shared by the writing child
// and the reading test: their number, lengths, contents, and which of
// them the second transaction updates or deletes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cache_test_agents.h"

namespace cacheload {

constexpr ClassID UserClass = 2100;
constexpr uint32_t ObjectCount = 10000;
constexpr uint16_t DataFile = 11;
// The cache is large enough that nothing leaves it during the run.
constexpr uint32_t CacheSize = 32u << 20;

inline DskObjectId oidOf(uint32_t instance) {
    return DskObjectId{UserClass, instance, NullClassId, 0, 0, 0};
}
// Data bytes: every thousandth object is above 16 KB.
inline uint32_t dataLength(uint32_t instance) {
    return instance % 1000 == 0 ? 16384 + 3000 + instance / 1000 : 10 + (instance * 37) % 400;
}
inline bool deletedLater(uint32_t instance) { return instance % 11 == 0; }
inline bool updatedLater(uint32_t instance) { return instance % 7 == 0 && !deletedLater(instance); }
// The committed contents at the end.
inline std::vector<uint8_t> finalData(uint32_t instance) {
    return kelptest::testData(dataLength(instance),
                              updatedLater(instance) ? instance + 100000 : instance);
}

} // namespace cacheload
