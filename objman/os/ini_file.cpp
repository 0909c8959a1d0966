// The ini readers and writers: every read consults the command-line table
// first, then the file (the run name's variant of a section before the
// section itself); a missing key is answered with the caller's default,
// written into the file on request.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "file_services.h"
#include "intl_text.h"
#include "kom_log.h"
#include "kos_assert.h"
#include "kos_config.h"
#include "kos_fault_handler.h"
#include "kos_services.h"
#include "profile_file.h"
#include "settings_store.h"

using namespace kos_profile;

namespace {

constexpr mode_t IniFileMode = 0644;
constexpr size_t FileValueChars = 3071;
constexpr size_t SectionListChars = 2048;
const char DefaultMarker[] = "<default>";
const char KeyListMarker[] = "!@#Schema::findRunnableApplication#@!";
const char CommandLineSection[] = "KelpCommandLine";

std::string homeDirectory() {
    char home[4096];
    home[0] = '\0';
    kosGetHomeDirectory(home, sizeof home);
    std::string h = home;
    if (h.empty() || h.back() != '/') h += '/';
    return h;
}

// The file a profile name stands for.
std::string profilePath(const char* file) {
    if (!file || !*file || intlStricmpFixed(file, "windows") == 0)
        return homeDirectory() + "win.ini";
    std::string path = file;
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.find('/') == std::string::npos) return homeDirectory() + path;
    return path;
}

bool keyGiven(const char* key) {
    return key && *key && std::strcmp(key, KeyListMarker) != 0;
}

std::string joinList(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
        list += name;
        list += '\0';
    }
    return list;
}

// Section resolution: the first of S (exact case) or its short name (without
// "Kelp" or "Kom") among the file's sections, else S.
std::string resolveSection(const ProfileDocument& doc, const std::string& section) {
    std::string shortName = section;
    if (intlStrnicmpFixed(section.c_str(), "Kelp", 4) == 0)
        shortName = section.substr(4);
    else if (intlStrnicmpFixed(section.c_str(), "Kom", 3) == 0)
        shortName = section.substr(3);
    if (shortName.empty()) shortName = section;
    size_t listed = 0;
    for (const std::string& name : doc.sectionNames()) {
        listed += name.size() + 1;
        if (listed > SectionListChars) break;
        if (name == section) return section;
        if (name == shortName) return shortName;
    }
    return section;
}

struct Lookup {
    bool found = false;
    bool fromCommandLine = false;
    std::string value;   // nul-separated names for a list request
    std::string section; // the section in use, for a following write
};

// The value of a key in a section of the loaded file, or the list of keys
// (no key given) or of sections (no section); empty when absent.
std::string fileValue(const ProfileDocument& doc, const std::string& section, const char* key,
                      size_t capacity) {
    std::string value;
    if (section.empty()) {
        value = joinList(doc.sectionNames());
    } else if (!keyGiven(key)) {
        std::vector<std::string> names;
        doc.keyNames(section, names);
        value = joinList(names);
    } else {
        doc.getValue(section, key, value);
    }
    if (value.size() > capacity) value.resize(capacity);
    return value;
}

void lookup(const char* file, const char* sectionName, const char* key, size_t capacity,
            Lookup& r) {
    ProfileDocument doc;
    doc.load(profilePath(file)); // an unreadable file reads as empty
    std::string section = sectionName ? sectionName : "";
    bool variantAllowed = true;
    if (!section.empty() && section[0] == '.') {
        section.erase(0, 1);
        variantAllowed = false;
    }
    const char* runName = cfgModule.runName();
    bool variant = variantAllowed && !section.empty() && runName[0] && file &&
                   std::strcmp(file, cfgModule.iniFileName()) == 0;
    std::string resolved = section.empty() ? section : resolveSection(doc, section);
    bool withKey = keyGiven(key);

    auto fromTable = [&](const std::string& s) {
        const char* v = cfgModule.find((s + "." + key).c_str());
        if (!v) return false;
        r.found = r.fromCommandLine = true;
        r.value = v;
        return true;
    };
    auto fromFile = [&](const std::string& s) {
        r.value = fileValue(doc, s, key, capacity);
        r.found = !r.value.empty();
        return r.found;
    };

    r = Lookup();
    r.section = resolved;
    if (withKey && intlStricmpFixed(section.c_str(), CommandLineSection) == 0) {
        if (fromTable(CommandLineSection)) return;
        if (intlStricmpFixed(key, CommandLineSection) == 0) {
            r.found = r.fromCommandLine = true;
            r.value = cfgModule.commandLine();
            return;
        }
    }
    if (variant) {
        std::string named = std::string(runName) + "." + resolved;
        r.section = named;
        if (withKey && fromTable(named)) return;
        if (fromFile(named)) return;
        r.section = resolved;
    }
    if (withKey && !resolved.empty() && fromTable(resolved)) return;
    fromFile(resolved);
}

std::string stripPoint(const char* section) {
    std::string s = section ? section : "";
    if (!s.empty() && s[0] == '.') s.erase(0, 1);
    return s;
}

// Writes or deletes in the file as it stands; the caller chose the section.
bool writeStraight(const char* file, const std::string& section, const char* key,
                   const char* value) {
    if (section.empty() || !validSectionName(section)) return false;
    if (key && (!validKeyName(key) || (value && !validValue(value)))) return false;
    int error =
        updateProfile(profilePath(file), IniFileMode, [&](ProfileDocument& doc, bool& changed) {
            if (!key) {
                changed = doc.deleteSections(
                    [&](const std::string& n) { return equalNoCase(n, section); });
            } else if (!value) {
                changed = doc.deleteKey(section, key);
            } else {
                changed = doc.setValue(section, key, value);
            }
            return 0;
        });
    return error == 0;
}

// The key writer: a value goes to the section where the key was found (or
// the resolved section); a command-line override is never written; a null
// value deletes the key, a null key the section, as given.
bool writeKey(const char* file, const char* section, const char* key, const char* value) {
    if (!section || !*section || (key && !*key)) return false;
    if (!key || !value) return writeStraight(file, stripPoint(section), key, nullptr);
    Lookup r;
    lookup(file, section, key, ~size_t(0), r);
    if (r.fromCommandLine) return false;
    if (r.found && r.value == value) return true;
    return writeStraight(file, r.section, key, value);
}

bool isTrue(const std::string& word, bool& result) {
    static const char* const yes[] = {"true", "yes", "y", "on"};
    static const char* const no[] = {"false", "no", "n", "off"};
    for (const char* w : yes)
        if (intlStricmpFixed(word.c_str(), w) == 0) return result = true, true;
    for (const char* w : no)
        if (intlStricmpFixed(word.c_str(), w) == 0) return result = false, true;
    if (word == "1") return result = true, true;
    if (word == "0") return result = false, true;
    return false;
}

bool readBoolean(const char* file, const char* section, const char* key, bool defaultValue,
                 bool update, bool* found) {
    Lookup r;
    lookup(file, section, key, FileValueChars, r);
    if (found) *found = r.found;
    bool write = update && !r.fromCommandLine && keyGiven(key);
    if (!r.found) {
        if (write) writeKey(file, section, key, defaultValue ? "true" : "false");
        return defaultValue;
    }
    if (r.value == DefaultMarker) return defaultValue;
    if (r.value.empty()) return true;
    size_t run = std::strspn(r.value.c_str(), "aeflnorstuyAEFLNORSTUY01");
    bool result;
    if (isTrue(r.value.substr(0, run), result)) return result;
    if (write) writeKey(file, section, key, "false");
    return false;
}

// strtol and strtoul as a 32-bit runtime gives them: base detection,
// saturation at the limits, a negated unsigned value wrapping.
int64_t parseInteger(const std::string& text, bool isSigned) {
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    errno = 0;
    unsigned long long magnitude = std::strtoull(p, nullptr, 0);
    bool overflow = errno == ERANGE || *p == '-' || *p == '+';
    if (*p == '-' || *p == '+') magnitude = 0;
    if (isSigned) {
        if (negative)
            return overflow || magnitude > 0x80000000ull ? INT32_MIN : -int64_t(magnitude);
        return overflow || magnitude > 0x7FFFFFFFull ? INT32_MAX : int64_t(magnitude);
    }
    if (overflow || magnitude > 0xFFFFFFFFull) return 0xFFFFFFFFll;
    return negative ? int64_t(uint32_t(0u - uint32_t(magnitude))) : int64_t(magnitude);
}

int64_t readInteger(const char* file, const char* section, const char* key, int64_t defaultValue,
                    bool update, int64_t minimum, int64_t maximum, bool isSigned) {
    Lookup r;
    lookup(file, section, key, FileValueChars, r);
    bool write = update && !r.fromCommandLine && keyGiven(key);
    bool rewrite = false;
    int64_t value;
    if (!r.found || r.value == DefaultMarker) {
        value = defaultValue;
        rewrite = true;
    } else {
        value = parseInteger(r.value, isSigned);
    }
    if (value < minimum) {
        value = minimum;
        rewrite = true;
    } else if (value > maximum) {
        value = maximum;
        rewrite = true;
    }
    if (rewrite && write) {
        char text[32];
        if (isSigned)
            std::snprintf(text, sizeof text, "%d", int(value));
        else
            std::snprintf(text, sizeof text, "%u", uint32_t(value));
        writeKey(file, section, key, text);
    }
    return value;
}

// The size writer: the value in its largest exact unit ("K" to "P"). Without
// a requested write the file is left alone when it already holds that unit.
bool writeSize(const char* file, const char* section, const char* key, uint64_t value,
               bool requested, uint64_t multiplier, bool straight) {
    static const char suffixes[] = {'\0', 'K', 'M', 'G', 'T', 'P'};
    uint64_t number = value, unit = 1;
    int divisions = 0;
    while (number != 0 && divisions < 5 && number % 1024 == 0) {
        number /= 1024;
        unit *= 1024;
        ++divisions;
    }
    if (!requested && unit == multiplier) return true;
    char text[40];
    std::snprintf(text, sizeof text, "%" PRIu64 "%c", number, suffixes[divisions]);
    if (number > 0xFFFFFFFFull) {
        komLog("Warning: iniFile not updated, too many digits [%s]/%s=%s", section ? section : "",
               key ? key : "", text);
        return false;
    }
    return straight ? writeStraight(file, stripPoint(section), key, text)
                    : writeKey(file, section, key, text);
}

uint64_t readSize(const char* file, const char* section, const char* key, uint64_t defaultValue,
                  bool update, uint64_t minimum, uint64_t maximum, bool is32) {
    Lookup r;
    lookup(file, section, key, FileValueChars, r);
    bool write = update && !r.fromCommandLine && keyGiven(key);
    const char* s = section ? section : "";
    const char* k = key ? key : "";
    uint64_t value, multiplier = 0;
    bool requested = false;
    if (!r.found || r.value == DefaultMarker) {
        value = defaultValue;
        requested = true;
    } else {
        const char* v = r.value.c_str();
        const char* p = v;
        while (*p == ' ' || *p == '\t')
            ++p;
        uint64_t number = 0;
        bool overflow = false;
        for (; *p >= '0' && *p <= '9'; ++p) {
            number = number * 10 + uint64_t(*p - '0');
            if (number > 0xFFFFFFFFull) overflow = true;
            if (overflow) number = 0xFFFFFFFFull;
        }
        if (overflow) {
            komLog("Warning: iniFile value contains too many digits, value truncated [%s]/%s=%s", s,
                   k, v);
            requested = true;
        }
        if (*p == '.') {
            komLog("Warning: iniFile value contains decimal point [%s]/%s=%s", s, k, v);
            for (++p; *p >= '0' && *p <= '9'; ++p) {
            }
            requested = true;
        }
        multiplier = 1;
        switch (*p) {
        case '\0':
        case ' ':
        case '\t':
        case 'B':
        case 'b':
            break;
        case 'K':
        case 'k':
            multiplier = uint64_t(1) << 10;
            break;
        case 'M':
        case 'm':
            multiplier = uint64_t(1) << 20;
            break;
        case 'G':
        case 'g':
            multiplier = uint64_t(1) << 30;
            break;
        case 'T':
        case 't':
            multiplier = uint64_t(1) << 40;
            break;
        case 'P':
        case 'p':
            multiplier = uint64_t(1) << 50;
            break;
        default:
            komLog("Warning: iniFile unknown suffix modifier [%s]/%s=%s", s, k, v);
            break;
        }
        if (is32 && multiplier > (uint64_t(1) << 30)) {
            multiplier = 1;
            requested = true;
        }
        value =
            number != 0 && multiplier > ~uint64_t(0) / number ? ~uint64_t(0) : number * multiplier;
        if (is32 && value > 0xFFFFFFFFull) {
            value = 0xFFFFFFFFull;
            requested = true;
        }
    }
    if (value < minimum) {
        value = minimum;
        requested = true;
    } else if (value > maximum) {
        value = maximum;
        requested = true;
    }
    if (write) writeSize(file, section, key, value, requested, multiplier, false);
    return value;
}

void copyInto(char* buffer, uint32_t size, const std::string& value) {
    size_t n = value.size() < size - 1 ? value.size() : size - 1;
    std::memmove(buffer, value.data(), n);
    buffer[n] = '\0';
}

char* readString(const char* file, const char* section, const char* key, const char* defaultValue,
                 bool update, char* buffer, uint32_t size) {
    KOS_ASSERT_AT(buffer != nullptr, "string != 0", "config");
    if (size == 0) return buffer;
    Lookup r;
    lookup(file, section, key, size - 1 > FileValueChars ? size - 1 : FileValueChars, r);
    if (r.found && r.value != DefaultMarker) {
        copyInto(buffer, size, r.value);
        return buffer;
    }
    if (defaultValue != buffer) copyInto(buffer, size, defaultValue ? defaultValue : "");
    if (!r.found && update && !r.fromCommandLine && keyGiven(key) && buffer[0])
        writeKey(file, section, key, buffer);
    return buffer;
}

void readWindowPos(const char* file, const char* section, const char* key, bool update, int& x,
                   int& y, int& width, int& height) {
    Lookup r;
    lookup(file, section, key, FileValueChars, r);
    if (!r.found) {
        if (update && !r.fromCommandLine && keyGiven(key)) {
            char text[64];
            std::snprintf(text, sizeof text, "%d,%d,%d,%d", x, y, width, height);
            writeKey(file, section, key, text);
        }
        return;
    }
    if (r.value == DefaultMarker) return;
    int fields[4] = {x, y, width, height};
    const char* p = r.value.c_str();
    for (int i = 0; i < 4; ++i) {
        char* end;
        errno = 0;
        long n = std::strtol(p, &end, 10);
        if (end == p) break;
        fields[i] = n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : int(n);
        p = end;
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p != ',') break;
        ++p;
    }
    x = fields[0];
    y = fields[1];
    width = fields[2];
    height = fields[3];

    // Keep the window on the desktop's work area; there is no desktop to ask,
    // so the default area holds.
    const int64_t left = 0, top = 0, right = 1024, bottom = 768;
    int64_t margin = width / 4 < 10 ? 10 : width / 4;
    int64_t nx = x;
    if (std::llabs(nx + width) < std::llabs(left + margin - width)) nx = left + margin - width;
    if (nx > right - margin) nx = right - margin;
    margin = height / 4 < 10 ? 10 : height / 4;
    int64_t ny = y;
    if (ny > bottom - margin) ny = bottom - margin;
    if (std::llabs(ny + height) < std::llabs(top + margin - height)) ny = top + margin - height;
    x = int(nx);
    y = int(ny);
}

const char* currentIni() {
    return cfgModule.iniFileName();
}

// The fault handler's directories exist before any fault: relative ones
// beside the folder of the running program.
void prepareFaultHandling() {
    char crash[300], dumps[300];
    getIniStringParam("FaultHandling", "CrashLogDirectory", "CrashLogs", crash, sizeof crash);
    getIniStringParam("FaultHandling", "ProcessDumpDirectory", "ProcessDumps", dumps, sizeof dumps);
    getIniBooleanParam("FaultHandling", "SuppressProcessDump", false);
    getIniBooleanParam("FaultHandling", "SuppressFaultLog", false);
    std::string program = kosGetProgramPath().c_string();
    std::string base = program.substr(0, program.find_last_of('/') + 1);
    if (base.size() > 1) base.pop_back();
    base = base.substr(0, base.find_last_of('/') + 1);
    for (const char* directory : {crash, dumps}) {
        KelpTextString path(directory);
        if (!kosIsAbsolutePath(directory)) {
            KelpTextString full(base.c_str());
            full += directory;
            path = full;
        }
        kosNormaliseDirectory(path);
        kosCreateDirectory(path.c_string());
    }
}

} // namespace

KOS_EXTERN_C const char* setIniFileName(const char* name, bool quiet) {
    if (name && *name && intlStricmpFixed(name, cfgModule.iniFileName()) != 0) {
        cfgModule.setIniFileName(name);
        const char* ini = cfgModule.iniFileName();
        if (!quiet) {
            int result = kosFileAccess(ini, 0, false);
            if (result == KOS_FE_ACCESS_DENIED)
                komLog("Error: Unable to check for the existance of %s, access denied", ini);
            else if (result)
                komLog("Warning: Ini file %s does not exist, default values will be used", ini);
            else if (::access(ini, R_OK) != 0)
                komLog("Error: Ini file %s exists but is not readable", ini);
            else if (kosFileAccess(ini, 0x2, false))
                komLog("Warning: Ini file %s is read only, no updates will occur", ini);
        }
    }
    prepareFaultHandling();
    // The fault handler reads its settings now, never in a signal handler.
    KSysExceptionHandler::instance().readSettings(true);
    return cfgModule.iniFileName();
}

KOS_EXTERN_C void setIniFileDirectory(const char* directory) {
    if (cfgModule.iniFileName()[0]) return;
    std::string name = std::string(directory ? directory : "") + "Kelp.ini";
    cfgModule.setIniFileName(name.c_str());
}

const char* getIniFileName() {
    return cfgModule.iniFileName();
}

char* getIniFileName(char* buffer, uint32_t size) {
    if (buffer && size) copyInto(buffer, size, cfgModule.iniFileName());
    return buffer;
}

KOS_EXTERN_C bool getIniSection(const char* section) {
    std::string s = stripPoint(section);
    if (s.empty()) return false;
    ProfileDocument doc;
    doc.load(profilePath(currentIni()));
    return doc.hasSection(resolveSection(doc, s));
}

bool getIniFileBooleanParam(const char* file, const char* section, const char* key,
                            bool defaultValue, bool update) {
    return readBoolean(file, section, key, defaultValue, update, nullptr);
}

bool getIniFileBooleanParam2(const char* file, const char* section, const char* key,
                             bool defaultValue, bool update, bool& found) {
    return readBoolean(file, section, key, defaultValue, update, &found);
}

int getIniFileIntegerParam(const char* file, const char* section, const char* key, int defaultValue,
                           bool update, int minimum, int maximum) {
    return int(readInteger(file, section, key, defaultValue, update, minimum, maximum, true));
}

uint32_t getIniFileUIntegerParam(const char* file, const char* section, const char* key,
                                 uint32_t defaultValue, bool update, uint32_t minimum,
                                 uint32_t maximum) {
    return uint32_t(readInteger(file, section, key, defaultValue, update, minimum, maximum, false));
}

uint32_t getIniFileMetricUnitsParam(const char* file, const char* section, const char* key,
                                    uint32_t defaultValue, bool update, uint32_t minimum,
                                    uint32_t maximum) {
    return uint32_t(readSize(file, section, key, defaultValue, update, minimum, maximum, true));
}

uint64_t getIniFileMetricUnitsParam64(const char* file, const char* section, const char* key,
                                      uint64_t defaultValue, bool update, uint64_t minimum,
                                      uint64_t maximum) {
    return readSize(file, section, key, defaultValue, update, minimum, maximum, false);
}

char* getIniFileStringParam(const char* file, const char* section, const char* key,
                            const char* defaultValue, bool update, char* buffer, uint32_t size) {
    return readString(file, section, key, defaultValue, update, buffer, size);
}

void getIniFileWindowPosParam(const char* file, const char* section, const char* key, bool update,
                              int& x, int& y, int& width, int& height) {
    readWindowPos(file, section, key, update, x, y, width, height);
}

bool getIniBooleanParam(const char* section, const char* key, bool defaultValue) {
    return readBoolean(currentIni(), section, key, defaultValue, true, nullptr);
}

int getIniIntegerParam(const char* section, const char* key, int defaultValue, int minimum,
                       int maximum) {
    return int(readInteger(currentIni(), section, key, defaultValue, true, minimum, maximum, true));
}

uint32_t getIniUIntegerParam(const char* section, const char* key, uint32_t defaultValue,
                             uint32_t minimum, uint32_t maximum) {
    return uint32_t(
        readInteger(currentIni(), section, key, defaultValue, true, minimum, maximum, false));
}

uint32_t getIniMetricUnitsParam(const char* section, const char* key, uint32_t defaultValue,
                                uint32_t minimum, uint32_t maximum) {
    return uint32_t(
        readSize(currentIni(), section, key, defaultValue, true, minimum, maximum, true));
}

uint64_t getIniMetricUnitsParam64(const char* section, const char* key, uint64_t defaultValue,
                                  uint64_t minimum, uint64_t maximum) {
    return readSize(currentIni(), section, key, defaultValue, true, minimum, maximum, false);
}

char* getIniStringParam(const char* section, const char* key, const char* defaultValue,
                        char* buffer, uint32_t size) {
    return readString(currentIni(), section, key, defaultValue, true, buffer, size);
}

void getIniWindowPosParam(const char* section, const char* key, bool /*flag*/, int& x, int& y,
                          int& width, int& height) {
    readWindowPos(currentIni(), section, key, true, x, y, width, height);
}

bool setIniBooleanParam(const char* section, const char* key, bool value) {
    return writeKey(currentIni(), section, key, value ? "true" : "false");
}

bool setIniIntegerParam(const char* section, const char* key, int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return writeKey(currentIni(), section, key, text);
}

bool setIniUIntegerParam(const char* section, const char* key, uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", value);
    return writeKey(currentIni(), section, key, text);
}

bool setIniStringParam(const char* section, const char* key, const char* value) {
    return writeKey(currentIni(), section, key, value);
}

bool setIniWindowPosParam(const char* section, const char* key, int x, int y, int width,
                          int height) {
    char text[64];
    std::snprintf(text, sizeof text, "%d,%d,%d,%d", x, y, width, height);
    return writeKey(currentIni(), section, key, text);
}

bool setIniMetricUnitsParam(const char* section, const char* key, uint32_t value) {
    return writeSize(currentIni(), section, key, value, true, 0, true);
}

bool setIniMetricUnitsParam64(const char* section, const char* key, uint64_t value) {
    return writeSize(currentIni(), section, key, value, true, 0, true);
}

bool kosGetProfileString(const char* file, const char* section, const char* key,
                         const char* defaultValue, KelpTextString& result) {
    Lookup r;
    size_t capacity =
        result.capacity() > FileValueChars + 1 ? result.capacity() - 1 : FileValueChars;
    lookup(file, section, key, capacity, r);
    if (r.found && r.value != DefaultMarker)
        result.setValue(r.value.data(), uint32_t(r.value.size()));
    else
        result = defaultValue ? defaultValue : "";
    return r.found;
}

bool kosSaveProfileString(const char* file, const char* section, const char* key,
                          const char* value) {
    return writeKey(file, section, key, value);
}

bool kosMaintainIniFile(const char* file, const char* oldSection, const char* oldKey,
                        const char* newSection, const char* newKey, bool writeDefault,
                        const char* defaultValue) {
    bool haveNew = newSection && *newSection;
    if (oldSection && *oldSection && keyGiven(oldKey)) {
        Lookup r;
        lookup(file, oldSection, oldKey, ~size_t(0), r);
        if (r.found) {
            bool ok = !haveNew || writeKey(file, newSection, newKey, r.value.c_str());
            // The old key goes only once its value is safe in the new place.
            return ok && writeKey(file, oldSection, oldKey, nullptr);
        }
    }
    if (writeDefault && haveNew)
        return writeKey(file, newSection, newKey, defaultValue ? defaultValue : "");
    return false;
}

void kosLoadMRU(Array<char, 10>& list, const char* subKey) {
    SettingsStore store;
    if (store.openKey(subKey) != 0) return;
    for (int i = 1; i <= 30; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "path%d", i);
        KelpTextString text;
        if (store.getString(subKey, name, text) != 0 || text.length() + 1 > 261) break;
        char* copy = static_cast<char*>(kosDefaultHeap.alloc(text.length() + 1, false));
        if (!copy) break;
        std::memcpy(copy, text.c_string(), text.length() + 1);
        list.add(copy);
    }
}

void kosSaveMRU(Array<char, 10>& list, const char* subKey) {
    SettingsStore store;
    bool created = store.createKey(subKey) == 0;
    for (uint32_t i = 0; i < list.size(); ++i) {
        char* text = list[i];
        if (created) {
            char name[16];
            std::snprintf(name, sizeof name, "path%u", i + 1);
            store.setString(subKey, name, text ? text : "");
        }
        // Freed also when the key can't be made: the caller empties the list.
        if (text) kosDefaultHeap.free(text);
        list[i] = nullptr;
    }
}
