// The named error tables of every library against the real message file:
// each number a table names has a text in messages/kelmsgs.eng, and no table
// gives one number two names or one name two numbers. The tables are read
// as source text, so a table added under another library's folder is
// checked as soon as its file is named *_errors.h.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db_errors.h"
#include "kelp_test_support.h"
#include "message_text.h"

namespace {

namespace fs = std::filesystem;

const fs::path sourceRoot = fs::path(kelptest::sourceDir()) / ".." / ".." / ".." / "..";

struct Entry {
    std::string name;
    int number;
    int line;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The "NAME = number" entries of a header: the enum blocks' entries and the
// "constexpr int" constants when namePattern is empty, else every line whose
// name matches the pattern. An entry whose value is not a plain number is
// reported (the table would escape the check).
std::vector<Entry> tableEntries(const fs::path& path, const std::string& namePattern,
                                std::vector<std::string>& unreadable) {
    static const std::regex entryLine(
        R"(^\s*(?:static\s+)?(?:constexpr\s+int\s+)?([A-Za-z_]\w*)\s*=\s*([^,;/]*?)\s*[,;])");
    std::vector<Entry> entries;
    std::istringstream in(readFile(path));
    std::string line;
    bool inEnum = false;
    int lineNumber = 0;
    std::regex wanted(namePattern.empty() ? std::string(".*") : namePattern);
    while (std::getline(in, line)) {
        ++lineNumber;
        if (namePattern.empty()) {
            if (line.find("enum") != std::string::npos && line.find('{') != std::string::npos)
                inEnum = true;
            if (inEnum && line.find("};") != std::string::npos) {
                inEnum = false;
                continue;
            }
            if (!inEnum && line.rfind("constexpr int ", 0) != 0) continue;
        }
        std::smatch match;
        if (!std::regex_search(line, match, entryLine)) continue;
        if (!std::regex_match(match[1].str(), wanted)) continue;
        const std::string value = match[2].str();
        if (!std::regex_match(value, std::regex(R"(-?\d+)"))) {
            unreadable.push_back(path.string() + ":" + std::to_string(lineNumber) + ": " + line);
            continue;
        }
        entries.push_back({match[1].str(), std::stoi(value), lineNumber});
    }
    return entries;
}

struct Table {
    fs::path path;
    std::string namePattern; // empty: every entry of the file's enum blocks
};

// Every *_errors.h of the tree, and the error names of the portability
// layer's headers, which hold them beside other declarations.
std::vector<Table> allTables() {
    std::vector<Table> tables;
    for (const char* area : {"objman", "include", "language", "applic", "aqe", "modelx"}) {
        fs::path base = sourceRoot / area;
        if (!fs::exists(base)) continue;
        for (const auto& item : fs::recursive_directory_iterator(base)) {
            const std::string name = item.path().filename().string();
            if (item.is_regular_file() && name.size() > 9 &&
                name.compare(name.size() - 9, 9, "_errors.h") == 0)
                tables.push_back({item.path(), ""});
        }
    }
    const fs::path os = sourceRoot / "objman" / "os" / "include";
    tables.push_back({os / "file_services.h", "KOS_FE_\\w+|KOS_ERROR_\\w+"});
    tables.push_back({os / "kom_exception.h", "KOS_ERR_\\w+"});
    tables.push_back({os / "dll_desc.h", "KOS_ERR_\\w+"});
    tables.push_back({os / "intl_text.h", "IntlErr\\w+"});
    return tables;
}

class ErrorTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path messages = sourceRoot / "objman" / "util" / "messages";
        ASSERT_TRUE(fs::exists(messages / "kelmsgs.eng")) << messages;
        table_.loadFrom(messages.string().c_str(), "eng");
        ASSERT_STREQ(table_.loadError(), "");
        ASSERT_GT(table_.entryCount(), 1000u);
    }

    bool hasText(int number) {
        const char* text = nullptr;
        return table_.getTextPointer(number, &text) == 0 && text && *text;
    }

    MessageTable table_;
};

TEST_F(ErrorTablesTest, EveryNamedNumberHasAMessageText) {
    std::vector<Table> tables = allTables();
    std::set<std::string> found;
    for (const Table& table : tables) {
        ASSERT_TRUE(fs::exists(table.path)) << table.path;
        std::vector<std::string> unreadable;
        std::vector<Entry> entries = tableEntries(table.path, table.namePattern, unreadable);
        EXPECT_FALSE(entries.empty()) << "no error names read from " << table.path;
        for (const std::string& line : unreadable)
            ADD_FAILURE() << "an error name whose value is not a number: " << line;
        std::map<int, std::string> names;
        std::set<std::string> seen;
        for (const Entry& entry : entries) {
            EXPECT_TRUE(hasText(entry.number))
                << table.path.string() << ":" << entry.line << ": " << entry.name << " = "
                << entry.number << " has no text in kelmsgs.eng";
            auto [at, added] = names.emplace(entry.number, entry.name);
            EXPECT_TRUE(added) << table.path << ": " << entry.number << " is named both "
                               << at->second << " and " << entry.name;
            EXPECT_TRUE(seen.insert(entry.name).second)
                << table.path << ": " << entry.name << " is named twice";
        }
        found.insert(table.path.filename().string());
    }
    // The tables the libraries have today are found by the search.
    for (const char* name : {"db_errors.h", "kom_errors.h", "proxy_errors.h"})
        EXPECT_TRUE(found.count(name)) << name << " was not found";
}

// The parser reads the engine's table as the compiler does.
TEST_F(ErrorTablesTest, TheEngineTableIsReadAsCompiled) {
    std::vector<std::string> unreadable;
    std::vector<Entry> entries =
        tableEntries(sourceRoot / "objman" / "db" / "include" / "db_errors.h", "", unreadable);
    EXPECT_TRUE(unreadable.empty());
    std::map<std::string, int> byName;
    for (const Entry& entry : entries) byName[entry.name] = entry.number;
    const std::pair<const char*, int> compiled[] = {
        {"DB_ERR_WRONG_FORMAT", DB_ERR_WRONG_FORMAT},
        {"DB_ERR_NO_MEMORY", DB_ERR_NO_MEMORY},
        {"DB_ERR_ENTRY_EXISTS", DB_ERR_ENTRY_EXISTS},
        {"DB_ERR_NOT_CURRENT", DB_ERR_NOT_CURRENT},
        {"DB_ERR_REORG_FAILED", DB_ERR_REORG_FAILED},
    };
    for (const auto& [name, number] : compiled) EXPECT_EQ(byName[name], number) << name;
}

// A number without a text is caught: the check itself is not blind.
TEST_F(ErrorTablesTest, ANumberWithoutATextIsFound) {
    EXPECT_TRUE(hasText(DB_ERR_NO_MEMORY));
    EXPECT_FALSE(hasText(3999));
    EXPECT_FALSE(hasText(2));
}

} // namespace
