// A database message log with a file of its own for the engine's tests:
// chained to another log (setChainedLog(&capture.log)) or made the
// thread's log, it captures what is written there. Header only: the tests
// that use it link komdb, the test support library does not.
#pragma once

#include <string>
#include <vector>

#include "base/db_msg_log.h"
#include "kelp_test_support.h"

namespace kelptest {

struct DbLogCapture {
    explicit DbLogCapture(const std::string& file) : path(file), log("ZEV", path.c_str(), false) {}
    DbLogCapture(const TempDir& dir, const char* name) : DbLogCapture(dir.file(name)) {}

    // What was written so far (empty when nothing was).
    std::string text() {
        log.commitLog();
        return fileExists(path) ? readFile(path) : std::string();
    }
    bool has(const std::string& what) { return text().find(what) != std::string::npos; }
    // How often the text holds what.
    size_t count(const std::string& what) {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1))
            ++n;
        return n;
    }
    // The lines written, without their line ends.
    std::vector<std::string> lines() {
        const std::string content = text();
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2)
            out.push_back(content.substr(start, end - start));
        if (start < content.size()) out.push_back(content.substr(start));
        return out;
    }

    std::string path;
    zev::DbMsgLog log;
};

} // namespace kelptest
