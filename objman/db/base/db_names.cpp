#include "base/db_names.h"

#include "intl_text.h"

namespace zev {

const char* dbFileExtension(uint16_t fileNumber) {
    return fileNumber >= 21 && fileNumber <= 30 ? ".bin" : ".dat";
}

const char* databaseModeName(uint16_t mode) {
    switch (mode) {
    case 0:
        return "Shared";
    case 1:
        return "Exclusive";
    case 2:
        return "Reorg";
    case 3:
        return "Recovery";
    case 4:
        return "Archive";
    case 5:
        return "Upgrade";
    case 9:
        return "Default";
    default:
        return "Unknown";
    }
}

const char* databaseUsageName(uint16_t usage) {
    static const char* const names[] = {"Update", "Read Only", "No Audit", "ODBC Login",
                                        "Update(No Locks)"};
    return usage < 5 ? names[usage] : "Unknown";
}

const char* objectStateName(uint32_t state) {
    switch (state) {
    case 1:
        return "committed(prior edition)";
    case 3:
        return "created";
    case 4:
        return "updated";
    case 5:
        return "deleted";
    case 6:
        return "recreated";
    default:
        return "committed";
    }
}

const char* takeoverKindName(uint32_t kind) {
    static const char* const names[] = {"Conditional", "Forced", "Wait", "Hostile"};
    return kind >= 1 && kind <= 4 ? names[kind - 1] : "Unknown";
}

const char* fileStatusName(uint32_t status) {
    static const char* const names[] = {"closed",      "open inquiry", "open update",
                                        "in use",      "open reorg",   "synchronising",
                                        "dual update", "reorged",      "unvalidated"};
    return status < 9 ? names[status] : "Unknown";
}

const char* controlFileFlagName(int32_t flag) {
    switch (flag) {
    case 0:
        return "null";
    case 0xAA:
        return "unmapped";
    case 0xCC:
        return "deleted";
    case 0xF0:
        return "new";
    case 0xFE:
        return "assigned";
    case 0xFF:
        return "unassigned";
    default:
        return "Unknown";
    }
}

KelpTextString& formatStopTrackingReason(KelpTextString& text, uint32_t reason) {
    static const char* const names[] = {"Admin Audited", "Admin Direct", "RPS Snapshot",
                                        "RPS Admin Halt", "Schema Transition"};
    if (reason >= 1 && reason <= 5) {
        text = names[reason - 1];
        return text;
    }
    char buffer[129];
    intlSprintf(buffer, "User reason: %d", int(reason));
    text = buffer;
    return text;
}

const char* databaseSubroleName(int32_t subrole) {
    switch (subrole) {
    case 1:
        return "All";
    case 2:
        return "Native";
    case 3:
        return "Relational";
    default:
        return "unknown";
    }
}

const char* rpsActionName(int32_t action) {
    return action == 1 ? "SuppressDeletes" : "unknown";
}

char* formatElapsedTime(uint32_t milliseconds, char* buffer) {
    uint32_t hours = milliseconds / 3600000;
    uint32_t minutes = (milliseconds % 3600000) / 60000;
    uint32_t seconds = (milliseconds % 60000) / 1000;
    uint32_t microseconds = (milliseconds % 1000) * 1000;
    // Hours are not wrapped at a day; the largest duration has 1193 of them,
    // which still fits TimeTextSize.
    intlSnprintf(buffer, TimeTextSize, "%02u:%02u:%02u.%06u", hours, minutes, seconds,
                 microseconds);
    return buffer;
}

char* formatTimeOfDay(uint64_t time, char* buffer) {
    uint64_t d = time % 864000000000ull;
    uint32_t hours = uint32_t(d / 36000000000ull);
    uint32_t minutes = uint32_t((d % 36000000000ull) / 600000000ull);
    uint32_t seconds = uint32_t((d % 600000000ull) / 10000000ull);
    uint32_t microseconds = uint32_t((d % 10000000ull) / 10);
    intlSnprintf(buffer, TimeTextSize, "%02u:%02u:%02u.%06u", hours, minutes, seconds,
                 microseconds);
    return buffer;
}

VersionParts splitVersion(uint32_t version) {
    return VersionParts{version >> 28, (version >> 24) & 0xF, (version >> 12) & 0xFFF,
                        version & 0xFFF};
}

KelpTextString& formatVersion(KelpTextString& text, uint32_t version) {
    VersionParts parts = splitVersion(version);
    char buffer[48];
    intlSprintf(buffer, "%u.%u.%u.%u", parts.first, parts.second, parts.third, parts.fourth);
    text = buffer;
    return text;
}

char* formatJournalBaseName(uint32_t journalNumber, char* buffer) {
    intlSnprintf(buffer, JournalFileNameSize - 4, "db%.10u", journalNumber);
    return buffer;
}

char* formatJournalFileName(uint32_t journalNumber, char* buffer, bool compressed) {
    intlSnprintf(buffer, JournalFileNameSize, "db%.10u%s", journalNumber,
                 compressed ? ".lo_" : ".log");
    return buffer;
}

} // namespace zev
