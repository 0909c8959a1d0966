// Module versions: every library answers DllGetVersion from its own version
// resource, kelpModuleVersion asks the library first and its file second,
// and the reader refuses files that don't check out (truncated, corrupted,
// random damage) without reading outside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_version.h"

KELPTEST_OWN_INI_FILE();

namespace {

using Bytes = std::vector<unsigned char>;

Bytes readBytes(const std::string& path) {
    std::string text = kelptest::readFile(path);
    return Bytes(text.begin(), text.end());
}

void writeBytes(const std::string& path, const Bytes& bytes) {
    kelptest::writeFile(path, std::string(bytes.begin(), bytes.end()));
}

std::string library(const std::string& name) {
    return kelptest::binDir() + "/lib" + name + ".so";
}

// Parses a copy of exactly the given bytes on the heap, so that a read past
// the end is caught by the address sanitizer.
bool parseExact(const unsigned char* bytes, size_t size, KosModuleVersion& version) {
    std::unique_ptr<unsigned char[]> copy(new unsigned char[size ? size : 1]);
    if (size) std::memcpy(copy.get(), bytes, size);
    return kosParseModuleVersion(copy.get(), size, version);
}

bool versionIs(const KosModuleVersion& v, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return v.major == a && v.minor == b && v.build == c && v.fourth == d;
}

// Restores the working directory a test changes.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& path) {
        char buffer[4096];
        saved_ = getcwd(buffer, sizeof buffer) ? buffer : "/";
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~WorkingDirectory() { (void)!chdir(saved_.c_str()); }

private:
    std::string saved_;
};

TEST(ModuleVersionTest, BuildVersionIsTheConfiguredOne) {
    KosModuleVersion build = kosBuildVersion();
    EXPECT_TRUE(versionIs(build, 6, 1, 13, 2));
}

TEST(ModuleVersionTest, EveryBuiltLibraryCarriesItsVersionResource) {
    // Every shared library the build made, read from its file.
    std::vector<std::string> found;
    for (const std::string& folder : {kelptest::binDir(), kelptest::binDir() + "/dllt-extra"}) {
        DIR* dir = opendir(folder.c_str());
        ASSERT_NE(dir, nullptr) << folder;
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.rfind("lib", 0) == 0 && name.size() > 3 &&
                name.compare(name.size() - 3, 3, ".so") == 0)
                found.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    ASSERT_GE(found.size(), 5u);
    const KosModuleVersion build = kosBuildVersion();
    for (const std::string& path : found) {
        SCOPED_TRACE(path);
        KosModuleVersion version;
        ASSERT_TRUE(kosReadModuleVersion(path.c_str(), version));
        bool custom = path.find("/libvert_") != std::string::npos;
        if (!custom) {
            EXPECT_TRUE(versionIs(version, build.major, build.minor, build.build, build.fourth));
        }
        // Every library but the one built with the resource alone answers
        // through its own DllGetVersion, with what its own file says.
        if (path.find("/libvert_bare.so") != std::string::npos) continue;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto get = reinterpret_cast<int (*)(DllVersionInfo*)>(dlsym(handle, "DllGetVersion"));
        ASSERT_NE(get, nullptr);
        DllVersionInfo info{};
        info.size = sizeof info;
        ASSERT_EQ(get(&info), 0);
        EXPECT_TRUE(versionIs(KosModuleVersion{info.majorVersion, info.minorVersion,
                                               info.buildNumber, info.platformId},
                              version.major, version.minor, version.build, version.fourth));
    }
    // The libraries the system delivers are among them.
    for (const char* name : {"komos", "komutil", "komkdi", "komdb", "wininet"})
        EXPECT_NE(std::find(found.begin(), found.end(), library(name)), found.end()) << name;
}

TEST(ModuleVersionTest, EachLibraryAnswersFromItsOwnResource) {
    struct Case {
        const char* name;
        KosModuleVersion expected;
    };
    const KosModuleVersion build = kosBuildVersion();
    const Case cases[] = {
        {"komos", build},
        {"komutil", build},
        {"komkdi", build},
        {"wininet", build},
        {"vert_custom", {7, 2, 300, 65535}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Through the library's own entry point...
        void* handle = dlopen(library(c.name).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto get = reinterpret_cast<int (*)(DllVersionInfo*)>(dlsym(handle, "DllGetVersion"));
        ASSERT_NE(get, nullptr);
        DllVersionInfo info{};
        info.size = sizeof info;
        ASSERT_EQ(get(&info), 0);
        EXPECT_EQ(info.majorVersion, c.expected.major);
        EXPECT_EQ(info.minorVersion, c.expected.minor);
        EXPECT_EQ(info.buildNumber, c.expected.build);
        EXPECT_EQ(info.platformId, c.expected.fourth);
        // ...and by name.
        uint32_t v[4] = {};
        ASSERT_EQ(kelpModuleVersion(c.name, &v[0], &v[1], &v[2], &v[3]), 0);
        EXPECT_EQ(v[0], c.expected.major);
        EXPECT_EQ(v[1], c.expected.minor);
        EXPECT_EQ(v[2], c.expected.build);
        EXPECT_EQ(v[3], c.expected.fourth);
    }
}

TEST(ModuleVersionTest, DllGetVersionRefusesSmallRecords) {
    EXPECT_EQ(DllGetVersion(nullptr), -1);
    DllVersionInfo info{};
    info.size = 16;
    info.majorVersion = 99;
    EXPECT_EQ(DllGetVersion(&info), -1);
    EXPECT_EQ(info.size, 16u);
    EXPECT_EQ(info.majorVersion, 99u);
}

TEST(ModuleVersionTest, WithoutTheEntryPointTheFileIsReadFromTheCurrentDirectory) {
    kelptest::TempDir dir;
    WorkingDirectory cwd(dir.path());
    uint32_t v[4] = {11, 12, 13, 14};
    // Loads from the program's folder, but has no DllGetVersion: the file
    // of that name is looked for here, where it is not.
    EXPECT_EQ(kelpModuleVersion("libvert_bare.so", &v[0], &v[1], &v[2], &v[3]), 1);
    EXPECT_EQ(v[0], 11u);
    EXPECT_EQ(v[3], 14u);
    writeBytes(dir.file("libvert_bare.so"), readBytes(library("vert_bare")));
    ASSERT_EQ(kelpModuleVersion("libvert_bare.so", &v[0], &v[1], &v[2], &v[3]), 0);
    EXPECT_EQ(v[0], 3u);
    EXPECT_EQ(v[1], 4u);
    EXPECT_EQ(v[2], 5u);
    EXPECT_EQ(v[3], 6u);
}

TEST(ModuleVersionTest, PathsAndUnknownNamesGoToTheFile) {
    uint32_t v[4] = {};
    EXPECT_EQ(kelpModuleVersion(library("vert_custom").c_str(), &v[0], &v[1], &v[2], &v[3]), 0);
    EXPECT_EQ(v[2], 300u);
    EXPECT_EQ(kelpModuleVersion("no_such_library_here", &v[0], &v[1], &v[2], &v[3]), 1);
    EXPECT_EQ(kelpModuleVersion("", &v[0], &v[1], &v[2], &v[3]), 1);
    EXPECT_EQ(kelpModuleVersion(nullptr, &v[0], &v[1], &v[2], &v[3]), 1);
    kelptest::TempDir dir;
    kelptest::writeFile(dir.file("text.so"), "just some text, no module");
    EXPECT_EQ(kelpModuleVersion(dir.file("text.so").c_str(), &v[0], &v[1], &v[2], &v[3]), 1);
    EXPECT_EQ(kelpModuleVersion(dir.path().c_str(), &v[0], &v[1], &v[2], &v[3]), 1); // a folder
}

// ---- A real library, damaged -------------------------------------------------

// Where the reader looks in a 64-bit little-endian library: the header
// fields, the section headers of .dynsym, .dynstr and the names, the
// symbol "__rsrc" and the tree it points to.
struct ElfMap {
    Bytes bytes;
    size_t shoff = 0, shnum = 0, shstrndx = 0;
    size_t dynsymHeader = 0, dynstrHeader = 0;
    size_t dynsym = 0, dynsymSize = 0, dynstr = 0;
    size_t symbol = 0; // the symbol table entry of __rsrc
    size_t tree = 0;   // file offset of the tree

    explicit ElfMap(const std::string& path) : bytes(readBytes(path)) {
        Elf64_Ehdr header;
        std::memcpy(&header, bytes.data(), sizeof header);
        shoff = header.e_shoff;
        shnum = header.e_shnum;
        shstrndx = header.e_shstrndx;
        auto section = [&](size_t i) {
            Elf64_Shdr s;
            std::memcpy(&s, bytes.data() + shoff + i * sizeof s, sizeof s);
            return s;
        };
        Elf64_Shdr names = section(shstrndx);
        for (size_t i = 0; i < shnum; ++i) {
            Elf64_Shdr s = section(i);
            const char* name =
                reinterpret_cast<const char*>(bytes.data() + names.sh_offset + s.sh_name);
            if (std::strcmp(name, ".dynsym") == 0) {
                dynsymHeader = shoff + i * sizeof s;
                dynsym = s.sh_offset;
                dynsymSize = s.sh_size;
            } else if (std::strcmp(name, ".dynstr") == 0) {
                dynstrHeader = shoff + i * sizeof s;
                dynstr = s.sh_offset;
            }
        }
        for (size_t at = dynsym; at < dynsym + dynsymSize; at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, bytes.data() + at, sizeof sym);
            if (std::strcmp(reinterpret_cast<const char*>(bytes.data() + dynstr + sym.st_name),
                            "__rsrc") == 0) {
                symbol = at;
                Elf64_Shdr home = section(sym.st_shndx);
                tree = sym.st_value + home.sh_offset - home.sh_addr;
            }
        }
    }

    template <class T> Bytes with(size_t offset, T value) const {
        Bytes copy = bytes;
        std::memcpy(copy.data() + offset, &value, sizeof value);
        return copy;
    }
};

class DamagedLibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { map = new ElfMap(library("vert_custom")); }
    static void TearDownTestSuite() {
        delete map;
        map = nullptr;
    }
    static ElfMap* map;
};
ElfMap* DamagedLibraryTest::map = nullptr;

TEST_F(DamagedLibraryTest, TheIntactCopyHasItsVersion) {
    ASSERT_NE(map->symbol, 0u);
    KosModuleVersion version;
    ASSERT_TRUE(parseExact(map->bytes.data(), map->bytes.size(), version));
    EXPECT_TRUE(versionIs(version, 7, 2, 300, 65535));
}

TEST_F(DamagedLibraryTest, DllGetVersionReadsTheLoadedFile) {
    // A copy whose file version was changed in the file: the copy's own
    // entry point reports the changed numbers, the original keeps its own.
    const size_t fileVersion = map->tree + 88 + 40 + 8;
    Bytes changed = map->bytes;
    const uint32_t numbers[2] = {9u << 16 | 8u, 7u << 16 | 6u}; // 9.8.7.6
    std::memcpy(changed.data() + fileVersion, numbers, sizeof numbers);
    kelptest::TempDir dir;
    writeBytes(dir.file("libvert_changed.so"), changed);
    void* handle = dlopen(dir.file("libvert_changed.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto get = reinterpret_cast<int (*)(DllVersionInfo*)>(dlsym(handle, "DllGetVersion"));
    ASSERT_NE(get, nullptr);
    DllVersionInfo info{};
    info.size = sizeof info;
    ASSERT_EQ(get(&info), 0);
    EXPECT_EQ(info.majorVersion, 9u);
    EXPECT_EQ(info.minorVersion, 8u);
    EXPECT_EQ(info.buildNumber, 7u);
    EXPECT_EQ(info.platformId, 6u);
    uint32_t v[4] = {};
    ASSERT_EQ(kelpModuleVersion("vert_custom", &v[0], &v[1], &v[2], &v[3]), 0);
    EXPECT_EQ(v[0], 7u);
    EXPECT_EQ(v[3], 65535u);
}

TEST_F(DamagedLibraryTest, EveryTruncationIsRefused) {
    // The section headers sit at the end: any cut removes some of them.
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 80; ++n)
        lengths.push_back(n);
    for (size_t base : {map->dynsym, map->dynstr, map->tree, map->shoff, map->symbol})
        for (size_t k = 0; k < 200; k += 3)
            lengths.push_back(base + k);
    lengths.push_back(map->bytes.size() - 1);
    for (size_t length : lengths) {
        if (length >= map->bytes.size()) continue;
        KosModuleVersion version;
        EXPECT_FALSE(parseExact(map->bytes.data(), length, version)) << length;
    }
    // The same through a file.
    kelptest::TempDir dir;
    Bytes cut(map->bytes.begin(), map->bytes.end() - 1);
    writeBytes(dir.file("cut.so"), cut);
    uint32_t v[4] = {};
    EXPECT_EQ(kelpModuleVersion(dir.file("cut.so").c_str(), &v[0], &v[1], &v[2], &v[3]), 1);
}

TEST_F(DamagedLibraryTest, CorruptedFieldsAreRefused) {
    const uint64_t huge = 0xFFFFFFFFFFFFFF00ull;
    struct Case {
        const char* what;
        Bytes image;
    };
    const size_t treeData = map->tree + 72; // the data entry of the built tree
    const Case cases[] = {
        {"class", map->with<uint8_t>(EI_CLASS, 3)},
        {"byte order", map->with<uint8_t>(EI_DATA, ELFDATA2MSB)},
        {"ident version", map->with<uint8_t>(EI_VERSION, 2)},
        {"file type", map->with<uint16_t>(16, ET_REL)},
        {"section header size", map->with<uint16_t>(58, 40)},
        {"section table far out", map->with<uint64_t>(40, huge)},
        {"section table past the end", map->with<uint64_t>(40, map->bytes.size() - 64)},
        {"section count", map->with<uint16_t>(60, 0xFFFF)},
        {"names index", map->with<uint16_t>(62, uint16_t(map->shnum))},
        {"symbols far out", map->with<uint64_t>(map->dynsymHeader + 24, huge)},
        {"symbols too long", map->with<uint64_t>(map->dynsymHeader + 32, huge)},
        {"strings far out", map->with<uint64_t>(map->dynstrHeader + 24, huge)},
        {"strings too long", map->with<uint64_t>(map->dynstrHeader + 32, map->bytes.size())},
        {"symbol name", map->with<uint32_t>(map->symbol, 0xFFFFFFF0u)},
        {"symbol section", map->with<uint16_t>(map->symbol + 6, 0xFFF0)},
        {"symbol undefined", map->with<uint16_t>(map->symbol + 6, 0)},
        {"symbol value", map->with<uint64_t>(map->symbol + 8, huge)},
        {"symbol value below", map->with<uint64_t>(map->symbol + 8, 0)},
        {"data offset", map->with<uint32_t>(treeData, 0x7FFFFFF0u)},
        {"block lengths", map->with<uint32_t>(map->tree + 88, 0xFFFFFFFFu)},
        {"no signature", map->with<uint32_t>(map->tree + 88 + 40, 0)},
        {"type above 16", map->with<uint32_t>(map->tree + 16, 17)},
        {"name not 1", map->with<uint32_t>(map->tree + 24 + 16, 2)},
    };
    for (const Case& c : cases) {
        KosModuleVersion version;
        EXPECT_FALSE(parseExact(c.image.data(), c.image.size(), version)) << c.what;
    }
}

TEST_F(DamagedLibraryTest, RandomDamageNeverReadsOutsideTheFile) {
    // Spots the reader depends on; each round damages a few bytes there.
    const std::vector<std::pair<size_t, size_t>> regions = {
        {0, 64},
        {map->shoff, map->shnum * sizeof(Elf64_Shdr)},
        {map->symbol, sizeof(Elf64_Sym)},
        {map->tree, 180},
    };
    std::mt19937 random(20240611);
    Bytes image = map->bytes;
    for (int round = 0; round < 3000; ++round) {
        image = map->bytes;
        int changes = 1 + int(random() % 4);
        for (int i = 0; i < changes; ++i) {
            const auto& region = regions[random() % regions.size()];
            image[region.first + random() % region.second] = uint8_t(random());
        }
        KosModuleVersion version;
        parseExact(image.data(), image.size(), version); // must not fault
    }
    SUCCEED();
}

// ---- Synthetic images: other layouts and the language rules -----------------

// Little- or big-endian byte writer.
class Writer {
public:
    explicit Writer(bool big) : big_(big) {}
    Bytes bytes;
    size_t size() const { return bytes.size(); }
    void pad(size_t to) { bytes.resize(std::max(bytes.size(), to), 0); }
    void put(size_t at, uint64_t value, unsigned width) {
        pad(at + width);
        for (unsigned i = 0; i < width; ++i)
            bytes[at + i] = uint8_t(value >> (8 * (big_ ? width - 1 - i : i)));
    }
    void text(size_t at, const char* s, size_t n) {
        pad(at + n);
        std::memcpy(bytes.data() + at, s, n);
    }

private:
    bool big_;
};

struct Language {
    uint32_t id;
    uint16_t v[4];
};

// A version resource tree with one version block per language at tree
// offset base; data addresses are tree offsets plus dataBias.
void writeTree(Writer& w, size_t base, const std::vector<Language>& languages, uint32_t dataBias) {
    auto dir = [&](size_t at, uint16_t ids) {
        w.put(base + at + 12, 0, 2);
        w.put(base + at + 14, ids, 2);
    };
    dir(0, 1);
    w.put(base + 16, 16, 4);
    w.put(base + 20, 0x80000000u | 24, 4);
    dir(24, 1);
    w.put(base + 40, 1, 4);
    w.put(base + 44, 0x80000000u | 48, 4);
    dir(48, uint16_t(languages.size()));
    size_t entries = 48 + 16;
    size_t dataEntries = entries + 8 * languages.size();
    size_t blocks = dataEntries + 16 * languages.size();
    for (size_t i = 0; i < languages.size(); ++i) {
        size_t block = blocks + 92 * i;
        w.put(base + entries + 8 * i, languages[i].id, 4);
        w.put(base + entries + 8 * i + 4, dataEntries + 16 * i, 4);
        w.put(base + dataEntries + 16 * i, block + dataBias, 4);
        w.put(base + block, 92, 2);
        w.put(base + block + 2, 52, 2);
        w.put(base + block + 40, 0xFEEF04BDu, 4);
        const uint16_t* v = languages[i].v;
        w.put(base + block + 48, uint32_t(v[0]) << 16 | v[1], 4);
        w.put(base + block + 52, uint32_t(v[2]) << 16 | v[3], 4);
    }
}

// A 32-bit ELF file of either byte order with .dynsym, .dynstr and the tree
// behind "__rsrc" (when named so).
Bytes elf32(bool big, const std::vector<Language>& languages, const char* symbolName = "__rsrc") {
    Writer w(big);
    w.text(0,
           "\x7f"
           "ELF",
           4);
    w.put(4, 1, 1);           // 32-bit
    w.put(5, big ? 2 : 1, 1); // byte order
    w.put(6, 1, 1);
    w.put(16, 3, 2); // shared object
    w.put(20, 1, 4);
    const size_t dynstr = 52, dynsym = 64, rodata = 96, names = 1024, table = 1088;
    const char strings[] = "\0__rsrc\0zz";
    w.text(dynstr, strings, sizeof strings);
    if (std::strcmp(symbolName, "__rsrc") != 0) w.text(dynstr + 1, symbolName, 6);
    // Symbol 1: name 1, value = the tree's address, section 3.
    w.put(dynsym + 16, 1, 4);
    w.put(dynsym + 16 + 4, 0x8000, 4);
    w.put(dynsym + 16 + 14, 3, 2);
    writeTree(w, rodata, languages, 0);
    const char sectionNames[] = "\0.dynsym\0.dynstr\0.rodata\0.shstrtab";
    w.text(names, sectionNames, sizeof sectionNames);
    struct Sh {
        uint32_t name, address, offset, size;
    };
    const Sh sections[] = {{0, 0, 0, 0},
                           {1, 0, uint32_t(dynsym), 32},
                           {9, 0, uint32_t(dynstr), sizeof strings},
                           {17, 0x8000, uint32_t(rodata), 800},
                           {25, 0, uint32_t(names), sizeof sectionNames}};
    for (size_t i = 0; i < 5; ++i) {
        size_t at = table + 40 * i;
        w.put(at, sections[i].name, 4);
        w.put(at + 12, sections[i].address, 4);
        w.put(at + 16, sections[i].offset, 4);
        w.put(at + 20, sections[i].size, 4);
    }
    w.pad(table + 5 * 40);
    w.put(32, table, 4); // section table
    w.put(46, 40, 2);    // section header size
    w.put(48, 5, 2);     // count
    w.put(50, 4, 2);     // names
    return w.bytes;
}

// A PE image whose resource section (raw data at 0x200, address 0x3000)
// holds the tree.
Bytes pe(const std::vector<Language>& languages, const char* sectionName = ".rsrc") {
    Writer w(false);
    w.text(0, "MZ", 2);
    w.put(60, 64, 4);
    w.text(64, "PE\0\0", 4);
    w.put(64 + 6, 2, 2);  // two sections
    w.put(64 + 20, 0, 2); // no optional header
    const size_t table = 64 + 24;
    w.text(table, ".text\0\0\0", 8);
    w.text(table + 40, sectionName, std::strlen(sectionName) + 1);
    w.put(table + 40 + 12, 0x3000, 4);
    w.put(table + 40 + 16, 0x400, 4);
    w.put(table + 40 + 20, 0x200, 4);
    writeTree(w, 0x200, languages, 0x3000);
    return w.bytes;
}

TEST(ModuleVersionImageTest, LayoutsAndLanguages) {
    const Language us{1033, {1, 2, 3, 4}};
    const Language au{5129, {5, 6, 7, 8}};
    const Language de{1031, {9, 9, 9, 9}};
    const Language other{6000, {7, 7, 7, 7}};
    struct Case {
        const char* what;
        Bytes image;
        bool found;
        KosModuleVersion expected;
    };
    const Case cases[] = {
        {"ELF little-endian", elf32(false, {de}), true, {9, 9, 9, 9}},
        {"ELF big-endian", elf32(true, {us}), true, {1, 2, 3, 4}},
        {"ELF takes the first language", elf32(true, {de, au}), true, {9, 9, 9, 9}},
        {"ELF without the symbol", elf32(false, {us}, "__rsrx"), false, {}},
        {"PE, only 1031", pe({de}), false, {}},
        {"PE, 1033", pe({us}), true, {1, 2, 3, 4}},
        {"PE, 5129 replaces 1033", pe({us, au}), true, {5, 6, 7, 8}},
        {"PE, 1031 skipped", pe({de, us}), true, {1, 2, 3, 4}},
        {"PE, above 5129 ends the scan", pe({other, us}), false, {}},
        {"PE, section named rsrc", pe({us}, "rsrc"), true, {1, 2, 3, 4}},
        {"PE, no resource section", pe({us}, ".data"), false, {}},
    };
    for (const Case& c : cases) {
        KosModuleVersion version;
        bool found = parseExact(c.image.data(), c.image.size(), version);
        EXPECT_EQ(found, c.found) << c.what;
        if (found && c.found) {
            EXPECT_TRUE(versionIs(version, c.expected.major, c.expected.minor, c.expected.build,
                                  c.expected.fourth))
                << c.what << ": " << version.major << "." << version.minor << "." << version.build
                << "." << version.fourth;
        }
        // Cut anywhere, never a read outside.
        for (size_t n = 0; n < c.image.size(); n += 7) {
            KosModuleVersion cut;
            parseExact(c.image.data(), n, cut);
        }
    }
}

} // namespace
