// The process log read back by the tests: the whole file, or this process's
// lines written while a capture lives. Header only: the tests that use it
// link komos, the test support library does not.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "kelp_test_support.h"
#include "kom_log.h"

namespace kelptest {

// The name of the process log file (empty when there is none yet).
inline std::string processLogName() {
    char name[1024] = {};
    komLogFileName(name, sizeof name);
    return name;
}

// The process log file as it stands once this process's buffered lines
// are written (empty when there is no file).
inline std::string processLogText() {
    kosProcessLog().commitLog();
    const std::string name = processLogName();
    return name.empty() ? std::string() : readFile(name);
}

// This process's lines that the process log appends to its file while the
// capture lives, also across a roll-over to the next file.
class LogCapture {
public:
    LogCapture() : file_(processLogName()) {
        std::ifstream in(file_, std::ios::binary | std::ios::ate);
        if (in) offset_ = in.tellg();
    }
    std::string text() const {
        kosProcessLog().commitLog();
        std::string lines = linesFrom(file_, offset_);
        const std::string now = processLogName();
        if (now != file_) lines += linesFrom(now, 0);
        return lines;
    }
    bool contains(const std::string& what) const { return text().find(what) != std::string::npos; }

private:
    static std::string linesFrom(const std::string& file, std::streamoff offset) {
        char pid[16];
        std::snprintf(pid, sizeof pid, " %05x-", unsigned(getpid()));
        std::ifstream in(file, std::ios::binary);
        in.seekg(offset);
        std::string all, line;
        while (std::getline(in, line))
            if (line.find(pid) != std::string::npos) all += line + "\n";
        return all;
    }

    std::string file_;
    std::streamoff offset_ = 0;
};

} // namespace kelptest
