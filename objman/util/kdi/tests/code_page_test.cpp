// ctest-label: concurrency
// Code pages and character conversion between hosts: selection by number and
// name of every code page of the name table, translation both ways compared
// with the C library's iconv, substitutes, the character-by-character
// conversions, the ASCII restriction and the name table dump.
#include <gtest/gtest.h>

#include <iconv.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "code_page.h"
#include "intl_text.h"
#include "kdi.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"

KELPTEST_OWN_INI_FILE();

namespace {

using kelptest::IniEnvironment;

// A host description that only says how characters are stored.
KDI_HostDataDescription makeHost(uint8_t charSize, uint8_t charOrder,
                                 uint8_t intOrder = KdiLittleEndian) {
    KDI_HostDataDescription host{};
    for (unsigned k = 0; k < KdiKindCount; ++k)
        host.types[k].kind = uint8_t(k);
    for (unsigned k = KdiInt16; k <= KdiReal16; ++k)
        host.types[k].byteOrder = intOrder;
    host.types[KdiCharacter] = KdiTypeEntry{KdiCharacter, charOrder, charSize, 1};
    return host;
}

const KDI_HostDataDescription oneByte = makeHost(1, KdiNoByteOrder);
const KDI_HostDataDescription oneByteOther = makeHost(1, KdiLittleEndian);
const KDI_HostDataDescription utf16le = makeHost(2, KdiLittleEndian);
const KDI_HostDataDescription utf16be = makeHost(2, KdiBigEndian);
const KDI_HostDataDescription utf32le = makeHost(4, KdiLittleEndian);
const KDI_HostDataDescription utf32be = makeHost(4, KdiBigEndian);
// Two-byte characters without a byte order of their own: the integers' order.
const KDI_HostDataDescription twoByteIntBE = makeHost(2, KdiNoByteOrder, KdiBigEndian);
const KDI_HostDataDescription threeByte = makeHost(3, KdiLittleEndian);

unsigned charSize(const KDI_HostDataDescription& host) {
    return host.types[KdiCharacter].size;
}

struct Converted {
    int result;
    unsigned count;  // source bytes consumed
    unsigned length; // destination bytes written
    std::string bytes;
};

constexpr char Guard = char(0xCC);

// Converts chars characters; checks that nothing was written past the
// reported destination length.
Converted convert(const KDI_HostDataDescription& from, const KDI_HostDataDescription& to,
                  const std::string& source, unsigned chars) {
    std::string destination(size_t(chars) * charSize(to) + 16, Guard);
    unsigned count = chars, length = 0xDEAD;
    int result = _kdiConvertString(&from, source.data(), count, &to, destination.data(), length);
    EXPECT_LE(length, destination.size() - 16);
    for (size_t i = std::min<size_t>(length, destination.size()); i < destination.size(); ++i)
        if (destination[i] != Guard) {
            ADD_FAILURE() << "written past the reported length at " << i;
            break;
        }
    return Converted{result, count, length,
                     destination.substr(0, std::min<size_t>(length, destination.size()))};
}

Converted convert(const KDI_HostDataDescription& from, const KDI_HostDataDescription& to,
                  const std::string& source) {
    return convert(from, to, source, unsigned(source.size() / charSize(from)));
}

std::string u16le(const std::vector<uint16_t>& units) {
    std::string s;
    for (uint16_t u : units) {
        s += char(u & 0xFF);
        s += char(u >> 8);
    }
    return s;
}

std::string hex(const std::string& bytes) {
    std::string s;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X ", c);
        s += b;
    }
    return s;
}

// One iconv conversion, reused text after text from its initial state.
class Iconv {
public:
    Iconv(const char* from, const char* to) : cd_(iconv_open(to, from)) {
        EXPECT_NE(cd_, iconv_t(-1)) << "iconv cannot convert " << from << " to " << to;
    }
    ~Iconv() {
        if (cd_ != iconv_t(-1)) iconv_close(cd_);
    }
    // The whole text converted; nothing when iconv refuses any of it.
    std::optional<std::string> operator()(const std::string& text) {
        if (cd_ == iconv_t(-1)) return std::nullopt;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string in = text, out(text.size() * 8 + 16, '\0');
        char* inp = in.data();
        char* outp = out.data();
        size_t inLeft = in.size(), outLeft = out.size();
        if (iconv(cd_, &inp, &inLeft, &outp, &outLeft) == size_t(-1) || inLeft != 0)
            return std::nullopt;
        if (iconv(cd_, nullptr, nullptr, &outp, &outLeft) == size_t(-1)) return std::nullopt;
        out.resize(out.size() - outLeft);
        return out;
    }

private:
    iconv_t cd_;
};

// iconv's conversion of the whole text; nothing when it refuses any of it.
std::optional<std::string> viaIconv(const char* from, const char* to, const std::string& text) {
    return Iconv(from, to)(text);
}

// The code pages this platform translates, with the converter's table of
// each. Every other code page is refused.
const std::pair<int, const char*> translatedCodePages[] = {
    {37, "IBM037"},
    {38, "IBM038"},
    {154, "PT154"},
    {271, "IEC_P27-1"},
    {273, "IBM273"},
    {274, "IBM274"},
    {275, "IBM275"},
    {277, "IBM277"},
    {278, "IBM278"},
    {280, "IBM280"},
    {281, "IBM281"},
    {284, "IBM284"},
    {285, "IBM285"},
    {290, "IBM290"},
    {297, "IBM297"},
    {367, "US-ASCII"},
    {420, "IBM420"},
    {423, "IBM423"},
    {424, "IBM424"},
    {437, "IBM437"},
    {500, "IBM500"},
    {775, "IBM775"},
    {819, "ISO-8859-1"},
    {850, "IBM850"},
    {851, "IBM851"},
    {852, "IBM852"},
    {855, "IBM855"},
    {857, "IBM857"},
    {858, "IBM858"},
    {860, "IBM860"},
    {861, "IBM861"},
    {862, "IBM862"},
    {863, "IBM863"},
    {864, "IBM864"},
    {865, "IBM865"},
    {866, "IBM866"},
    {868, "IBM868"},
    {869, "IBM869"},
    {870, "IBM870"},
    {871, "IBM871"},
    {874, "WINDOWS-874"},
    {880, "IBM880"},
    {891, "IBM891"},
    {903, "IBM903"},
    {904, "IBM904"},
    {905, "IBM905"},
    {918, "IBM918"},
    {932, "CP932"},
    {936, "GBK"},
    {949, "UHC"},
    {950, "BIG5"},
    {1026, "IBM1026"},
    {1140, "IBM1140"},
    {1141, "IBM1141"},
    {1142, "IBM1142"},
    {1143, "IBM1143"},
    {1144, "IBM1144"},
    {1145, "IBM1145"},
    {1146, "IBM1146"},
    {1147, "IBM1147"},
    {1148, "IBM1148"},
    {1149, "IBM1149"},
    {1250, "WINDOWS-1250"},
    {1251, "WINDOWS-1251"},
    {1252, "WINDOWS-1252"},
    {1253, "WINDOWS-1253"},
    {1254, "WINDOWS-1254"},
    {1255, "WINDOWS-1255"},
    {1256, "WINDOWS-1256"},
    {1257, "WINDOWS-1257"},
    {1258, "WINDOWS-1258"},
    {10007, "MS-MAC-CYRILLIC"},
    {10017, "MACUKRAINIAN"},
    {10029, "MAC-CENTRALEUROPE"},
    {20127, "US-ASCII"},
    {20261, "T.61-8BIT"},
    {20866, "KOI8-R"},
    {20932, "EUC-JP"},
    {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},
    {28605, "ISO-8859-15"},
    {38598, "ISO-8859-8"},
    {50221, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"},
    {51949, "EUC-KR"},
    {54936, "GB18030"},
    {65000, "UTF-7"},
    {65001, "UTF-8"},
};

const char* charsetOf(int codePage) {
    for (auto [number, charset] : translatedCodePages)
        if (number == codePage) return charset;
    return nullptr;
}

std::vector<std::string> logMessages() {
    std::vector<std::string> messages;
    std::istringstream in(kelptest::processLogText());
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t at = line.find("KomLog: ");
        if (at != std::string::npos) messages.push_back(line.substr(at + 8));
    }
    return messages;
}

// The messages a step logged.
template <class Step> std::vector<std::string> loggedBy(Step step) {
    size_t before = logMessages().size();
    step();
    std::vector<std::string> all = logMessages();
    return std::vector<std::string>(all.begin() + std::min(before, all.size()), all.end());
}

bool anyContains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Which code page a conversion uses now, from how it translates 82 A0.
int selectedCodePage() {
    Converted c = convert(oneByte, utf16le, "\x82\xA0");
    if (c.result == 0 && c.bytes == u16le({0x0082, 0x00A0})) return 0;
    if (c.result == 0 && c.bytes == u16le({0x201A, 0x00A0})) return 1252;
    if (c.result == KdiErrFewerCharacters && c.bytes == u16le({0x3042})) return 932;
    if (c.result == KdiErrCharactersReplaced && c.bytes == u16le({'?', '?'})) return 65001;
    return -1;
}

class CodePageTest : public ::testing::Test {
protected:
    void SetUp() override {
        IniEnvironment::writeIni("");
        ASSERT_TRUE(kdiSetCodepage(0));
    }
    void TearDown() override {
        IniEnvironment::writeIni("");
        kdiSetCodepage(0);
    }
};

TEST_F(CodePageTest, SelectsByNameOrNumberText) {
    struct Case {
        const char* name;
        int codePage;
    } cases[] = {
        {"cp1252", 1252},   {"CP1252", 1252},       {"Cp1252", 1252},       {"cP1252", 1252},
        {"1252", 1252},     {"windows-1252", 1252}, {"WINDOWS-1252", 1252}, {"cp932", 932},
        {"Shift_JIS", 932}, {"ms_kanji", 932},      {"CSSHIFTJIS", 932},    {"UTF-8", 65001},
        {"utf-8", 65001},   {"65001", 65001},       {"CP65001", 65001},     {"", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        ASSERT_TRUE(kdiSetCodepage(c.codePage == 932 ? 1252 : 932));
        EXPECT_TRUE(kdiSetCodepage(c.name));
        EXPECT_EQ(selectedCodePage(), c.codePage);
    }
}

TEST_F(CodePageTest, FailedSelectionKeepsTheCodePageInForce) {
    struct Case {
        const char* name;
        const char* log;
    } cases[] = {
        // Not a "CP" prefix: looked up in the table, where it is missing.
        {"C1252", "kdiSetCodepage: Invalid codepage specified C1252, unable to convert to "
                  "Windows CodePage number"},
        // A row without a code page.
        {"ISO-8859-10", "Invalid codepage specified ISO-8859-10, unable to convert"},
        {"no such set", "Invalid codepage specified no such set, unable to convert"},
        // The row's code page (10001), which the converter has no table for;
        // its alias cp932 gives 932 because the number is read first.
        {"MacJapanese", "kdiSetCodepage: Invalid codepage specified 10001, error 22"},
        {"x-mac-japanese", "Invalid codepage specified 10001, error 22"},
        {"x-mac-korean", "Invalid codepage specified 10003, error 22"},
        {"x-iscii-de", "Invalid codepage specified 57002, error 22"},
        {"cp57002", "Invalid codepage specified 57002, error 22"},
        {"HZ-GB-2312", "Invalid codepage specified 52936, error 22"},
        {"ebcdic-Latin9--euro", "Invalid codepage specified 924, error 22"},
        // The converter's Mac Icelandic table is another code page.
        {"MacIcelandic", "Invalid codepage specified 10079, error 22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(kdiSetCodepage(932));
        std::vector<std::string> logged = loggedBy([&] { EXPECT_FALSE(kdiSetCodepage(c.name)); });
        EXPECT_TRUE(anyContains(logged, c.log)) << (logged.empty() ? "" : logged.back());
        EXPECT_EQ(selectedCodePage(), 932);
    }
    for (int number : {-1, 10001, 1200, 12000, 52936, 924, 10079, 99999}) {
        SCOPED_TRACE(number);
        ASSERT_TRUE(kdiSetCodepage(1252));
        EXPECT_FALSE(kdiSetCodepage(number));
        EXPECT_EQ(selectedCodePage(), 1252);
    }
}

TEST_F(CodePageTest, EverySelectionRereadsTheSubstitute) {
    const std::string lone = "ab\x82"; // a lead byte without its second byte
    ASSERT_TRUE(kdiSetCodepage(932));
    EXPECT_EQ(convert(oneByte, utf16le, lone).bytes, u16le({'a', 'b', '?'}));

    struct Case {
        const char* value;
        uint16_t substitute;
    } cases[] = {{"35", '#'}, {"*", '*'}, {"<default>", '?'}, {"0x2B", '+'}, {"321", 0x41}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        IniEnvironment::writeIni(std::string("[KelpFontSubstutions]\nUntranslatableCharacter=") +
                                 c.value + "\n");
        // Selecting the current code page again succeeds and refreshes it.
        EXPECT_TRUE(kdiSetCodepage(932));
        Converted r = convert(oneByte, utf16le, lone);
        EXPECT_EQ(r.result, KdiErrCharactersReplaced);
        EXPECT_EQ(r.bytes, u16le({'a', 'b', c.substitute}));
    }
    // A failed selection re-reads it too, and keeps the code page.
    IniEnvironment::writeIni("[KelpFontSubstutions]\nUntranslatableCharacter=!\n");
    EXPECT_FALSE(kdiSetCodepage(10001));
    EXPECT_EQ(convert(oneByte, utf16le, lone).bytes, u16le({'a', 'b', '!'}));
    // Narrowing takes the same substitute.
    EXPECT_EQ(convert(utf16le, oneByte, u16le({0x20AC})).bytes, "!");
}

// Translation of whole texts, in every destination form, against iconv.
TEST_F(CodePageTest, TranslationMatchesIconv) {
    struct Sample {
        int codePage;
        const char* charset;
        std::string text; // UTF-8, converted to the charset by iconv
    } samples[] = {
        {1252, "WINDOWS-1252", "plain ASCII text"},
        {1252, "WINDOWS-1252", "Grüße € „quoted“ — ™ Œuvre ŠŽšžŸ"},
        {932, "CP932", "日本語のテキスト"},
        {932, "CP932", "ｱｲｳｴｵ halfwidth"},
        {932, "CP932", "表示 with a 0x5C trail byte"},
        {932, "CP932", "①②③ ≒≡ 髙﨑"},
        {65001, "UTF-8", "abc"},
        {65001, "UTF-8", "Grüße 日本語"},
        {65001, "UTF-8", std::string("nul\0inside", 10)},
        {65001, "UTF-8", "beyond the plane: 😀𝄞"},
    };
    struct Destination {
        const KDI_HostDataDescription* host;
        const char* charset;
    } destinations[] = {{&utf16le, "UTF-16LE"},
                        {&utf16be, "UTF-16BE"},
                        {&twoByteIntBE, "UTF-16BE"},
                        {&utf32le, "UTF-32LE"},
                        {&utf32be, "UTF-32BE"}};
    for (const Sample& s : samples) {
        ASSERT_TRUE(kdiSetCodepage(s.codePage));
        std::optional<std::string> source = viaIconv("UTF-8", s.charset, s.text);
        ASSERT_TRUE(source) << s.text;
        for (const Destination& d : destinations) {
            SCOPED_TRACE(std::string(s.charset) + " " + s.text + " to " + d.charset);
            std::optional<std::string> expected = viaIconv(s.charset, d.charset, *source);
            ASSERT_TRUE(expected);
            Converted r = convert(oneByte, *d.host, *source);
            EXPECT_EQ(hex(r.bytes), hex(*expected));
            EXPECT_EQ(r.count, source->size());
            size_t units = expected->size() / charSize(*d.host);
            EXPECT_EQ(r.result, units == source->size()  ? 0
                                : units < source->size() ? KdiErrFewerCharacters
                                                         : KdiErrMoreCharacters);
        }
    }
}

// Every byte of the one-byte code pages and every pair of code page 932.
TEST_F(CodePageTest, EveryCodeMatchesIconv) {
    for (auto [codePage, charset] : {std::pair{1252, "WINDOWS-1252"}, std::pair{932, "CP932"}}) {
        ASSERT_TRUE(kdiSetCodepage(codePage));
        for (int b = 0; b < 256; ++b) {
            std::string byte(1, char(b));
            std::optional<std::string> expected = viaIconv(charset, "UTF-16LE", byte);
            Converted r = convert(oneByte, utf16le, byte);
            if (expected) {
                EXPECT_EQ(r.result, 0) << charset << " " << b;
                EXPECT_EQ(hex(r.bytes), hex(*expected)) << charset << " " << b;
            } else {
                EXPECT_EQ(r.result, KdiErrCharactersReplaced) << charset << " " << b;
                EXPECT_EQ(r.bytes, u16le({'?'})) << charset << " " << b;
            }
        }
    }
    ASSERT_TRUE(kdiSetCodepage(932));
    unsigned pairs = 0;
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
        if (lead > 0x9F && lead < 0xE0) continue;
        for (int trail = 0; trail < 256; ++trail) {
            std::string pair{char(lead), char(trail)};
            std::optional<std::string> expected = viaIconv("CP932", "UTF-16LE", pair);
            Converted r = convert(oneByte, utf16le, pair);
            if (expected && expected->size() == 2) {
                ++pairs;
                EXPECT_EQ(r.result, KdiErrFewerCharacters) << lead << " " << trail;
                EXPECT_EQ(hex(r.bytes), hex(*expected)) << lead << " " << trail;
            } else {
                // The lead byte becomes the substitute; the second byte is
                // translated on its own.
                EXPECT_EQ(r.result, KdiErrCharactersReplaced) << lead << " " << trail;
                EXPECT_EQ(r.bytes.substr(0, 2), u16le({'?'})) << lead << " " << trail;
                EXPECT_EQ(r.length, 4u);
            }
        }
    }
    EXPECT_GT(pairs, 7000u); // the table is there at all
}

// Every byte of every translated code page, widened on its own, and every
// character it gives, narrowed back.
TEST_F(CodePageTest, EveryTranslatedCodePageMatchesIconvByteByByte) {
    for (auto [codePage, charset] : translatedCodePages) {
        SCOPED_TRACE(std::to_string(codePage) + " " + charset);
        ASSERT_TRUE(kdiSetCodepage(codePage));
        Iconv decode(charset, "UTF-16LE"), encode("UTF-16LE", charset);
        unsigned characters = 0;
        for (int b = 0; b < 256; ++b) {
            const std::string byte(1, char(b));
            std::optional<std::string> expected = decode(byte);
            Converted r = convert(oneByte, utf16le, byte);
            if (!expected) { // not a character, or the beginning of a longer one
                EXPECT_EQ(r.result, KdiErrCharactersReplaced) << b;
                EXPECT_EQ(r.bytes, u16le({'?'})) << b;
                continue;
            }
            if (expected->empty()) { // a shift byte: no character at all
                EXPECT_EQ(r.result, KdiErrFewerCharacters) << b;
                EXPECT_EQ(r.length, 0u) << b;
                continue;
            }
            ++characters;
            EXPECT_EQ(hex(r.bytes), hex(*expected)) << b;
            if (expected->size() != 2) continue;
            // Back to one byte, as the converter encodes the character.
            std::optional<std::string> back = encode(*expected);
            Converted n = convert(utf16le, oneByte, *expected);
            if (back && back->size() == 1) {
                EXPECT_EQ(n.result, 0) << b;
                EXPECT_EQ(hex(n.bytes), hex(*back)) << b;
            } else if (back) { // longer than the room of one character
                EXPECT_EQ(n.result, KdiErrMoreCharacters) << b;
                EXPECT_EQ(n.length, 0u) << b;
            } else {
                EXPECT_EQ(n.result, KdiErrCharactersReplaced) << b;
            }
        }
        EXPECT_GE(characters, 60u) << "the code page's table is there at all";
    }
}

struct TableRow {
    int codePage;
    std::string name;
    std::vector<std::string> aliases;
};

// The rows of the name table, read from its dump.
std::vector<TableRow> dumpedTable() {
    std::vector<std::string> logged =
        loggedBy([] { kdiDumpCodepageTable(nullptr, nullptr, nullptr); });
    auto trimmed = [](std::string s) { return s.erase(0, s.find_first_not_of(' ')); };
    std::vector<TableRow> rows;
    for (size_t i = 2; i + 1 < logged.size(); ++i) {
        const std::string& line = logged[i];
        if (line.size() < 84) continue;
        if (line.compare(0, 52, std::string(52, ' ')) == 0) {
            if (!rows.empty()) rows.back().aliases.push_back(trimmed(line.substr(52)));
            continue;
        }
        TableRow row{std::atoi(line.substr(11, 5).c_str()), trimmed(line.substr(18, 32)), {}};
        std::string alias = trimmed(line.substr(52));
        if (!alias.empty()) row.aliases.push_back(alias);
        rows.push_back(row);
    }
    return rows;
}

// What 256 bytes, one of each, widen to: tells one code page from another.
std::string fingerprint() {
    std::string bytes;
    for (int b = 0; b < 256; ++b)
        bytes += char(b);
    Converted r = convert(oneByte, utf16le, bytes);
    return std::to_string(r.result) + ":" + r.bytes;
}

// Every row of the name table that names a code page is selectable by its
// number, its official name and its aliases when the converter has the code
// page, and refused, with the code page in force kept, when it has not.
TEST_F(CodePageTest, EveryCodePageOfTheNameTableIsSelectableWhereTheConverterHasIt) {
    std::vector<TableRow> rows = dumpedTable();
    ASSERT_EQ(rows.size(), 274u);
    std::map<int, std::string> fingerprints; // by code page
    auto check = [&](const std::string& text, int codePage) {
        SCOPED_TRACE(text + " (" + std::to_string(codePage) + ")");
        ASSERT_TRUE(kdiSetCodepage(1252));
        const std::string before = fingerprint();
        if (!charsetOf(codePage)) {
            char line[96];
            std::snprintf(line, sizeof line, "Invalid codepage specified %d, error 22", codePage);
            std::vector<std::string> logged =
                loggedBy([&] { EXPECT_FALSE(kdiSetCodepage(text.c_str())); });
            EXPECT_TRUE(anyContains(logged, line));
            EXPECT_EQ(fingerprint(), before);
            return;
        }
        ASSERT_TRUE(kdiSetCodepage(text.c_str()));
        auto known = fingerprints.find(codePage);
        if (known == fingerprints.end()) {
            ASSERT_TRUE(kdiSetCodepage(codePage));
            known = fingerprints.emplace(codePage, fingerprint()).first;
            ASSERT_TRUE(kdiSetCodepage(text.c_str()));
        }
        EXPECT_EQ(fingerprint(), known->second);
    };
    unsigned selectable = 0;
    for (const TableRow& row : rows) {
        if (row.codePage == 0) continue;
        selectable += charsetOf(row.codePage) != nullptr;
        check(std::to_string(row.codePage), row.codePage);
        check(row.name, row.codePage);
        for (const std::string& alias : row.aliases) {
            if (intlStricmpFixed(alias.c_str(), "US-ASCII") == 0) continue; // the restriction
            // A number, with or without "CP" in front, is the code page itself.
            const char* digits = alias.c_str();
            if ((digits[0] == 'c' || digits[0] == 'C') && (digits[1] == 'p' || digits[1] == 'P'))
                digits += 2;
            int number = std::atoi(digits);
            check(alias, number != 0 ? number : row.codePage);
        }
    }
    // 117 rows name a code page; the converter lacks 24 of them (the Mac
    // code pages but Cyrillic, Ukrainian and Central European, ISCII, HZ,
    // IBM00924).
    EXPECT_EQ(selectable, 93u);
}

// Names and numbers of the code pages, each with a sample: selected, the
// sample widened and narrowed back; an unknown name keeps what is in force.
TEST_F(CodePageTest, NamedCodePagesConvertASampleBothWays) {
    struct Case {
        const char* name;
        int codePage;
        const char* sample; // UTF-8
    } cases[] = {
        {"ISO-8859-1", 28591, "Grüße, café à la crème ±½"},
        {"latin1", 28591, "Grüße, café à la crème ±½"},
        {"28591", 28591, "Grüße, café à la crème ±½"},
        {"IBM437", 437, "Grüße ░▒▓ ½ ñ Σ"},
        {"KOI8-R", 20866, "Привет, мир! Ёё"},
        {"windows-1251", 1251, "Привет, мир! Ђђ №"},
        {"GBK", 936, "中文的文本 and ASCII €"},
        {"MacJapanese", 10001, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(kdiSetCodepage(1252));
        if (!c.sample) { // no table for this code page here
            std::vector<std::string> logged =
                loggedBy([&] { EXPECT_FALSE(kdiSetCodepage(c.name)); });
            EXPECT_TRUE(anyContains(logged, "Invalid codepage specified " +
                                                std::to_string(c.codePage) + ", error 22"));
            EXPECT_FALSE(kdiSetCodepage(c.codePage));
            EXPECT_EQ(selectedCodePage(), 1252);
            continue;
        }
        for (bool byNumber : {false, true}) {
            SCOPED_TRACE(byNumber ? "by number" : "by name");
            ASSERT_TRUE(byNumber ? kdiSetCodepage(c.codePage) : kdiSetCodepage(c.name));
            const char* charset = charsetOf(c.codePage);
            std::optional<std::string> text = Iconv("UTF-8", charset)(c.sample);
            std::optional<std::string> wide = Iconv("UTF-8", "UTF-16LE")(c.sample);
            ASSERT_TRUE(text && wide);
            const unsigned units = unsigned(wide->size() / 2);

            Converted widened = convert(oneByte, utf16le, *text);
            EXPECT_EQ(hex(widened.bytes), hex(*wide));
            EXPECT_EQ(widened.result, units == text->size() ? 0 : KdiErrFewerCharacters);

            // Narrowed into the room of as many bytes as characters: whole
            // when the code page takes one byte a character; a text that
            // needs more is cut before the first character that does not fit.
            Converted narrowed = convert(utf16le, oneByte, *wide);
            if (text->size() == units) {
                EXPECT_EQ(narrowed.result, 0);
                EXPECT_EQ(hex(narrowed.bytes), hex(*text));
            } else {
                EXPECT_EQ(narrowed.result, KdiErrMoreCharacters);
                EXPECT_EQ(hex(narrowed.bytes), hex(text->substr(0, narrowed.length)));
                EXPECT_LE(units - narrowed.length, 1u) << "cut only where the room ends";
                // A field with room for the whole text (NUL-padded) gets it.
                std::string padded = *wide + std::string(2 * (text->size() - units), '\0');
                narrowed = convert(utf16le, oneByte, padded);
                EXPECT_EQ(hex(narrowed.bytes), hex(*text));
            }

            // An unknown name changes nothing.
            EXPECT_FALSE(kdiSetCodepage("no-such-code-page"));
            EXPECT_EQ(hex(convert(oneByte, utf16le, *text).bytes), hex(*wide));
        }
    }
}

// Two- and four-byte text narrowed for a one-byte host while a code page is
// selected goes through that code page.
TEST_F(CodePageTest, NarrowingTranslatesThroughTheCodePage) {
    auto units = [](std::initializer_list<uint16_t> list) { return u16le(list); };
    struct Case {
        const char* what;
        int codePage;
        const KDI_HostDataDescription* from;
        std::string source;
        std::string expected;
        int result;
        unsigned count; // source bytes taken
    } cases[] = {
        {"euro", 1252, &utf16le, units({0x20AC, 'a'}),
         "\x80"
         "a",
         0, 4},
        {"four-byte source", 1252, &utf32be, std::string("\0\0\x20\xAC", 4), "\x80", 0, 4},
        {"big-endian source", 20866, &utf16be, std::string("\x04\x1F\x04\x40", 4), "\xF0\xD2", 0,
         4},
        {"not in the code page", 1252, &utf16le, units({0x3042, 'b'}), "?b",
         KdiErrCharactersReplaced, 4},
        {"a lone surrogate", 1252, &utf16le, units({0xD800, 'a'}), "?a", KdiErrCharactersReplaced,
         4},
        {"a pair not in the code page", 1252, &utf16le, units({0xD83D, 0xDE00, 'a'}), "?a",
         KdiErrCharactersReplaced, 6},
        {"replaced after a NUL", 1252, &utf16le, units({0, 0x3042}), std::string("\0?", 2),
         KdiErrReplacedAfterNul, 4},
        // EBCDIC writes the substitute as its own character.
        {"EBCDIC", 37, &utf16le, units({'A', 0x3042}), "\xC1\x6F", KdiErrCharactersReplaced, 4},
        // Room for as many bytes as characters: a text that needs more is
        // cut before the character that does not fit.
        {"UTF-8 cut", 65001, &utf16le, units({'a', 0xE9}), "a", KdiErrMoreCharacters, 2},
        {"UTF-8 padded", 65001, &utf16le, units({'a', 0xE9, 0}), "a\xC3\xA9", KdiErrMoreCharacters,
         4},
        {"UTF-8 pair", 65001, &utf16le, units({0xD83D, 0xDE00, 0, 0}), "\xF0\x9F\x98\x80",
         KdiErrMoreCharacters, 4},
        {"932", 932, &utf16le, units({0x3042, 0}), "\x82\xA0", KdiErrMoreCharacters, 2},
        {"932 in its room", 932, &utf16le, units({'x', 0xFF71}), "x\xB1", 0, 4},
        // A shift state is ended within the room, or the character that
        // opened it is left out.
        {"ISO-2022-JP", 50221, &utf16le, units({'a', 0x3042, 0, 0, 0, 0, 0, 0, 0}),
         "a\x1B$B\x24\x22\x1B(B", KdiErrMoreCharacters, 4},
        {"ISO-2022-JP without room to end", 50221, &utf16le, units({'a', 0x3042, 0, 0, 0, 0, 0, 0}),
         "a", KdiErrMoreCharacters, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(kdiSetCodepage(c.codePage));
        Converted r = convert(*c.from, oneByte, c.source);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(hex(r.bytes), hex(c.expected));
        EXPECT_EQ(r.count, c.count);
    }
    // Without a code page a character is kept when it fits a byte.
    ASSERT_TRUE(kdiSetCodepage(0));
    EXPECT_EQ(convert(utf16le, oneByte, units({0xE9, 0x20AC})).bytes, "\xE9?");
}

TEST_F(CodePageTest, UntranslatableCharactersBecomeTheSubstitute) {
    struct Case {
        int codePage;
        std::string source;
        std::vector<uint16_t> units;
        int result;
    } cases[] = {
        // A lead byte at the end.
        {932, "ab\x82", {'a', 'b', '?'}, KdiErrCharactersReplaced},
        // An invalid pair: the lead byte alone is replaced.
        {932, "\x82\x20x", {'?', ' ', 'x'}, KdiErrCharactersReplaced},
        {932, "\x88\x9F\x80", {0x4E9C, '?'}, KdiErrCharactersReplaced},
        // After a NUL byte.
        {932, std::string("a\0\x82", 3), {'a', 0, '?'}, KdiErrReplacedAfterNul},
        {932, std::string("\x82\x00", 2), {'?', 0}, KdiErrCharactersReplaced},
        {1252,
         "\x81"
         "a\x80",
         {'?', 'a', 0x20AC},
         KdiErrCharactersReplaced},
        // UTF-8: a valid sequence stays whole beside an invalid byte.
        {65001, "\xC3\xA9\xFF\xC3\xA9", {0xE9, '?', 0xE9}, KdiErrCharactersReplaced},
        {65001, "\xF0\x9F\x98\x80\xFF", {0xD83D, 0xDE00, '?'}, KdiErrCharactersReplaced},
        {65001, "x\xC3", {'x', '?'}, KdiErrCharactersReplaced},
        // The converter decides how many bytes a character takes: four in
        // GB18030, three in EUC-JP; a shift state outlives a replaced byte.
        {54936, "\x81\x30\x81\x30\xFF", {0x0080, '?'}, KdiErrCharactersReplaced},
        {20932, "\x8F\xB0\xA1\xFF", {0x4E02, '?'}, KdiErrCharactersReplaced},
        {20932, "\x8F\xB0", {'?', '?'}, KdiErrCharactersReplaced},
        {50221,
         "\x1B$B\x24\x22\xFF\x24\x24\x1B(B",
         {0x3042, '?', 0x3044},
         KdiErrCharactersReplaced},
        {65001, "\xE0\x80\x80", {'?', '?', '?'}, KdiErrCharactersReplaced},
        {65001, "\xED\xA0\x80", {'?', '?', '?'}, KdiErrCharactersReplaced}, // a surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        SCOPED_TRACE(hex(c.source));
        ASSERT_TRUE(kdiSetCodepage(c.codePage));
        Converted r = convert(oneByte, utf16le, c.source);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(hex(r.bytes), hex(u16le(c.units)));
        EXPECT_EQ(r.count, c.source.size());
    }
    // Four-byte destinations get code points, the substitute as one.
    ASSERT_TRUE(kdiSetCodepage(65001));
    Converted r = convert(oneByte, utf32be, "\xF0\x9F\x98\x80\xFF");
    EXPECT_EQ(r.result, KdiErrCharactersReplaced);
    EXPECT_EQ(hex(r.bytes), hex(std::string("\0\x01\xF6\x00\0\0\0?", 8)));
}

// Without a code page, or between other sizes than one to more, characters
// are widened, narrowed and byte-swapped one by one.
TEST_F(CodePageTest, CharacterByCharacter) {
    struct Case {
        const char* what;
        int codePage;
        const KDI_HostDataDescription* from;
        const KDI_HostDataDescription* to;
        std::string source;
        std::string expected;
        int result;
    } cases[] = {
        {"widen", 0, &oneByte, &utf16le, "abc", std::string("a\0b\0c\0", 6), 0},
        {"widen BE", 0, &oneByte, &utf16be, "a\xE9", std::string("\0a\0\xE9", 4), 0},
        {"widen 4", 0, &oneByte, &utf32be, "\x80", std::string("\0\0\0\x80", 4), 0},
        {"narrow", 0, &utf16le, &oneByte, std::string("\xE9\0A\0", 4),
         "\xE9"
         "A",
         0},
        // A character the narrow host can't hold is replaced, not cut.
        {"narrow euro", 0, &utf16le, &oneByte,
         std::string("\xAC\x20"
                     "A\0",
                     4),
         "?A", KdiErrCharactersReplaced},
        {"narrow 4 to 2", 0, &utf32le, &utf16le, std::string("\x00\xF6\x01\x00\xAC\x20\0\0", 8),
         std::string("?\0\xAC\x20", 4), KdiErrCharactersReplaced},
        {"narrow 4 to 1", 0, &utf32be, &oneByte, std::string("\0\0\0\xFF\0\0\x01\0", 8), "\xFF?",
         KdiErrCharactersReplaced},
        {"swap", 0, &utf16le, &utf16be, std::string("\xAC\x20", 2), std::string("\x20\xAC", 2), 0},
        {"order of the integers", 0, &twoByteIntBE, &utf16le, std::string("\x20\xAC", 2),
         std::string("\xAC\x20", 2), 0},
        {"swap 4", 0, &utf32le, &utf32be, std::string("\x00\xF6\x01\x00", 4),
         std::string("\x00\x01\xF6\x00", 4), 0},
        // One-byte hosts that differ in the character entry: bytes stay.
        {"one byte, other entry, 932", 932, &oneByte, &oneByteOther, "\x82\xA0", "\x82\xA0", 0},
        // Translation only widens one-byte text.
        {"2 to 4 with 932", 932, &utf16le, &utf32le, std::string("\x82\x00", 2),
         std::string("\x82\0\0\0", 4), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(kdiSetCodepage(c.codePage));
        Converted r = convert(*c.from, *c.to, c.source);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(hex(r.bytes), hex(c.expected));
        EXPECT_EQ(r.count, c.source.size());
        EXPECT_EQ(r.length, c.expected.size());
    }
}

TEST_F(CodePageTest, SingleCharacter) {
    struct Case {
        const char* what;
        const KDI_HostDataDescription* from;
        const KDI_HostDataDescription* to;
        std::string source;
        std::string expected;
        int result;
    } cases[] = {
        {"widen", &oneByte, &utf16be, "A", std::string("\0A", 2), 0},
        // No code page is involved, even while one is selected.
        {"widen 0x80", &oneByte, &utf16le, "\x80", std::string("\x80\0", 2), 0},
        {"narrow", &utf16be, &oneByte, std::string("\0\xE9", 2), "\xE9", 0},
        {"narrow euro", &utf16be, &oneByte, std::string("\x20\xAC", 2), "?",
         KdiErrCharactersReplaced},
        {"swap", &utf32le, &utf32be, std::string("\x01\x02\x03\x00", 4),
         std::string("\x00\x03\x02\x01", 4), 0},
        {"copy", &oneByte, &oneByteOther, "\xFE", "\xFE", 0},
    };
    ASSERT_TRUE(kdiSetCodepage(1252));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string destination(8, Guard);
        unsigned sourceLength = 99, destinationLength = 99;
        EXPECT_EQ(_kdiConvertCharacter(c.from, c.source.data(), sourceLength, c.to,
                                       destination.data(), destinationLength),
                  c.result);
        EXPECT_EQ(sourceLength, charSize(*c.from));
        EXPECT_EQ(destinationLength, charSize(*c.to));
        EXPECT_EQ(hex(destination.substr(0, destinationLength)), hex(c.expected));
        EXPECT_EQ(destination[destinationLength], Guard);
    }
}

TEST_F(CodePageTest, AlikeTextIsCopiedAndEmptyTextWritesNothing) {
    ASSERT_TRUE(kdiSetCodepage(932));
    // Same size and order on both sides: copied as it is, even what no code
    // page or Unicode form would accept.
    Converted r = convert(oneByte, makeHost(1, KdiNoByteOrder), "\x82\xFF\x80");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.bytes, "\x82\xFF\x80");
    EXPECT_EQ(r.count, 3u);
    const KDI_HostDataDescription otherLE = makeHost(2, KdiLittleEndian, KdiBigEndian);
    r = convert(utf16le, otherLE, std::string("\x00\xD8\x41\x00", 4));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(hex(r.bytes), hex(std::string("\x00\xD8\x41\x00", 4)));
    EXPECT_EQ(r.count, 4u);

    for (auto [from, to] : {std::pair{&oneByte, &utf16le}, std::pair{&utf16le, &oneByte},
                            std::pair{&oneByte, &oneByteOther}}) {
        r = convert(*from, *to, "xyz", 0);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.count, 0u);
        EXPECT_EQ(r.length, 0u);
    }
}

TEST_F(CodePageTest, UnsupportedCharacterSizeIsRefused) {
    std::vector<std::string> logged = loggedBy([] {
        Converted r = convert(threeByte, utf16le, "abcdef", 2);
        EXPECT_EQ(r.result, KdiErrTranslationFailed);
        EXPECT_EQ(r.count, 0u);
        EXPECT_EQ(r.length, 0u);
        std::string out(4, Guard);
        unsigned sourceLength = 9, destinationLength = 9;
        EXPECT_EQ(_kdiConvertCharacter(&oneByte, "a", sourceLength, &threeByte, out.data(),
                                       destinationLength),
                  KdiErrTranslationFailed);
        EXPECT_EQ(sourceLength, 0u);
        EXPECT_EQ(destinationLength, 0u);
        EXPECT_EQ(out, std::string(4, Guard));
    });
    EXPECT_TRUE(anyContains(logged, "_kdiConvertString: unsupported Character size (3, 2)"));
    EXPECT_TRUE(anyContains(logged, "_kdiConvertCharacter: unsupported Character size (1, 3)"));
}

TEST_F(CodePageTest, EqualHandlesAreAContractViolation) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char out[8];
    unsigned count = 1, length = 0;
    EXPECT_EXIT(_kdiConvertString(&utf16le, "a\0", count, &utf16le, out, length),
                ::testing::ExitedWithCode(255), "fatal software exception");
    EXPECT_EXIT(_kdiConvertCharacter(&oneByte, "a", count, &oneByte, out, length),
                ::testing::ExitedWithCode(255), "fatal software exception");
}

// The ASCII restriction lasts for the process: checked in a child.
TEST_F(CodePageTest, AsciiRestrictionHoldsOnceSelected) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto check = [] {
        bool ok = true;
        auto expect = [&](bool condition, const char* what) {
            if (!condition) {
                std::fprintf(stderr, "failed: %s\n", what);
                ok = false;
            }
        };
        expect(kdiSetCodepage("us-ascii"), "selected");
        Converted r = convert(oneByte, utf16le, "a\xE9");
        expect(r.result == KdiErrCharactersReplaced && r.bytes == u16le({'a', '?'}), "widened");
        r = convert(utf16le, oneByte, u16le({0xE9, 'b'}));
        expect(r.result == KdiErrCharactersReplaced && r.bytes == "?b", "narrowed");
        // Alike text is copied unchanged.
        r = convert(oneByte, makeHost(1, KdiNoByteOrder), "\xE9");
        expect(r.result == 0 && r.bytes == "\xE9", "copied");
        // Still in force after another selection; translation is not affected.
        expect(kdiSetCodepage(1252), "1252");
        r = convert(utf16le, oneByte, u16le({0xE9}));
        expect(r.result == KdiErrCharactersReplaced && r.bytes == "?", "narrowed after 1252");
        r = convert(oneByte, utf16le, "\xE9");
        expect(r.result == 0 && r.bytes == u16le({0xE9}), "translated after 1252");
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST_F(CodePageTest, DumpWritesTheNameTable) {
    std::vector<std::string> logged;
    logged = loggedBy([] { EXPECT_EQ(kdiDumpCodepageTable(nullptr, nullptr, nullptr), 0); });
    ASSERT_GE(logged.size(), 3u);
    EXPECT_EQ(logged.front(),
              "kdiDumpCodepageTable: Dumping contents of code page number/name mappings table");
    EXPECT_EQ(
        logged[1],
        "  MIB#  Codepage  ___________________Official name  ________________________Alias(es)");
    EXPECT_EQ(logged.back(), "kdiDumpCodepageTable: Dumped 274 entries");

    // Rows in table order: the 25 rows without a MIB number first, then
    // ascending MIB numbers; further aliases on lines of their own.
    std::vector<int> mibs;
    int lastMib = -1;
    for (size_t i = 2; i + 1 < logged.size(); ++i) {
        const std::string& line = logged[i];
        if (line.compare(0, 52, std::string(52, ' ')) == 0) {
            EXPECT_EQ(line.size(), 84u) << line;
            continue;
        }
        int mib = 0, codePage = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), " %d %d", &mib, &codePage), 2) << line;
        EXPECT_EQ(line.size(), 1 + 5 + 5 + 5 + 2 + 32 + 2 + 32u) << line;
        if (mibs.size() < 25) {
            EXPECT_EQ(mib, 0) << line;
        } else {
            EXPECT_GT(mib, lastMib) << line;
        }
        lastMib = mib;
        mibs.push_back(mib);
    }
    EXPECT_EQ(mibs.size(), 274u);
    char row[128];
    std::snprintf(row, sizeof row, " %5d     %5d  %32.32s  %32.32s", 2252, 1252, "windows-1252",
                  "cp1252");
    EXPECT_TRUE(anyContains(logged, row));
    std::snprintf(row, sizeof row, " %5d     %5d  %32.32s  %32.32s", 13, 0, "ISO-8859-10", "");
    EXPECT_TRUE(anyContains(logged, row));
    std::snprintf(row, sizeof row, "%52s%32.32s", "", "US-ASCII");
    EXPECT_TRUE(anyContains(logged, row));
}

// A conversion sees a selection whole while another thread changes it.
TEST_F(CodePageTest, ConversionsSeeWholeSelections) {
    ASSERT_TRUE(kdiSetCodepage(1252));
    std::atomic<bool> done{false};
    std::thread selector([&] {
        for (int i = 0; i < 200; ++i)
            i % 2 ? kdiSetCodepage(1252) : kdiSetCodepage("cp932");
        done = true;
    });
    unsigned conversions = 0;
    while (!done || conversions < 200) {
        int selected = selectedCodePage();
        ASSERT_TRUE(selected == 1252 || selected == 932) << selected;
        ++conversions;
    }
    selector.join();
    EXPECT_EQ(selectedCodePage(), 1252);
}

} // namespace
