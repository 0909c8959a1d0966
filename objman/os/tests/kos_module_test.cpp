// Module and resource wrappers: the library name rule, loading by path and
// by name, entry points of a module's own, never unloading, the hybrid mode
// (through child processes, since it is read once per process) and the
// resources that the build puts into a library.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "dll_desc.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_config.h"
#include "kos_module.h"

namespace {

KELPTEST_OWN_INI_FILE();

TEST(LibraryNames, StoredNamesMapToSharedObjectNames) {
    struct Case {
        const char* name;
        const char* mapped;
    } cases[] = {
        {"KOMSUPP", "libkomsupp.so"},
        {"komsupp.dll", "libkomsupp.so"},
        {"KomSupp.DLL", "libkomsupp.so"},
        {"zlib1", "libzlib1.so"},
        {"FreeImage", "libfreeimage.so"},
        {"KELAPP.EXE", "libkelapp.exe.so"},
        {".dll", "lib.dll.so"}, // nothing before the extension: not an extension
        {"libz.so.1", "libz.so.1"},
        {"libfoo.so", "libfoo.so"},
        {"libfoo.so.1.2", "libfoo.so.1.2"},
        {"libfoo.sox", "liblibfoo.sox.so"},
        {"/opt/kelp/bin/KOM.dll", "/opt/kelp/bin/libkom.so"},
        {"C:\\kelp\\bin\\kom", "C:/kelp/bin/libkom.so"},
        {"/opt/kelp/lib/libz.so.1", "/opt/kelp/lib/libz.so.1"},
    };
    for (const Case& c : cases) {
        char buffer[256] = {};
        ASSERT_TRUE(kosMapLibraryName(c.name, buffer, sizeof buffer)) << c.name;
        EXPECT_STREQ(buffer, c.mapped) << c.name;
    }
    char small[10];
    EXPECT_FALSE(kosMapLibraryName("komsupp", small, sizeof small)); // needs 14 bytes
    EXPECT_TRUE(kosMapLibraryName("kom", small, sizeof small));      // needs 10
    char buffer[64];
    for (const char* bad : {"", "/opt/kelp/", static_cast<const char*>(nullptr)})
        EXPECT_FALSE(kosMapLibraryName(bad, buffer, sizeof buffer)) << (bad ? bad : "null");
}

TEST(Modules, LoadByPathOrNameAndBindTheModulesOwnEntryPoints) {
    const std::string bin = kelptest::binDir();
    std::string backslashed = bin + "/dllt_calls.dll";
    for (char& c : backslashed)
        if (c == '/') c = '\\';
    for (const std::string& name :
         {bin + "/libdllt_calls.so", bin + "/DLLT_CALLS", backslashed, std::string("dllt_calls")}) {
        void* module = kosLoadLibrary(name.c_str());
        ASSERT_NE(module, nullptr) << name << ": " << kosGetLoaderMessage();
        using SubtractFn = int (*)(int, int);
        auto subtract = reinterpret_cast<SubtractFn>(kosGetProcAddress(module, "dlltSubtract"));
        ASSERT_NE(subtract, nullptr) << name;
        EXPECT_EQ(subtract(9, 4), 5);
        EXPECT_EQ(kosGetModuleHandle("dllt_calls"), module) << name;
    }

    void* dep = kosLoadLibrary("dllt_dep");
    ASSERT_NE(dep, nullptr);
    errno = 0;
    EXPECT_EQ(kosGetProcAddress(dep, "dlltResMarker"), nullptr); // its dependency's
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(std::strstr(kosGetLoaderMessage(), "dlltResMarker"), nullptr);
    EXPECT_EQ(kosGetProcAddress(dep, "dlltNope"), nullptr);
    EXPECT_EQ(kosGetProcAddress(nullptr, "dlltDepValue"), nullptr);
    EXPECT_EQ(kosGetProcAddress(kosGetModuleHandle(nullptr), "kosGetProcAddress"), nullptr);
}

TEST(Modules, FailedLoadsTellWhy) {
    struct Case {
        const char* name;
        int error;
    } cases[] = {
        {"/nonexistent-folder/libdllt_calls.so", ENOENT},
        {"dllt_never_built", ENOENT},
        {"", EINVAL},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(kosLoadLibrary(c.name), nullptr) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
        if (*c.name) {
            EXPECT_NE(kosGetLoaderMessage()[0], '\0') << c.name;
        }
    }
    kelptest::TempDir dir;
    kelptest::writeFile(dir.file("libbroken.so"), "not a shared object");
    errno = 0;
    EXPECT_EQ(kosLoadLibrary(dir.file("libbroken.so").c_str()), nullptr);
    EXPECT_EQ(errno, ELIBBAD);
    EXPECT_NE(std::strstr(kosGetLoaderMessage(), "libbroken.so"), nullptr);
}

TEST(Modules, ModuleHandlesOfLoadedModulesOnlyAndNothingIsUnloaded) {
    EXPECT_EQ(kosGetModuleHandle("dllt_never_built"), nullptr);
    EXPECT_EQ(kosGetModuleHandle("dllt_relative"), nullptr); // built, never loaded here
    EXPECT_NE(kosGetModuleHandle(nullptr), nullptr);
    EXPECT_NE(kosGetModuleHandle("komos"), nullptr);

    void* module = kosLoadLibrary("dllt_res");
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(kosFreeLibrary(module));
    EXPECT_TRUE(kosFreeLibrary(module));
    EXPECT_FALSE(kosFreeLibrary(nullptr));
    EXPECT_EQ(kosGetModuleHandle("DLLT_RES.DLL"), module);
    EXPECT_NE(kosGetProcAddress(module, "dlltResMarker"), nullptr);
}

// ---------------------------------------------------------------------------
// Resources

TEST(Resources, FoundByTypeAndIdentifierOrName) {
    const std::string sources = KELP_TEST_LIBRARY_SOURCES;
    const std::string greeting = kelptest::readFile(sources + "/resources/greeting.txt");
    const std::string grammar = kelptest::readFile(sources + "/resources/grammar.txt");
    std::string tables(256, '\0');
    for (int i = 0; i < 256; ++i)
        tables[i] = char(i);

    DllDesc library("dllt_res", false);
    struct Case {
        int type;
        int id;
        const std::string* expected; // null: not found
    } cases[] = {
        {1024, 1, &greeting},
        {1025, 1, &tables},
        {0x10000 | 1024, 1, &greeting}, // the type is its low 16 bits
        {1024, 2, nullptr},
        {1026, 1, nullptr},
        {1024, 0, nullptr},
        {1024, 0x10001, nullptr},
    };
    for (const Case& c : cases) {
        uint32_t size = 99;
        auto* bytes = static_cast<const char*>(library.getResource(c.type, c.id, size));
        if (!c.expected) {
            EXPECT_EQ(bytes, nullptr) << c.type << "/" << c.id;
            EXPECT_EQ(size, 0u);
            continue;
        }
        ASSERT_NE(bytes, nullptr) << c.type << "/" << c.id;
        EXPECT_EQ(std::string(bytes, size), *c.expected) << c.type << "/" << c.id;
        EXPECT_EQ(library.getResource(c.type, c.id), bytes);
    }
    EXPECT_TRUE(library.isLoaded()); // loaded on first use

    // By name (without case) or by an identifier in the name's place.
    struct NamedCase {
        int type;
        const char* name;
        const std::string* expected;
    } named[] = {
        {1024, "Grammar", &grammar},
        {1024, "gRAMMAr", &grammar},
        {0x10000 | 1024, "GRAMMAR", &grammar},
        {1024, KOS_RESOURCE_ID(1), &greeting},
        {1025, KOS_RESOURCE_ID(1), &tables},
        {1025, "Grammar", nullptr},
        {1024, "Gramma", nullptr},
        {1024, "", nullptr},
        {1024, nullptr, nullptr},
        {1024, KOS_RESOURCE_ID(2), nullptr},
    };
    for (const NamedCase& c : named) {
        std::string shown = reinterpret_cast<uintptr_t>(c.name) <= 0xFFFF
                                ? "#" + std::to_string(reinterpret_cast<uintptr_t>(c.name))
                                : c.name;
        uint32_t size = 99;
        auto* bytes = static_cast<const char*>(library.getResource(c.type, c.name, size));
        if (!c.expected) {
            EXPECT_EQ(bytes, nullptr) << c.type << "/" << shown;
            EXPECT_EQ(size, 0u);
            continue;
        }
        ASSERT_NE(bytes, nullptr) << c.type << "/" << shown;
        EXPECT_EQ(std::string(bytes, size), *c.expected) << c.type << "/" << shown;
        EXPECT_EQ(library.getResource(c.type, c.name), bytes);
    }

    // Through the wrappers: by identifier and by name (without case).
    void* module = library.descriptor()->getHandle();
    for (const char* name : {"Grammar", "GRAMMAR", "grammar"}) {
        const void* resource = kosFindResource(module, name, 1024);
        ASSERT_NE(resource, nullptr) << name;
        const void* loaded = kosLoadResource(module, resource);
        EXPECT_EQ(std::string(static_cast<const char*>(kosLockResource(loaded)),
                              kosSizeofResource(module, resource)),
                  grammar);
    }
    EXPECT_EQ(kosFindResource(module, "Grammar", 1025), nullptr);
    EXPECT_EQ(kosFindResource(module, "Other", 1024), nullptr);
    const void* first = kosFindResource(module, KOS_RESOURCE_ID(1), 1024);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(kosSizeofResource(module, first), greeting.size());
    EXPECT_EQ(kosSizeofResource(module, nullptr), 0u);
    EXPECT_EQ(kosLoadResource(module, nullptr), nullptr);
    EXPECT_EQ(kosLockResource(nullptr), nullptr);
    EXPECT_EQ(kosFindResource(nullptr, KOS_RESOURCE_ID(1), 1024), nullptr);
}

TEST(Resources, OnlyALibrarysOwnTableCounts) {
    // dllt_dep depends on dllt_res but carries no resources itself.
    DllDesc dep("dllt_dep", true);
    ASSERT_TRUE(dep.isLoaded());
    EXPECT_EQ(dep.getResource(1024, 1), nullptr);
    DllDesc calls("dllt_calls", true);
    EXPECT_EQ(calls.getResource(1024, 1), nullptr);
    DllDesc missing("dllt_never_built", false);
    uint32_t size = 5;
    EXPECT_EQ(missing.getResource(1024, 1, size), nullptr);
    EXPECT_EQ(size, 0u);
    size = 5;
    EXPECT_EQ(missing.getResource(1024, "Grammar", size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(dep.getResource(1024, "Grammar"), nullptr);
}

// ---------------------------------------------------------------------------
// Hybrid mode, read once per process: each case runs in a child.

std::string probe(const std::string& ini, const std::vector<std::string>& args) {
    kelptest::TempDir dir;
    kelptest::writeFile(dir.file("Kelp.ini"),
                        "[KelpLog]\nLogDirectory=" + dir.file("logs") + "\n" + ini);
    std::vector<std::string> argv{kelptest::program("dll_probe"), dir.file("Kelp.ini")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = kelptest::Child::spawn(argv, {}, dir.file("out.txt"));
    EXPECT_TRUE(child.wait());
    EXPECT_EQ(child.status(), 0);
    return kelptest::readFile(dir.file("out.txt"));
}

TEST(HybridMode, TheSecondBuildIsPreferredWhenOn) {
    const std::string bin = kelptest::binDir();
    struct Case {
        const char* ini;
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {"[FaultHandling]\nHybridMode=true\n",
         {"which", "dllt_hyb", "DLLT_HYB.DLL", "dllt_extra"},
         "dllt_hyb 2\nDLLT_HYB.DLL 2\ndllt_extra -1\n"},
        // A name in shared-object form has no extension to replace.
        {"[FaultHandling]\nHybridMode=true\n", {"which", "libdllt_hyb.so"}, "libdllt_hyb.so 1\n"},
        {"[FaultHandling]\nHybridMode=true\n",
         {"raw", bin + "/dllt_hyb.dll", bin + "/dllt_hyb", "dllt_hyb.DLL"},
         bin + "/dllt_hyb.dll 2\n" + bin + "/dllt_hyb 1\ndllt_hyb.DLL 2\n"},
        {"[FaultHandling]\nHybridMode=false\n", {"which", "dllt_hyb"}, "dllt_hyb 1\n"},
        {"", {"which", "dllt_hyb"}, "dllt_hyb 1\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(probe(c.ini, c.args), c.output) << c.ini << c.args[1];

    // Without a second build the module itself loads.
    EXPECT_EQ(probe("[FaultHandling]\nHybridMode=true\n[Kelp]\nLibraryDirectories=" + bin +
                        "/dllt-extra\n",
                    {"which", "dllt_extra.dll"}),
              "dllt_extra.dll 3\n");
}

} // namespace
