// crashlines <crash log>: adds the source file and line to the rows of a
// crash log's symbolic stack sections, from the debug information of the
// modules that the log's module list names.
//
// The fault handler runs it on the log it has just written, while the
// crashed process is still alive (so the module files are the ones it had
// mapped); it can be run by hand on a log as well. Each row of a section
// that begins with "StkFrame ReturnAddr" is "<frame> <address> ...": the
// first row's address is the interrupted instruction, every later one a
// return address, looked up one byte back (in its call). A row whose address
// has a line gets "  <file> line <n>"; a row that has one already is left as
// it is, so a second run changes nothing. The log is replaced atomically
// (a new file beside it, renamed over it). Exit code 0 when the log was read
// (whether or not a line was found), 1 when it could not be read or
// replaced, 2 for a wrong command line.
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Module {
    uint64_t low, high;
    std::string path;
    Dwfl_Module* reported = nullptr;
    bool tried = false;
};

// One row of a stack section: where it lies in the log and what to look up.
struct Row {
    size_t lineIndex;
    uint64_t lookup;
};

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

bool parseHex(const char*& p, uint64_t& value) {
    const char* start = p;
    value = 0;
    for (;; ++p) {
        char c = *p;
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            break;
        if (p - start >= 16) return false;
        value = value * 16 + digit;
    }
    return p != start;
}

// "0x<low>-0x<high>  <version>  <time stamp>\t<path>".
bool parseModule(const std::string& line, Module& module) {
    const char* p = line.c_str();
    if (std::strncmp(p, "0x", 2) != 0) return false;
    p += 2;
    if (!parseHex(p, module.low) || std::strncmp(p, "-0x", 3) != 0) return false;
    p += 3;
    if (!parseHex(p, module.high) || module.high <= module.low) return false;
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab + 1 >= line.size() || line[tab + 1] != '/') return false;
    module.path = line.substr(tab + 1);
    return true;
}

// "<frame> <address>...": the address.
bool parseRow(const std::string& line, uint64_t& address) {
    const char* p = line.c_str();
    uint64_t frame;
    if (!parseHex(p, frame) || *p != ' ') return false;
    ++p;
    return parseHex(p, address) && (*p == ' ' || *p == '\0');
}

// Whether the row ends in " line <digits>" (resolved before).
bool hasLine(const std::string& line) {
    size_t at = line.rfind(" line ");
    if (at == std::string::npos || at + 6 == line.size()) return false;
    for (size_t i = at + 6; i < line.size(); ++i)
        if (line[i] < '0' || line[i] > '9') return false;
    return true;
}

// The source file's full name: a name relative to the folder it was
// compiled in is joined to that folder, and "." and ".." parts are folded.
std::string sourcePath(const char* file, const char* folder) {
    std::string joined = file;
    if (file[0] != '/' && folder && folder[0] == '/') joined = std::string(folder) + "/" + file;
    if (joined[0] != '/') return joined;
    std::vector<std::string> parts;
    for (size_t at = 1; at <= joined.size();) {
        size_t end = joined.find('/', at);
        if (end == std::string::npos) end = joined.size();
        std::string part = joined.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (const std::string& part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

std::string readAll(const char* path, bool& ok) {
    std::string text;
    ok = false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return text;
        }
        if (n == 0) break;
        text.append(chunk, size_t(n));
    }
    close(fd);
    ok = true;
    return text;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Replaces the log by the text: a new file in the same folder, synced, then
// renamed over it, so a reader sees the old log or the new one.
bool replace(const char* path, const std::string& text) {
    std::string temporary = std::string(path) + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = writeAll(fd, text) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), path) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: crashlines <crash log>\n");
        return 2;
    }
    // Started from a fault handler: whatever the crashed thread had blocked
    // or left open is not ours.
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    closefrom(3);

    const char* path = argv[1];
    bool readable = false;
    std::string text = readAll(path, readable);
    if (!readable) {
        std::fprintf(stderr, "crashlines: cannot read %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    std::vector<std::string> lines = splitLines(text);

    std::vector<Module> modules;
    std::vector<Row> rows;
    bool inModules = false, inStack = false, first = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line == "Base\t   Limit\tVersion\t\tTimestamp\t\tPath") {
            inModules = true;
            continue;
        }
        if (line == "StkFrame ReturnAddr") {
            inStack = first = true;
            continue;
        }
        if (inModules) {
            Module module;
            if (parseModule(line, module))
                modules.push_back(module);
            else
                inModules = false;
        }
        if (inStack) {
            if (line.empty()) {
                inStack = false;
                continue;
            }
            uint64_t address;
            if (!parseRow(line, address)) continue; // "Possible params: ..."
            bool exact = first;
            first = false;
            if (address == 0 || hasLine(line)) continue;
            rows.push_back({i, exact ? address : address - 1});
        }
    }
    if (rows.empty()) return 0;

    static char* debugInfoPath = nullptr;
    static const Dwfl_Callbacks callbacks = {
        dwfl_build_id_find_elf,
        dwfl_standard_find_debuginfo,
        dwfl_offline_section_address,
        &debugInfoPath,
    };
    Dwfl* dwfl = dwfl_begin(&callbacks);
    if (!dwfl) return 0;
    dwfl_report_begin(dwfl);
    // Each module that holds a row, at the address it was loaded at.
    for (const Row& row : rows) {
        for (Module& module : modules) {
            if (row.lookup < module.low || row.lookup >= module.high || module.tried) continue;
            module.tried = true;
            const char* slash = std::strrchr(module.path.c_str(), '/');
            module.reported = dwfl_report_elf(dwfl, slash ? slash + 1 : module.path.c_str(),
                                              module.path.c_str(), -1, module.low, false);
        }
    }
    dwfl_report_end(dwfl, nullptr, nullptr);

    std::map<uint64_t, std::string> found;
    bool changed = false;
    for (const Row& row : rows) {
        auto known = found.find(row.lookup);
        if (known == found.end()) {
            std::string source;
            Dwfl_Module* module = dwfl_addrmodule(dwfl, row.lookup);
            Dwfl_Line* line = module ? dwfl_module_getsrc(module, row.lookup) : nullptr;
            int number = 0;
            const char* file =
                line ? dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr) : nullptr;
            if (file && *file && number > 0)
                source = "  " + sourcePath(file, dwfl_line_comp_dir(line)) + " line " +
                         std::to_string(number);
            known = found.emplace(row.lookup, source).first;
        }
        if (known->second.empty()) continue;
        lines[row.lineIndex] += known->second;
        changed = true;
    }
    dwfl_end(dwfl);
    if (!changed) return 0;

    std::string out;
    out.reserve(text.size() + 4096);
    for (size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        if (i + 1 < lines.size() ||
            (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0))
            out += "\r\n";
    }
    if (!replace(path, out)) {
        std::fprintf(stderr, "crashlines: cannot replace %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    return 0;
}
