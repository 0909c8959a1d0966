// The settings store: a small file of named keys holding named values, in
// place of the system registry. Keys are backslash paths such as
// "SYSTEM\CurrentControlSet\Services\<name>\Parameters"; key and value names
// are compared without case. A value is a text or an unsigned 32-bit number.
//
// The default store is the file "Kelp.settings" in the directory of the
// current ini file (getIniFileName), created with mode 0600. Every call reads
// the file; every change replaces it atomically under a lock shared by all
// processes (see profile_file.h), so each call is atomic on its own.
//
// Functions return 0 or an OS error number (errno): ENOENT for a missing key
// or value, EINVAL for an empty or unstorable name, EILSEQ for a value of the
// other type. Listing and reading a missing store give ENOENT, not a failure
// of the file.
#pragma once

#include <cstdint>

#include "containers.h"
#include "kelp_string.h"
#include "kos_export.h"

enum SettingsValueType : uint32_t {
    SETTINGS_STRING = 1,        // text
    SETTINGS_EXPAND_STRING = 2, // text that names paths or variables; stored as given
    SETTINGS_NUMBER = 4,        // unsigned 32-bit number
};

struct SettingsValue {
    SettingsValueType type = SETTINGS_STRING;
    KelpTextString text; // for the text types
    uint32_t number = 0; // for SETTINGS_NUMBER
};

class KOS_EXPORT SettingsStore {
public:
    // The default store beside the current ini file.
    SettingsStore();
    // A store in the given file.
    explicit SettingsStore(const char* filePath);

    const char* path() const { return path_.c_string(); }
    static KelpTextString defaultPath();

    // Creates the key (its parents exist implicitly); 0 when it exists already.
    int createKey(const char* key);
    // 0 when the key exists (also as the parent of another key), else ENOENT.
    int openKey(const char* key);
    // Removes the key with all its values and sub-keys; ENOENT when none.
    int deleteKey(const char* key);

    // Setting a value creates its key.
    int setString(const char* key, const char* name, const char* value,
                  SettingsValueType type = SETTINGS_STRING);
    int setNumber(const char* key, const char* name, uint32_t value);
    int getValue(const char* key, const char* name, SettingsValue& value);
    int getString(const char* key, const char* name, KelpTextString& value);
    int getNumber(const char* key, const char* name, uint32_t& value);
    int deleteValue(const char* key, const char* name);

    // Names of the key's values, or of its immediate sub-keys, in file order.
    int listValues(const char* key, Vector<KelpTextString>& names);
    int listSubKeys(const char* key, Vector<KelpTextString>& names);

private:
    KelpTextString path_;
};
