// The shape of the two libraries: libkom exports every entry point by its
// unmangled name (and none of the server's yet) and needs libkomobj;
// libkomobj leaves no symbol undefined but the object manager's entries and
// the proxy factory's functions, which the loader finds in libkom and
// libkomprx. And every error number the entries name has a text in the
// message file.
#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "kelp_test_support.h"
#include "kom.h"
#include "message_text.h"

namespace {

// The dynamic symbols and needed libraries of an ELF64 shared library.
struct DynamicTable {
    std::set<std::string> defined;
    std::set<std::string> undefined; // global undefined references (weak ones left out)
    std::vector<std::string> needed;
};

DynamicTable readDynamicTable(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(file)), {});
    DynamicTable table;
    if (image.size() < sizeof(Elf64_Ehdr)) return table;
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        const Elf64_Shdr& section = sections[i];
        const char* strings = image.data() + sections[section.sh_link].sh_offset;
        if (section.sh_type == SHT_DYNSYM) {
            const auto* symbols =
                reinterpret_cast<const Elf64_Sym*>(image.data() + section.sh_offset);
            for (size_t s = 1; s < section.sh_size / sizeof(Elf64_Sym); ++s) {
                const Elf64_Sym& symbol = symbols[s];
                std::string name = strings + symbol.st_name;
                if (symbol.st_shndx != SHN_UNDEF)
                    table.defined.insert(name);
                else if (ELF64_ST_BIND(symbol.st_info) == STB_GLOBAL)
                    table.undefined.insert(name);
            }
        } else if (section.sh_type == SHT_DYNAMIC) {
            const auto* entries =
                reinterpret_cast<const Elf64_Dyn*>(image.data() + section.sh_offset);
            for (size_t e = 0; e < section.sh_size / sizeof(Elf64_Dyn); ++e)
                if (entries[e].d_tag == DT_NEEDED)
                    table.needed.push_back(strings + entries[e].d_un.d_val);
        }
    }
    return table;
}

const char* const EntryNames[] = {
    "komInitialize",
    "komInitializeSystemFiles",
    "komFinalize",
    "komSetSystemNode",
    "komIsSystemStation",
    "komWriteDefinesFile",
    "komDump",
    "komDumpNoParam",
    "komRegisterTerminationCallBack",
    "komDeregisterTerminationCallBack",
    "komGetSDSInfo",
    "komMgmtRequest",
    "komGetProcessThreadId",
    "komAsyncSignOffUser",
    "komSignOn",
    "komSignOff",
    "komChangeAccessMode",
    "komInitializeApplication",
    "komFinalizeApplication",
    "komTerminate",
    "komIsInterrupted",
    "komSetSession",
    "komGetAppContextByPackage",
    "komGetTransientAppByContext",
    "komGetExecInstances",
    "komGetAllExecInstances",
    "komGetSystemStatus",
    "komGetExecutingMethod",
    "komGetMethodsStack",
    "komIsReceiverOnStack",
    "komGetSchema",
    "komSetSchema",
    "komGetWorkingSchema",
    "komSetDelta",
    "komGetDelta",
    "komBeginTransaction",
    "komEndTransaction",
    "komAbortTransaction",
    "komBeginLoad",
    "komEndLoad",
    "komBeginLock",
    "komEndLock",
    "komCreateObject",
    "komDeleteObject",
    "_komDeleteObject",
    "komRecreateObject",
    "komCloneObject",
    "komCopyObject",
    "komGetObject",
    "komUpdateEdition",
    "komClearBuffers",
    "komFlushBuffers",
    "komGetObjectBuffer",
    "komChangeBufferSize",
    "komUpdateBufferEdition",
    "komGetObjectGroup",
    "komLockObjectGroup",
    "komUnlockObjectGroup",
    "komGetOwner",
    "komCollectionPropetyHasInverse",
    "komGetLatestEdition",
    "komGetBufferEdition",
    "komGetProperty",
    "komSetProperty",
    "komGetPropertyDesc",
    "komGetBufferProperty",
    "komSetBufferProperty",
    "komSendMsg",
    "komSendMsgWithApp",
    "komCallPrimMethod",
    "komSendEventMsg",
    "komSendEventMsgWithApp",
    "komExecuteMethod",
    "komExecuteMethodInSchema",
    "komExecutePrimMethod",
    "komInheritMethod",
    "komImportMethod",
    "komSendDbMsg",
    "komLoadExtMethodFunctionAddress",
    "komSendMsgToBuffer",
    "komSendMsgToBufferWithApp",
    "komInvokeMethodOnBuffer",
    "komInvokeMethod",
    "komGetBoundMethodOid",
    "komBeginFilterHandler",
    "komEndFilterHandler",
    "komLockObject",
    "komUnlockObject",
    "komGetLockStatus",
    "komBeginNotification",
    "komEndNotification",
    "komCauseEvent",
    "komCauseSDSEvent",
    "komCauseSDEEvent",
    "komCreateVersion",
    "komCreateBranchVersion",
    "komGetObjectBranches",
    "komGetBranchObjects",
    "komGetBranchLastObject",
    "komGetBranchObject",
    "komGetParentObject",
    "komDeleteNextVersions",
    "komDeletePriorVersions",
    "komIsLatestVersion",
    "komArmExceptionHandler",
    "komDisarmExceptionHandler",
    "komRaiseException",
    "komGetExceptionUnwindState",
    "komGetExceptionHistory",
    "komIsKindOf",
    "komRespondsTo",
    "komGetClassOid",
    "komGetOidForMetaObject",
    "komClassNewVersion",
    "komCloseClass",
    "komUpdateClass",
    "komUpdateMethod",
    "komCanUpdateClass",
    "komCanReorgClass",
    "komCanReorgSchema",
};

TEST(KomLibrary, ExportsEveryEntryUnmangledAndNoServerEntryYet) {
    std::string bin = kelptest::binDir();
    DynamicTable kom = readDynamicTable(bin + "/libkom.so");
    ASSERT_FALSE(kom.defined.empty());
    for (const char* name : EntryNames)
        EXPECT_TRUE(kom.defined.count(name)) << name << " is not exported";
    for (const std::string& name : kom.defined)
        EXPECT_NE(name.compare(0, 7, "komSrvr"), 0) << name;
    EXPECT_NE(std::find(kom.needed.begin(), kom.needed.end(), "libkomobj.so"), kom.needed.end());

    // Bound by name the way other libraries bind them.
    void* library = dlopen((bin + "/libkom.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    for (const char* name : EntryNames)
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    dlclose(library);
}

TEST(KomLibrary, ProxyLibraryLeavesOnlyTheKernelAndFactoryEntriesToLoadTime) {
    std::string bin = kelptest::binDir();
    DynamicTable komobj = readDynamicTable(bin + "/libkomobj.so");
    ASSERT_FALSE(komobj.defined.empty());
    EXPECT_EQ(std::find(komobj.needed.begin(), komobj.needed.end(), "libkom.so"),
              komobj.needed.end());
    // What the libraries it needs define.
    std::set<std::string> supplied;
    for (const std::string& needed : komobj.needed) {
        if (needed.compare(0, 4, "libk") != 0) continue; // the system's own libraries
        DynamicTable library = readDynamicTable(bin + "/" + needed);
        supplied.insert(library.defined.begin(), library.defined.end());
    }
    std::set<std::string> kernelEntries(std::begin(EntryNames), std::end(EntryNames));
    for (const std::string& name : komobj.undefined) {
        // The proxy factory's functions (C++ names: createInst has three
        // forms) come from libkomprx, which libkom needs.
        if (supplied.count(name) || kernelEntries.count(name) ||
            name.compare(0, 14, "_Z10createInst") == 0 || name.compare(0, 11, "_Z8newProxy") == 0)
            continue;
        // Everything else must come from the C and C++ runtimes and, in the
        // test builds, the sanitizers' (whose symbols the program itself
        // may carry): no library of ours.
        if (name.compare(0, 2, "__") == 0 && name.find("san") != std::string::npos) continue;
        Dl_info where{};
        void* address = dlsym(RTLD_DEFAULT, name.c_str());
        ASSERT_NE(address, nullptr) << name << " is undefined and found nowhere";
        ASSERT_NE(dladdr(address, &where), 0) << name;
        std::string file = where.dli_fname ? where.dli_fname : "";
        bool ourLibrary =
            file.find(bin) == 0 && file.size() > 3 && file.compare(file.size() - 3, 3, ".so") == 0;
        EXPECT_FALSE(ourLibrary) << name << " comes from " << file;
    }
}

TEST(KomLibrary, EveryNamedErrorNumberHasAText) {
    MessageTable table;
    std::string bin = kelptest::binDir();
    table.loadFrom(bin.c_str(), "eng");
    for (int number : {KOM_ERR_NO_MEMORY, KOM_ERR_OBJECT_NOT_FOUND, KOM_ERR_WRONG_FORMAT,
                       KOM_ERR_INITIALIZE, KOM_ERR_INVALID_REQUEST, KOM_ERR_METHOD_NOT_FOUND,
                       KOM_ERR_PROPERTY_NOT_FOUND, KOM_ERR_OBJECT_LOCKED, KOM_ERR_TEXT_TOO_LONG,
                       KOM_ERR_INVALID_HANDLE, KOM_ERR_INVALID_CLASS, KOM_ERR_NOT_SUPPORTED,
                       KOM_ERR_BINARY_TOO_LONG, KOM_ERR_ALREADY_SIGNED_ON, KOM_ERR_DEFERRED,
                       KOM_ERR_NOT_SIGNED_ON, KOM_ERR_PROHIBITED, KOM_ERR_FOREIGN_EXCEPTION,
                       KOM_ERR_CACHE_FULL, KOM_ERR_NO_COLL_HEADER, KOM_ERR_OBJECT_DELETED,
                       KOM_ERR_OWNER_NOT_READ, KOM_ERR_BAD_BUFFER_TYPE, KOM_ERR_REMOTE_ONLY_UPDATE,
                       KOM_ERR_OBJECT_IS_DIRTY, KOM_ERR_DB_ENTRY_EXISTS, KOM_ERR_DB_SIZE_MISMATCH,
                       KOM_ERR_DB_EDITION_INVALID, KOM_ERR_DB_EDITION_OUT_OF_DATE,
                       KOM_ERR_DB_BUFFER_TOO_SMALL, KOM_ERR_DB_NOT_CURRENT,
                       KOM_ERR_REMOTE_DISCONNECTED}) {
        const char* text = nullptr;
        EXPECT_EQ(table.getTextPointer(number, &text), 0) << number;
    }
}

} // namespace
