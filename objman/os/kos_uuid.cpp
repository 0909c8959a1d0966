// UUID generation, comparison and text forms.
#include "kos_uuid.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "kos_services.h"
#include "md5.h"
#include "synch.h"

namespace {

// 100-ns intervals between 1582-10-15 and 1601-01-01.
constexpr uint64_t GregorianOffset = 0x146BF33E42C000ull;
constexpr uint16_t ClockSequenceMask = 0x1FFF;
// UUIDs stamped at one clock reading before the generator waits for the next.
constexpr uint32_t MaxPerReading = 10;

std::atomic<KosUuidClock> clockHook{nullptr};

// Fills n bytes from the kernel's secure random source; false when it
// cannot be had.
bool secureRandom(void* buffer, size_t n) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (n) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += got;
        n -= size_t(got);
    }
    if (!n) return true;
    // Kernels without the system call still have the device.
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (n) {
        ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        p += got;
        n -= size_t(got);
    }
    ::close(fd);
    return n == 0;
}

void randomBytes(void* buffer, size_t n);

std::string readSmallFile(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[64];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 256)
        text.append(buffer, size_t(n));
    ::close(fd);
    return text;
}

// The address of the first Ethernet interface (by name) with a non-zero
// address, from /sys/class/net.
bool interfaceAddress(uint8_t node[6]) {
    const char* base = "/sys/class/net/";
    DIR* dir = ::opendir(base);
    if (!dir) return false;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::strcmp(entry->d_name, "lo") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // Type 1 is an Ethernet-style link (ARPHRD_ETHER).
        if (std::atoi(readSmallFile(base + name + "/type").c_str()) != 1) continue;
        std::string address = readSmallFile(base + name + "/address");
        unsigned b[6];
        if (std::sscanf(address.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3],
                        &b[4], &b[5]) != 6)
            continue;
        if ((b[0] | b[1] | b[2] | b[3] | b[4] | b[5]) == 0) continue;
        for (int i = 0; i < 6; ++i)
            node[i] = uint8_t(b[i]);
        return true;
    }
    return false;
}

uint64_t currentTimestamp() {
    KosUuidClock hook = clockHook.load(std::memory_order_acquire);
    return (hook ? hook() : kosGetSystemTimeAsFileTime()) + GregorianOffset;
}

// The process-wide generator: built on first use and never destroyed, so
// threads may create UUIDs while the process exits.
struct Generator {
    ThreadMutex__ lock{"UUID"};
    bool ready = false;
    int defaultKind = UuidTimeBased;
    uint8_t node[6] = {};
    uint64_t lastTimestamp = 0;
    uint16_t clockSequence = 0;
    uint32_t count = 0;
    // The fallback random source: a digest over system data, stirred with
    // a private generator (never the process's rand).
    bool haveSeed = false;
    unsigned char seed[16] = {};
    uint32_t randState = 0;

    uint32_t nextRand() {
        randState = randState * 214013u + 2531011u;
        return (randState >> 16) & 0x7FFF;
    }

    // Under the lock.
    void buildSeed() {
        unsigned char record[1060] = {};
        uint64_t first = kosGetSystemTimeAsFileTime();
        std::memcpy(record, &first, 8);
        OSVersionInfo version{};
        kosGetVersion(&version);
        std::memcpy(record + 8, &version, 16);
        uint32_t size = 1024;
        kosGetComputerName(reinterpret_cast<char*>(record + 24), size);
        uint64_t second = kosGetSystemTimeAsFileTime();
        std::memcpy(record + 1048, &second, 8);
        uint32_t start = (kosGetCurrentProcessId() << 16) ^ kosGetCurrentThreadId() ^
                         ((uint32_t(second >> 32) ^ uint32_t(second)) & 0xFFFF);
        randState = start;
        uint32_t r = 0;
        for (uint32_t i = 0; i < (start & 0x1F); ++i)
            r = nextRand();
        std::memcpy(record + 1056, &r, 4);
        MD5Context context;
        MD5Init(&context);
        MD5Update(&context, record, sizeof record);
        MD5Final(seed, &context);
        haveSeed = true;
    }

    // Under the lock: n bytes from the seed digest, each round hashing the
    // digest with a fresh draw.
    void seedBytes(unsigned char* out, size_t n) {
        if (!haveSeed) buildSeed();
        while (n) {
            uint32_t r = nextRand();
            MD5Context context;
            MD5Init(&context);
            MD5Update(&context, seed, sizeof seed);
            MD5Update(&context, reinterpret_cast<unsigned char*>(&r), sizeof r);
            MD5Final(seed, &context);
            size_t take = n < sizeof seed ? n : sizeof seed;
            std::memcpy(out, seed, take);
            out += take;
            n -= take;
        }
    }

    // Under the lock.
    void setUp() {
        if (ready) return;
        if (!interfaceAddress(node)) {
            randomBytes(node, sizeof node);
            node[0] |= 0x01; // multicast: never an adapter's address
        }
        lastTimestamp = currentTimestamp();
        uint16_t sequence;
        randomBytes(&sequence, sizeof sequence);
        clockSequence = sequence & ClockSequenceMask;
        count = 0;
        ready = true;
    }

    void createTimeBased(uint8_t* out) {
        KosLockGuard<ThreadMutex__> guard(lock);
        setUp();
        for (;;) {
            uint64_t now = currentTimestamp();
            if (now != lastTimestamp) {
                if (now < lastTimestamp)
                    clockSequence = uint16_t((clockSequence + 1) & ClockSequenceMask);
                lastTimestamp = now;
                count = 0;
                break;
            }
            if (count < MaxPerReading) {
                ++count;
                break;
            }
        }
        lastTimestamp += count;
        uint64_t stamp = lastTimestamp;
        uint32_t timeLow = uint32_t(stamp);
        uint16_t timeMid = uint16_t(stamp >> 32);
        uint16_t timeHigh = uint16_t(((stamp >> 48) & 0x0FFF) | 0x1000);
        out[0] = uint8_t(timeLow >> 24);
        out[1] = uint8_t(timeLow >> 16);
        out[2] = uint8_t(timeLow >> 8);
        out[3] = uint8_t(timeLow);
        out[4] = uint8_t(timeMid >> 8);
        out[5] = uint8_t(timeMid);
        out[6] = uint8_t(timeHigh >> 8);
        out[7] = uint8_t(timeHigh);
        out[8] = uint8_t(((clockSequence >> 8) & 0x3F) | 0x80);
        out[9] = uint8_t(clockSequence);
        std::memcpy(out + 10, node, sizeof node);
    }
};

alignas(Generator) unsigned char generatorStorage[sizeof(Generator)];

Generator& generator() {
    static Generator* instance = new (generatorStorage) Generator;
    return *instance;
}

void randomBytes(void* buffer, size_t n) {
    if (secureRandom(buffer, n)) return;
    Generator& g = generator();
    KosLockGuard<ThreadMutex__> guard(g.lock);
    g.seedBytes(static_cast<unsigned char*>(buffer), n);
}

void createRandom(uint8_t* out) {
    randomBytes(out, 16);
    out[6] = uint8_t((out[6] & 0x0F) | 0x40); // version 4
    out[8] = uint8_t((out[8] & 0x3F) | 0x80); // variant 10
}

uint32_t bigEndian(const uint8_t* p, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | p[i];
    return value;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

KOS_EXTERN_C void kosUUIDcreateNil(void* uuid) {
    if (uuid) std::memset(uuid, 0, 16);
}

KOS_EXTERN_C void kosUUIDcreateVariant(void* uuid, int variant) {
    if (!uuid) return;
    auto* out = static_cast<uint8_t*>(uuid);
    switch (variant) {
    case UuidTimeBased:
        generator().createTimeBased(out);
        break;
    case UuidAllocated:
        createRandom(out);
        break;
    default:
        kosUUIDcreateNil(out);
        break;
    }
}

KOS_EXTERN_C void kosUUIDcreate(void* uuid) {
    Generator& g = generator();
    int kind;
    {
        KosLockGuard<ThreadMutex__> guard(g.lock);
        g.setUp();
        kind = g.defaultKind;
    }
    kosUUIDcreateVariant(uuid, kind);
}

KOS_EXTERN_C bool kosUUIDisNil(const void* uuid) {
    static const uint8_t nil[16] = {};
    return kosUUIDcompare(uuid, nil) == 0;
}

KOS_EXTERN_C int kosUUIDcompare(const void* a, const void* b) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    // (offset, width) of the fields in order; the node compares as bytes.
    static const int fields[5][2] = {{0, 4}, {4, 2}, {6, 2}, {8, 1}, {9, 1}};
    for (int i = 0; i < 5; ++i) {
        uint32_t u = bigEndian(x + fields[i][0], fields[i][1]);
        uint32_t v = bigEndian(y + fields[i][0], fields[i][1]);
        if (u != v) return u < v ? -(i + 1) : i + 1;
    }
    int node = std::memcmp(x + 10, y + 10, 6);
    return node < 0 ? -6 : node > 0 ? 6 : 0;
}

void kosUUIDtoString(const void* uuid, KelpTextString& text) {
    const auto* u = static_cast<const uint8_t*>(uuid);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  unsigned(u[0] | u[1] << 8 | u[2] << 16 | uint32_t(u[3]) << 24),
                  unsigned(u[4] | u[5] << 8), unsigned(u[6] | u[7] << 8), u[8], u[9], u[10], u[11],
                  u[12], u[13], u[14], u[15]);
    text = buffer;
}

KOS_EXTERN_C bool kosUUIDfromString(const char* text, void* uuid) {
    if (!text || !uuid) return false;
    // The digits in text order; a nul before the 36th character fails the
    // check at its position.
    uint8_t digits[32];
    int d = 0;
    for (int i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            continue;
        }
        int v = hexValue(text[i]);
        if (v < 0) return false;
        digits[d++] = uint8_t(v);
    }
    uint8_t bytes[16]; // the text's bytes most significant first
    for (int i = 0; i < 16; ++i)
        bytes[i] = uint8_t(digits[2 * i] << 4 | digits[2 * i + 1]);
    auto* out = static_cast<uint8_t*>(uuid);
    // The three numbers go back in little-endian order.
    const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i)
        out[i] = bytes[order[i]];
    return true;
}

KOS_EXTERN_C void kosUUIDbyteSwap(const void* source, void* target) {
    uint8_t s[16];
    std::memcpy(s, source, 16);
    const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 9, 8, 10, 11, 12, 13, 14, 15};
    auto* t = static_cast<uint8_t*>(target);
    for (int i = 0; i < 16; ++i)
        t[i] = s[order[i]];
}

KosUuidClock kosUUIDsetClockForTests(KosUuidClock clock) {
    return clockHook.exchange(clock, std::memory_order_acq_rel);
}
