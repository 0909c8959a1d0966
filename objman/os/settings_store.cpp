// The settings store on an ini-style file. Each key is a section named by
// its path; each value a line "<name>=<type>:<data>" with the types "s"
// (text), "e" (expandable text) and "n" (decimal number). Names and texts are
// kept verbatim through percent escapes of "%", control characters, the
// characters the file format gives a meaning ("]" in key paths, "=" and a
// leading ";" or "[" in value names) and blanks at either end.
#include "settings_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kos_config.h"
#include "profile_file.h"

using namespace kos_profile;

namespace {

constexpr mode_t StoreMode = 0600;

std::string encode(const std::string& text, const char* special) {
    static const char hex[] = "0123456789ABCDEF";
    size_t first = 0, last = text.size();
    while (first < last && (text[first] == ' ' || text[first] == '\t'))
        ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t'))
        --last;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool escape = c < 0x20 || c == 0x7F || c == '%' || std::strchr(special, c) != nullptr ||
                      i < first || i >= last;
        if (escape) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += char(c);
        }
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        int high, low;
        if (text[i] == '%' && i + 2 < text.size() && (high = hexDigit(text[i + 1])) >= 0 &&
            (low = hexDigit(text[i + 2])) >= 0) {
            out += char(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A key path without leading, trailing or repeated backslashes; its section
// name is encodeKey of it.
bool keyPath(const char* key, std::string& section) {
    section.clear();
    if (!key) return false;
    for (const char* p = key; *p; ++p) {
        if (*p == '\\' && (section.empty() || section.back() == '\\')) continue;
        section += *p;
    }
    while (!section.empty() && section.back() == '\\')
        section.pop_back();
    return !section.empty();
}

std::string encodeKey(const std::string& path) {
    return encode(path, "]");
}

bool keySection(const char* key, std::string& section) {
    if (!keyPath(key, section)) return false;
    section = encodeKey(section);
    return true;
}

bool valueKey(const char* name, std::string& key) {
    if (!name || !*name) return false;
    key = encode(name, "=");
    // A leading ";" would make a comment line, a leading "[" a section header.
    if (key[0] == ';') key.replace(0, 1, "%3B");
    if (key[0] == '[') key.replace(0, 1, "%5B");
    return true;
}

bool parseValue(const std::string& stored, SettingsValue& value) {
    if (stored.size() < 2 || stored[1] != ':') return false;
    std::string data = stored.substr(2);
    switch (stored[0]) {
    case 's':
    case 'e': {
        value.type = stored[0] == 's' ? SETTINGS_STRING : SETTINGS_EXPAND_STRING;
        std::string text = decode(data);
        value.text.setValue(text.data(), uint32_t(text.size()));
        value.number = 0;
        return true;
    }
    case 'n': {
        char* end = nullptr;
        errno = 0;
        unsigned long long n = std::strtoull(data.c_str(), &end, 10);
        if (data.empty() || *end || errno || n > 0xFFFFFFFFull) return false;
        value.type = SETTINGS_NUMBER;
        value.number = uint32_t(n);
        value.text.clear();
        return true;
    }
    default:
        return false;
    }
}

bool isBelow(const std::string& section, const std::string& parent) {
    return section.size() > parent.size() + 1 && section[parent.size()] == '\\' &&
           equalNoCase(section.substr(0, parent.size()), parent);
}

int setStored(const std::string& path, const char* key, const char* name,
              const std::string& stored) {
    std::string section, entry;
    if (!keySection(key, section) || !valueKey(name, entry)) return EINVAL;
    return updateProfile(path, StoreMode, [&](ProfileDocument& doc, bool& changed) {
        changed = doc.setValue(section, entry, stored);
        return 0;
    });
}

} // namespace

SettingsStore::SettingsStore() : path_(defaultPath()) {}

SettingsStore::SettingsStore(const char* filePath) : path_(filePath ? filePath : "") {}

KelpTextString SettingsStore::defaultPath() {
    std::string ini = getIniFileName();
    size_t slash = ini.find_last_of("/\\");
    std::string path =
        (slash == std::string::npos ? std::string() : ini.substr(0, slash + 1)) + "Kelp.settings";
    return KelpTextString(path.c_str());
}

int SettingsStore::createKey(const char* key) {
    std::string section;
    if (!keySection(key, section)) return EINVAL;
    return updateProfile(path_.c_string(), StoreMode, [&](ProfileDocument& doc, bool& changed) {
        changed = doc.addSection(section);
        return 0;
    });
}

int SettingsStore::openKey(const char* key) {
    std::string path;
    if (!keyPath(key, path)) return EINVAL;
    ProfileDocument doc;
    if (int error = doc.load(path_.c_string())) return error;
    for (const std::string& section : doc.sectionNames()) {
        std::string name = decode(section);
        if (equalNoCase(name, path) || isBelow(name, path)) return 0;
    }
    return ENOENT;
}

int SettingsStore::deleteKey(const char* key) {
    std::string path;
    if (!keyPath(key, path)) return EINVAL;
    return updateProfile(path_.c_string(), StoreMode, [&](ProfileDocument& doc, bool& changed) {
        changed = doc.deleteSections([&](const std::string& section) {
            std::string name = decode(section);
            return equalNoCase(name, path) || isBelow(name, path);
        });
        return changed ? 0 : ENOENT;
    });
}

int SettingsStore::setString(const char* key, const char* name, const char* value,
                             SettingsValueType type) {
    if (type == SETTINGS_NUMBER) return EINVAL;
    std::string stored = type == SETTINGS_EXPAND_STRING ? "e:" : "s:";
    stored += encode(value ? value : "", "");
    return setStored(path_.c_string(), key, name, stored);
}

int SettingsStore::setNumber(const char* key, const char* name, uint32_t value) {
    char stored[16];
    std::snprintf(stored, sizeof stored, "n:%u", value);
    return setStored(path_.c_string(), key, name, stored);
}

int SettingsStore::getValue(const char* key, const char* name, SettingsValue& value) {
    std::string section, entry, stored;
    if (!keySection(key, section) || !valueKey(name, entry)) return EINVAL;
    ProfileDocument doc;
    if (int error = doc.load(path_.c_string())) return error;
    if (!doc.getValue(section, entry, stored)) return ENOENT;
    return parseValue(stored, value) ? 0 : EILSEQ;
}

int SettingsStore::getString(const char* key, const char* name, KelpTextString& value) {
    SettingsValue v;
    if (int error = getValue(key, name, v)) return error;
    if (v.type == SETTINGS_NUMBER) return EILSEQ;
    value = v.text;
    return 0;
}

int SettingsStore::getNumber(const char* key, const char* name, uint32_t& value) {
    SettingsValue v;
    if (int error = getValue(key, name, v)) return error;
    if (v.type != SETTINGS_NUMBER) return EILSEQ;
    value = v.number;
    return 0;
}

int SettingsStore::deleteValue(const char* key, const char* name) {
    std::string section, entry;
    if (!keySection(key, section) || !valueKey(name, entry)) return EINVAL;
    return updateProfile(path_.c_string(), StoreMode, [&](ProfileDocument& doc, bool& changed) {
        changed = doc.deleteKey(section, entry);
        return changed ? 0 : ENOENT;
    });
}

int SettingsStore::listValues(const char* key, Vector<KelpTextString>& names) {
    names.clear();
    std::string section;
    if (!keySection(key, section)) return EINVAL;
    ProfileDocument doc;
    if (int error = doc.load(path_.c_string())) return error;
    std::vector<std::string> entries;
    if (!doc.keyNames(section, entries)) return openKey(key);
    for (const std::string& entry : entries) {
        std::string name = decode(entry);
        names.add(KelpTextString(name.data(), uint32_t(name.size())));
    }
    return 0;
}

int SettingsStore::listSubKeys(const char* key, Vector<KelpTextString>& names) {
    names.clear();
    std::string parent;
    if (!keyPath(key, parent)) return EINVAL;
    ProfileDocument doc;
    if (int error = doc.load(path_.c_string())) return error;
    bool exists = false;
    std::vector<std::string> seen;
    for (const std::string& encoded : doc.sectionNames()) {
        std::string section = decode(encoded);
        if (equalNoCase(section, parent)) exists = true;
        if (!isBelow(section, parent)) continue;
        exists = true;
        std::string rest = section.substr(parent.size() + 1);
        std::string child = rest.substr(0, rest.find('\\'));
        bool known = false;
        for (const std::string& s : seen)
            known = known || equalNoCase(s, child);
        if (known) continue;
        seen.push_back(child);
        names.add(KelpTextString(child.data(), uint32_t(child.size())));
    }
    return exists ? 0 : ENOENT;
}
