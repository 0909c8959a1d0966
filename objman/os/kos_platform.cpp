// Platform identification and download lists.
#include "kos_platform.h"

#include <atomic>
#include <cstring>

#include "kos_assert.h"
#include "kos_config.h"

namespace KomOs {

const char* const OSIdentification::idMapping_[OSID_UNKNOWN + 1] = {
    "undefined-undefined-undefined-undefined",
    "i686-msoft-win32-ansi",
    "ppc-ibm-aix433-ansi",
    "i686-suse-sles8-ansi",
    "s390-suse-sles8-ansi",
    "i686-suse-sles9-ansi",
    "s390-suse-sles9-ansi",
    "i686-redhat-rh9-ansi",
    "i686-redhat-rhel3-ansi",
    "i686-msoft-win32-unicode",
    "i686-redhat-rhel3-unicode",
    "i686-suse-sles9-unicode",
    "ppc-suse-sles9-ansi",
    "ppc-suse-sles9-unicode",
    "armv4-msoft-wince42-ansi",
    "armv4-msoft-wince42-unicode",
    "i686-msoft-win32_6x-ansi",
    "i686-msoft-win32_6x-unicode",
    "armv4-msoft-wince42_6x-ansi",
    "armv4-msoft-wince42_6x-unicode",
    "armv4i-msoft-wince50_6x-ansi",
    "armv4i-msoft-wince50_6x-unicode",
    nullptr,
};

const char* const OSIdentification::my_build_type_ = "i686-msoft-win32-ansi";

namespace {

const OSDownloadFile windowsList[] = {
    {"komos.dll", 1, 1, 0, 0},
    {"komutil.dll", 1, 1, 0, 1},
    {"komkdi.dll", 1, 1, 0, 2},
    {"keledit.dll", 1, 1, 0, 3},
    {"kelprnt.dll", 1, 1, 0, 4},
    {"komsec.dll", 1, 1, 0, 5},
    {"kelp.exe", 0, 1, 3, 6},
    {"kelppg.exe", 0, 1, 1, 7},
    {"portgui.dll", 0, 1, 1, 8},
    {"surface.dll", 0, 1, 0, 9},
    {"kelpactivexthin.dll", 0, 1, 3, 10},
    {"msvcr71.dll", 0, 0, 0, 11},
    {"msvcp71.dll", 0, 0, 0, 12},
    {"kelmsgs.eng", 0, 0, 0, 13},
    {"freeimage.dll", 0, 0, 0, 14},
    {"zlib1.dll", 0, 0, 0, 15},
    {"libeay32.dll", 0, 0, 0, 16},
    {"ssleay32.dll", 0, 0, 0, 17},
    {"keldinst.exe", 0, 1, 0, 18},
    {nullptr, 0, 0, 0, 0},
};

const OSDownloadFile secondGenerationList[] = {
    {"komosce.dll", 0, 1, 0, 0},  {"kelcnetce.dll", 0, 1, 0, 1},  {"komutilce.dll", 0, 1, 0, 2},
    {"komkdice.dll", 0, 1, 0, 3}, {"kelprntce.dll", 0, 1, 0, 4},  {"surfacece.dll", 0, 1, 0, 5},
    {"kelpce.exe", 0, 1, 0, 6},   {"keldinstce.exe", 0, 1, 0, 7}, {nullptr, 0, 0, 0, 0},
};

const OSDownloadFile otherPlatformsList[] = {
    {"libkomos.so", 1, 1, 2, 0},     {"libkomutil.so", 1, 1, 2, 1}, {"libkomkdi.so", 1, 1, 2, 2},
    {"libkeledit.so", 1, 1, 2, 3},   {"libkelprnt.so", 1, 1, 2, 4}, {"libkomsec.so", 1, 1, 2, 5},
    {"kelppg", 0, 1, 2, 6},          {"libportgui.so", 0, 1, 2, 7}, {"libsurface.so", 0, 1, 2, 8},
    {"libfreeimage.so", 0, 0, 2, 9}, {nullptr, 0, 0, 0, 0},
};

// The patch numbers, -2 until recorded. Atomic entries, so that threads
// that read and write them concurrently never see a torn value.
struct PatchTable {
    std::atomic<int32_t> numbers[OSIdentification::PlatformCount]
                                [OSIdentification::PatchIndexCount];
    PatchTable() {
        for (auto& row : numbers)
            for (auto& number : row)
                number.store(OSIdentification::NoPatchNumber);
    }
};

PatchTable& patchTable() {
    static PatchTable table;
    return table;
}

bool patchArgumentsValid(OSIdentity id, int patchIndex) {
    return id >= 0 && id < OSIdentification::PlatformCount && patchIndex >= 0 &&
           patchIndex < OSIdentification::PatchIndexCount;
}

// [FaultHandling] HybridMode, read once the ini file is named: 0 unread,
// 1 off, 2 on.
std::atomic<int> hybridMode{0};

bool hybridModeOn() {
    int mode = hybridMode.load(std::memory_order_acquire);
    if (mode == 0) {
        const char* ini = getIniFileName();
        if (!ini || !*ini) return false;
        bool on = getIniFileBooleanParam(ini, "FaultHandling", "HybridMode", false, false);
        int expected = 0;
        hybridMode.compare_exchange_strong(expected, on ? 2 : 1, std::memory_order_acq_rel);
        mode = hybridMode.load(std::memory_order_acquire);
    }
    return mode == 2;
}

} // namespace

OSIdentity OSIdentification::getMyId() {
    OSIdentity id = osStringToId(my_build_type_);
    if (hybridModeOn()) {
        if (id == OSID_I686_MSOFT_WIN32_ANSI)
            id = OSID_I686_MSOFT_WIN32_6X_ANSI;
        else if (id == OSID_I686_MSOFT_WIN32_UNICODE)
            id = OSID_I686_MSOFT_WIN32_6X_UNICODE;
    }
    return id;
}

const char* OSIdentification::getMyOsString() {
    return my_build_type_;
}

const char* OSIdentification::getAltOsDirname(const char*) {
    return "altos";
}

OSIdentity OSIdentification::osStringToId(const char* osString) {
    KOS_ASSERT_AT(osString != nullptr, "osString != 0", "kos_platform");
    for (int id = OSID_UNDEFINED; id < OSID_UNKNOWN; ++id)
        if (std::strcmp(idMapping_[id], osString) == 0) return OSIdentity(id);
    return OSID_UNKNOWN;
}

const char* OSIdentification::idToString(OSIdentity id) {
    KOS_ASSERT_AT(id <= OSID_UNKNOWN, "id <= OSID_UNKNOWN", "kos_platform");
    KOS_ASSERT_AT(id >= OSID_UNDEFINED, "id >= OSID_UNDEFINED", "kos_platform");
    return idMapping_[id];
}

const char* OSIdentification::idToDirname(OSIdentity id) {
    return idToString(id);
}

const OSDownloadFile* OSIdentification::osDownloadFileList(OSIdentity id) {
    if (id == OSID_I686_MSOFT_WIN32_ANSI || id == OSID_I686_MSOFT_WIN32_UNICODE) return windowsList;
    if (id >= OSID_I686_MSOFT_WIN32_6X_ANSI && id <= OSID_ARMV4I_MSOFT_WINCE50_6X_UNICODE)
        return secondGenerationList;
    return otherPlatformsList;
}

const OSDownloadFile* OSIdentification::osGetNextDownloadFile(OSIdentity id, bool, int& position) {
    const OSDownloadFile* list = osDownloadFileList(id);
    int at = 0;
    // Never start before the list or past its end.
    while (list[at].fileName && at < position)
        ++at;
    for (; list[at].fileName; ++at) {
        if (list[at].kind <= 3) {
            position = at + 1;
            return &list[at];
        }
    }
    position = at;
    return nullptr;
}

int OSIdentification::osDownloadFileCount(OSIdentity id, bool unused) {
    int position = 0, count = 0;
    while (osGetNextDownloadFile(id, unused, position))
        ++count;
    return count;
}

int32_t OSIdentification::osGetFilePatchNumber(OSIdentity id, int patchIndex) {
    if (!patchArgumentsValid(id, patchIndex)) return BadPatchArgument;
    return patchTable().numbers[id][patchIndex].load(std::memory_order_relaxed);
}

void OSIdentification::osSetFilePatchNumber(OSIdentity id, int patchIndex, int32_t number) {
    if (!patchArgumentsValid(id, patchIndex)) return;
    patchTable().numbers[id][patchIndex].store(number, std::memory_order_relaxed);
}

} // namespace KomOs
