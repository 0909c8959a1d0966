// Errors found in the content file, each with the file and line it concerns.
#pragma once

#include <string>
#include <vector>

namespace rootschema {

class Diagnostics {
public:
    explicit Diagnostics(std::string file) : _file(std::move(file)) {}

    // line 0: the file as a whole.
    void error(int line, const std::string& message) {
        _messages.push_back(_file + (line > 0 ? ":" + std::to_string(line) : std::string()) +
                            ": " + message);
    }
    bool failed() const { return !_messages.empty(); }
    const std::vector<std::string>& messages() const { return _messages; }

private:
    std::string _file;
    std::vector<std::string> _messages;
};

} // namespace rootschema
