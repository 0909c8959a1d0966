// Platform identification and download lists: the platforms for which
// presentation clients are built, the program files a thin client of each
// platform downloads from the application server, and the patch number the
// client holds of each file.
//
// OSIdentification has no data members: its members work on module-global
// tables, the platform and download tables constant, the patch-number table
// (22 platforms x 19 files, -2 until set) filled on first use. Any thread
// may call any member; a patch number written by one thread is seen by
// others, with no order between them.
#pragma once

#include <cstdint>

#include "kos_export.h"

namespace KomOs {

// The platform identifiers; each one's text is also its directory's name.
enum OSIdentity : int32_t {
    OSID_UNDEFINED = 0,
    OSID_I686_MSOFT_WIN32_ANSI = 1,
    OSID_PPC_IBM_AIX433_ANSI = 2,
    OSID_I686_SUSE_SLES8_ANSI = 3,
    OSID_S390_SUSE_SLES8_ANSI = 4,
    OSID_I686_SUSE_SLES9_ANSI = 5,
    OSID_S390_SUSE_SLES9_ANSI = 6,
    OSID_I686_REDHAT_RH9_ANSI = 7,
    OSID_I686_REDHAT_RHEL3_ANSI = 8,
    OSID_I686_MSOFT_WIN32_UNICODE = 9,
    OSID_I686_REDHAT_RHEL3_UNICODE = 10,
    OSID_I686_SUSE_SLES9_UNICODE = 11,
    OSID_PPC_SUSE_SLES9_ANSI = 12,
    OSID_PPC_SUSE_SLES9_UNICODE = 13,
    OSID_ARMV4_MSOFT_WINCE42_ANSI = 14,
    OSID_ARMV4_MSOFT_WINCE42_UNICODE = 15,
    OSID_I686_MSOFT_WIN32_6X_ANSI = 16,
    OSID_I686_MSOFT_WIN32_6X_UNICODE = 17,
    OSID_ARMV4_MSOFT_WINCE42_6X_ANSI = 18,
    OSID_ARMV4_MSOFT_WINCE42_6X_UNICODE = 19,
    OSID_ARMV4I_MSOFT_WINCE50_6X_ANSI = 20,
    OSID_ARMV4I_MSOFT_WINCE50_6X_UNICODE = 21,
    OSID_UNKNOWN = 22,
};

// One file of a download list. A list ends with an entry whose file name is
// null. kind: 0 every presentation client needs the file, 1 only the
// portable one, 2 a client of another platform, 3 only the native one.
struct OSDownloadFile {
    const char* fileName;
    uint8_t firstFlag;
    uint8_t patchNumbered; // the client keeps a patch number for the file
    int32_t kind;          // entries above 3 are skipped by the iteration
    int32_t patchIndex;    // the file's column in the patch-number table
};

class KOS_EXPORT OSIdentification {
public:
    static constexpr int PlatformCount = 22;   // ids 0 to 21 have patch numbers
    static constexpr int PatchIndexCount = 19; // patch indexes 0 to 18
    static constexpr int32_t NoPatchNumber = -2;
    static constexpr int32_t BadPatchArgument = -3;

    // The texts of ids 0 to 22 (22: null).
    static const char* const idMapping_[OSID_UNKNOWN + 1];
    // This build's platform text.
    static const char* const my_build_type_;

    OSIdentification() = default;
    OSIdentification(const OSIdentification&) = default;
    // Assignment does nothing: there is nothing to assign.
    OSIdentification& operator=(const OSIdentification&) { return *this; }

    // This build's id; with [FaultHandling] HybridMode (read once per
    // process) 1 becomes 16 and 9 becomes 17.
    static OSIdentity getMyId();
    static const char* getMyOsString();
    // "altos" whatever the argument: the folder of the other platforms' files.
    static const char* getAltOsDirname(const char* osString);
    // The id whose text equals the argument exactly (case counts); 22 when
    // none does. A null text is a programming error.
    static OSIdentity osStringToId(const char* osString);
    // The id's text (null for 22); an id outside 0 to 22 is a programming
    // error.
    static const char* idToString(OSIdentity id);
    static const char* idToDirname(OSIdentity id);

    // The first entry of the id's list: the Windows list for 1 and 9, the
    // second-generation list for 16 to 21, the other-platforms list else.
    static const OSDownloadFile* osDownloadFileList(OSIdentity id);
    // The entry at or after position whose kind is 3 or less; position then
    // lies just past it. At the end: null, position at the end.
    static const OSDownloadFile* osGetNextDownloadFile(OSIdentity id, bool unused, int& position);
    static int osDownloadFileCount(OSIdentity id, bool unused);

    // The recorded patch number, -2 when none, -3 for an id outside 0 to 21
    // or an index outside 0 to 18.
    static int32_t osGetFilePatchNumber(OSIdentity id, int patchIndex);
    // Out-of-range arguments are ignored.
    static void osSetFilePatchNumber(OSIdentity id, int patchIndex, int32_t number);
};

} // namespace KomOs
