// A test program's own ini file and log directory, in a fresh temporary
// directory, made current before the first test runs; so no test writes to
// the ini file or the logs of the build tree. Needs komos.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "kelp_test_support.h"
#include "kos_config.h"

namespace kelptest {

class IniEnvironment : public ::testing::Environment {
public:
    // The lines the ini file starts with (see writeIni).
    explicit IniEnvironment(std::string lines = "") : lines_(std::move(lines)) {}
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        writeIni(lines_);
        setIniFileName(iniFile().c_str(), true);
    }
    void TearDown() override { dir_.reset(); }

    static std::string iniFile() { return dir_->file("Kelp.ini"); }
    static const TempDir& dir() { return *dir_; }
    // Rewrites the ini file: the log directory, then the given lines, then
    // crash logs into the temporary directory and no process dumps (a failed
    // assertion in a death test would write one each); a [FaultHandling]
    // section among the lines comes first and so counts instead.
    static void writeIni(const std::string& lines) {
        writeFile(iniFile(), "[KelpLog]\nLogDirectory=" + dir_->file("logs") + "\n" + lines +
                                 "\n[FaultHandling]\nCrashLogDirectory=" + dir_->file("crash") +
                                 "\nSuppressProcessDump=true\n");
    }

private:
    std::string lines_;
    static inline std::unique_ptr<TempDir> dir_;
};

} // namespace kelptest

// Registers the environment; use once in a test program, at namespace scope.
// The optional argument gives the ini file's first lines.
#define KELPTEST_OWN_INI_FILE(...)                                                                 \
    [[maybe_unused]] static const auto* const kelptestIniEnvironment =                             \
        ::testing::AddGlobalTestEnvironment(new ::kelptest::IniEnvironment(__VA_ARGS__))
