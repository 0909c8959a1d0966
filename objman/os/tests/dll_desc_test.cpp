// Library descriptors: the registry of names and its reference counts,
// loading by the name rule (program folder, configured folders, refused
// paths, retries), entry points, and external function calls with parameter
// cells of every kind against the test library dllt_calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "dll_desc.h"
#include "kelp_string.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_config.h"
#include "kos_module.h"
#include "kos_services.h"
#include "param_cells.h"

namespace {

// The log reads its settings once per process: one log directory for all
// tests; tests rewrite the rest of the ini file.
KELPTEST_OWN_INI_FILE();
using kelptest::IniEnvironment;

void useLibraryDirectories(const std::string& value) {
    IniEnvironment::writeIni("[Kelp]\nLibraryDirectories=" + value + "\n");
}

using kelptest::processLogText;

bool logHas(const std::string& text) {
    return processLogText().find(text) != std::string::npos;
}

std::string extraLibrary(const std::string& name) {
    return kelptest::binDir() + "/dllt-extra/lib" + name + ".so";
}

// A fresh directory holding a link to a built library under a chosen name.
void linkLibrary(const kelptest::TempDir& dir, const std::string& target,
                 const std::string& linkName) {
    ASSERT_EQ(symlink(target.c_str(), dir.file(linkName).c_str()), 0) << linkName;
}

// ---------------------------------------------------------------------------
// Cells

DskParam cell(PFormat format, PUsage usage = USAGE_INPUT) {
    DskParam p;
    std::memset(&p, 0, sizeof p);
    p.header.format = format;
    p.header.usage = usage;
    return p;
}
DskParam intCell(int32_t value, PUsage usage = USAGE_INPUT) {
    DskParam p = cell(DSKINTEGER, usage);
    p.body.integer = value;
    return p;
}
DskParam charCell(char value, PUsage usage = USAGE_INPUT) {
    DskParam p = cell(DSKCHARACTER, usage);
    p.body.character = value;
    return p;
}
DskParam boolCell(uint8_t value, PUsage usage = USAGE_INPUT) {
    DskParam p = cell(DSKBOOLEAN, usage);
    p.body.boolean = value;
    return p;
}
DskParam realCell(float value, PUsage usage = USAGE_INPUT, PFormat format = DSKREAL) {
    DskParam p = cell(format, usage);
    p.body.real = value;
    return p;
}
DskParam real8Cell(double value, PUsage usage = USAGE_INPUT, PFormat format = DSKREAL8) {
    DskParam p = cell(format, usage);
    p.body.real8 = value;
    return p;
}
DskParam pointCell(int32_t x, int32_t y, PUsage usage = USAGE_INPUT) {
    DskParam p = cell(DSKPOINT, usage);
    p.body.point.x = x;
    p.body.point.y = y;
    return p;
}
DskParam textCell(const char* text) {
    DskParam p = cell(DSKCSTRING);
    p.body.pText = const_cast<char*>(text);
    return p;
}
DskParam charBlockCell(char* buffer, uint32_t capacity, PUsage usage = USAGE_OUTPUT) {
    DskParam p = cell(DSKCHARBLOCKPOINTER, usage);
    p.body.charBlockPtr.charPtr = buffer;
    p.body.charBlockPtr.capacity = capacity;
    return p;
}
DskParam byteBlockCell(unsigned char* buffer, uint32_t length, uint32_t capacity,
                       PUsage usage = USAGE_IO) {
    DskParam p = cell(DSKBINARYBLOCKPOINTER, usage);
    p.body.binaryBlockPtr.bytePtr = buffer;
    p.body.binaryBlockPtr.length = length;
    p.body.binaryBlockPtr.capacity = capacity;
    return p;
}

// A parameter list over cells owned by the caller.
DskParam listOf(std::vector<DskParam>& cells) {
    DskParam list = cell(DSKPARAMLIST);
    list.body.parameterList.entries = uint16_t(cells.size());
    for (size_t i = 0; i < cells.size() && i < DSKPARAMLIST_MAX_ENTRIES; ++i)
        list.body.parameterList.param[i] = &cells[i];
    return list;
}

// The value of a scalar cell as a number.
double numberOf(const DskParam& p) {
    switch (p.header.format) {
    case DSKINTEGER:
        return p.body.integer;
    case DSKCHARACTER:
        return p.body.character;
    case DSKBOOLEAN:
        return p.body.boolean;
    case DSKREAL:
        return p.body.real;
    case DSKREAL8:
    case DSKREAL16:
        return p.body.real8;
    default:
        return NAN;
    }
}

std::string kelpText(DskParam& p) {
    void* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(p.body.kelpValue.handler(DSKOP_TEXT_GET, &p, &data, &length), 0);
    return std::string(static_cast<const char*>(data), length);
}

std::vector<unsigned char> kelpBytes(DskParam& p) {
    void* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(p.body.kelpValue.handler(DSKOP_BYTES_GET, &p, &data, &length), 0);
    auto* bytes = static_cast<const unsigned char*>(data);
    return std::vector<unsigned char>(bytes, bytes + length);
}

// ---------------------------------------------------------------------------
// Registry

TEST(LibraryRegistry, HashIsTakenOverTheNameAsWrittenWithSignedCharacters) {
    struct Case {
        const char* name;
        uint32_t hash;
    } cases[] = {{"kom", 287}, {"KOM", 511}, {"Kom", 415}, {"\xe9", 23}, {"\xe9\xe9", 59}, {"", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(LibraryDesc::hash(c.name), c.hash) << c.name;
}

TEST(LibraryRegistry, OneDescriptorPerNameSharedWithReferenceCounts) {
    // "regb" and "rEgB" hash into one bucket, where names compare without
    // case; "regB" hashes elsewhere and gets a descriptor of its own.
    LibraryDesc* shared;
    LibraryDesc* other;
    {
        DllDesc a("regb", false);
        DllDesc b("rEgB", false);
        DllDesc c("regB", false);
        shared = a.descriptor();
        other = c.descriptor();
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(b.descriptor(), shared);
        EXPECT_NE(other, shared);
        EXPECT_EQ(shared->getRefCount(), 2u);
        EXPECT_STREQ(a.getLibraryName(), "regb");
        EXPECT_STREQ(b.getLibraryName(), "regb"); // the name it was registered under

        DllDesc copy(a);
        EXPECT_EQ(copy.descriptor(), shared);
        EXPECT_EQ(shared->getRefCount(), 3u);
        c = a; // releases "regB", shares "regb"
        EXPECT_EQ(shared->getRefCount(), 4u);
        EXPECT_EQ(other->getRefCount(), 0u);
        c = c;
        EXPECT_EQ(shared->getRefCount(), 4u);
    }
    EXPECT_EQ(shared->getRefCount(), 0u);
    // Unreferenced descriptors stay registered.
    DllDesc again("REGB", false);
    EXPECT_EQ(again.descriptor(), shared);
    DllDesc otherAgain("regB", false);
    EXPECT_EQ(otherAgain.descriptor(), other);
}

TEST(LibraryRegistry, EmptyNamesAreNeverRegisteredAndNeverLoad) {
    auto before = processLogText().size();
    DllDesc a("", true);
    DllDesc b(nullptr, true);
    ASSERT_NE(a.descriptor(), nullptr);
    EXPECT_NE(a.descriptor(), b.descriptor());
    EXPECT_FALSE(a.isLoaded());
    EXPECT_STREQ(a.getLibraryName(), "");
    EXPECT_EQ(processLogText().size(), before); // no load was tried
    int osError = -1;
    EXPECT_EQ(a.callFunction("dlltNothing", nullptr, nullptr, osError, true), 1006);
}

TEST(LibraryRegistryDeathTest, MisuseIsAProgrammingError) {
    struct Case {
        const char* what;
        void (*misuse)();
    } cases[] = {
        {"release below zero", [] { LibraryDesc::getDescriptor("regdeath")->decRefCount(); }},
        {"compare with a number", [] { (void)(*LibraryDesc::getDescriptor("regdeath") == 1u); }},
        {"compare with a text",
         [] { (void)LibraryDesc::getDescriptor("regdeath")->compare("x", 1); }},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(c.misuse(), ::testing::ExitedWithCode(255), "") << c.what;
}

// ---------------------------------------------------------------------------
// Loading

TEST(LibraryLoading, StoredNameFormsLoadTheSharedObjectOfTheProgramFolder) {
    for (const char* name :
         {"dllt_calls", "DLLT_CALLS", "Dllt_Calls.DLL", "dllt_calls.dll", "libdllt_calls.so"}) {
        DllDesc library(name, true);
        ASSERT_TRUE(library.isLoaded()) << name;
        EXPECT_NE(library.getMethod("dlltSubtract", false), nullptr) << name;
        EXPECT_EQ(library.descriptor()->getHandle(), kosGetModuleHandle("dllt_calls")) << name;
        char path[4096] = {};
        kosGetModuleFileName(library.descriptor()->getHandle(), path, sizeof path);
        EXPECT_EQ(std::string(path), kelptest::binDir() + "/libdllt_calls.so") << name;
    }
}

TEST(LibraryLoading, NamesHoldingAPathAreRefusedBeforeTheLoader) {
    const std::string existing = kelptest::binDir() + "/libdllt_calls.so";
    for (const std::string& name : {std::string("../bin/dllt_calls"), std::string("sub/dllt_calls"),
                                    std::string("sub\\dllt_calls"), existing,
                                    std::string("dllt..calls"), std::string("..")}) {
        DllDesc library(name.c_str(), true);
        EXPECT_FALSE(library.isLoaded()) << name;
        int osError = 0;
        EXPECT_EQ(library.callFunction("dlltNothing", nullptr, nullptr, osError, false), 1006)
            << name;
        EXPECT_TRUE(logHas("Load library " + name + " failed - a library name may not hold a path"))
            << name;
    }
}

TEST(LibraryLoading, MissingLibraryGives1006AndEveryLaterUseTriesAgain) {
    kelptest::TempDir folder;
    useLibraryDirectories(folder.path());
    DllDesc late("dllt_late", true);
    EXPECT_FALSE(late.isLoaded());
    EXPECT_TRUE(logHas("Load library dllt_late failed - "));
    int osError = 0;
    DskParam result = intCell(0);
    EXPECT_EQ(late.callFunction("dlltWhich", nullptr, &result, osError, true), 1006);

    linkLibrary(folder, extraLibrary("dllt_late"), "libdllt_late.so");
    EXPECT_EQ(late.callFunction("dlltWhich", nullptr, &result, osError, false), 0);
    EXPECT_TRUE(late.isLoaded());
    EXPECT_EQ(int32_t(result.body.integer), 4);
    useLibraryDirectories("");
}

TEST(LibraryLoading, ConfiguredFoldersFollowTheProgramFolderInTheirOrder) {
    // Two configured folders each hold a libdllt_extra.so; a relative folder
    // and blanks are ignored. A libdllt_calls.so in a configured folder loses
    // against the program folder.
    kelptest::TempDir first;
    kelptest::TempDir second;
    linkLibrary(first, kelptest::binDir() + "/libdllt_hyb.so", "libdllt_extra.so");
    linkLibrary(second, extraLibrary("dllt_extra"), "libdllt_extra.so");
    linkLibrary(first, kelptest::binDir() + "/libdllt_hybce.so", "libdllt_calls.so");
    useLibraryDirectories("dllt-extra; " + first.path() + " :" + second.path());

    DllDesc extra("dllt_extra", true);
    ASSERT_TRUE(extra.isLoaded());
    using WhichFn = int (*)();
    auto which = reinterpret_cast<WhichFn>(extra.getMethod("dlltWhich", false));
    ASSERT_NE(which, nullptr);
    EXPECT_EQ(which(), 1); // the first folder's

    DllDesc calls("DllT_calls", true); // a descriptor of its own (bucket 5)
    ASSERT_TRUE(calls.isLoaded());
    EXPECT_NE(calls.getMethod("dlltSubtract", true), nullptr);
    useLibraryDirectories("");
}

TEST(LibraryLoading, RelativeConfiguredFoldersAreIgnored) {
    struct WorkingDirectory {
        std::string saved;
        explicit WorkingDirectory(const std::string& to) {
            char buffer[4096];
            saved = getcwd(buffer, sizeof buffer) ? buffer : "/";
            EXPECT_EQ(chdir(to.c_str()), 0);
        }
        ~WorkingDirectory() { EXPECT_EQ(chdir(saved.c_str()), 0); }
    } inBin(kelptest::binDir());

    useLibraryDirectories("dllt-extra;./dllt-extra");
    DllDesc relative("dllt_relative", true);
    EXPECT_FALSE(relative.isLoaded());
    useLibraryDirectories(kelptest::binDir() + "/dllt-extra");
    relative.loadLibrary();
    EXPECT_TRUE(relative.isLoaded());
    useLibraryDirectories("");
}

TEST(LibraryLoading, AFileThatDoesNotLoadIsReportedWithTheLoadersReason) {
    kelptest::TempDir folder;
    kelptest::writeFile(folder.file("libdllt_broken.so"), "not a shared object");
    useLibraryDirectories(folder.path());
    DllDesc broken("dllt_broken", true);
    EXPECT_FALSE(broken.isLoaded());
    // The reason names the file that exists, not the last place searched.
    EXPECT_TRUE(logHas("Load library dllt_broken failed - " + folder.file("libdllt_broken.so")))
        << processLogText();
    EXPECT_EQ(kosGetLastError(), ELIBBAD);
    useLibraryDirectories("");
}

TEST(LibraryLoading, LibrariesAreNeverUnloaded) {
    void* handle;
    {
        DllDesc dep("dllt_dep", true);
        ASSERT_TRUE(dep.isLoaded());
        handle = dep.descriptor()->getHandle();
        EXPECT_TRUE(kosFreeLibrary(handle));
    }
    EXPECT_EQ(kosGetModuleHandle("dllt_dep"), handle);
    using ValueFn = int (*)();
    auto value = reinterpret_cast<ValueFn>(kosGetProcAddress(handle, "dlltDepValue"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 43);
    DllDesc again("dllt_dep", false); // the registered descriptor, still loaded
    EXPECT_TRUE(again.isLoaded());
}

TEST(LibraryLoading, ProgramsOwnModule) {
    kelptest::TempDir dir;
    kelptest::writeFile(dir.file("Kelp.ini"), "[KelpLog]\nLogDirectory=" + dir.file("logs") + "\n");
    std::string out = dir.file("out.txt");
    auto child = kelptest::Child::spawn(
        {kelptest::program("dll_probe"), dir.file("Kelp.ini"), "self"}, {}, out);
    ASSERT_TRUE(child.wait());
    ASSERT_EQ(child.status(), 0);
    EXPECT_EQ(kelptest::readFile(out), "loaded 1\ndllProbeEntry 17\nkomLog missing\n");
}

// ---------------------------------------------------------------------------
// Entry points

TEST(EntryPoints, AMissingEntryPointIsLoggedUnlessQuiet) {
    DllDesc library("dllt_calls", true);
    EXPECT_EQ(library.getMethod("dlltNope", false), nullptr);
    EXPECT_TRUE(logHas("Library dllt_calls: get address dlltNope failed - "));
    EXPECT_EQ(library.getMethod("dlltQuietlyMissing", true), nullptr);
    EXPECT_FALSE(logHas("dlltQuietlyMissing"));
    EXPECT_NE(library.getMethod("dlltSubtract", false), nullptr); // others still bind
    int osError = 0;
    EXPECT_EQ(library.callFunction("dlltNope", nullptr, nullptr, osError, false), 1008);
}

TEST(EntryPoints, OnlyTheLibrarysOwnExportsCount) {
    DllDesc dep("dllt_dep", true);
    EXPECT_NE(dep.getMethod("dlltDepValue", true), nullptr);
    EXPECT_EQ(dep.getMethod("dlltResMarker", true), nullptr); // its dependency's
    EXPECT_EQ(dep.getMethod("komLog", true), nullptr);
}

// ---------------------------------------------------------------------------
// External function calls

class ExternalCalls : public ::testing::Test {
protected:
    int call(const char* entry, DskParam* param, DskParam* result, bool quiet = false) {
        osError = -1;
        return library.callFunction(entry, param, result, osError, quiet);
    }
    int calls() {
        DskParam result = intCell(0);
        EXPECT_EQ(call("dlltCalls", nullptr, &result), 0);
        return result.body.integer;
    }

    DllDesc library{"dllt_calls", false};
    int osError = -1;
};

TEST_F(ExternalCalls, ArgumentsByValueInOrderAndResultsOfEveryKind) {
    struct Case {
        const char* entry;
        std::vector<DskParam> params;
        PFormat resultFormat;
        double expected;
    } cases[] = {
        {"dlltSubtract", {intCell(10), intCell(3)}, DSKINTEGER, 7},
        {"dlltIntValue", {charCell('\xff')}, DSKINTEGER, -1}, // sign-extended
        {"dlltIntValue", {boolCell(5)}, DSKINTEGER, 1},       // passed as 1
        {"dlltIntValue", {boolCell(0)}, DSKINTEGER, 0},
        {"dlltNextChar", {charCell('a')}, DSKCHARACTER, 'b'},
        {"dlltNot", {intCell(0)}, DSKBOOLEAN, 1},
        {"dlltNot", {intCell(7)}, DSKBOOLEAN, 0},
        {"dlltHalf", {realCell(3.0f)}, DSKREAL, 1.5},
        {"dlltHalf", {realCell(3.0f, USAGE_INPUT, 59)}, DSKREAL, 1.5},
        {"dlltScale", {real8Cell(2.5), realCell(4.0f)}, DSKREAL8, 10.0},
        {"dlltScale", {real8Cell(2.5, USAGE_CONSTANT, DSKREAL16), realCell(4.0f)}, DSKREAL16, 10.0},
        {"dlltPointSum", {pointCell(3, 4)}, DSKINTEGER, 7}, // a point goes by address
        {"dlltLength", {textCell("abcd")}, DSKINTEGER, 4},
    };
    for (Case& c : cases) {
        DskParam list = listOf(c.params);
        DskParam result = cell(c.resultFormat, USAGE_OUTPUT);
        EXPECT_EQ(call(c.entry, &list, &result), 0) << c.entry;
        EXPECT_EQ(numberOf(result), c.expected) << c.entry;
        EXPECT_EQ(PFormat(result.header.format), c.resultFormat) << c.entry;
    }
    // A single cell that is not a list is the one argument.
    DskParam single = intCell(-5);
    DskParam result = cell(DSKINTEGER);
    EXPECT_EQ(call("dlltIntValue", &single, &result), 0);
    EXPECT_EQ(int32_t(result.body.integer), -5);
}

TEST_F(ExternalCalls, ArgumentsByReferenceComeBackChanged) {
    struct Case {
        const char* entry;
        DskParam param;
        PFormat formatAfter;
        double expected;
    } cases[] = {
        {"dlltIncrement", intCell(41, USAGE_IO), DSKINTEGER, 42},
        {"dlltUpperChar", charCell('q', USAGE_OUTPUT), DSKCHARACTER, 'Q'},
        {"dlltToggle", boolCell(0, USAGE_IO), DSKBOOLEAN, 1},
        {"dlltHalve", realCell(5.0f, USAGE_IO), DSKREAL, 2.5},
        {"dlltHalve", realCell(5.0f, USAGE_IO, 60), DSKREAL, 2.5}, // becomes a real
        {"dlltSquare", real8Cell(3.0, USAGE_IO), DSKREAL8, 9.0},
        {"dlltSquare", real8Cell(3.0, USAGE_OUTPUT, DSKREAL16), DSKREAL16, 9.0},
    };
    for (Case& c : cases) {
        // As a single cell and as the entry of a list.
        DskParam single = c.param;
        DskParam none = cell(DSKNULL);
        EXPECT_EQ(call(c.entry, &single, &none), 0) << c.entry;
        EXPECT_EQ(PFormat(single.header.format), c.formatAfter) << c.entry;
        EXPECT_EQ(numberOf(single), c.expected) << c.entry;

        std::vector<DskParam> cells{c.param};
        DskParam list = listOf(cells);
        EXPECT_EQ(call(c.entry, &list, &none), 0) << c.entry;
        EXPECT_EQ(numberOf(cells[0]), c.expected) << c.entry;
    }
    DskParam point = pointCell(3, 4, USAGE_IO);
    EXPECT_EQ(call("dlltMovePoint", &point, nullptr), 0);
    EXPECT_EQ(int32_t(point.body.point.x), 4);
    EXPECT_EQ(int32_t(point.body.point.y), 6);
}

TEST_F(ExternalCalls, PointResultIsCopiedFromTheReturnedAddress) {
    DskParam result = pointCell(0, 0, USAGE_OUTPUT);
    EXPECT_EQ(call("dlltCorner", nullptr, &result), 0);
    EXPECT_EQ(int32_t(result.body.point.x), -3);
    EXPECT_EQ(int32_t(result.body.point.y), 7);
}

TEST_F(ExternalCalls, CharacterBlockTheCalleeFills) {
    struct Case {
        const char* text;
        int rc;
        const char* expected;
    } cases[] = {
        {"abc", 0, "abc"},
        {"0123456789abcde", 0, "0123456789abcde"}, // one short of the buffer
        {"", 1000, nullptr},                       // empty
        {"0123456789abcdef", 1000, nullptr},       // as long as the buffer
    };
    for (const Case& c : cases) {
        char buffer[17];
        std::memset(buffer, '#', sizeof buffer);
        std::vector<DskParam> cells{charBlockCell(buffer, 16), intCell(16), textCell(c.text)};
        DskParam list = listOf(cells);
        EXPECT_EQ(call("dlltFill", &list, nullptr), c.rc) << c.text;
        EXPECT_EQ(buffer[16], '#') << c.text;
        if (c.expected) {
            EXPECT_EQ(uint32_t(cells[0].body.charBlockPtr.length), std::strlen(c.expected));
            EXPECT_STREQ(buffer, c.expected);
        } else {
            EXPECT_TRUE(logHas(
                "Problem Output from External function parameter [0] type 14 not supported"));
        }
    }
}

TEST_F(ExternalCalls, CharacterBlockResultIsMovedIntoTheCellsBuffer) {
    struct Case {
        const char* entry;
        uint32_t capacity;
        int rc;
    } cases[] = {
        {"dlltGreeting", 64, 0},
        {"dlltGreeting", 15, 1000}, // the text does not fit with room to spare
        {"dlltNoText", 64, 1000},   // no text
    };
    for (const Case& c : cases) {
        char buffer[64] = {};
        DskParam result = charBlockCell(buffer, c.capacity);
        EXPECT_EQ(call(c.entry, nullptr, &result), c.rc) << c.entry << " " << c.capacity;
        if (c.rc == 0) {
            EXPECT_EQ(std::string(buffer, result.body.charBlockPtr.length), "hello from dllt");
            EXPECT_EQ(static_cast<char*>(result.body.charBlockPtr.charPtr), buffer);
        }
    }
}

TEST_F(ExternalCalls, TextResultInATextCellIsRefusedOnlyAfterTheCall) {
    int before = calls();
    DskParam args[] = {intCell(1), intCell(2)};
    std::vector<DskParam> cells(args, args + 2);
    DskParam list = listOf(cells);
    DskParam result = textCell(nullptr);
    EXPECT_EQ(call("dlltSubtract", &list, &result), 1000);
    EXPECT_EQ(calls(), before + 1);
    EXPECT_TRUE(logHas("External function return parameter type 1 not supported"));
}

TEST_F(ExternalCalls, HandlerHeldTextsTakeWhatTheCalleeDid) {
    DskParam result = cell(DSKNULL);
    ASSERT_EQ(paramCreateKelpString(&result, "old", 3, 0xFFFFFFFFu), 0);
    EXPECT_EQ(call("dlltGreeting", nullptr, &result), 0);
    EXPECT_EQ(kelpText(result), "hello from dllt");

    // In place: the callee changes the text it was given and returns it.
    DskParam text = cell(DSKNULL);
    ASSERT_EQ(paramCreateKelpString(&text, "MiXed", 5, 0xFFFFFFFFu), 0);
    EXPECT_EQ(call("dlltUpper", &text, &result), 0);
    EXPECT_EQ(kelpText(text), "MIXED");
    EXPECT_EQ(kelpText(result), "MIXED");

    EXPECT_EQ(call("dlltNoText", nullptr, &result), 0);
    EXPECT_EQ(kelpText(result), "");
    paramDeleteKelpAny(&text);
    paramDeleteKelpAny(&result);
}

TEST_F(ExternalCalls, HandlerHeldBytes) {
    const unsigned char start[5] = {0, 0, 0, 0, 0};
    std::vector<DskParam> cells{cell(DSKNULL), intCell(5)};
    ASSERT_EQ(paramCreateKelpBinary(&cells[0], start, 5, 5), 0);
    DskParam list = listOf(cells);
    EXPECT_EQ(call("dlltFillBytes", &list, nullptr), 0);
    EXPECT_EQ(kelpBytes(cells[0]), (std::vector<unsigned char>{1, 4, 7, 10, 13}));

    // Returned bytes are taken up to the value's third word; a value without
    // one cannot tell how many to take.
    struct Case {
        uint32_t thirdWord;
        int rc;
        std::vector<unsigned char> expected;
    } cases[] = {
        {8, 0, {9, 0, 8, 0, 7, 0, 6, 0}},
        {3, 0, {9, 0, 8}},
        {0xFFFFFFFFu, 1000, {}},
    };
    for (const Case& c : cases) {
        DskParam result = cell(DSKNULL);
        ASSERT_EQ(paramCreateKelpBinary(&result, nullptr, 0, c.thirdWord), 0);
        EXPECT_EQ(call("dlltBytes", nullptr, &result), c.rc) << c.thirdWord;
        if (c.rc == 0) {
            EXPECT_EQ(kelpBytes(result), c.expected) << c.thirdWord;
        }
        paramDeleteKelpAny(&result);
    }
    paramDeleteKelpAny(&cells[0]);
}

TEST_F(ExternalCalls, ByteBlocks) {
    unsigned char buffer[6] = {};
    std::vector<DskParam> cells{byteBlockCell(buffer, 6, 6), intCell(6)};
    DskParam list = listOf(cells);
    EXPECT_EQ(call("dlltFillBytes", &list, nullptr), 0);
    EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 6),
              (std::vector<unsigned char>{1, 4, 7, 10, 13, 16}));

    // A returned block is moved into the cell's buffer at the cell's length,
    // never past its capacity.
    struct Case {
        uint32_t length;
        uint32_t capacity;
        int rc;
    } cases[] = {{8, 8, 0}, {4, 8, 0}, {9, 8, 1000}};
    for (const Case& c : cases) {
        unsigned char block[16] = {};
        DskParam result = byteBlockCell(block, c.length, c.capacity, USAGE_OUTPUT);
        EXPECT_EQ(call("dlltBytes", nullptr, &result), c.rc) << c.length;
        if (c.rc == 0) {
            const unsigned char expected[8] = {9, 0, 8, 0, 7, 0, 6, 0};
            EXPECT_EQ(std::memcmp(block, expected, c.length), 0);
            EXPECT_EQ(block[c.length], 0);
            EXPECT_EQ(uint32_t(result.body.binaryBlockPtr.length), c.length);
        }
    }
}

TEST_F(ExternalCalls, NoResultAndUnsupportedResults) {
    int before = calls();
    DskParam none = cell(DSKNULL);
    EXPECT_EQ(call("dlltNothing", nullptr, &none), 0);
    EXPECT_EQ(call("dlltNothing", nullptr, nullptr), 0);
    EXPECT_EQ(calls(), before + 2);

    DskParam any = cell(DSKANY);
    EXPECT_EQ(call("dlltNothing", nullptr, &any), 1000);
    EXPECT_EQ(calls(), before + 2); // not called
    EXPECT_TRUE(logHas("External function return parameter type 5 not supported"));
}

TEST_F(ExternalCalls, UnsupportedParametersAreRefusedBeforeTheCall) {
    int before = calls();
    DskParam inline_ = cell(DSKSTRING);
    EXPECT_EQ(call("dlltNothing", &inline_, nullptr), 1000);
    EXPECT_TRUE(logHas("External function parameter type 2 not supported"));

    std::vector<DskParam> cells{intCell(1), cell(DSKSTRING)};
    DskParam list = listOf(cells);
    EXPECT_EQ(call("dlltNothing", &list, nullptr), 1000);
    EXPECT_TRUE(logHas("External function parameter [1] type 2 not supported"));

    // A null cell passes the check but cannot be passed as an argument.
    DskParam null = cell(DSKNULL);
    EXPECT_EQ(call("dlltNothing", &null, nullptr), 1000);
    EXPECT_TRUE(logHas("Function \"dlltNothing\" in library \"dllt_calls\": at address 0x"));
    EXPECT_EQ(calls(), before);
}

TEST_F(ExternalCalls, ListsTakeAtMost129Entries) {
    std::vector<DskParam> cells;
    int expected = 0;
    for (int i = 0; i < 129; ++i) {
        cells.push_back(intCell(i));
        expected += (i + 1) * i;
    }
    DskParam list = listOf(cells);
    DskParam result = intCell(0, USAGE_OUTPUT);
    EXPECT_EQ(call("dlltSum129", &list, &result), 0);
    EXPECT_EQ(int32_t(result.body.integer), expected);

    list.body.parameterList.entries = 130;
    auto before = processLogText().size();
    EXPECT_EQ(call("dlltSum129", &list, &result), 1002);
    EXPECT_EQ(processLogText().size(), before);
}

TEST_F(ExternalCalls, OsErrorAndExceptions) {
    DskParam param = intCell(EACCES);
    DskParam result = intCell(0);
    EXPECT_EQ(call("dlltFailWith", &param, &result), 0);
    EXPECT_EQ(osError, EACCES);
    EXPECT_EQ(int32_t(result.body.integer), -1);

    EXPECT_EQ(call("dlltThrow", nullptr, nullptr), 3);
    EXPECT_TRUE(
        logHas("Exception occurred calling function \"dlltThrow\" in library \"dllt_calls\""));
}

TEST_F(ExternalCalls, QuietCallsGiveTheSameErrorsAndLogNothing) {
    DllDesc missing("dllt_quiet_missing", false);
    DskParam unsupported = cell(DSKSTRING);
    DskParam any = cell(DSKANY);
    DskParam null = cell(DSKNULL);
    std::vector<DskParam> many(130, intCell(1));
    DskParam tooMany = listOf(many);
    char buffer[8] = {};
    std::vector<DskParam> fill{charBlockCell(buffer, 8), intCell(8), textCell("")};
    DskParam emptyFill = listOf(fill);
    auto before = processLogText().size();
    int error = 0;
    EXPECT_EQ(missing.callFunction("dlltNothing", nullptr, nullptr, error, true), 1006);
    EXPECT_EQ(call("dlltNope", nullptr, nullptr, true), 1008);
    EXPECT_EQ(call("dlltNothing", &unsupported, nullptr, true), 1000);
    EXPECT_EQ(call("dlltNothing", nullptr, &any, true), 1000);
    EXPECT_EQ(call("dlltNothing", &null, nullptr, true), 1000);
    EXPECT_EQ(call("dlltSum129", &tooMany, nullptr, true), 1002);
    EXPECT_EQ(call("dlltFill", &emptyFill, nullptr, true), 1000);
    EXPECT_EQ(call("dlltThrow", nullptr, nullptr, true), 3);
    EXPECT_EQ(processLogText().size(), before);
}

} // namespace
