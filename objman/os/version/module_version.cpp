// The module version reader and each library's DllGetVersion.
//
// An image is checked as it is walked: every number read from the file goes
// through a bounded read, offsets are added with overflow checks, and a
// read outside the file ends the search with no version. The walk has a
// fixed depth (type, name, language), so a tree whose offsets point back
// into itself cannot loop.
#include "module_version.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef KELP_BUILD_VERSION_MAJOR
#error "KELP_BUILD_VERSION_* come from cmake/KelpVersion.cmake"
#endif

namespace kosversion {
namespace {

constexpr uint32_t VersionResourceType = 16;
constexpr uint32_t LanguageUS = 1033;
constexpr uint32_t LanguageAU = 5129;
constexpr uint32_t SubdirectoryBit = 0x80000000u;

// Bounded, optionally byte-swapped reads of the image.
class Image {
public:
    Image(const unsigned char* data, uint64_t size) : data_(data), size_(size) {}

    void setSwap(bool swap) { swap_ = swap; }
    bool swapped() const { return swap_; }
    uint64_t size() const { return size_; }
    bool has(uint64_t offset, uint64_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }
    const unsigned char* at(uint64_t offset) const { return data_ + offset; }

    bool u8(uint64_t offset, uint8_t& value) const {
        if (!has(offset, 1)) return false;
        value = data_[offset];
        return true;
    }
    bool u16(uint64_t offset, uint16_t& value) const {
        uint64_t v;
        if (!read(offset, 2, v)) return false;
        value = uint16_t(v);
        return true;
    }
    bool u32(uint64_t offset, uint32_t& value) const {
        uint64_t v;
        if (!read(offset, 4, v)) return false;
        value = uint32_t(v);
        return true;
    }
    bool u64(uint64_t offset, uint64_t& value) const { return read(offset, 8, value); }

    // A nul-terminated name at offset inside [begin, begin + length) of the
    // file equals text.
    bool nameEquals(uint64_t begin, uint64_t length, uint64_t offset, const char* text) const {
        if (!has(begin, length) || offset >= length) return false;
        size_t n = std::strlen(text);
        if (length - offset < n + 1) return false;
        const unsigned char* p = data_ + begin + offset;
        return std::memcmp(p, text, n) == 0 && p[n] == 0;
    }

private:
    bool read(uint64_t offset, unsigned width, uint64_t& value) const {
        if (!has(offset, width)) return false;
        uint64_t v = 0;
        const unsigned char* p = data_ + offset;
        for (unsigned i = 0; i < width; ++i) {
            unsigned shift = swap_ ? 8 * (width - 1 - i) : 8 * i;
            v |= uint64_t(p[i]) << shift;
        }
        value = v;
        return true;
    }

    const unsigned char* data_;
    uint64_t size_;
    bool swap_ = false;
};

bool add(uint64_t a, uint64_t b, uint64_t& sum) {
    return !__builtin_add_overflow(a, b, &sum);
}

bool addMul(uint64_t base, uint64_t index, uint64_t width, uint64_t& result) {
    uint64_t product;
    return !__builtin_mul_overflow(index, width, &product) && add(base, product, result);
}

// The reader of one request.
class VersionReader {
public:
    explicit VersionReader(const Image& image) : image_(image) {}

    bool parse(KosModuleVersion& version) {
        uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
        if (!image_.u8(0, b0) || !image_.u8(1, b1)) return false;
        if (b0 == 'M' && b1 == 'Z') {
            if (!findPeTree()) return false;
        } else if (b0 == 0x7F && b1 == 'E' && image_.u8(2, b2) && b2 == 'L' && image_.u8(3, b3) &&
                   b3 == 'F') {
            if (!findElfTree()) return false;
            elf_ = true;
        } else {
            return false;
        }
        walkTree();
        if (!found_) return false;
        version = numbers_;
        return true;
    }

private:
    struct Section {
        uint64_t address = 0;
        uint64_t offset = 0;
        uint64_t size = 0;
    };

    // PE: the tree starts at the raw data of the resource section.
    bool findPeTree() {
        uint32_t header = 0, signature = 0;
        uint16_t sections = 0, optionalSize = 0;
        if (!image_.u32(60, header) || !image_.u32(header, signature) || signature != 0x00004550)
            return false;
        if (!image_.u16(uint64_t(header) + 6, sections) ||
            !image_.u16(uint64_t(header) + 20, optionalSize))
            return false;
        uint64_t table = uint64_t(header) + 24 + optionalSize;
        for (uint32_t i = 0; i < sections; ++i) {
            uint64_t entry;
            if (!addMul(table, i, 40, entry) || !image_.has(entry, 40)) return false;
            const char* name = reinterpret_cast<const char*>(image_.at(entry));
            if (std::strncmp(name, ".rsrc", 8) != 0 && std::strncmp(name, "rsrc", 8) != 0) continue;
            uint32_t virtualAddress = 0, rawData = 0;
            if (!image_.u32(entry + 12, virtualAddress) || !image_.u32(entry + 20, rawData))
                return false;
            sectionAddress_ = virtualAddress;
            sectionRawData_ = rawData;
            tree_ = rawData;
            return true;
        }
        return false;
    }

    bool sectionHeader(uint64_t table, uint32_t index, Section& section) const {
        uint64_t entry;
        if (!addMul(table, index, is64_ ? 64 : 40, entry)) return false;
        if (is64_)
            return image_.u64(entry + 16, section.address) &&
                   image_.u64(entry + 24, section.offset) && image_.u64(entry + 32, section.size);
        uint32_t address = 0, offset = 0, size = 0;
        if (!image_.u32(entry + 12, address) || !image_.u32(entry + 16, offset) ||
            !image_.u32(entry + 20, size))
            return false;
        section.address = address;
        section.offset = offset;
        section.size = size;
        return true;
    }

    // ELF: the tree is where the dynamic symbol "__rsrc" points.
    bool findElfTree() {
        uint8_t layout = 0, data = 0, identVersion = 0;
        if (!image_.u8(4, layout) || !image_.u8(5, data) || !image_.u8(6, identVersion))
            return false;
        if (layout != 1 && layout != 2) return false;
        if (identVersion != 1) return false;
        is64_ = layout == 2;
        image_.setSwap(data == 2);

        uint16_t type = 0, headerSize = 0, count = 0, namesIndex = 0;
        uint32_t version = 0;
        uint64_t table = 0;
        if (!image_.u16(16, type) || (type != 2 && type != 3)) return false;
        if (!image_.u32(20, version) || version != 1) return false;
        if (is64_) {
            if (!image_.u64(40, table) || !image_.u16(58, headerSize) || !image_.u16(60, count) ||
                !image_.u16(62, namesIndex))
                return false;
        } else {
            uint32_t table32 = 0;
            if (!image_.u32(32, table32) || !image_.u16(46, headerSize) || !image_.u16(48, count) ||
                !image_.u16(50, namesIndex))
                return false;
            table = table32;
        }
        if (headerSize != (is64_ ? 64 : 40)) return false;
        if (namesIndex >= count) return false;
        uint64_t tableEnd;
        if (!addMul(table, count, headerSize, tableEnd) || tableEnd > image_.size()) return false;

        Section names;
        if (!sectionHeader(table, namesIndex, names) || !image_.has(names.offset, names.size))
            return false;
        Section symbols, strings;
        bool haveSymbols = false, haveStrings = false;
        for (uint32_t i = 0; i < count && !(haveSymbols && haveStrings); ++i) {
            uint64_t entry = table + uint64_t(i) * headerSize;
            uint32_t nameOffset = 0;
            if (!image_.u32(entry, nameOffset)) return false;
            if (!haveSymbols && image_.nameEquals(names.offset, names.size, nameOffset, ".dynsym"))
                haveSymbols = sectionHeader(table, i, symbols);
            else if (!haveStrings &&
                     image_.nameEquals(names.offset, names.size, nameOffset, ".dynstr"))
                haveStrings = sectionHeader(table, i, strings);
        }
        if (!haveSymbols || !haveStrings) return false;
        if (!image_.has(symbols.offset, symbols.size) || !image_.has(strings.offset, strings.size))
            return false;

        const uint64_t symbolSize = is64_ ? 24 : 16;
        uint64_t symbolCount = symbols.size / symbolSize;
        for (uint64_t i = 0; i < symbolCount; ++i) {
            uint64_t entry = symbols.offset + i * symbolSize;
            uint32_t nameOffset = 0;
            uint16_t sectionIndex = 0;
            uint64_t value = 0;
            if (!image_.u32(entry, nameOffset)) return false;
            if (!image_.nameEquals(strings.offset, strings.size, nameOffset, "__rsrc")) continue;
            if (is64_) {
                if (!image_.u16(entry + 6, sectionIndex) || !image_.u64(entry + 8, value))
                    return false;
            } else {
                uint32_t value32 = 0;
                if (!image_.u32(entry + 4, value32) || !image_.u16(entry + 14, sectionIndex))
                    return false;
                value = value32;
            }
            // Undefined, absolute and other reserved indexes have no file data.
            if (sectionIndex == 0 || sectionIndex >= count) return false;
            Section home;
            if (!sectionHeader(table, sectionIndex, home)) return false;
            // value + offset - address, without wrapping either way.
            uint64_t position;
            if (value >= home.address) {
                if (!add(home.offset, value - home.address, position)) return false;
            } else {
                uint64_t back = home.address - value;
                if (back > home.offset) return false;
                position = home.offset - back;
            }
            if (position >= image_.size()) return false;
            tree_ = position;
            return true;
        }
        return false; // no symbol: no tree
    }

    // The entries of the directory at offset (from the tree's start).
    bool directory(uint64_t offset, uint64_t& entries, uint32_t& named, uint32_t& total) const {
        uint64_t at;
        uint16_t nameCount = 0, idCount = 0;
        if (!add(tree_, offset, at) || !image_.u16(at + 12, nameCount) ||
            !image_.u16(at + 14, idCount))
            return false;
        entries = at + 16;
        named = nameCount;
        total = uint32_t(nameCount) + idCount;
        return true;
    }

    bool entry(uint64_t entries, uint32_t index, uint32_t& id, uint32_t& offset) const {
        uint64_t at;
        return addMul(entries, index, 8, at) && image_.u32(at, id) && image_.u32(at + 4, offset);
    }

    void walkTree() {
        uint64_t entries;
        uint32_t named, total;
        if (!directory(0, entries, named, total)) return;
        // Named types first, then numbered ones in ascending order.
        for (uint32_t i = named; i < total && !done_; ++i) {
            uint32_t id, offset;
            if (!entry(entries, i, id, offset)) return;
            if (id > VersionResourceType) return;
            if (id == VersionResourceType && (offset & SubdirectoryBit))
                walkType(offset & ~SubdirectoryBit);
        }
    }

    void walkType(uint64_t offset) {
        uint64_t entries;
        uint32_t named, total;
        if (!directory(offset, entries, named, total)) return;
        for (uint32_t i = 0; i < total && !done_; ++i) {
            uint32_t id, next;
            if (!entry(entries, i, id, next)) return;
            if (id != 1) return;
            if (next & SubdirectoryBit) walkLanguages(next & ~SubdirectoryBit);
        }
    }

    void walkLanguages(uint64_t offset) {
        uint64_t entries;
        uint32_t named, total;
        if (!directory(offset, entries, named, total)) return;
        for (uint32_t i = 0; i < total && !done_; ++i) {
            uint32_t language, dataEntry;
            if (!entry(entries, i, language, dataEntry)) return;
            if (!elf_) {
                if (language > LanguageAU) return;
                if (language != LanguageUS && language != LanguageAU) continue;
            }
            if (dataEntry & SubdirectoryBit) continue; // not a data entry
            uint64_t at;
            uint32_t address = 0;
            if (!add(tree_, dataEntry, at) || !image_.u32(at, address)) {
                done_ = true;
                return;
            }
            uint64_t data;
            if (elf_) {
                if (!add(tree_, address, data)) {
                    done_ = true;
                    return;
                }
            } else {
                // An address within the image: into the file by way of the
                // resource section.
                if (!add(uint64_t(address), sectionRawData_, data) || data < sectionAddress_) {
                    done_ = true;
                    return;
                }
                data -= sectionAddress_;
            }
            versionBlock(data, language);
        }
    }

    // The version block at data: total and value lengths, then the fixed
    // information found by its signature.
    void versionBlock(uint64_t data, uint32_t language) {
        uint16_t total = 0, valueLength = 0;
        if (!image_.u16(data, total) || !image_.u16(data + 2, valueLength)) {
            done_ = true;
            return;
        }
        if (total == 0xFFFF || valueLength == 0xFFFF) {
            found_ = false;
            done_ = true;
            return;
        }
        if (valueLength <= 3) return; // no numbers from this entry
        for (uint32_t word = 0; word < total; ++word) {
            uint64_t at = data + 6 + uint64_t(word) * 2;
            uint16_t value = 0;
            if (!image_.u16(at, value)) break;
            if (value != 0xFEEF) continue;
            // The 16-bit word is the upper half of the 32-bit signature: its
            // second half in a little-endian file, its first in a big-endian
            // one. The file version's two words follow at 8 and 12 from the
            // signature's start.
            uint64_t fixed = image_.swapped() ? at : at - 2;
            uint32_t mostSignificant = 0, leastSignificant = 0;
            if (!image_.u32(fixed + 8, mostSignificant) ||
                !image_.u32(fixed + 12, leastSignificant))
                break;
            if (!found_ || (!elf_ && language == LanguageAU)) {
                numbers_.major = mostSignificant >> 16;
                numbers_.minor = mostSignificant & 0xFFFF;
                numbers_.build = leastSignificant >> 16;
                numbers_.fourth = leastSignificant & 0xFFFF;
                found_ = true;
            }
            if (elf_ || language == LanguageAU) done_ = true;
            return;
        }
        done_ = true; // no fixed information: the search ends
    }

    Image image_;
    bool is64_ = false;
    bool elf_ = false;
    uint64_t tree_ = 0;
    uint64_t sectionAddress_ = 0;
    uint64_t sectionRawData_ = 0;
    bool found_ = false;
    bool done_ = false;
    KosModuleVersion numbers_;
};

// The library holding this object; a hidden symbol, so never interposed.
const char moduleAnchor = 0;

} // namespace

bool parseImage(const unsigned char* image, uint64_t size, KosModuleVersion& version) {
    if (!image) return false;
    VersionReader reader(Image(image, size));
    return reader.parse(version);
}

bool readFile(const char* path, KosModuleVersion& version) {
    if (!path || !*path) return false;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool found = false;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        size_t length = size_t(info.st_size);
        void* view = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
        if (view != MAP_FAILED) {
            found = parseImage(static_cast<const unsigned char*>(view), length, version);
            ::munmap(view, length);
        }
    }
    int saved = errno;
    ::close(fd);
    errno = saved;
    return found;
}

KosModuleVersion buildVersion() {
    KosModuleVersion version;
    version.major = KELP_BUILD_VERSION_MAJOR;
    version.minor = KELP_BUILD_VERSION_MINOR;
    version.build = KELP_BUILD_VERSION_BUILD;
    version.fourth = KELP_BUILD_VERSION_FOURTH;
    return version;
}

} // namespace kosversion

KOS_EXTERN_C int DllGetVersion(DllVersionInfo* info) {
    if (!info || info->size < sizeof(DllVersionInfo)) return -1;
    KosModuleVersion version;
    Dl_info self{};
    if (dladdr(&kosversion::moduleAnchor, &self) && self.dli_fname && self.dli_fname[0]) {
        kosversion::readFile(self.dli_fname, version); // zeros when none is found
    } else {
        version = kosversion::buildVersion();
    }
    info->majorVersion = version.major;
    info->minorVersion = version.minor;
    info->buildNumber = version.build;
    info->platformId = version.fourth;
    return 0;
}
