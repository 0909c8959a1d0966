// Conversion of values, fixed records and parameter cells between hosts.
#include <climits>
#include <cstring>

#include "kdi.h"
#include "kdi_internal.h"
#include "kom_log.h"
#include "kos_assert.h"
#include "remap_file.h"

// ---------------------------------------------------------------------------
// The conversion stream

namespace {

uint64_t loadBytes(const uint8_t* p, unsigned bytes, uint8_t order) {
    uint64_t v = 0;
    if (order == KdiBigEndian)
        for (unsigned i = 0; i < bytes; ++i)
            v = (v << 8) | p[i];
    else
        for (unsigned i = bytes; i > 0; --i)
            v = (v << 8) | p[i - 1];
    return v;
}

void storeBytes(uint8_t* p, uint64_t v, unsigned bytes, uint8_t order) {
    if (order == KdiBigEndian)
        for (unsigned i = bytes; i > 0; --i, v >>= 8)
            p[i - 1] = uint8_t(v);
    else
        for (unsigned i = 0; i < bytes; ++i, v >>= 8)
            p[i] = uint8_t(v);
}

// Byte order of a kind for values of several bytes: a description built
// from the table, or a peer's checked at registration, says 1 or 2.
uint8_t orderOf(const KDI_HostDataDescription* host, unsigned kind) {
    return host->types[kind].byteOrder;
}

DskObjectId remapped(const DskObjectId& oid, bool incoming) {
    DskObjectId mapped;
    return mapOidForReplicate(oid, mapped, incoming) ? mapped : oid;
}

} // namespace

KdiStream::KdiStream(const KDI_HostDataDescription* sourceHost, const void* source,
                     unsigned available, const KDI_HostDataDescription* destinationHost,
                     void* destination, unsigned room)
    : sh_(sourceHost), dh_(destinationHost), src_(static_cast<const uint8_t*>(source)),
      dst_(static_cast<uint8_t*>(destination)), srcEnd_(available), dstEnd_(room),
      dstHard_(UINT_MAX) {
    KOS_PRECONDITION(sh_ != nullptr && dh_ != nullptr);
    const KDI_HostDataDescription* local = kdiGetLocalHDDHandle();
    incoming_ = sh_ != local;
    remap_ = sh_ != dh_ && kdiBootstrapReplicate();
    if (!src_) srcEnd_ = 0;
    if (!dst_) dstEnd_ = 0;
}

void KdiStream::limitSource(unsigned limit) {
    if (uint64_t(sc_) + limit < srcEnd_) srcEnd_ = sc_ + limit;
}

void KdiStream::limitDestination(unsigned limit) {
    if (uint64_t(dc_) + limit < dstHard_) dstHard_ = dc_ + limit;
}

unsigned KdiStream::sourceCharSize() const {
    return sh_->types[KdiCharacter].size;
}

unsigned KdiStream::destinationCharSize() const {
    return dh_->types[KdiCharacter].size;
}

bool KdiStream::take(unsigned bytes) {
    if (error_ && !measuring()) return false;
    if (bytes > srcEnd_ - sc_) {
        fail(KdiErrMalformed);
        return false;
    }
    sc_ += bytes;
    return true;
}

uint8_t* KdiStream::put(unsigned bytes) {
    if (error_ && !measuring()) return nullptr;
    if (uint64_t(dc_) + bytes > dstHard_) {
        fail(KdiErrMalformed);
        return nullptr;
    }
    if (!measuring() && uint64_t(dc_) + bytes > dstEnd_) error_ = KdiErrBufferTooSmall;
    uint8_t* p = measuring() ? nullptr : dst_ + dc_;
    dc_ += bytes;
    return p;
}

uint64_t KdiStream::field(unsigned bytes, unsigned kind) {
    const unsigned at = sc_;
    if (!take(bytes)) return 0;
    uint8_t* d = put(bytes);
    const uint64_t v = loadBytes(src_ + at, bytes, orderOf(sh_, kind));
    if (d) storeBytes(d, v, bytes, orderOf(dh_, kind));
    return v;
}

uint8_t KdiStream::byte() {
    const unsigned at = sc_;
    if (!take(1)) return 0;
    uint8_t* d = put(1);
    if (d) *d = src_[at];
    return src_[at];
}

uint16_t KdiStream::u16() {
    return uint16_t(field(2, KdiInt16));
}
uint32_t KdiStream::u32() {
    return uint32_t(field(4, KdiInt32));
}
uint64_t KdiStream::u64() {
    return field(8, KdiInt64);
}
void KdiStream::real4() {
    field(4, KdiReal4);
}
void KdiStream::real8() {
    field(8, KdiReal8);
}

void KdiStream::copy(unsigned bytes) {
    const unsigned at = sc_;
    if (!take(bytes)) return;
    if (uint8_t* d = put(bytes)) std::memcpy(d, src_ + at, bytes);
}

void KdiStream::zero(unsigned bytes) {
    if (!take(bytes)) return;
    fill(bytes);
}

void KdiStream::fill(unsigned bytes) {
    if (uint8_t* d = put(bytes)) std::memset(d, 0, bytes);
}

int KdiStream::text(unsigned count, unsigned* written, bool fixedWidth) {
    if (written) *written = 0;
    const uint64_t sourceBytes = uint64_t(count) * sourceCharSize();
    const uint64_t destinationBytes = uint64_t(count) * destinationCharSize();
    if (sourceBytes > UINT_MAX || destinationBytes > UINT_MAX) {
        fail(KdiErrMalformed);
        return 0;
    }
    const unsigned at = sc_;
    const unsigned start = dc_;
    if (!take(unsigned(sourceBytes))) return 0;
    uint8_t* d = put(unsigned(destinationBytes));
    if (!d) {
        if (written && measuring()) *written = unsigned(destinationBytes);
        return 0;
    }
    if (count == 0) return 0;
    if (copying()) {
        std::memcpy(d, src_ + at, sourceBytes);
        if (written) *written = unsigned(sourceBytes);
        return 0;
    }
    std::memset(d, 0, destinationBytes);
    unsigned n = count;
    unsigned w = 0;
    const int r = _kdiConvertString(sh_, src_ + at, n, dh_, d, w);
    if (w > destinationBytes) w = unsigned(destinationBytes);
    if (!fixedWidth) dc_ = start + w;
    if (written) *written = fixedWidth ? unsigned(destinationBytes) : w;
    return r;
}

int KdiStream::character() {
    const unsigned at = sc_;
    const unsigned ss = sourceCharSize();
    const unsigned ds = destinationCharSize();
    if (!take(ss)) return 0;
    uint8_t* d = put(ds);
    if (!d) return 0;
    if (copying()) {
        std::memcpy(d, src_ + at, ss);
        return 0;
    }
    unsigned sl = 0;
    unsigned dl = 0;
    return _kdiConvertCharacter(sh_, src_ + at, sl, dh_, d, dl);
}

DskObjectId KdiStream::objectId() {
    DskObjectId oid{};
    const unsigned at = sc_;
    if (!take(14)) return oid;
    uint8_t* d = put(14);
    const uint8_t* s = src_ + at;
    oid.classId = uint16_t(loadBytes(s, 2, orderOf(sh_, KdiInt16)));
    oid.instId = uint32_t(loadBytes(s + 2, 4, orderOf(sh_, KdiInt32)));
    oid.parClassId = uint16_t(loadBytes(s + 6, 2, orderOf(sh_, KdiInt16)));
    oid.subLevel = s[8];
    oid.subId = s[9];
    oid.edition = uint32_t(loadBytes(s + 10, 4, orderOf(sh_, KdiInt32)));
    if (remap_) oid = remapped(oid, incoming_);
    if (d) {
        storeBytes(d, oid.classId, 2, orderOf(dh_, KdiInt16));
        storeBytes(d + 2, oid.instId, 4, orderOf(dh_, KdiInt32));
        storeBytes(d + 6, oid.parClassId, 2, orderOf(dh_, KdiInt16));
        d[8] = oid.subLevel;
        d[9] = oid.subId;
        storeBytes(d + 10, oid.edition, 4, orderOf(dh_, KdiInt32));
    }
    return oid;
}

OidKey KdiStream::oidKey() {
    OidKey key{};
    const unsigned at = sc_;
    if (!take(10)) return key;
    uint8_t* d = put(10);
    const uint8_t* s = src_ + at;
    DskObjectId oid{};
    oid.classId = uint16_t(loadBytes(s, 2, orderOf(sh_, KdiInt16)));
    oid.instId = uint32_t(loadBytes(s + 2, 4, orderOf(sh_, KdiInt32)));
    oid.parClassId = uint16_t(loadBytes(s + 6, 2, orderOf(sh_, KdiInt16)));
    oid.subLevel = s[8];
    oid.subId = s[9];
    if (remap_) oid = remapped(oid, incoming_);
    key = OidKey{oid.classId, oid.instId, oid.parClassId, oid.subLevel, oid.subId};
    if (d) {
        storeBytes(d, key.classId, 2, orderOf(dh_, KdiInt16));
        storeBytes(d + 2, key.instId, 4, orderOf(dh_, KdiInt32));
        storeBytes(d + 6, key.parClassId, 2, orderOf(dh_, KdiInt16));
        d[8] = key.subLevel;
        d[9] = key.subId;
    }
    return key;
}

ShortDskObjectId KdiStream::shortObjectId() {
    ShortDskObjectId id{};
    const unsigned at = sc_;
    if (!take(6)) return id;
    uint8_t* d = put(6);
    const uint8_t* s = src_ + at;
    DskObjectId oid{};
    oid.classId = uint16_t(loadBytes(s, 2, orderOf(sh_, KdiInt16)));
    oid.instId = uint32_t(loadBytes(s + 2, 4, orderOf(sh_, KdiInt32)));
    if (remap_) oid = remapped(oid, incoming_);
    id = ShortDskObjectId{oid.classId, oid.instId};
    if (d) {
        storeBytes(d, id.classId, 2, orderOf(dh_, KdiInt16));
        storeBytes(d + 2, id.instId, 4, orderOf(dh_, KdiInt32));
    }
    return id;
}

unsigned KdiStream::terminatedLength() const {
    const unsigned size = sourceCharSize();
    unsigned chars = 0;
    for (unsigned at = sc_; srcEnd_ - at >= size; at += size) {
        ++chars;
        bool nul = true;
        for (unsigned i = 0; i < size; ++i)
            nul = nul && src_[at + i] == 0;
        if (nul) return chars;
    }
    return 0;
}

bool KdiStream::localSourceU32(unsigned position, uint32_t& value) const {
    if (uint64_t(position) + 4 > srcEnd_) return false;
    value = uint32_t(loadBytes(src_ + position, 4, orderOf(sh_, KdiInt32)));
    return true;
}

bool KdiStream::localDestinationU32(unsigned position, uint32_t& value) const {
    if (error_ || uint64_t(position) + 4 > dc_) return false;
    value = uint32_t(loadBytes(dst_ + position, 4, orderOf(dh_, KdiInt32)));
    return true;
}

void KdiStream::patchU16(unsigned position, uint16_t value) {
    if (!error_ && uint64_t(position) + 2 <= dc_)
        storeBytes(dst_ + position, value, 2, orderOf(dh_, KdiInt16));
}

void KdiStream::patchU32(unsigned position, uint32_t value) {
    if (!error_ && uint64_t(position) + 4 <= dc_)
        storeBytes(dst_ + position, value, 4, orderOf(dh_, KdiInt32));
}

// ---------------------------------------------------------------------------
// Helpers shared with the object converters

uint16_t kdiLoadU16(const KDI_HostDataDescription* host, const void* p) {
    return uint16_t(loadBytes(static_cast<const uint8_t*>(p), 2, orderOf(host, KdiInt16)));
}

uint32_t kdiLoadU32(const KDI_HostDataDescription* host, const void* p) {
    return uint32_t(loadBytes(static_cast<const uint8_t*>(p), 4, orderOf(host, KdiInt32)));
}

void kdiStoreU32(const KDI_HostDataDescription* host, void* p, uint32_t value) {
    storeBytes(static_cast<uint8_t*>(p), value, 4, orderOf(host, KdiInt32));
}

DskObjectId kdiLocalObjectId(const KDI_HostDataDescription* sourceHost,
                             const KDI_HostDataDescription* destinationHost, const void* p) {
    const auto* s = static_cast<const uint8_t*>(p);
    DskObjectId oid{};
    oid.classId = kdiLoadU16(sourceHost, s);
    oid.instId = kdiLoadU32(sourceHost, s + 2);
    oid.parClassId = kdiLoadU16(sourceHost, s + 6);
    oid.subLevel = s[8];
    oid.subId = s[9];
    oid.edition = kdiLoadU32(sourceHost, s + 10);
    if (sourceHost != destinationHost && sourceHost != kdiGetLocalHDDHandle() &&
        kdiBootstrapReplicate())
        oid = remapped(oid, true);
    return oid;
}

OidKey kdiLocalOidKey(const KDI_HostDataDescription* sourceHost,
                      const KDI_HostDataDescription* destinationHost, const void* p) {
    uint8_t full[14] = {};
    std::memcpy(full, p, 10);
    const DskObjectId oid = kdiLocalObjectId(sourceHost, destinationHost, full);
    return OidKey{oid.classId, oid.instId, oid.parClassId, oid.subLevel, oid.subId};
}

// ---------------------------------------------------------------------------
// Record bodies

namespace {

bool stopped(const KdiStream& st) {
    return !st.ok() && !st.measuring();
}

void dskHandleEx(KdiStream& st) {
    st.u16();
    st.u32();
    st.u32();
    st.u32();
    st.u64();
}

void objectVersion(KdiStream& st) {
    st.shortObjectId();
    st.u32();
}

void versionInfo(KdiStream& st) {
    objectVersion(st);
    st.u32();
    st.u32();
}

void notifyHdr(KdiStream& st) {
    st.u64();
    for (int i = 0; i < 5; ++i)
        st.u32();
    st.u16();
    st.u16();
    for (int i = 0; i < 3; ++i)
        st.objectId();
    dskHandleEx(st);
    st.u16();
    st.u16();
    st.u16();
}

void dskDecimal(KdiStream& st) {
    st.byte();
    st.byte();
    for (int i = 0; i < 5; ++i)
        st.u16();
    st.byte();
    st.byte();
}

void propertyDesc(KdiStream& st) {
    st.byte();
    st.u16();
    st.u32();
    st.u32();
    for (int i = 0; i < 4; ++i)
        st.u16();
    for (int i = 0; i < 4; ++i)
        st.byte();
    st.shortObjectId();
}

// A length word (characters) and the text; the text takes at most maxBytes
// on either side. The word gets the characters the destination holds.
void dskString(KdiStream& st, unsigned maxBytes) {
    const unsigned lengthAt = st.destinationPosition();
    const uint16_t length = st.u16();
    if (stopped(st)) return;
    if (uint64_t(length) * st.sourceCharSize() > maxBytes ||
        uint64_t(length) * st.destinationCharSize() > maxBytes) {
        st.fail(KdiErrMalformed);
        return;
    }
    unsigned written = 0;
    st.text(length, &written, false);
    if (!st.copying()) st.patchU16(lengthAt, uint16_t(written / st.destinationCharSize()));
}

void dskBinary(KdiStream& st, unsigned maxBytes) {
    const uint16_t length = st.u16();
    if (stopped(st)) return;
    if (length > maxBytes) {
        st.fail(KdiErrMalformed);
        return;
    }
    st.copy(length);
}

template <class Element> void countedList(KdiStream& st, unsigned maxEntries, Element element) {
    const uint16_t count = st.u16();
    if (stopped(st)) return;
    if (count > maxEntries) {
        st.fail(KdiErrMalformed);
        return;
    }
    for (unsigned i = 0; i < count && !stopped(st); ++i)
        element(st);
}

void oidKeyList(KdiStream& st) {
    countedList(st, DSKOIDKEYLIST_MAX_ENTRIES, [](KdiStream& s) { s.oidKey(); });
}
void shortOidList(KdiStream& st) {
    countedList(st, DSKSHORTOIDLIST_MAX_ENTRIES, [](KdiStream& s) { s.shortObjectId(); });
}
void wordList(KdiStream& st, unsigned maxEntries) {
    countedList(st, maxEntries, [](KdiStream& s) { s.u32(); });
}

// A text and its NUL, characters of the source; its address word is written 0.
void terminatedText(KdiStream& st) {
    const unsigned chars = st.terminatedLength();
    if (chars == 0) {
        st.fail(KdiErrMalformed);
        return;
    }
    st.text(chars, nullptr, false);
}

void featureNameHandle(KdiStream& st) {
    st.zero(4); // the address of the text: the text follows
    st.zero(4); // the handle
    terminatedText(st);
}

// Lengths after a variable record: consumed and written, or the room needed.
int finish(const KdiStream& st, unsigned& sourceLength, unsigned& destinationLength) {
    if (st.ok()) {
        sourceLength = st.sourcePosition();
        destinationLength = st.destinationPosition();
        return 0;
    }
    sourceLength = 0;
    destinationLength = st.measuring() ? st.neededLength() : 0;
    return st.error();
}

void requireDifferent(const KDI_HostDataDescription* a, const KDI_HostDataDescription* b) {
    KOS_ASSERT_MSG("Precondition contract violated", a != b);
}

template <class Body>
int fixedRecord(const KDI_HostDataDescription* sh, const void* source, unsigned& sourceLength,
                const KDI_HostDataDescription* dh, void* destination, unsigned& destinationLength,
                unsigned size, Body body) {
    requireDifferent(sh, dh);
    KdiStream st(sh, source, size, dh, destination, size);
    body(st);
    sourceLength = st.sourcePosition();
    destinationLength = st.destinationPosition();
    return st.error();
}

template <class Body>
int variableRecord(const KDI_HostDataDescription* sh, const void* source, unsigned& sourceLength,
                   const KDI_HostDataDescription* dh, void* destination,
                   unsigned& destinationLength, Body body) {
    requireDifferent(sh, dh);
    KdiStream st(sh, source, sourceLength, dh, destination, destinationLength);
    body(st);
    return finish(st, sourceLength, destinationLength);
}

} // namespace

#define KDI_FIXED(name, size, ...)                                                                 \
    KDI_CONVERTER(name) {                                                                          \
        return fixedRecord(sourceHost, source, sourceLength, destinationHost, destination,         \
                           destinationLength, size, [](KdiStream& st) { __VA_ARGS__; });           \
    }

#define KDI_VARIABLE(name, ...)                                                                    \
    KDI_CONVERTER(name) {                                                                          \
        return variableRecord(sourceHost, source, sourceLength, destinationHost, destination,      \
                              destinationLength, [](KdiStream& st) { __VA_ARGS__; });              \
    }

KDI_FIXED(_kdiConvertUInt16, 2, st.u16())
KDI_FIXED(_kdiConvertInt16, 2, st.u16())
KDI_FIXED(_kdiConvertUInt32, 4, st.u32())
KDI_FIXED(_kdiConvertInt32, 4, st.u32())
KDI_FIXED(_kdiConvertUInt64, 8, st.u64())
KDI_FIXED(_kdiConvertInt64, 8, st.u64())
KDI_FIXED(_kdiConvertReal4, 4, st.real4())
KDI_FIXED(_kdiConvertReal8, 8, st.real8())
KDI_FIXED(_kdiConvertDskObjectId, 14, st.objectId())
KDI_FIXED(_kdiConvertOidKey, 10, st.oidKey())
KDI_FIXED(_kdiConvertShortDskObjectId, 6, st.shortObjectId())
KDI_FIXED(_kdiConvertObjectVersion, 10, objectVersion(st))
KDI_FIXED(_kdiConvertVersionInfo, 18, versionInfo(st))
KDI_FIXED(_kdiConvertDskHandle, 6, st.u16(); st.u32())
KDI_FIXED(_kdiConvertDskHandleEx, 22, dskHandleEx(st))
KDI_FIXED(_kdiConvertDskHeader, 4, st.u16(); st.byte(); st.byte())
KDI_FIXED(_kdiConvertNotifyHdr, 102, notifyHdr(st))
KDI_FIXED(_kdiConvertDskPoint, 8, st.u32(); st.u32())
KDI_FIXED(_kdiConvertBinaryBlockPtr, 16, for (int i = 0; i < 4; ++i) st.u32())
KDI_FIXED(_kdiConvertCharBlockPtr, 16, for (int i = 0; i < 4; ++i) st.u32())
KDI_FIXED(_kdiConvertKomClassFeature, 4, st.u16(); st.u16())
KDI_FIXED(_kdiConvertKomInterfaceFeature, 4, st.u16(); st.u16())
KDI_FIXED(_kdiConvertKomPrimFeature, 6, st.u16(); st.u16(); st.u16())
KDI_FIXED(_kdiConvertKomClassFeatureLevelHandle, 9, st.u16(); st.u16(); st.byte(); st.zero(4))
KDI_FIXED(_kdiConvertDskTime, 4, st.u32())
KDI_FIXED(_kdiConvertDskDate, 4, st.u32())
KDI_FIXED(_kdiConvertDskTimeStamp, 8, st.u32(); st.u32())
KDI_FIXED(_kdiConvertDskDecimal, 14, dskDecimal(st))
KDI_FIXED(_kdiConvertKomPropertyDesc, 29, propertyDesc(st))
KDI_FIXED(_kdiConvertDbControlInfo, 129, st.byte(); st.u32(); st.u32(); st.u32(); st.copy(116))
KDI_FIXED(_kdiConvertDbMethodDesc, 8, st.u32(); st.u32())

KDI_VARIABLE(_kdiConvertOidKeyList, oidKeyList(st))
KDI_VARIABLE(_kdiConvertShortDskObjectIdList, shortOidList(st))
KDI_VARIABLE(_kdiConvertDskParamList, wordList(st, DSKPARAMLIST_MAX_ENTRIES))
KDI_VARIABLE(_kdiConvertDskBufferList, wordList(st, DSKBUFFERLIST_MAX_ENTRIES))
KDI_VARIABLE(_kdiConvertIntegerList, wordList(st, DSKINTEGERLIST_MAX_ENTRIES))
KDI_VARIABLE(_kdiConvertDskString, dskString(st, DSKSTRING_MAX_LENGTH))
KDI_VARIABLE(_kdiConvertDskBinary, dskBinary(st, DSKBINARY_MAX_LENGTH))
KDI_VARIABLE(_kdiConvertDskStringBlock, st.u32(); dskString(st, DSKSTRINGBLOCK_MAX_LENGTH))
KDI_VARIABLE(_kdiConvertKomFeatureNameHandle, featureNameHandle(st))

KDI_CONVERTER(_kdiConvertNotificationInfo) {
    requireDifferent(sourceHost, destinationHost);
    unsigned sl = 0;
    unsigned dl = 0;
    _kdiConvertNotifyHdr(sourceHost, source, sl, destinationHost, destination, dl);
    constexpr unsigned cellSize = 4 + SHORTDSKPARAM_STORED_BODY_SIZE;
    unsigned cellSource = cellSize;
    unsigned cellDestination = cellSize;
    const int r = kdiConvertDskParam(sourceHost, static_cast<const uint8_t*>(source) + sl,
                                     cellSource, destinationHost,
                                     static_cast<uint8_t*>(destination) + dl, cellDestination);
    sourceLength = sl + cellSize;
    destinationLength = dl + cellSize;
    return r;
}

// ---------------------------------------------------------------------------
// Parameter cells

KDI_CONVERTER(kdiConvertDskParam) {
    static const char* const op = "kdiConvertDskParam";
    KdiStream st(sourceHost, source, sourceLength, destinationHost, destination, destinationLength);
    const uint16_t format = st.u16();
    const uint8_t usage = st.byte();
    st.byte();
    if (stopped(st)) return finish(st, sourceLength, destinationLength);

    // Texts and bytes of formats 1, 25 and 33 follow the body's words inline;
    // every other body lies within the stored body.
    if (format != DSKCSTRING && format != DSKKELPSTRING && format != DSKKELPBINARY) {
        st.limitSource(DSKPARAM_STORED_BODY_SIZE);
        st.limitDestination(DSKPARAM_STORED_BODY_SIZE);
    }
    switch (format) {
    case 0:
    case DSKANY:
    case DSKNULL:
        break;
    case DSKCSTRING:
        st.zero(4);
        terminatedText(st);
        break;
    case DSKSTRING:
        dskString(st, DSKSTRING_MAX_LENGTH);
        break;
    case DSKOBJECTID:
        st.objectId();
        break;
    case DSKINTEGER:
    case DSKDATE:
    case DSKTIME:
        st.u32();
        break;
    case DSKCHARACTER:
        st.character();
        break;
    case DSKBOOLEAN:
        st.byte();
        break;
    case DSKPOINT:
    case DSKTIMESTAMP:
        st.u32();
        st.u32();
        break;
    case DSKOIDKEYLIST:
        oidKeyList(st);
        break;
    case DSKINTEGERLIST:
        wordList(st, DSKINTEGERLIST_MAX_ENTRIES);
        break;
    case DSKBINARY:
        dskBinary(st, DSKBINARY_MAX_LENGTH);
        break;
    case DSKSHORTOIDLIST:
        shortOidList(st);
        break;
    case DSKCHARBLOCKPOINTER:
    case DSKBINARYBLOCKPOINTER:
        for (int i = 0; i < 4; ++i)
            st.u32();
        break;
    case DSKCLASSFEATURE:
    case DSKINTERFACEFEATURE:
        st.u16();
        st.u16();
        break;
    case DSKDECIMAL:
        dskDecimal(st);
        break;
    case DSKREAL:
        st.real4();
        break;
    case DSKREAL8:
        st.real8();
        break;
    case DSKSTRINGBLOCK:
        st.u32();
        dskString(st, DSKSTRINGBLOCK_MAX_LENGTH);
        break;
    case DSKSHORTOBJECTID:
        st.shortObjectId();
        break;
    case DSKKELPSTRING:
        st.u32();
        if (usage < USAGE_OUTPUT) {
            const unsigned lengthAt = st.destinationPosition();
            const uint32_t length = st.u32();
            unsigned written = 0;
            if (!stopped(st)) st.text(length, &written, false);
            if (!st.copying()) st.patchU32(lengthAt, written / st.destinationCharSize());
        }
        break;
    case DSKKELPBINARY:
        st.u32();
        if (usage < USAGE_OUTPUT) {
            const uint32_t length = st.u32();
            if (!stopped(st)) st.copy(length);
        }
        break;
    case DSKPROPERTYDESC:
        if (st.copying())
            st.copy(DSKPROPERTYDESC_SIZE);
        else
            propertyDesc(st);
        break;
    case DSKCLASSFEATURELEVEL:
        st.u16();
        st.u16();
        st.byte();
        st.zero(4);
        break;
    case DSKREAL16:
        // Held as an 8-byte real here; no conversion to another host.
        if (st.copying()) {
            st.copy(8);
            break;
        }
        [[fallthrough]];
    default:
        if (!st.ok()) return finish(st, sourceLength, destinationLength);
        if (format == DSKPARAMLIST)
            komLog("%s: DSKPARAMLIST conversion not implemented", op);
        else if (format == DSKBUFFERLIST)
            komLog("%s: DSKBUFFERLIST conversion not implemented", op);
        else
            komLog("%s: conversion not implemented (%d)", op, int(format));
        sourceLength = 4;
        destinationLength = 4;
        return KdiErrNotConvertible;
    }
    return finish(st, sourceLength, destinationLength);
}
