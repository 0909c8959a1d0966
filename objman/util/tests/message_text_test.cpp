// Message texts: the message-file format, the lookups and their results,
// bounded copies, load failures reported once, Unicode markers, the
// process-wide table found through KELPLANGDIR and the ini file (in child
// processes, since a process loads its table once), and the shipped file.
#include "message_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kelp_test_support.h"
#include "kos_services.h"

namespace {

int boxCount = 0;
std::string lastBoxCaption, lastBoxText;

int countBox(const char* caption, const char* text, uint32_t) {
    ++boxCount;
    lastBoxCaption = caption ? caption : "";
    lastBoxText = text ? text : "";
    return KOS_IDOK;
}

struct Lookup {
    int result;
    std::string text;
};

class MessageTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = pKosMsgBoxCallBack;
        pKosMsgBoxCallBack = countBox;
        boxCount = 0;
    }
    void TearDown() override { pKosMsgBoxCallBack = previous_; }

    // Writes kelmsgs.<language> with the content and loads a fresh table.
    MessageTable& load(const std::string& content, const char* language = "eng") {
        kelptest::writeFile(dir_.file(std::string("kelmsgs.") + language), content);
        return loadOnly(language);
    }
    MessageTable& loadOnly(const char* language) {
        table_ = std::make_unique<MessageTable>();
        table_->loadFrom(dir_.path().c_str(), language);
        return *table_;
    }
    Lookup get(int number, unsigned size = KomMessageTextSize) {
        std::vector<char> buffer(size ? size : KomMessageTextSize, 'x');
        int result = table_->getText(number, buffer.data(), size);
        return {result, buffer.data()};
    }
    Lookup pointer(int number) {
        const char* text = nullptr;
        int result = table_->getTextPointer(number, &text);
        return {result, text ? text : "(null)"};
    }

    kelptest::TempDir dir_;
    std::unique_ptr<MessageTable> table_;
    KosMsgBoxCallBack previous_ = nullptr;
};

TEST_F(MessageTableTest, FileFormatGivesTheEntriesItDescribes) {
    load("// 9 \"a comment line with a number and text\"\n"
         "   /* 2 \"an indented block-comment line\"\n"
         "\n"
         "   \t \n"
         "7 a number without any quote\n"
         "1 \"Message not known\"\r\n"
         "1001 \"Object not found\"\n"
         "1002 \"He said \"hello\" there\"\n"
         "1003 \"Only one quote runs to the end\n"
         "  1004   \"Leading blanks\"   trailing words\n"
         "1005 \"Carriage return\"\r\n"
         "1008 \"One quote and a carriage return\r\n"
         "1001 \"A second 1001 is never found\"\n"
         "-5 \"Negative number\"\n"
         "\"No number reads as zero\"\n"
         "1006 \"\"\n"
         "1009 \"Last line without a line feed\"");
    ASSERT_EQ(table_->loadError()[0], '\0');
    EXPECT_EQ(boxCount, 0);

    const struct {
        int number;
        int result;
        const char* text;
    } cases[] = {
        {1001, 0, "Object not found"},
        {1002, 0, "He said \"hello\" there"},
        {1003, 0, "Only one quote runs to the end"},
        {1004, 0, "Leading blanks"},
        {1005, 0, "Carriage return"},
        {1008, 0, "One quote and a carriage return"},
        {-5, 0, "Negative number"},
        {1006, 0, ""},
        {1009, 0, "Last line without a line feed"},
        {1, 0, "Message not known"},
        {0, 0, "No error"},
        {9, 1, "9       Message not known"},
        {2, 1, "2       Message not known"},
        {7, 1, "7       Message not known"},
        {42, 1, "42      Message not known"},
        {-123456, 1, "-123456 Message not known"},
        {12345678, 1, "12345678 Message not known"},
    };
    for (const auto& c : cases) {
        Lookup l = get(c.number);
        EXPECT_EQ(l.result, c.result) << c.number;
        EXPECT_EQ(l.text, c.text) << c.number;
    }

    // The pointer form looks 0 up in the file like any number.
    Lookup zero = pointer(0);
    EXPECT_EQ(zero.result, 0);
    EXPECT_EQ(zero.text, "No number reads as zero");
    Lookup found = pointer(1001);
    EXPECT_EQ(found.result, 0);
    EXPECT_EQ(found.text, "Object not found");
    Lookup missing = pointer(42);
    EXPECT_EQ(missing.result, 1);
    EXPECT_EQ(missing.text, "42      Message not known");
}

TEST_F(MessageTableTest, LanguageDirectoryIsAnsweredWithItsSeparator) {
    load("1001 \"x\"\n");
    std::string expected = dir_.path() + "/";
    EXPECT_EQ(get(KomMessageLanguageDirectory).text, expected);
    EXPECT_EQ(get(KomMessageLanguageDirectory).result, 0);
    EXPECT_EQ(pointer(KomMessageLanguageDirectory).text, expected);
    EXPECT_EQ(std::string(table_->filePath()), expected + "kelmsgs.eng");
}

TEST_F(MessageTableTest, CopiesAreBoundedByTheCallersBuffer) {
    std::string longText(400, 'L');
    load("1001 \"Object not found\"\n1010 \"" + longText + "\"\n");

    // Found texts are cut to size - 1 characters.
    EXPECT_EQ(get(1001, 5).text, "Obje");
    EXPECT_EQ(get(1001, 5).result, 0);
    EXPECT_EQ(get(1001, 1).text, "");
    // Size 0 promises KomMessageTextSize bytes and no more are written.
    std::vector<char> buffer(600, '#');
    EXPECT_EQ(table_->getText(1010, buffer.data(), 0), 0);
    EXPECT_EQ(std::strlen(buffer.data()), KomMessageTextSize - 1);
    EXPECT_EQ(buffer[KomMessageTextSize], '#');
    // The pointer form gives the whole text.
    EXPECT_EQ(pointer(1010).text, longText);

    // The not-found form ("%-7d %s", 8 + 24 characters) needs more than the
    // undefined text's length + 8 bytes, else the buffer is emptied.
    const struct {
        unsigned size;
        int result;
        const char* text;
    } cases[] = {
        {10, -100, ""},
        {32, -100, ""},
        {33, 1, "42      Undefined message number"},
        {0, 1, "42      Undefined message number"},
    };
    for (const auto& c : cases) {
        Lookup l = get(42, c.size);
        EXPECT_EQ(l.result, c.result) << c.size;
        EXPECT_EQ(l.text, c.text) << c.size;
    }
}

TEST_F(MessageTableTest, MessageOneBecomesTheUndefinedTextCutTo299Characters) {
    std::string text(350, 'u');
    load("1 \"" + text + "\"\n");
    Lookup l = pointer(42);
    EXPECT_EQ(l.result, 1);
    EXPECT_EQ(l.text, "42      " + text.substr(0, 299));
    // Message 1 itself keeps its whole text.
    EXPECT_EQ(pointer(1).text, text);
}

TEST_F(MessageTableTest, MissingFileIsReportedOnceAndAnswersEveryLookupWith5003) {
    MessageTable& table = loadOnly("fra");
    std::string expected = "file " + dir_.path() + "/kelmsgs.fra is missing";
    EXPECT_EQ(std::string(table.loadError()), expected);
    for (int number : {0, 1, 42, KomMessageLanguageDirectory}) {
        Lookup l = get(number);
        EXPECT_EQ(l.result, 5003) << number;
        EXPECT_EQ(l.text, expected) << number;
        Lookup p = pointer(number);
        EXPECT_EQ(p.result, 5003);
        EXPECT_EQ(p.text, expected);
    }
    EXPECT_EQ(get(1, 6).text, "file ");
    // The load is not retried, even once the file exists.
    kelptest::writeFile(dir_.file("kelmsgs.fra"), "1001 \"late\"\n");
    table.loadFrom(dir_.path().c_str(), "fra");
    EXPECT_EQ(get(1001).result, 5003);
    EXPECT_EQ(boxCount, 1);
    EXPECT_NE(lastBoxCaption.find("KELP Resource"), std::string::npos);
    EXPECT_EQ(lastBoxText, expected);
}

TEST_F(MessageTableTest, FileOfBlankAndCommentLinesCountsAsEmpty) {
    const std::string empties[] = {"", "\n\n  \r\n", "// only comments\n/* \"and this\"\n \t\n"};
    for (const std::string& content : empties) {
        boxCount = 0;
        load(content);
        std::string expected = "file " + dir_.path() + "/kelmsgs.eng is empty";
        EXPECT_EQ(get(1001).result, 5003);
        EXPECT_EQ(get(1001).text, expected);
        EXPECT_EQ(boxCount, 1);
    }
    // Lines that are neither blank nor comments make a file that is not
    // empty, even when none of them is an entry.
    boxCount = 0;
    load("7 no quote\nanother line\n");
    EXPECT_EQ(get(7).result, 1);
    EXPECT_EQ(get(7).text, "7       Undefined message number");
    EXPECT_EQ(boxCount, 0);
}

TEST_F(MessageTableTest, LoadErrorTextIsCutTo99Characters) {
    std::string deep = dir_.path() + "/" + std::string(120, 'd');
    table_ = std::make_unique<MessageTable>();
    table_->loadFrom(deep.c_str(), "eng");
    std::string error = table_->loadError();
    EXPECT_EQ(error.size(), 99u);
    EXPECT_EQ(error, ("file " + deep + "/kelmsgs.eng is missing").substr(0, 99));
    EXPECT_EQ(get(1).result, 5003);
}

// UTF-16 text with its marker, from UTF-8 text without one.
std::string utf16(const std::string& utf8, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    auto put = [&](uint32_t unit) {
        char hi = char(unit >> 8), lo = char(unit & 0xFF);
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    };
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        uint32_t code;
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        code = n == 1 ? c : c & (0xFF >> (n + 1));
        for (int k = 1; k < n; ++k)
            code = code << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += size_t(n);
        if (code >= 0x10000) {
            code -= 0x10000;
            put(0xD800 + (code >> 10));
            put(0xDC00 + (code & 0x3FF));
        } else {
            put(code);
        }
    }
    return out;
}

TEST_F(MessageTableTest, UnicodeMarkersAreHonoured) {
    const std::string content = "1001 \"Gr\xC3\xB6\xC3\x9F"
                                "e \xE2\x82\xAC \xF0\x9F\x98\x80\"\r\n"
                                "1002 \"plain\"\r\n";
    const std::string files[] = {utf16(content, false), utf16(content, true),
                                 "\xEF\xBB\xBF" + content};
    for (const std::string& file : files) {
        load(file);
        EXPECT_EQ(get(1001).text, "Gr\xC3\xB6\xC3\x9F"
                                  "e \xE2\x82\xAC \xF0\x9F\x98\x80");
        EXPECT_EQ(get(1002).text, "plain");
        EXPECT_EQ(get(1002).result, 0);
    }
}

// The process-wide table, in a child per configuration.
std::map<std::string, std::pair<int, std::string>>
probe(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
      const kelptest::TempDir& dir) {
    std::vector<std::string> argv = {kelptest::program("msgtext_probe")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = dir.file("probe.out");
    kelptest::Child child = kelptest::Child::spawn(argv, env, out);
    EXPECT_TRUE(child.wait());
    EXPECT_EQ(child.status(), 0);
    std::map<std::string, std::pair<int, std::string>> lines;
    std::istringstream in(kelptest::readFile(out));
    std::string line;
    while (std::getline(in, line)) {
        size_t a = line.find('\t'), b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        lines[line.substr(0, a)] = {std::stoi(line.substr(a + 1, b - a - 1)), line.substr(b + 1)};
    }
    return lines;
}

TEST(ProcessMessageTable, FoundThroughKelpLangDirAndTheIniLanguage) {
    kelptest::TempDir dir;
    kelptest::writeFile(dir.file("Kelp.ini"), "[KelpClient]\nLanguage=tst\n");
    kelptest::writeFile(dir.file("kelmsgs.tst"), "1 \"Nothing here\"\n1001 \"Test language\"\n");
    auto lines = probe({"ini=" + dir.file("Kelp.ini"), "1001", "42", "-32001"},
                       {{"KELPLANGDIR", dir.path()}}, dir);
    EXPECT_EQ(lines["1001"], std::make_pair(0, std::string("Test language")));
    EXPECT_EQ(lines["42"], std::make_pair(1, std::string("42      Nothing here")));
    EXPECT_EQ(lines["-32001"], std::make_pair(0, dir.path() + "/"));
    EXPECT_EQ(lines["boxes"].first, 0);
}

TEST(ProcessMessageTable, WithoutKelpLangDirTheProgramDirectoryIsUsed) {
    kelptest::TempDir dir;
    std::string ini = "ini=" + dir.file("Kelp.ini");
    std::string bin = kelptest::binDir();
    // A language without a file: one box, then 5003 for every lookup.
    auto fra = probe({ini, "KelpClient.Language=fra", "1001", "0"}, {{"KELPLANGDIR", ""}}, dir);
    std::string missing = "file " + bin + "/kelmsgs.fra is missing";
    EXPECT_EQ(fra["1001"], std::make_pair(5003, missing));
    EXPECT_EQ(fra["0"], std::make_pair(5003, missing));
    EXPECT_EQ(fra["boxes"].first, 1);
    EXPECT_NE(fra["boxes"].second.find("KELP Resource|" + missing), std::string::npos);

    // The default language finds the shipped file.
    auto eng = probe({ini, "5003", "-32001"}, {{"KELPLANGDIR", ""}}, dir);
    EXPECT_EQ(eng["5003"].first, 0);
    EXPECT_FALSE(eng["5003"].second.empty());
    EXPECT_EQ(eng["-32001"].second, bin + "/");
    EXPECT_EQ(eng["boxes"].first, 0);
}

// Every entry line of the shipped file is well formed and its number is
// not used twice (a second use could never be found).
TEST(ShippedMessages, EveryEntryIsReachableAndTheNamedMessagesExist) {
    MessageTable table;
    std::string bin = kelptest::binDir();
    table.loadFrom(bin.c_str(), "eng");
    ASSERT_EQ(table.loadError()[0], '\0') << table.loadError();

    std::ifstream file(bin + "/kelmsgs.eng");
    std::string line;
    int lines = 0;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, 2, "//") == 0 ||
            line.compare(start, 2, "/*") == 0)
            continue;
        ++lines;
        size_t first = line.find('"'), last = line.rfind('"');
        ASSERT_TRUE(first != std::string::npos && last > first) << line;
        char* end = nullptr;
        long number = std::strtol(line.c_str(), &end, 10);
        ASSERT_NE(end, line.c_str()) << line;
        const char* text = nullptr;
        ASSERT_EQ(table.getTextPointer(int(number), &text), 0) << line;
        EXPECT_EQ(std::string(text), line.substr(first + 1, last - first - 1))
            << "number " << number << " is used twice";
        EXPECT_LT(std::strlen(text), KomMessageTextSize) << line;
        // Callers use some texts as formats: a stray conversion would read
        // arguments that were never passed.
        for (const char* p = text; (p = std::strchr(p, '%')) != nullptr; p += p[1] ? 2 : 1)
            EXPECT_TRUE(p[1] == 's' || p[1] == 'd') << line;
    }
    EXPECT_EQ(uint32_t(lines), table.entryCount());

    // Messages the system looks up by number, and a sample of error numbers.
    for (int number :
         {1,     1000,  1006,  1008,  3018,  3111,  4030,  5002,  5003,  5030,  6500,  12000,
          12002, 12008, 12009, 14001, 14500, 14503, 14505, 14511, 14520, 14539, 15301, 33501}) {
        const char* text = nullptr;
        EXPECT_EQ(table.getTextPointer(number, &text), 0) << number;
    }
}

} // namespace
