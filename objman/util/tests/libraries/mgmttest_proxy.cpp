// A stand-in proxy library for the management request tests. Its
// startFirstApplication reads the application-start record at its fixed
// offsets, remembers what it was given (mgmttestLastCall describes it) and
// answers a recognisable process identifier; the schema name "Fail" makes it
// fail with 4711.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#define MGMTTEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string lastCall;

uint32_t word(const unsigned char* record, unsigned offset) {
    uint32_t value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

const char* pointer(const unsigned char* record, unsigned offset) {
    const char* value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

std::string hex(const unsigned char* bytes, unsigned length) {
    std::string text;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

} // namespace

// The process identifier answered: 14 bytes 0xA0, 0xA1, ...
MGMTTEST_EXPORT int startFirstApplication(const char* schema, const char* application,
                                          unsigned char* record) {
    auto text = [](const char* p) {
        return p ? "\"" + std::string(p) + "\"" : std::string("null");
    };
    lastCall = text(schema) + " " + text(application) + " flag=" + std::to_string(word(record, 0)) +
               " words=" + std::to_string(word(record, 4)) + "," + std::to_string(word(record, 8)) +
               "," + std::to_string(word(record, 12)) + " texts=" + text(pointer(record, 16)) +
               "," + text(pointer(record, 24)) + " parameter=" + hex(record + 32, 14);
    if (std::strcmp(schema, "Fail") == 0) return 4711;
    for (unsigned i = 0; i < 14; ++i)
        record[46 + i] = static_cast<unsigned char>(0xA0 + i);
    return 0;
}

// Copies the description of the last call (empty when none) and forgets it.
MGMTTEST_EXPORT void mgmttestLastCall(char* buffer, uint32_t size) {
    std::snprintf(buffer, size, "%s", lastCall.c_str());
    lastCall.clear();
}
