// The process command line: its words, the command tokenizer and the table of
// section.key=value overrides, built while komos loads.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "command_line_internal.h"
#include "file_services.h"
#include "intl_text.h"
#include "kos_config.h"
#include "kos_services.h"
#include "xheap.h"

namespace {

constexpr uint32_t ItemSize = 255; // characters of a key or value item
constexpr uint32_t TableGrowth = 20;
const char CommandLineSection[] = "KelpCommandLine";

char* copyText(const char* text) {
    size_t n = std::strlen(text);
    char* p = static_cast<char*>(kosHeap().alloc(n + 1, false));
    if (p) std::memcpy(p, text, n + 1);
    return p;
}

void copyCut(char* to, const char* from, size_t max) {
    size_t n = std::strlen(from);
    if (n > max) n = max;
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// The words of the process as the OS holds them.
std::vector<std::string> processWords() {
    std::vector<std::string> words;
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return words;
    std::string data;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, size_t(n));
    }
    ::close(fd);
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        if (end == std::string::npos) end = data.size();
        words.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::string quoteWord(const std::string& word) {
    if (word.empty()) return "\"\"";
    bool blank = word.find_first_of(" \t") != std::string::npos;
    bool doubleQuote = word.find('"') != std::string::npos;
    if (!blank && !doubleQuote) return word;
    // Quote only the value of a key=value word: a quoted "=" would count as
    // part of the key.
    size_t equals = word.find('=');
    size_t split = 0;
    if (equals != std::string::npos && word.find_first_of(" \t\"'", 0) > equals) split = equals + 1;
    char quote = doubleQuote ? '\'' : '"';
    return word.substr(0, split) + quote + word.substr(split) + quote;
}

} // namespace

struct CfgModule::Entry {
    char* value;
    char key[1]; // key text, then the value text, in one allocation
};

__attribute__((init_priority(110))) CfgModule cfgModule;

CfgModule::CfgModule() {
    std::string raw = kosJoinCommandLine(processWords());
    parse(raw.c_str());
}

CfgModule::~CfgModule() {
    clear();
}

void CfgModule::clear() {
    for (uint32_t i = 0; i < tableSize_; ++i)
        kosHeap().free(table_[i]);
    if (table_) kosHeap().free(table_);
    table_ = nullptr;
    tableSize_ = tableCapacity_ = 0;
    if (argv_) {
        for (int i = 0; i <= argc_; ++i)
            kosHeap().free(argv_[i]);
        kosHeap().free(argv_);
    }
    argv_ = nullptr;
    argc_ = 0;
    commandLine_[0] = runName_[0] = iniFileName_[0] = '\0';
}

const char* CfgModule::argv(int index) const {
    if (index < 0 || index >= argc_ || !argv_[index]) return "";
    return argv_[index];
}

void CfgModule::setIniFileName(const char* name) {
    copyCut(iniFileName_, name, IniFileNameSize);
}

const char* CfgModule::find(const char* tableKey) const {
    for (uint32_t i = 0; i < tableSize_; ++i)
        if (intlStricmpFixed(table_[i]->key, tableKey) == 0) return table_[i]->value;
    return nullptr;
}

void CfgModule::store(const char* tableKey, const char* value) {
    size_t keyLength = std::strlen(tableKey), valueLength = std::strlen(value);
    auto* entry =
        static_cast<Entry*>(kosHeap().alloc(sizeof(Entry) + keyLength + valueLength + 1, false));
    if (!entry) return; // skipped; the parse goes on
    std::memcpy(entry->key, tableKey, keyLength + 1);
    entry->value = entry->key + keyLength + 1;
    std::memcpy(entry->value, value, valueLength + 1);
    for (uint32_t i = 0; i < tableSize_; ++i) {
        if (intlStricmpFixed(table_[i]->key, tableKey) == 0) {
            kosHeap().free(table_[i]);
            table_[i] = entry; // the last occurrence wins, in place
            return;
        }
    }
    if (tableSize_ == tableCapacity_) {
        uint32_t capacity = tableCapacity_ + TableGrowth;
        auto** grown = static_cast<Entry**>(
            table_ ? kosHeap().realloc(table_, capacity * sizeof(Entry*), false)
                   : kosHeap().alloc(capacity * sizeof(Entry*), false));
        if (!grown) {
            kosHeap().free(entry);
            return;
        }
        table_ = grown;
        tableCapacity_ = capacity;
    }
    table_[tableSize_++] = entry;
}

// Words: blanks outside quotes separate (a run of them once); quotes toggle
// their state and are dropped unless inside the other kind.
void CfgModule::splitWords() {
    std::vector<std::string> words(1);
    bool inDouble = false, inSingle = false, lastWasBlank = false;
    for (const char* p = commandLine_; *p; ++p) {
        char c = *p;
        bool blank = (c == ' ' || c == '\t') && !inDouble && !inSingle;
        if (blank) {
            if (!lastWasBlank) words.emplace_back();
        } else if (c == '"' && !inSingle) {
            inDouble = !inDouble;
        } else if (c == '\'' && !inDouble) {
            inSingle = !inSingle;
        } else {
            words.back() += c;
        }
        lastWasBlank = blank;
    }
    auto** vector = static_cast<char**>(kosHeap().alloc((words.size() + 1) * sizeof(char*), true));
    if (!vector) return; // the argument count stays 0
    for (size_t i = 0; i < words.size(); ++i)
        vector[i] = copyText(words[i].c_str());
    vector[words.size()] = copyText("");
    argv_ = vector;
    argc_ = int(words.size());
}

void CfgModule::parse(const char* rawCommandLine) {
    clear();
    copyCut(commandLine_, rawCommandLine ? rawCommandLine : "", CommandLineSize);
    splitWords();

    char key[ItemSize + 1], value[ItemSize + 1];
    const char* position = getCommand(commandLine_, key, value);
    std::string section = CommandLineSection;
    store((section + ".executableName").c_str(), key);
    while (*position) {
        position = getCommand(position, key, value);
        if (!key[0]) continue;
        if (intlStricmpFixed(key, "endKelp") == 0) break;
        if (intlStricmpFixed(key, "name") == 0) {
            copyCut(runName_, value, RunNameSize);
        } else if (intlStricmpFixed(key, "server") == 0) {
            if (intlStricmpFixed(value, "localServer") == 0 ||
                intlStricmpFixed(value, "SingleUser") == 0)
                std::strcpy(value, "SingleUser");
            else if (intlStricmpFixed(value, "remoteServer") == 0 ||
                     intlStricmpFixed(value, "MultiUser") == 0)
                std::strcpy(value, "remoteServer");
            else if (intlStricmpFixed(value, "localReadOnlyServer") == 0 ||
                     intlStricmpFixed(value, "ReadOnlyUser") == 0)
                std::strcpy(value, "localReadOnlyServer");
        }
        if (std::strchr(key, '.'))
            store(key, value);
        else
            store((section + "." + key).c_str(), value);
    }
    chooseIniFileName();
}

void CfgModule::chooseIniFileName() {
    std::string plain = std::string(CommandLineSection) + ".";
    std::string named = std::string(runName_) + "." + plain;
    const char* ini = runName_[0] ? find((named + "ini").c_str()) : nullptr;
    if (!ini) ini = find((plain + "ini").c_str());
    char name[IniFileNameSize + 1];
    copyCut(name, ini ? ini : "Kelp.ini", IniFileNameSize);

    KelpTextString full(name);
    if (!std::strpbrk(name, "\\/")) {
        const char* path = runName_[0] ? find((named + "path").c_str()) : nullptr;
        if (!path) path = find((plain + "path").c_str());
        char install[4096];
        install[0] = '\0';
        if (!path) path = kosGetInstallDirectory(install, sizeof install);
        KelpTextString directory(path ? path : "");
        kosNormaliseDirectoryAbs(directory);
        directory += name;
        full = directory;
    }
    if (ini) {
        struct stat st;
        std::string osName = full.c_string();
        for (char& c : osName)
            if (c == '\\') c = '/';
        if (::stat(osName.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            kosNormaliseDirectory(full);
            full += "Kelp.ini";
        }
    }
    setIniFileName(full.c_string());
    store((plain + "ini").c_str(), iniFileName_);
}

std::string kosJoinCommandLine(const std::vector<std::string>& words) {
    std::string raw;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) raw += ' ';
        raw += quoteWord(words[i]);
    }
    if (raw.size() > CfgModule::CommandLineSize) raw.resize(CfgModule::CommandLineSize);
    return raw;
}

void kosReparseCommandLine(const char* rawCommandLine) {
    cfgModule.parse(rawCommandLine);
}

KOS_EXTERN_C const char* kosGetCommandLine() {
    return cfgModule.commandLine();
}

KOS_EXTERN_C int kosGetArgc() {
    return cfgModule.argc();
}

KOS_EXTERN_C const char* kosGetArgv(int index) {
    return cfgModule.argv(index);
}

KOS_EXTERN_C const char* getCommand(const char* text, char* key, char* value) {
    uint32_t keyLength = 0, valueLength = 0;
    bool inDouble = false, inSingle = false, equalsSeen = false, blankSeen = false;
    auto put = [&](char c) {
        if (equalsSeen) {
            if (valueLength < ItemSize) value[valueLength++] = c;
        } else if (keyLength < ItemSize) {
            key[keyLength++] = c;
        }
    };
    const char* p = text ? text : "";
    while (*p) {
        char c = *p;
        if (c == ' ' || c == '\t') {
            if (inDouble || inSingle) {
                put(c);
            } else {
                blankSeen = true;
                if (valueLength > 0) {
                    ++p;
                    break;
                }
            }
        } else if (c == '"') {
            blankSeen = false;
            if (inSingle) {
                put(c);
            } else {
                bool complete = equalsSeen && inDouble && valueLength == 0;
                inDouble = !inDouble;
                if (complete) {
                    ++p;
                    break;
                }
            }
        } else if (c == '\'') {
            blankSeen = false;
            if (inDouble)
                put(c);
            else
                inSingle = !inSingle;
        } else if (c == ',') {
            blankSeen = false;
            if (inDouble || inSingle) {
                put(c);
            } else if (equalsSeen) {
                ++p;
                break;
            }
        } else if (c == '=') {
            blankSeen = false;
            if (equalsSeen || inDouble || inSingle)
                put(c);
            else
                equalsSeen = true;
        } else {
            if (blankSeen && !equalsSeen && keyLength > 0 && !inDouble && !inSingle) break;
            put(c);
        }
        ++p;
    }
    key[keyLength] = '\0';
    value[valueLength] = '\0';
    while (*p == ' ')
        ++p;
    return p;
}

KOS_EXTERN_C int kosGetRange(const char* text, uint32_t& first, uint32_t& last) {
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    auto readNumber = [](const char*& p, uint32_t& n) {
        if (*p < '0' || *p > '9') return false;
        uint64_t v = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            if (v <= 0xFFFFFFFFull) v = v * 10 + uint64_t(*p - '0');
        n = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v);
        return true;
    };
    const char* p = text ? text : "";
    while (isBlank(*p))
        ++p;
    if (intlStrnicmpFixed(p, "all", 3) == 0 && !std::isalnum(static_cast<unsigned char>(p[3]))) {
        first = 0;
        last = 0xFFFFFFFFu;
        return 0;
    }
    uint32_t n;
    if (!readNumber(p, n)) return 1;
    first = last = n;
    while (isBlank(*p))
        ++p;
    if (*p == '-' || *p == ',') {
        while (*p == '-' || *p == ',')
            ++p;
        while (isBlank(*p))
            ++p;
        if (!readNumber(p, n)) return 1;
        last = n;
    }
    return 0;
}
