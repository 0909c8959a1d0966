// DskSchema's locale operations: translatable strings of the default
// locales up the superschemas, user formats, the locales that are not
// clones, and the choice of a free translatable-string number; DskLocale's
// look-up that follows a clone to its source.
#include "kom.h"
#include "meta/proxy_ops.h"
#include "proxy_errors.h"

using namespace proxy_ops;

namespace {

constexpr const char* MsgGetUserFormat = "getUserFormat";
constexpr const char* MsgGetUserFormatLatest = "getUserFormatLatestVersion";
constexpr const char* MsgCopyLocales = "copyLocales";
constexpr const char* MsgStartKeyGtr = "startKeyGtr";
constexpr const char* MsgGetCurrentKey = "getCurrentKey";
// The locale's reference to the locale it is cloned from; the root schema
// content names no feature number for it, so it is read by name.
constexpr const char* PropCloneOf = "cloneOf";

// A superschema chain longer than this is a circle.
constexpr unsigned MaxSchemaDepth = 1024;

// Translatable-string numbers: 1 to LastNumber are usable; 0 and EndKey
// (the end of the dictionary) are not.
constexpr uint32_t LastNumber = 0xFFFE;
constexpr uint32_t EndKey = 0xFFFF;
constexpr uint32_t NumberRange = 0x10000;

} // namespace

// ---- DskLocale ---------------------------------------------------------------------------

int DskLocale::getCloneOf(DskLocale& source, uint32_t line) const {
    return getProperty(PropCloneOf, source, line);
}

int DskLocale::isClone(bool* clone, uint32_t line) const {
    DskLocale source;
    if (int rc = getCloneOf(source, line)) return rc;
    if (clone) *clone = !source.isNull();
    return 0;
}

int DskLocale::getLocalTranslatableString(const char* name, DskTranslatableString& string,
                                          uint32_t line) const {
    DskLocale source;
    if (int rc = getCloneOf(source, line)) return rc;
    const DskLocale& owner = source.isNull() ? *this : source;
    return lookUpStrict(owner, PRP_Locale_translatableStrings, name, string, line);
}

// ---- translatable strings of the default locales -----------------------------------------

namespace {

int stringInDefaultLocales(const DskSchema& self, const char* name,
                           DskTranslatableString& string, bool latest, uint32_t line) {
    DskSchema current(self);
    if (latest)
        if (int rc = current.makeLatestVersionIfAny(line)) return rc;
    for (unsigned depth = 0; !current.isNull() && depth < MaxSchemaDepth; ++depth) {
        DskLocale locale;
        // A failed read leaves the locale null, which ends the walk.
        (void)current.getProperty(PRP_Schema_primaryLocale, locale, line);
        if (locale.isNull()) return 0;
        if (latest)
            if (int rc = locale.makeLatestVersionIfAny(line)) return rc;
        if (int rc = locale.getLocalTranslatableString(name, string, line)) return rc;
        if (!string.isNull()) return 0;
        DskSchema superschema;
        if (int rc = current.getProperty(PRP_Schema_superschema, superschema, line)) return rc;
        current = superschema;
        if (latest && !current.isNull())
            if (int rc = current.makeLatestVersionIfAny(line)) return rc;
    }
    return 0;
}

} // namespace

int DskSchema::getTranslatableStringInDfltLocale(const char* name, DskTranslatableString& string,
                                                 uint32_t line) const {
    return stringInDefaultLocales(*this, name, string, false, line);
}

int DskSchema::getTranslatableStringInDfltLocaleLatestVersion(const char* name,
                                                              DskTranslatableString& string,
                                                              uint32_t line) const {
    return stringInDefaultLocales(*this, name, string, true, line);
}

// ---- user formats and locales ------------------------------------------------------------

int DskSchema::getUserFormat(const char* name, DskLocaleFormat& format, uint32_t line) const {
    return askObjectByName(*this, MsgGetUserFormat, name, format, line);
}

int DskSchema::getUserFormatLatestVersion(const char* name, DskLocaleFormat& format,
                                          uint32_t line) const {
    return askObjectByName(*this, MsgGetUserFormatLatest, name, format, line);
}

int DskSchema::getLocalUserFormat(const char* name, DskLocaleFormat& format,
                                  uint32_t line) const {
    return lookUpStrict(*this, PRP_Schema_userFormats, name, format, line);
}

int DskSchema::getLocaleFormatHighestNumber(uint16_t& number, uint32_t line) const {
    DskDictionary byNumber;
    if (int rc = getProperty(PRP_Schema__userFormatsByNumber, byNumber, line)) return rc;
    uint32_t size = 0;
    if (int rc = byNumber.getSize(&size, line)) return rc;
    if (size == 0) {
        number = 0;
        return 0;
    }
    DskLocaleFormat last;
    if (int rc = byNumber.last(last, line)) return rc;
    int32_t value = 0;
    if (int rc = last.getProperty(PRP_SchemaEntity_number, value, line)) return rc;
    number = uint16_t(uint32_t(value) & 0xFFFF);
    return 0;
}

int DskSchema::nonCloneLocales(KomColl& locales, uint32_t line) const {
    OrderedKomColl all(12);
    if (int rc = valuesFromProperty(PRP_Schema_locales, all, line)) return rc;
    DskLocale scratch;
    for (uint32_t i = 0; i < all.size(); ++i) {
        const DskLocale& locale = as<DskLocale>(all[i], scratch);
        bool clone = false;
        if (int rc = locale.isClone(&clone, line)) return rc;
        if (!clone)
            if (int rc = addCopy(locales, locale)) return rc;
    }
    return 0;
}

int DskSchema::copyLocales(const DskSchema& from, bool flag, uint32_t line) const {
    DskParam source = objectCell(&from);
    DskParam option = booleanCell(flag);
    ParamList parameters({&source, &option});
    return sendMsg(MsgCopyLocales, parameters.cell(), nullptr, line);
}

// ---- free translatable-string numbers ----------------------------------------------------

namespace {

// The search for a free number over the locale's dictionary by number,
// walked by an iterator object the search owns.
class NumberSearch {
public:
    NumberSearch(const DskDictionary& numbers, const DskIterator& iterator,
                 const DskDictionary* prior, uint32_t line)
        : numbers_(numbers), iterator_(iterator), prior_(prior), line_(line) {}

    int run(uint16_t start, uint16_t& number) {
        uint32_t candidate = 1, position = 0, limit = LastNumber;
        if (start != 0 && start != EndKey) {
            candidate = uint32_t(start) + 1;
            position = start;
            limit = uint32_t(start) + NumberRange;
        }
        DskParam key = integerCell(int32_t(position));
        DskParam at = objectCell(&iterator_);
        ParamList parameters({&key, &at});
        if (int rc = numbers_.sendMsg(MsgStartKeyGtr, parameters.cell(), nullptr, line_))
            return rc;
        for (;;) {
            DskTranslatableString entry;
            bool found = false;
            if (int rc = iterator_.next(entry, &found, line_)) return rc;
            uint32_t current = EndKey;
            if (found && !entry.isNull()) {
                if (int rc = currentKey(current)) return rc;
            } else if (candidate <= LastNumber) {
                if (int rc = skipPrior(candidate, LastNumber + 1)) return rc;
                if (candidate <= LastNumber) {
                    number = uint16_t(candidate);
                    return 0;
                }
            }
            if (current >= limit) return KOM_ERR_NO_FREE_NUMBER;
            if (current < LastNumber) {
                if (candidate < current) {
                    if (int rc = skipPrior(candidate, current)) return rc;
                    if (candidate < current) {
                        number = uint16_t(candidate);
                        return 0;
                    }
                }
                candidate = current + 1;
            } else {
                limit -= NumberRange;
                (void)iterator_.reset(line_);
                candidate = 1;
            }
        }
    }

private:
    // The key of the entry the iterator stands on.
    int currentKey(uint32_t& key) const {
        DskParam first = integerCell(1);
        DskParam result{};
        result.header.format = DSKANY;
        if (int rc = iterator_.sendMsg(MsgGetCurrentKey, &first, &result, line_)) return rc;
        if (result.header.format != DSKINTEGER) return KOM_ERR_WRONG_FORMAT;
        key = uint32_t(result.body.integer);
        return 0;
    }

    // Moves the candidate past the numbers the prior version holds, while it
    // stays below the bound.
    int skipPrior(uint32_t& candidate, uint32_t bound) const {
        if (!prior_) return 0;
        while (candidate < bound) {
            DskParam key = integerCell(int32_t(candidate));
            DskObject member;
            if (int rc = prior_->getAtKey(&key, member, line_)) return rc;
            if (member.isNull()) break;
            ++candidate;
        }
        return 0;
    }

    const DskDictionary& numbers_;
    const DskIterator& iterator_;
    const DskDictionary* prior_;
    uint32_t line_;
};

} // namespace

int DskSchema::getNextTransStringNum(uint16_t start, uint16_t& number, uint32_t line) const {
    number = 0;
    DskLocale locale;
    if (int rc = getProperty(PRP_Schema_primaryLocale, locale, line)) return rc;
    if (locale.isNull()) return KOM_ERR_NO_PRIMARY_LOCALE;

    bool versioned = false;
    if (int rc = locale.isVersioned(&versioned, line)) return rc;
    DskDictionary prior;
    if (versioned) {
        DskLocale last;
        if (int rc = locale.getBranchLastObject(last, 0, line)) return rc;
        locale = last;
        DskLocale priorLocale;
        (void)locale.getPriorVersionObject(priorLocale, line);
        // The first version has no prior one: nothing more counts as taken.
        if (!priorLocale.isNull())
            if (int rc = priorLocale.getProperty(PRP_Locale__transStringsByNumber, prior, line))
                return rc;
    }

    DskDictionary numbers;
    if (int rc = locale.getProperty(PRP_Locale__transStringsByNumber, numbers, line)) return rc;
    DskIterator iterator;
    if (int rc = numbers.createIterator(&iterator, line)) return rc;
    NumberSearch search(numbers, iterator, versioned && !prior.isNull() ? &prior : nullptr, line);
    int rc = search.run(start, number);
    (void)iterator.deleteObject(line);
    return rc;
}
