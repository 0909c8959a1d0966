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

// Command line.
KOS_EXTERN_C const char* kosGetCommandLine();
KOS_EXTERN_C int kosGetArgc();
KOS_EXTERN_C const char* kosGetArgv(int index);
// Reads the next key and value item of text into two 256-byte buffers;
// returns the position of the following item.
KOS_EXTERN_C const char* getCommand(const char* text, char* key, char* value);
KOS_EXTERN_C int kosGetRange(const char* text, uint32_t& first, uint32_t& last);

// Current ini file.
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
KOS_EXPORT uint32_t getIniFileUIntegerParam(const char* file, const char* section,
                                            const char* key, uint32_t defaultValue, bool update,
                                            uint32_t minimum, uint32_t maximum);
KOS_EXPORT uint32_t getIniFileMetricUnitsParam(const char* file, const char* section,
                                               const char* key, uint32_t defaultValue,
                                               bool update, uint32_t minimum, uint32_t maximum);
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
KOS_EXPORT uint32_t getIniUIntegerParam(const char* section, const char* key,
                                        uint32_t defaultValue, uint32_t minimum,
                                        uint32_t maximum);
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
KOS_EXPORT bool setIniWindowPosParam(const char* section, const char* key, int x, int y,
                                     int width, int height);
KOS_EXPORT bool setIniMetricUnitsParam(const char* section, const char* key, uint32_t value);
KOS_EXPORT bool setIniMetricUnitsParam64(const char* section, const char* key, uint64_t value);

// Other profile functions.
KOS_EXPORT bool kosGetProfileString(const char* file, const char* section, const char* key,
                                    const char* defaultValue, KelpTextString& result);
KOS_EXPORT bool kosSaveProfileString(const char* file, const char* section, const char* key,
                                     const char* value);
KOS_EXPORT bool kosMaintainIniFile(const char* file, const char* oldSection, const char* oldKey,
                                   const char* newSection, const char* newKey,
                                   bool writeDefault, const char* defaultValue);
// Most-recently-used path lists, kept in the settings store.
KOS_EXPORT void kosLoadMRU(Array<char, 10>& list, const char* subKey);
KOS_EXPORT void kosSaveMRU(Array<char, 10>& list, const char* subKey);
