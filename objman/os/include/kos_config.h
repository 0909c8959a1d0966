// The command line and the ini file. The command line is parsed once, while
// komos loads, into a table keyed by section, a point and key; every ini read
// consults that table first, so any ini key can be overridden from the
// command line. A run name (argument "name") selects a named variant of
// every section, which wins over the plain section.
#pragma once

#include <cstdint>

#include "containers.h"
#include "kelp_string.h"
#include "kos_export.h"

// The command-line state of the process, built while komos loads from
// /proc/self/cmdline and read-only afterwards. The raw command line is the
// program's words joined by blanks; a word holding a blank or tab has its
// value (the part after its first "=", else the whole word) put in double
// quotes, one holding a double quote in single quotes, so that the
// tokenizer below gives back the words the program was started with.
class KOS_EXPORT CfgModule {
public:
    static constexpr uint32_t CommandLineSize = 4096;
    static constexpr uint32_t RunNameSize = 31;
    static constexpr uint32_t IniFileNameSize = 260;

    CfgModule();
    ~CfgModule();
    CfgModule(const CfgModule&) = delete;
    CfgModule& operator=(const CfgModule&) = delete;

    // Forgets everything and parses the raw command line as at load.
    void parse(const char* rawCommandLine);

    const char* commandLine() const { return commandLine_; }
    int argc() const { return argc_; }
    const char* argv(int index) const;
    const char* runName() const { return runName_; }
    const char* iniFileName() const { return iniFileName_; }
    void setIniFileName(const char* name);
    // The value of a table key ("section.key", any case), or null.
    const char* find(const char* tableKey) const;

private:
    struct Entry;
    void clear();
    void splitWords();
    void store(const char* tableKey, const char* value);
    void chooseIniFileName();

    char commandLine_[CommandLineSize + 1] = {};
    char** argv_ = nullptr;
    int argc_ = 0;
    char runName_[RunNameSize + 1] = {};
    char iniFileName_[IniFileNameSize + 1] = {};
    Entry** table_ = nullptr;
    uint32_t tableSize_ = 0;
    uint32_t tableCapacity_ = 0;
};

KOS_EXPORT extern CfgModule cfgModule;

// Command line.
KOS_EXTERN_C const char* kosGetCommandLine();
KOS_EXTERN_C int kosGetArgc();
KOS_EXTERN_C const char* kosGetArgv(int index);
// Reads the next key and value item of text into two 256-byte buffers (a
// longer key or value is cut to 255 characters); returns the position of the
// following item.
KOS_EXTERN_C const char* getCommand(const char* text, char* key, char* value);
KOS_EXTERN_C int kosGetRange(const char* text, uint32_t& first, uint32_t& last);

// Current ini file. Profile file names: "windows" (any case), an empty or
// null name means "win.ini", and a name without a directory lives, like it,
// in the installation's home directory (kosGetHomeDirectory). A new ini file
// is created with mode 0644 (it holds configuration, not secrets).
// Writers need the file's directory to be writable: a change replaces the
// file atomically through a temporary file beside it, under a lock on
// "<file>.lock"; a file without write permission is never replaced.
// The current name is not guarded: programs set it at start-up, before
// other threads read settings.
KOS_EXTERN_C const char* setIniFileName(const char* name, bool quiet);
KOS_EXTERN_C void setIniFileDirectory(const char* directory);
KOS_EXPORT const char* getIniFileName();
KOS_EXPORT char* getIniFileName(char* buffer, uint32_t size);
KOS_EXTERN_C bool getIniSection(const char* section);

// Readers of a given file.
KOS_EXPORT bool getIniFileBooleanParam(const char* file, const char* section, const char* key,
                                       bool defaultValue, bool update);
KOS_EXPORT bool getIniFileBooleanParam2(const char* file, const char* section, const char* key,
                                        bool defaultValue, bool update, bool& found);
KOS_EXPORT int getIniFileIntegerParam(const char* file, const char* section, const char* key,
                                      int defaultValue, bool update, int minimum, int maximum);
KOS_EXPORT uint32_t getIniFileUIntegerParam(const char* file, const char* section, const char* key,
                                            uint32_t defaultValue, bool update, uint32_t minimum,
                                            uint32_t maximum);
KOS_EXPORT uint32_t getIniFileMetricUnitsParam(const char* file, const char* section,
                                               const char* key, uint32_t defaultValue, bool update,
                                               uint32_t minimum, uint32_t maximum);
KOS_EXPORT uint64_t getIniFileMetricUnitsParam64(const char* file, const char* section,
                                                 const char* key, uint64_t defaultValue,
                                                 bool update, uint64_t minimum, uint64_t maximum);
KOS_EXPORT char* getIniFileStringParam(const char* file, const char* section, const char* key,
                                       const char* defaultValue, bool update, char* buffer,
                                       uint32_t size);
KOS_EXPORT void getIniFileWindowPosParam(const char* file, const char* section, const char* key,
                                         bool update, int& x, int& y, int& width, int& height);

// Readers of the current ini file, always with write-back.
KOS_EXPORT bool getIniBooleanParam(const char* section, const char* key, bool defaultValue);
KOS_EXPORT int getIniIntegerParam(const char* section, const char* key, int defaultValue,
                                  int minimum, int maximum);
KOS_EXPORT uint32_t getIniUIntegerParam(const char* section, const char* key, uint32_t defaultValue,
                                        uint32_t minimum, uint32_t maximum);
KOS_EXPORT uint32_t getIniMetricUnitsParam(const char* section, const char* key,
                                           uint32_t defaultValue, uint32_t minimum,
                                           uint32_t maximum);
KOS_EXPORT uint64_t getIniMetricUnitsParam64(const char* section, const char* key,
                                             uint64_t defaultValue, uint64_t minimum,
                                             uint64_t maximum);
KOS_EXPORT char* getIniStringParam(const char* section, const char* key, const char* defaultValue,
                                   char* buffer, uint32_t size);
KOS_EXPORT void getIniWindowPosParam(const char* section, const char* key, bool flag, int& x,
                                     int& y, int& width, int& height);

// Writers of the current ini file.
KOS_EXPORT bool setIniBooleanParam(const char* section, const char* key, bool value);
KOS_EXPORT bool setIniIntegerParam(const char* section, const char* key, int value);
KOS_EXPORT bool setIniUIntegerParam(const char* section, const char* key, uint32_t value);
KOS_EXPORT bool setIniStringParam(const char* section, const char* key, const char* value);
KOS_EXPORT bool setIniWindowPosParam(const char* section, const char* key, int x, int y, int width,
                                     int height);
KOS_EXPORT bool setIniMetricUnitsParam(const char* section, const char* key, uint32_t value);
KOS_EXPORT bool setIniMetricUnitsParam64(const char* section, const char* key, uint64_t value);

// Other profile functions. A key that is null, empty or the marker
// "!@#Schema::findRunnableApplication#@!" reads the section's key names, a
// null or empty section the section names, as nul-separated lists.
KOS_EXPORT bool kosGetProfileString(const char* file, const char* section, const char* key,
                                    const char* defaultValue, KelpTextString& result);
KOS_EXPORT bool kosSaveProfileString(const char* file, const char* section, const char* key,
                                     const char* value);
KOS_EXPORT bool kosMaintainIniFile(const char* file, const char* oldSection, const char* oldKey,
                                   const char* newSection, const char* newKey, bool writeDefault,
                                   const char* defaultValue);
// Most-recently-used path lists, kept in the settings store.
KOS_EXPORT void kosLoadMRU(Array<char, 10>& list, const char* subKey);
KOS_EXPORT void kosSaveMRU(Array<char, 10>& list, const char* subKey);
