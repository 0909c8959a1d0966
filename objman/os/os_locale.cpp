// The locale group of the OS services: the thread's locale, number and
// currency formatting, and locale items, all from the C library's locale data.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <langinfo.h>
#include <locale.h>
#include <mutex>
#include <string>

#include "intl_text.h"
#include "kos_date.h"
#include "kos_services.h"

namespace {

constexpr uint32_t Invariant = 0x007F;

// Locale objects of all categories by POSIX name, made on first use and kept
// for the process's life, since threads keep using them once made current.
// The names come from the locale-id table, so the table never fills.
class LocaleTable {
public:
    locale_t get(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < count_; ++i)
            if (names_[i] == name) return locales_[i];
        locale_t locale = newlocale(LC_ALL_MASK, name.c_str(), locale_t(0));
        if (locale && count_ < Capacity) {
            names_[count_] = name;
            locales_[count_++] = locale;
        }
        return locale; // past the capacity a new object is made each time
    }

private:
    static constexpr size_t Capacity = 128;
    std::mutex mutex_;
    std::string names_[Capacity];
    locale_t locales_[Capacity] = {};
    size_t count_ = 0;
};

LocaleTable& localeTable() {
    static LocaleTable* table = new LocaleTable; // never destroyed: used until exit
    return *table;
}

// The locale object of an id and its canonical id (the user's default
// resolved, a bare language given its default territory). 0 or the OS error.
int localeOf(uint32_t localeId, locale_t& locale, uint32_t& canonical) {
    char name[64];
    if (!intlLocaleNameFromId(localeId, name, sizeof name)) return EINVAL;
    canonical = std::strncmp(name, "C.", 2) == 0 ? Invariant : intlLocaleIdFromName(name);
    locale = localeTable().get(name);
    return locale ? 0 : ENOENT;
}

thread_local uint32_t threadLocaleId = 0; // 0: never set in this thread

// Reads a locale's data: a given locale object, or the calling thread's
// current locale when the object is null.
class LocaleData {
public:
    explicit LocaleData(locale_t locale) : locale_(locale) {}

    const char* text(nl_item item) const {
        const char* t = locale_ ? nl_langinfo_l(item, locale_) : nl_langinfo(item);
        return t ? t : "";
    }
    // A one-byte number; -1 when the locale leaves it unspecified.
    int number(nl_item item) const {
        const int value = static_cast<signed char>(text(item)[0]);
        return value < 0 || value == CHAR_MAX ? -1 : value;
    }
    int number(nl_item item, int fallback) const {
        int value = number(item);
        return value < 0 ? fallback : value;
    }
    // A word item: the C library hands its value back as the pointer.
    uint32_t word(nl_item item) const {
        const char* t = locale_ ? nl_langinfo_l(item, locale_) : nl_langinfo(item);
        return uint32_t(reinterpret_cast<uintptr_t>(t));
    }

    std::string decimalSeparator() const {
        const char* t = text(RADIXCHAR);
        return *t ? t : ".";
    }
    std::string monetaryDecimalSeparator() const {
        const char* t = text(MON_DECIMAL_POINT);
        return *t ? t : decimalSeparator();
    }
    std::string negativeSign() const {
        const char* t = text(NEGATIVE_SIGN);
        return *t ? t : "-";
    }
    // The orders of CurrencyFormat from the C library's monetary rules.
    uint32_t positiveOrder() const {
        bool first = number(P_CS_PRECEDES, 1) != 0;
        bool space = number(P_SEP_BY_SPACE, 0) != 0;
        return first ? (space ? 2 : 0) : (space ? 3 : 1);
    }
    uint32_t negativeOrder() const {
        // By sign position 0 to 4 (parentheses, before all, after all,
        // before the symbol, after the symbol).
        static const uint8_t symbolFirst[2][5] = {{0, 1, 3, 1, 2}, {14, 9, 11, 9, 12}};
        static const uint8_t symbolLast[2][5] = {{4, 5, 7, 6, 7}, {15, 8, 10, 13, 10}};
        bool first = number(N_CS_PRECEDES, 1) != 0;
        int space = number(N_SEP_BY_SPACE, 0) != 0 ? 1 : 0;
        int position = number(N_SIGN_POSN, 1);
        if (position > 4) position = 1;
        return first ? symbolFirst[space][position] : symbolLast[space][position];
    }
    // 0 Monday to 6 Sunday.
    int firstDayOfWeek() const {
        uint32_t base = word(_NL_TIME_WEEK_1STDAY); // a date as yyyymmdd
        uint32_t day = julianDay(int(base % 100), int(base / 100 % 100), int(base / 10000));
        int baseWeekday = day == KOS_INVALID_DATE ? 6 : int(day % 7); // julian day 0: Monday
        int first = number(_NL_TIME_FIRST_WEEKDAY, 1);
        return (baseWeekday + first - 1) % 7;
    }

private:
    locale_t locale_;
};

// The group sizes of a C-library grouping (a byte per group, nearest the
// separator first; the last repeats unless CHAR_MAX ends the list).
struct Groups {
    std::string sizes; // digits "1" to "9"
    bool repeat = false;
};

Groups groupsOf(const char* grouping) {
    Groups g;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(grouping);
    for (; *p; ++p) {
        if (*p >= CHAR_MAX) return g; // no further grouping
        g.sizes += char('0' + (*p > 9 ? 9 : *p));
    }
    g.repeat = !g.sizes.empty();
    while (g.sizes.size() > 1 && g.sizes[g.sizes.size() - 1] == g.sizes[g.sizes.size() - 2])
        g.sizes.pop_back(); // a repeated last size says nothing more
    return g;
}

// The grouping number of NumberFormat (3, 32, 30, 0).
uint32_t groupingNumber(const char* grouping) {
    Groups g = groupsOf(grouping);
    if (g.sizes.empty()) return 0;
    std::string digits = g.sizes + (g.repeat ? "" : "0");
    return uint32_t(std::stoul(digits));
}

// The grouping item text ("3;0", "3;2;0", "3", "0").
std::string groupingText(const char* grouping) {
    Groups g = groupsOf(grouping);
    if (g.sizes.empty()) return "0";
    std::string text;
    for (char c : g.sizes) {
        if (!text.empty()) text += ';';
        text += c;
    }
    return g.repeat ? text + ";0" : text;
}

// Group sizes from a grouping number.
Groups groupsOf(uint32_t grouping) {
    Groups g;
    for (char c : std::to_string(grouping)) {
        if (c == '0') return g; // no further grouping
        g.sizes += c;
    }
    g.repeat = true;
    return g;
}

// A plain number text: an optional "-", digits, an optional point and
// digits; at least one digit.
struct PlainNumber {
    bool negative = false;
    std::string whole;
    std::string fraction;
};

bool parsePlain(const char* text, PlainNumber& n) {
    if (!text) return false;
    const char* p = text;
    if (*p == '-') n.negative = true, ++p;
    while (*p >= '0' && *p <= '9')
        n.whole += *p++;
    if (*p == '.')
        for (++p; *p >= '0' && *p <= '9';)
            n.fraction += *p++;
    return *p == '\0' && !(n.whole.empty() && n.fraction.empty());
}

struct Layout {
    uint32_t numDigits;
    uint32_t grouping;
    std::string decimalSep;
    std::string thousandSep;
    bool leadingZero;
};

// The digits rounded half away from zero to the layout's fraction digits,
// grouped, with the separators. zero tells whether every digit shown is 0.
std::string layoutAmount(PlainNumber n, const Layout& layout, bool& zero) {
    std::string digits = n.whole + n.fraction.substr(0, layout.numDigits);
    digits.append(layout.numDigits - (digits.size() - n.whole.size()), '0');
    if (n.fraction.size() > layout.numDigits && n.fraction[layout.numDigits] >= '5') {
        size_t i = digits.size();
        while (i > 0 && digits[i - 1] == '9')
            digits[--i] = '0';
        if (i == 0)
            digits.insert(digits.begin(), '1');
        else
            ++digits[i - 1];
    }
    std::string whole = digits.substr(0, digits.size() - layout.numDigits);
    std::string fraction = digits.substr(whole.size());
    size_t first = whole.find_first_not_of('0');
    whole = first == std::string::npos ? "0" : whole.substr(first);
    zero = whole == "0" && fraction.find_first_not_of('0') == std::string::npos;

    // Groups from the right.
    Groups groups = groupsOf(layout.grouping);
    std::string grouped;
    size_t end = whole.size();
    size_t index = 0;
    while (end > 0) {
        size_t size = end;
        if (index < groups.sizes.size())
            size = size_t(groups.sizes[index] - '0');
        else if (groups.repeat && !groups.sizes.empty())
            size = size_t(groups.sizes.back() - '0');
        if (size > end) size = end;
        std::string group = whole.substr(end - size, size);
        grouped = end == whole.size() ? group : group + layout.thousandSep + grouped;
        end -= size;
        ++index;
    }
    if (fraction.empty()) return grouped;
    if (grouped == "0" && !layout.leadingZero) grouped.clear();
    return grouped + layout.decimalSep + fraction;
}

// Expands an order pattern: "n" the amount, "$" the symbol, "-" the sign.
std::string expand(const char* pattern, const std::string& amount, const std::string& symbol,
                   const std::string& sign) {
    std::string out;
    for (const char* p = pattern; *p; ++p) {
        if (*p == 'n')
            out += amount;
        else if (*p == '$')
            out += symbol;
        else if (*p == '-')
            out += sign;
        else
            out += *p;
    }
    return out;
}

const char* const NumberNegative[] = {"(n)", "-n", "- n", "n-", "n -"};
const char* const CurrencyPositive[] = {"$n", "n$", "$ n", "n $"};
const char* const CurrencyNegative[] = {"($n)", "-$n",  "$-n",   "$n-",  "(n$)", "-n$",
                                        "n-$",  "n$-",  "-n $",  "-$ n", "n $-", "$ n-",
                                        "$ -n", "n- $", "($ n)", "(n $)"};

int fail(int error, char* buffer, int size) {
    if (buffer && size > 0) buffer[0] = '\0';
    errno = error;
    return 0;
}

// Copies a result with its nul into the caller's buffer; false (the OS error
// set, the buffer emptied) when it does not fit.
bool deliver(const std::string& text, char* buffer, int size) {
    if (!buffer || size <= 0) return fail(EINVAL, buffer, size);
    if (text.size() + 1 > size_t(size)) return fail(ERANGE, buffer, size);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// The text of a locale item; false for an item this build does not know.
bool itemText(const LocaleData& data, uint32_t canonical, uint32_t item, std::string& out) {
    auto hex = [](uint32_t id) {
        char text[16];
        std::snprintf(text, sizeof text, "%04x", id & 0xFFFF);
        return std::string(text);
    };
    auto number = [](long value) { return std::to_string(value); };
    if (item >= KOS_LOCALE_DAY_NAME && item < KOS_LOCALE_DAY_NAME + 7) {
        int sundayFirst = int(item - KOS_LOCALE_DAY_NAME + 1) % 7;
        out = data.text(nl_item(DAY_1 + sundayFirst));
        return true;
    }
    if (item >= KOS_LOCALE_ABBREV_DAY_NAME && item < KOS_LOCALE_ABBREV_DAY_NAME + 7) {
        int sundayFirst = int(item - KOS_LOCALE_ABBREV_DAY_NAME + 1) % 7;
        out = data.text(nl_item(ABDAY_1 + sundayFirst));
        return true;
    }
    // Month names on their own take the standalone forms.
    if (item >= KOS_LOCALE_MONTH_NAME && item < KOS_LOCALE_MONTH_NAME + 12) {
        out = data.text(nl_item(ALTMON_1 + int(item - KOS_LOCALE_MONTH_NAME)));
        return true;
    }
    if (item >= KOS_LOCALE_ABBREV_MONTH_NAME && item < KOS_LOCALE_ABBREV_MONTH_NAME + 12) {
        out = data.text(nl_item(_NL_ABALTMON_1 + int(item - KOS_LOCALE_ABBREV_MONTH_NAME)));
        return true;
    }
    switch (item) {
    case KOS_LOCALE_LANGUAGE_ID:
    case KOS_LOCALE_DEFAULT_LANGUAGE:
        out = hex(canonical);
        return true;
    case KOS_LOCALE_LANGUAGE: {
        std::string language = data.text(_NL_IDENTIFICATION_LANGUAGE);
        std::string territory = data.text(_NL_IDENTIFICATION_TERRITORY);
        out = territory.empty() ? language : language + " (" + territory + ")";
        return true;
    }
    case KOS_LOCALE_NATIVE_LANGUAGE:
        out = data.text(_NL_ADDRESS_LANG_NAME);
        return true;
    case KOS_LOCALE_COUNTRY_CODE:
    case KOS_LOCALE_DEFAULT_COUNTRY:
        out = data.text(_NL_TELEPHONE_INT_PREFIX);
        return true;
    case KOS_LOCALE_COUNTRY:
    case KOS_LOCALE_ENGLISH_COUNTRY:
        out = data.text(_NL_IDENTIFICATION_TERRITORY);
        return true;
    case KOS_LOCALE_COUNTRY_ABBREV:
        out = data.text(_NL_ADDRESS_COUNTRY_AB3);
        return true;
    case KOS_LOCALE_NATIVE_COUNTRY:
        out = data.text(_NL_ADDRESS_COUNTRY_NAME);
        return true;
    case KOS_LOCALE_ENGLISH_LANGUAGE:
        out = data.text(_NL_IDENTIFICATION_LANGUAGE);
        return true;
    case KOS_LOCALE_MEASURE:
        out = data.number(_NL_MEASUREMENT_MEASUREMENT, 1) == 2 ? "1" : "0";
        return true;
    case KOS_LOCALE_DECIMAL:
        out = data.decimalSeparator();
        return true;
    case KOS_LOCALE_THOUSAND:
        out = data.text(THOUSEP);
        return true;
    case KOS_LOCALE_GROUPING:
        out = groupingText(data.text(GROUPING));
        return true;
    case KOS_LOCALE_DIGITS:
        out = "2";
        return true;
    case KOS_LOCALE_LEADING_ZERO:
        out = "1";
        return true;
    case KOS_LOCALE_NEGATIVE_NUMBER:
        out = "1";
        return true;
    case KOS_LOCALE_CURRENCY:
        out = data.text(CURRENCY_SYMBOL);
        return true;
    case KOS_LOCALE_INTL_SYMBOL:
        out = std::string(data.text(INT_CURR_SYMBOL)).substr(0, 3);
        return true;
    case KOS_LOCALE_MON_DECIMAL:
        out = data.monetaryDecimalSeparator();
        return true;
    case KOS_LOCALE_MON_THOUSAND:
        out = data.text(MON_THOUSANDS_SEP);
        return true;
    case KOS_LOCALE_MON_GROUPING:
        out = groupingText(data.text(MON_GROUPING));
        return true;
    case KOS_LOCALE_CURRENCY_DIGITS:
        out = number(data.number(FRAC_DIGITS, 2));
        return true;
    case KOS_LOCALE_INTL_DIGITS:
        out = number(data.number(INT_FRAC_DIGITS, 2));
        return true;
    case KOS_LOCALE_POSITIVE_CURRENCY:
        out = number(data.positiveOrder());
        return true;
    case KOS_LOCALE_NEGATIVE_CURRENCY:
        out = number(data.negativeOrder());
        return true;
    case KOS_LOCALE_AM:
        out = data.text(AM_STR);
        return true;
    case KOS_LOCALE_PM:
        out = data.text(PM_STR);
        return true;
    case KOS_LOCALE_POSITIVE_SIGN:
        out = data.text(POSITIVE_SIGN);
        return true;
    case KOS_LOCALE_NEGATIVE_SIGN:
        out = data.negativeSign();
        return true;
    case KOS_LOCALE_POSITIVE_SIGN_POS:
        out = number(data.number(P_SIGN_POSN, 1));
        return true;
    case KOS_LOCALE_NEGATIVE_SIGN_POS:
        out = number(data.number(N_SIGN_POSN, 1));
        return true;
    case KOS_LOCALE_POSITIVE_SYMBOL_FIRST:
        out = number(data.number(P_CS_PRECEDES, 1) != 0);
        return true;
    case KOS_LOCALE_POSITIVE_SYMBOL_SPACE:
        out = number(data.number(P_SEP_BY_SPACE, 0) != 0);
        return true;
    case KOS_LOCALE_NEGATIVE_SYMBOL_FIRST:
        out = number(data.number(N_CS_PRECEDES, 1) != 0);
        return true;
    case KOS_LOCALE_NEGATIVE_SYMBOL_SPACE:
        out = number(data.number(N_SEP_BY_SPACE, 0) != 0);
        return true;
    case KOS_LOCALE_ANSI_CODE_PAGE:
        out = "65001";
        return true;
    case KOS_LOCALE_FIRST_DAY_OF_WEEK:
        out = number(data.firstDayOfWeek());
        return true;
    default:
        return false;
    }
}

} // namespace

KOS_EXTERN_C uint32_t kosGetThreadLocale() {
    return threadLocaleId != 0 ? threadLocaleId : intlGetDefaultLocaleId();
}

KOS_EXTERN_C int kosSetThreadLocale(uint32_t localeId) {
    locale_t locale;
    uint32_t canonical;
    int err = localeOf(localeId, locale, canonical);
    if (err != 0) {
        errno = err;
        return err;
    }
    uselocale(locale);
    bool userDefault = localeId == 0 || localeId == 0x0400 || localeId == 0x0800;
    threadLocaleId = userDefault ? canonical : localeId;
    return 0;
}

KOS_EXTERN_C int kosGetNumberFormat(const char* value, const NumberFormat* format, char* buffer,
                                    int size) {
    PlainNumber n;
    if (!parsePlain(value, n)) return fail(EINVAL, buffer, size);
    const LocaleData here(locale_t(0));
    Layout layout;
    uint32_t negativeOrder;
    if (format) {
        if (format->numDigits > 9 || !format->decimalSep || !format->thousandSep ||
            format->negativeOrder >= std::size(NumberNegative))
            return fail(EINVAL, buffer, size);
        layout = {format->numDigits, format->grouping, format->decimalSep, format->thousandSep,
                  format->leadingZero};
        negativeOrder = format->negativeOrder;
    } else {
        layout = {2, groupingNumber(here.text(GROUPING)), here.decimalSeparator(),
                  here.text(THOUSEP), true};
        negativeOrder = 1;
    }
    bool zero;
    std::string amount = layoutAmount(n, layout, zero);
    if (n.negative && !zero)
        amount = expand(NumberNegative[negativeOrder], amount, "", here.negativeSign());
    return deliver(amount, buffer, size) ? int(amount.size()) : 0;
}

KOS_EXTERN_C int kosGetCurrencyFormat(const char* value, const CurrencyFormat* format, char* buffer,
                                      int size) {
    PlainNumber n;
    if (!parsePlain(value, n)) return fail(EINVAL, buffer, size);
    const LocaleData here(locale_t(0));
    Layout layout;
    uint32_t positiveOrder, negativeOrder;
    std::string symbol;
    if (format) {
        if (format->numDigits > 9 || !format->decimalSep || !format->thousandSep ||
            !format->currencySymbol || format->negativeOrder >= std::size(CurrencyNegative) ||
            format->positiveOrder >= std::size(CurrencyPositive))
            return fail(EINVAL, buffer, size);
        layout = {format->numDigits, format->grouping, format->decimalSep, format->thousandSep,
                  format->leadingZero};
        positiveOrder = format->positiveOrder;
        negativeOrder = format->negativeOrder;
        symbol = format->currencySymbol;
    } else {
        layout = {uint32_t(here.number(FRAC_DIGITS, 2)), groupingNumber(here.text(MON_GROUPING)),
                  here.monetaryDecimalSeparator(), here.text(MON_THOUSANDS_SEP), true};
        if (layout.numDigits > 9) layout.numDigits = 9;
        positiveOrder = here.positiveOrder();
        negativeOrder = here.negativeOrder();
        symbol = here.text(CURRENCY_SYMBOL);
    }
    bool zero;
    std::string amount = layoutAmount(n, layout, zero);
    const char* pattern =
        n.negative && !zero ? CurrencyNegative[negativeOrder] : CurrencyPositive[positiveOrder];
    const std::string text = expand(pattern, amount, symbol, here.negativeSign());
    return deliver(text, buffer, size) ? int(text.size()) : 0;
}

KOS_EXTERN_C int kosGetLocaleInfo(uint32_t localeId, uint32_t item, char* buffer, int size) {
    if (size < 0 || (size > 0 && !buffer)) return fail(EINVAL, nullptr, 0);
    locale_t locale;
    uint32_t canonical;
    int err = localeOf(localeId, locale, canonical);
    if (err != 0) return fail(err, buffer, size);
    std::string text;
    if (!itemText(LocaleData(locale), canonical, item & ~0xC0000000u, text))
        return fail(EINVAL, buffer, size);
    if (size == 0) return int(text.size() + 1);
    return deliver(text, buffer, size) ? int(text.size() + 1) : 0;
}
