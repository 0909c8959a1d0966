// Locales: the process locale set at load, locale ids and their POSIX
// locales, and the comparisons that follow a locale.
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <locale.h>
#include <mutex>
#include <new>
#include <string.h>
#include <string>
#include <wctype.h>

#include "intl_text.h"
#include "intl_unicode.h"

namespace {

constexpr uint32_t EnglishUS = 0x0409;
constexpr uint32_t Invariant = 0x007F;

struct KnownLocale {
    uint32_t id;
    const char* name; // language_TERRITORY
};

// The first entry of a language is its default.
constexpr KnownLocale Locales[] = {
    {0x0409, "en_US"}, {0x0809, "en_GB"}, {0x0C09, "en_AU"}, {0x1009, "en_CA"}, {0x1409, "en_NZ"},
    {0x1809, "en_IE"}, {0x1C09, "en_ZA"}, {0x0407, "de_DE"}, {0x0807, "de_CH"}, {0x0C07, "de_AT"},
    {0x1007, "de_LU"}, {0x1407, "de_LI"}, {0x040C, "fr_FR"}, {0x080C, "fr_BE"}, {0x0C0C, "fr_CA"},
    {0x100C, "fr_CH"}, {0x140C, "fr_LU"}, {0x0410, "it_IT"}, {0x0810, "it_CH"}, {0x0C0A, "es_ES"},
    {0x080A, "es_MX"}, {0x0416, "pt_BR"}, {0x0816, "pt_PT"}, {0x0413, "nl_NL"}, {0x0813, "nl_BE"},
    {0x041D, "sv_SE"}, {0x081D, "sv_FI"}, {0x0406, "da_DK"}, {0x0414, "nb_NO"}, {0x0814, "nn_NO"},
    {0x040B, "fi_FI"}, {0x0415, "pl_PL"}, {0x0405, "cs_CZ"}, {0x041B, "sk_SK"}, {0x040E, "hu_HU"},
    {0x0419, "ru_RU"}, {0x0422, "uk_UA"}, {0x0408, "el_GR"}, {0x041F, "tr_TR"}, {0x0411, "ja_JP"},
    {0x0804, "zh_CN"}, {0x0404, "zh_TW"}, {0x0412, "ko_KR"}, {0x040D, "he_IL"}, {0x0401, "ar_SA"},
    {0x041E, "th_TH"}, {0x041A, "hr_HR"}, {0x0424, "sl_SI"}, {0x0418, "ro_RO"}, {0x0402, "bg_BG"},
    {0x0425, "et_EE"}, {0x0426, "lv_LV"}, {0x0427, "lt_LT"}, {0x040F, "is_IS"}, {0x043E, "ms_MY"},
    {0x0421, "id_ID"}, {0x042A, "vi_VN"}, {0x0439, "hi_IN"}, {0x0403, "ca_ES"},
};

const KnownLocale* byLanguage(uint32_t language) {
    for (const KnownLocale& l : Locales)
        if ((l.id & 0x3FF) == language) return &l;
    return nullptr;
}

bool isUserDefault(uint32_t id) {
    return id == 0 || id == 0x0400 || id == 0x0800;
}

// The POSIX name of a locale id, without code set; empty when not known.
std::string posixName(uint32_t id) {
    if (isUserDefault(id)) id = intlGetDefaultLocaleId();
    if (id == Invariant) return "C";
    for (const KnownLocale& l : Locales)
        if (l.id == id) return l.name;
    const KnownLocale* l = byLanguage(id & 0x3FF);
    return l ? l->name : "";
}

// Locale objects by POSIX name, made on first use and kept for the process's
// life. The names come from the table above, so the cache never fills.
class LocaleCache {
public:
    locale_t get(uint32_t id) {
        std::string name = posixName(id);
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < count_; ++i)
            if (names_[i] == name) return locales_[i];
        locale_t locale = make(name);
        if (count_ < Capacity) {
            names_[count_] = name;
            locales_[count_++] = locale;
        }
        return locale;
    }

private:
    static constexpr size_t Capacity = std::size(Locales) + 2;
    static locale_t make(const std::string& name) {
        const int mask = LC_COLLATE_MASK | LC_CTYPE_MASK;
        locale_t locale = locale_t(0);
        if (!name.empty() && name != "C") locale = newlocale(mask, (name + ".UTF-8").c_str(), 0);
        if (!locale) locale = newlocale(mask, "C.UTF-8", 0);
        if (!locale) locale = newlocale(mask, "C", 0);
        return locale;
    }
    std::mutex mutex_;
    std::string names_[Capacity];
    locale_t locales_[Capacity] = {};
    size_t count_ = 0;
};

LocaleCache& localeCache() {
    static LocaleCache* cache = new LocaleCache; // never destroyed: used until exit
    return *cache;
}

// The text with every character in its small form (the locale's case
// mapping); bytes that are not UTF-8 stay as they are. A null locale means
// the calling thread's current locale.
std::string lowered(const char* text, size_t length, locale_t locale) {
    std::string result;
    result.reserve(length);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t at = 0;
    while (at < length) {
        char32_t cp;
        size_t n = intl::decodeUtf8(p + at, length - at, cp);
        if (n == 0) {
            result += char(p[at++]);
            continue;
        }
        at += n;
        wint_t small = locale ? towlower_l(wint_t(cp), locale) : towlower(wint_t(cp));
        char32_t lower = char32_t(small);
        if (!intl::isScalarValue(lower)) lower = cp;
        unsigned char bytes[4];
        result.append(reinterpret_cast<const char*>(bytes), intl::encodeUtf8(lower, bytes));
    }
    return result;
}

int sign(int value) {
    return value < 0 ? -1 : value > 0 ? 1 : 0;
}

size_t boundedLength(const char* text, size_t limit) {
    const void* nul = std::memchr(text, 0, limit);
    return nul ? size_t(static_cast<const char*>(nul) - text) : limit;
}

// At load, before other code of the library runs: the process locale is the
// user's, and failed allocations return null rather than call a handler.
struct LoadTimeSetUp {
    LoadTimeSetUp() {
        std::set_new_handler(nullptr);
        nlsInitialise();
    }
};
__attribute__((init_priority(103))) LoadTimeSetUp loadTimeSetUp;

} // namespace

KOS_EXTERN_C int nlsInitialise() {
    setlocale(LC_ALL, "");
    return 0;
}

KOS_EXTERN_C uint32_t intlLocaleIdFromName(const char* name) {
    if (!name || !*name) return EnglishUS;
    size_t languageEnd = std::strcspn(name, "_.@");
    std::string language(name, languageEnd);
    std::string territory;
    if (name[languageEnd] == '_') {
        const char* t = name + languageEnd + 1;
        territory.assign(t, std::strcspn(t, ".@"));
    }
    std::string full = language + "_" + territory;
    for (const KnownLocale& l : Locales)
        if (full == l.name) return l.id;
    for (const KnownLocale& l : Locales)
        if (std::strncmp(l.name, language.c_str(), language.size()) == 0 &&
            l.name[language.size()] == '_')
            return l.id;
    return EnglishUS;
}

KOS_EXTERN_C bool intlLocaleNameFromId(uint32_t localeId, char* buffer, uint32_t size) {
    if (!buffer || size == 0) return false;
    buffer[0] = '\0';
    std::string name = posixName(localeId);
    if (name.empty()) return false;
    name += ".UTF-8";
    if (name.size() + 1 > size) return false;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
}

KOS_EXTERN_C uint32_t intlGetDefaultLocaleId() {
    const char* name = std::getenv("LC_ALL");
    if (!name || !*name) name = std::getenv("LANG");
    return intlLocaleIdFromName(name);
}

KOS_EXTERN_C bool intlIsValidLocaleId(uint32_t localeId) {
    return isUserDefault(localeId) || localeId == Invariant || byLanguage(localeId & 0x3FF);
}

KOS_EXTERN_C int intlStrnicmp(const char* first, const char* second, uint32_t count) {
    if (!first) first = "";
    if (!second) second = "";
    std::string a = lowered(first, boundedLength(first, count), locale_t(0));
    std::string b = lowered(second, boundedLength(second, count), locale_t(0));
    return sign(strcoll(a.c_str(), b.c_str()));
}

KOS_EXTERN_C int intlCompareString(uint32_t localeId, bool ignoreCase, const char* first,
                                   int firstLength, const char* second, int secondLength) {
    if (!first) first = "", firstLength = 0;
    if (!second) second = "", secondLength = 0;
    size_t lengthA = firstLength < 0 ? std::strlen(first) : size_t(firstLength);
    size_t lengthB = secondLength < 0 ? std::strlen(second) : size_t(secondLength);
    locale_t locale = localeCache().get(localeId);
    std::string a, b;
    if (ignoreCase && locale) {
        a = lowered(first, lengthA, locale);
        b = lowered(second, lengthB, locale);
    } else {
        a.assign(first, lengthA);
        b.assign(second, lengthB);
    }
    return sign(locale ? strcoll_l(a.c_str(), b.c_str(), locale)
                       : std::strcmp(a.c_str(), b.c_str()));
}
