// DskObject: identity, creation and deletion, messages, locks and versions.
// The property members are in dsk_object_properties.cpp.
#include "dsk_object.h"

#include <cstring>

#include "kom.h"
#include "kom_coll.h"
#include "proxy_cells.h"

namespace {

// The system classes 1 to 768 as user schemas number them.
constexpr uint16_t FoldedClassesFirst = 1280;
constexpr uint16_t FoldedClassesLast = 2047;
constexpr uint16_t FoldedClassesOffset = 1279;

uint16_t foldClassNumber(uint16_t number) {
    return number >= FoldedClassesFirst && number <= FoldedClassesLast
               ? uint16_t(number - FoldedClassesOffset)
               : number;
}

// Class and instance of a short identifier, the rest zero.
DskObjectId fromShort(const ShortDskObjectId& oid) {
    DskObjectId full{};
    full.classId = oid.classId;
    full.instId = oid.instId;
    return full;
}

DskParam emptyCell(PFormat format) {
    return proxy_cells::valueCell(format, USAGE_OUTPUT);
}

// Messages of the object the proxy's own members send.
constexpr const char* MsgIsSystemObject = "isSystemObject";
constexpr const char* MsgIsSystemBasic = "isSystemBasic";
constexpr const char* MsgMakeVersionOf = "makeVersionOf";
constexpr const char* PropSystemBasic = "_systemBasic";

// Database message of the first instance of the receiver's class.
constexpr uint32_t DbObjectRequests = 1;
constexpr uint32_t DbFirstInstance = 1;

// Creation lifetimes of komCreateObject.
constexpr uint8_t AsClassSays = 0;
constexpr uint8_t CreateTransient = 1;
constexpr uint8_t CreateSharedTransient = 3;

// The highest version number.
constexpr uint32_t LastVersionNumber = 0xFFFFFFFFu;

} // namespace

// ---- PropertyRef ----------------------------------------------------------------

PropertyRef::PropertyRef(const KomClassFeatureLevel& feature) {
    setFeatureCell(cell_, feature);
}

PropertyRef::PropertyRef(const char* name) {
    cell_.header = {DSKCSTRING, USAGE_INPUT, 0};
    cell_.body.pText = const_cast<char*>(name);
}

PropertyRef::PropertyRef(uint16_t classNo, uint16_t featureNo) {
    cell_.header = {DSKCLASSFEATURE, USAGE_INPUT, 0};
    cell_.body.classFeature = {classNo, featureNo};
}

PropertyRef::PropertyRef(const DskParam& cell) : cell_(cell) {}

// ---- identity -------------------------------------------------------------------

DskObject::DskObject() noexcept = default;

DskObject::DskObject(const DskObjectId* oid) noexcept {
    if (oid) oid_ = *oid;
}

DskObject::DskObject(const DskObjectId& oid) noexcept : oid_(oid) {}

DskObject::DskObject(const OidKey& key) noexcept {
    oid_ = {key.classId, key.instId, key.parClassId, key.subLevel, key.subId, 0};
}

DskObject::DskObject(const ShortDskObjectId& oid) noexcept : oid_(fromShort(oid)) {}

DskObject::DskObject(uint16_t classNumber) noexcept {
    setOidClassNumber(oid_, classNumber);
}

DskObject::DskObject(const DskObject& other) noexcept : KomObj(other), oid_(other.oid_) {}

DskObject& DskObject::operator=(const DskObject& other) noexcept {
    oid_ = other.oid_;
    return *this;
}

DskObject::~DskObject() = default;

uint16_t DskObject::getClassNumber() const {
    return classNumberOf(lifetimeClassIdOf(oid_));
}

void DskObject::makeOidNull() {
    oid_ = DskObjectId{};
}

bool DskObject::isEqual(const DskObject& other) const {
    return oidsEqual(oid_, other.oid_);
}

bool DskObject::isEqual(const KomObj& other) const {
    if (this == &other) return true;
    const auto* proxy = dynamic_cast<const DskObject*>(&other);
    return proxy && isEqual(*proxy);
}

uint32_t DskObject::hash() const {
    return uint32_t(classNumberOf(oid_.classId)) * 40503u ^ oid_.instId;
}

uint32_t DskObject::hashNumber() const {
    return oid_.instId;
}

bool DskObject::isProxyObject() const {
    return true;
}

bool DskObject::isTransient() const {
    return isTransientOid(oid_);
}

bool DskObject::isSharedTransient() const {
    return isSharedTransientOid(oid_);
}

bool DskObject::isNonSharedTransient() const {
    return hasTransientClassId(oid_);
}

bool DskObject::isValid(uint32_t line) const {
    if (isNull()) return false;
    uint32_t edition = 0;
    return komGetLatestEdition(nullptr, &oid_, &edition, line) == 0 && edition != 0;
}

void DskObject::makeTransient() {
    makeOidTransient(oid_);
}

void DskObject::makeSharedTransient() {
    makeOidSharedTransient(oid_);
}

void DskObject::setCls(uint16_t classNumber) {
    oid_.classId = classIdWithLifetime(classNumber, classIdLifetime(oid_.classId));
}

bool DskObject::isA(uint16_t classNumber) const {
    return foldClassNumber(getClassNumber()) == foldClassNumber(classNumber);
}

int DskObject::isKindOf(uint16_t classNumber, bool& answer, uint32_t line) const {
    uint32_t isKind = 0;
    int rc = komIsKindOf(nullptr, &oid_, classNumber, &isKind, line);
    if (rc == 0) answer = isKind != 0;
    return rc;
}

int DskObject::askBoolean(const char* message, bool& answer, uint32_t line) const {
    DskParam result = emptyCell(DSKBOOLEAN);
    int rc = sendMsg(message, nullptr, &result, line);
    if (rc == 0) answer = result.body.boolean != 0;
    return rc;
}

int DskObject::isSystemObject(bool& answer, uint32_t line) const {
    return askBoolean(MsgIsSystemObject, answer, line);
}

int DskObject::isSystemBasic(bool& answer, uint32_t line) const {
    return askBoolean(MsgIsSystemBasic, answer, line);
}

int DskObject::setSystemBasic(bool value, uint32_t line) {
    return setProperty(PropSystemBasic, value, line);
}

// ---- creation, deletion, buffers ----------------------------------------------------

int DskObject::createObject(uint32_t line) {
    return komCreateObject(nullptr, &oid_, AsClassSays, nullptr, nullptr, line);
}

int DskObject::createTransientObject(uint32_t line) {
    makeTransient();
    return komCreateObject(nullptr, &oid_, CreateTransient, nullptr, nullptr, line);
}

int DskObject::createSharedTransientObject(uint32_t line) {
    makeSharedTransient();
    return komCreateObject(nullptr, &oid_, CreateSharedTransient, nullptr, nullptr, line);
}

int DskObject::deleteObject(uint32_t line) {
    return deleteObject(nullptr, nullptr, line);
}

int DskObject::deleteObject(DskParam* parameters, DskParam* result, uint32_t line) {
    return komDeleteObject(nullptr, &oid_, parameters, result, line);
}

int DskObject::cloneObject(DskObject& clone, uint16_t classNumber, bool transient, bool copy,
                           uint32_t line) {
    DskBuffer* buffer = nullptr;
    int rc = komCloneObject(nullptr, &oid_, &buffer, classNumber, transient, copy, line);
    if (rc == 0 && buffer) clone.setOid(buffer->oid);
    return rc;
}

int DskObject::getBufferEdition(uint32_t& edition, uint32_t line) {
    int rc = komGetBufferEdition(nullptr, &oid_, line);
    if (rc == 0) edition = oid_.edition;
    return rc;
}

int DskObject::clearBuffer(uint32_t line) {
    return komClearBuffers(nullptr, &oid_, line);
}

int DskObject::classFirstOid(DskObjectId& first, uint32_t line) const {
    DskParam result = emptyCell(DSKSHORTOBJECTID);
    int rc = sendDbMsg(DbObjectRequests, DbFirstInstance, nullptr, &result, line);
    if (rc) return rc;
    if (result.header.format == DSKOBJECTID)
        first = result.body.oid;
    else if (result.header.format == DSKSHORTOBJECTID)
        first = fromShort(result.body.shortOid);
    else
        return KOM_ERR_WRONG_FORMAT;
    return 0;
}

int DskObject::storeOnDisk() {
    return 0;
}

// ---- messages ---------------------------------------------------------------------

int DskObject::sendMsg(const char* name, DskParam* parameters, DskParam* result,
                       uint32_t line) const {
    PropertyRef message(name);
    return komSendMsg(nullptr, &oid_, message.cell(), parameters, result, line);
}

int DskObject::sendMsg(const char* name, uint32_t line) const {
    return sendMsg(name, nullptr, nullptr, line);
}

int DskObject::sendOne(const char* name, DskParam& parameter, uint32_t line) const {
    parameter.header.usage = USAGE_INPUT;
    return sendMsg(name, &parameter, nullptr, line);
}

int DskObject::sendMsg(const char* name, int32_t parameter, uint32_t line) const {
    DskParam cell = emptyCell(DSKINTEGER);
    cell.body.integer = parameter;
    return sendOne(name, cell, line);
}

int DskObject::sendMsg(const char* name, bool parameter, uint32_t line) const {
    DskParam cell = emptyCell(DSKBOOLEAN);
    cell.body.boolean = parameter ? 1 : 0;
    return sendOne(name, cell, line);
}

int DskObject::sendMsg(const char* name, const char* parameter, uint32_t line) const {
    DskParam cell = emptyCell(DSKCSTRING);
    cell.body.pText = const_cast<char*>(parameter);
    return sendOne(name, cell, line);
}

int DskObject::sendMsg(const char* name, const DskObject& parameter, uint32_t line) const {
    DskParam cell = emptyCell(DSKOBJECTID);
    cell.body.oid = parameter.getOid();
    return sendOne(name, cell, line);
}

int DskObject::sendMsg(const KomClassFeatureLevel& method, DskParam* parameters, DskParam* result,
                       uint32_t line) const {
    PropertyRef message(method);
    return komSendMsg(nullptr, &oid_, message.cell(), parameters, result, line);
}

int DskObject::sendMsg(const KomClassFeatureLevel& method, const DskObject& parameter,
                       uint32_t line) const {
    DskParam cell = emptyCell(DSKOBJECTID);
    cell.header.usage = USAGE_INPUT;
    cell.body.oid = parameter.getOid();
    return sendMsg(method, &cell, nullptr, line);
}

int DskObject::sendUpdMsg(const char* name, const DskObject* argument, uint32_t line) const {
    DskParam cell = emptyCell(DSKOBJECTID);
    if (argument) cell.body.oid = argument->getOid();
    return sendOne(name, cell, line);
}

int DskObject::sendDbMsg(uint32_t group, uint32_t number, DskParam* parameters, DskParam* result,
                         uint32_t line) const {
    DskParam message;
    setDbMessageCell(message, group, number);
    return komSendDbMsg(nullptr, &oid_, &message, parameters, result, line);
}

// ---- locks --------------------------------------------------------------------------

int DskObject::lockObject(uint8_t lockType, uint8_t duration, uint32_t line) const {
    uint32_t locked = 0;
    return komLockObject(nullptr, &oid_, lockType, duration, 0, 1, &locked, line);
}

int DskObject::unlockObject(uint32_t line) const {
    return komUnlockObject(nullptr, &oid_, line);
}

bool DskObject::isLockedByMeWith(uint8_t lockType, uint32_t line) const {
    uint8_t held = 0, duration = 0;
    DskObjectId owner{};
    return komGetLockStatus(nullptr, &oid_, &held, &duration, &owner, line) == 0 && held != 0 &&
           held >= lockType;
}

bool DskObject::isLockedByMe(uint32_t line) const {
    return isLockedByMeWith(1, line);
}

// ---- versions -----------------------------------------------------------------------

int DskObject::versionNumber(uint32_t& version, uint32_t line) const {
    DskBuffer* buffer = nullptr;
    int rc = komGetObjectBuffer(nullptr, &oid_, &buffer, line);
    if (rc) return rc;
    if (!buffer) return KOM_ERR_OBJECT_NOT_FOUND;
    version = buffer->versionInfo.objectVersion.version;
    return 0;
}

int DskObject::isVersioned(bool* answer, uint32_t line) const {
    uint32_t version = 0;
    int rc = versionNumber(version, line);
    if (rc == 0 && answer) *answer = version != 0;
    return rc;
}

int DskObject::isLatestVersion(bool* answer, uint32_t line) const {
    return komIsLatestVersion(nullptr, &oid_, answer, line);
}

int DskObject::getVersion(uint32_t& version, uint32_t line) const {
    return versionNumber(version, line);
}

int DskObject::getNextVersionObject(DskObject& next, uint32_t line) const {
    uint32_t version = 0;
    if (int rc = versionNumber(version, line)) return rc;
    next.makeOidNull();
    if (version == 0 || version == LastVersionNumber) return 0;
    DskObjectId found{};
    int rc = komGetBranchObject(nullptr, &oid_, 0, version + 1, &found, line);
    if (rc == 0) next.setOid(found);
    return rc;
}

int DskObject::getPriorVersionObject(DskObject& prior, uint32_t line) const {
    uint32_t version = 0;
    if (int rc = versionNumber(version, line)) return rc;
    prior.makeOidNull();
    if (version <= 1) return 0;
    DskObjectId found{};
    int rc = komGetBranchObject(nullptr, &oid_, 0, version - 1, &found, line);
    if (rc == 0) prior.setOid(found);
    return rc;
}

int DskObject::getBranchLastObject(DskObject& last, uint16_t branch, uint32_t line) const {
    DskObjectId found{};
    int rc = komGetBranchLastObject(nullptr, &oid_, branch, &found, line);
    if (rc == 0) last.setOid(found);
    return rc;
}

int DskObject::getBranchObjects(KomColl& objects, uint16_t branch, uint32_t line) const {
    // The cell goes back as the object manager left it: a call with the more
    // byte set continues after the batch it holds.
    DskParam cell{};
    cell.header.format = DSKSHORTOIDLIST;
    do {
        if (int rc = komGetBranchObjects(nullptr, &oid_, branch, &cell, line)) return rc;
        const ShortDskObjectIdList& list = cell.body.shortOidList;
        uint32_t count =
            list.count < DSKSHORTOIDLIST_MAX_ENTRIES ? list.count : DSKSHORTOIDLIST_MAX_ENTRIES;
        for (uint32_t i = 0; i < count; ++i) {
            auto* proxy = new DskObject(list.oids[i]);
            if (!proxy) return KOM_ERR_NO_MEMORY;
            if (!objects.add(proxy)) {
                delete proxy;
                return KOM_ERR_NO_MEMORY;
            }
        }
        // A batch without entries cannot move the walk on.
        if (count == 0) break;
    } while (cell.header.more);
    return 0;
}

int DskObject::createVersion(DskObject& newVersion, uint32_t line) const {
    DskObjectId made{};
    int rc = komCreateVersion(nullptr, &oid_, &made, line);
    if (rc == 0) newVersion.setOid(made);
    return rc;
}

int DskObject::makeVersionOf(const DskObject& later, uint32_t line) const {
    return sendMsg(MsgMakeVersionOf, later, line);
}

int DskObject::makeLatestVersionIfAny(uint32_t line) {
    // Each step moves to a higher version number, so the walk ends.
    for (;;) {
        bool latest = true;
        if (int rc = isLatestVersion(&latest, line)) return rc;
        if (latest) return 0;
        DskObject next;
        if (int rc = getNextVersionObject(next, line)) return rc;
        if (next.isNull() || next.isEqual(*this)) return 0;
        oid_ = next.getOid();
    }
}

int makeLatestVersionIfAny(DskObject& proxy) {
    return proxy.makeLatestVersionIfAny(0);
}
