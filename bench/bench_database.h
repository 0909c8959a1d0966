// What the benchmarks over a real database share: a fresh directory, an ini
// file that points the journals, system files and logs into it, and a new
// database with its system files.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/db_file_table.h"
#include "file_services.h"
#include "files/control_file.h"
#include "files/db_file.h"
#include "kos_config.h"

namespace benchdb {

// A fresh directory "<prefix>-XXXXXX" below the current directory
// (KELP_BENCH_DIR overrides the parent directory).
inline std::string freshDirectory(const char* prefix) {
    const char* parent = std::getenv("KELP_BENCH_DIR");
    std::string pattern = std::string(parent ? parent : ".") + "/" + prefix + "-XXXXXX";
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (!::mkdtemp(text.data())) std::abort();
    return std::filesystem::absolute(text.data()).lexically_normal().string();
}

inline std::string failed(const char* what, int rc) {
    return std::string(what) + " failed: " + std::to_string(rc);
}

// The folders db, journals, activity and logs in dir and the ini file
// dir/Kelp.ini naming them, made the process's ini file. Empty on success.
inline std::string prepareDirectory(const std::string& dir) {
    for (const char* sub : {"/db/", "/journals/", "/activity/", "/logs/"})
        if (kosCreateDirectory((dir + sub).c_str()) != 0) return std::string("mkdir ") + sub;
    const std::string ini = dir + "/Kelp.ini";
    const std::string text = "[KelpLog]\nLogDirectory=" + dir + "/logs\n[PersistentDb]\n" +
                             "JournalRootDirectory=" + dir + "/journals\n" +
                             "SystemFileDirectory=" + dir + "/db\n" +
                             "ActivityLogDirectory=" + dir + "/activity\n" +
                             "[FaultHandling]\nSuppressProcessDump=true\n";
    FILE* f = std::fopen(ini.c_str(), "w");
    if (!f) return "cannot write the ini file";
    std::fputs(text.c_str(), f);
    std::fclose(f);
    setIniFileName(ini.c_str(), true);
    return {};
}

// A new control file and the system files at path, closed cleanly. Empty
// on success.
inline std::string createDatabase(const std::string& path) {
    zev::Database db;
    int rc = db.initialiseDb("bench", path.c_str(), zev::DbOpenCreate);
    if (rc != 0) return failed("create", rc);
    zev::ControlFile* control = db.getControlFile();
    for (uint16_t n = zev::FirstSystemFileNumber; n <= zev::LastSystemFileNumber && rc == 0; ++n) {
        if (zev::isOptionalSystemFileNumber(n)) continue;
        char name[16];
        std::snprintf(name, sizeof name, "sys%02u", unsigned(n));
        zev::DbFile* file = nullptr;
        rc = control->assignControlRecord(n, "", name, zev::ControlFlagNew);
        if (rc == 0) rc = db.openDbFileByNumber(n);
        if (rc == 0) rc = db.getOpenDbFile(n, file);
        if (rc == 0) rc = file->setPatchVersion(zev::EngineFileVersion);
        if (rc == 0) rc = db.closeDbFile(n, true);
    }
    if (rc != 0) return failed("system files", rc);
    rc = db.finaliseDb();
    return rc != 0 ? failed("create close", rc) : std::string();
}

} // namespace benchdb
