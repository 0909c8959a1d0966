#include "fake_kernel_agents.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "kom.h"
#include "kom_exception.h"
#include "kom_params.h"

namespace kelptest {

// ---- descriptions ---------------------------------------------------------------

std::string describeOid(const DskObjectId* oid) {
    if (!oid) return "-";
    return std::to_string(oid->classId) + "." + std::to_string(oid->instId);
}

std::string describeCell(const DskParam* cell) {
    if (!cell) return "-";
    const DskBytes& body = cell->body;
    switch (cell->header.format) {
    case DSKCSTRING:
    case DSKSTRING:
    case DSKCHARBLOCKPOINTER:
    case DSKKELPSTRING: {
        const char* text = nullptr;
        uint32_t length = 0;
        if (paramGetString(cell, text, length)) return "#text?";
        return "\"" + std::string(text ? text : "", text ? length : 0) + "\"";
    }
    case DSKINTEGER:
        return std::to_string(body.integer);
    case DSKBOOLEAN:
        return body.boolean ? "true" : "false";
    case DSKCHARACTER:
        return std::string("'") + body.character + "'";
    case DSKOBJECTID:
        return describeOid(&body.oid);
    case DSKSHORTOBJECTID:
        return std::to_string(body.shortOid.classId) + "." + std::to_string(body.shortOid.instId);
    case DSKCLASSFEATURE:
        return std::to_string(body.classFeature.classNo) + ":" +
               std::to_string(body.classFeature.featureNo);
    case DSKCLASSFEATURELEVEL:
        return std::to_string(body.classFeatureLevel.classNo) + ":" +
               std::to_string(body.classFeatureLevel.featureNo) + ":" +
               std::to_string(body.classFeatureLevel.level);
    case DSKDBMESSAGEID: {
        uint32_t group, number;
        std::memcpy(&group, body.bytes, 4);
        std::memcpy(&number, body.bytes + 4, 4);
        return "db(" + std::to_string(group) + "," + std::to_string(number) + ")";
    }
    default:
        return "#" + std::to_string(cell->header.format);
    }
}

namespace {

std::string join(std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += ",";
        text += part;
    }
    return text;
}

std::string num(uint64_t value) {
    return std::to_string(value);
}

std::string line(uint32_t value) {
    return "line=" + std::to_string(value);
}

// The key of a feature cell in an object's properties.
std::string featureKey(const DskParam* feature) {
    if (!feature) return "-";
    switch (feature->header.format) {
    case DSKCLASSFEATURE:
        return std::to_string(feature->body.classFeature.classNo) + ":" +
               std::to_string(feature->body.classFeature.featureNo);
    case DSKCLASSFEATURELEVEL:
        return std::to_string(feature->body.classFeatureLevel.classNo) + ":" +
               std::to_string(feature->body.classFeatureLevel.featureNo);
    case DSKINTEGER:
        return "#" + std::to_string(feature->body.integer);
    default: {
        const char* text = nullptr;
        uint32_t length = 0;
        if (paramGetString(feature, text, length)) return "?";
        return std::string(text ? text : "", text ? length : 0);
    }
    }
}

std::string objectKey(const DskObjectId& oid) {
    return std::to_string(classNumberOf(lifetimeClassIdOf(oid))) + "." + std::to_string(oid.instId);
}

bool isTextFormat(PFormat format) {
    return format == DSKCSTRING || format == DSKSTRING || format == DSKCHARBLOCKPOINTER ||
           format == DSKKELPSTRING;
}

bool isBytesFormat(PFormat format) {
    return format == DSKBINARY || format == DSKBINARYBLOCKPOINTER || format == DSKKELPBINARY;
}

} // namespace

// ---- CallLog --------------------------------------------------------------------

void CallLog::record(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock_);
    if (recording_) calls_.push_back(call);
}

std::vector<std::string> CallLog::calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

std::vector<std::string> CallLog::callsOf(const std::string& operation) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> found;
    for (const std::string& call : calls_)
        if (call.compare(0, operation.size() + 1, operation + "(") == 0) found.push_back(call);
    return found;
}

std::string CallLog::last() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_.empty() ? std::string() : calls_.back();
}

size_t CallLog::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_.size();
}

void CallLog::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.clear();
}

// ---- FakeProcessAgent -------------------------------------------------------------

FakeProcessAgent::FakeProcessAgent(uint16_t slot, uint32_t reference) {
    handle_.slot = slot;
    handle_.reference = reference;
}

FakeProcessAgent::~FakeProcessAgent() {
    if (kernelThreadProcess() == this) bindKernelThreadProcess(nullptr);
}

int FakeProcessAgent::enter(const std::string& operation, const std::string& arguments) {
    log.record(operation + "(" + arguments + ")");
    if (throwKind) {
        int kind = throwKind;
        throwKind = 0;
        if (kind == 1) throw KomException(0xE0000001u, throwError);
        if (kind == 2) throw std::bad_alloc();
        throw std::runtime_error("foreign");
    }
    auto failure = failWith.find(operation);
    return failure == failWith.end() ? 0 : failure->second;
}

void FakeProcessAgent::runTerminationCallBacks() {
    for (auto it = callBacks_.rbegin(); it != callBacks_.rend(); ++it)
        it->first(nullptr, it->second, nullptr);
    callBacks_.clear();
}

FakeObject* FakeProcessAgent::find(const DskObjectId& oid) {
    auto found = objects_.find(objectKey(oid));
    return found == objects_.end() ? nullptr : &found->second;
}

DskObjectId FakeProcessAgent::addObject(ClassID classId, uint32_t version,
                                        const DskObjectId* line) {
    DskObjectId oid{};
    oid.classId = classId;
    oid.instId = ++nextInstance_[classId];
    oid.edition = 1;
    FakeObject& object = objects_[objectKey(oid)];
    object.image.oid = oid;
    object.image.length = sizeof(DskObjectId);
    object.image.versionInfo.objectVersion.version = version;
    object.line = oidKeyOf(line ? *line : oid);
    return oid;
}

void FakeProcessAgent::countKernelCall() {
    ++kernelCalls_;
}

bool FakeProcessAgent::isProhibited(KomApi api, const DskObjectId*) {
    return prohibited.count(api) != 0;
}

int FakeProcessAgent::resetExceptionState() {
    ++exceptionResets_;
    return 0;
}

int FakeProcessAgent::registerTerminationCallBack(KomTerminationCallBack callBack, void* value) {
    if (int rc = enter("registerTerminationCallBack", "")) return rc;
    auto pair = std::make_pair(callBack, value);
    if (std::find(callBacks_.begin(), callBacks_.end(), pair) == callBacks_.end())
        callBacks_.push_back(pair);
    return 0;
}

int FakeProcessAgent::deregisterTerminationCallBack(KomTerminationCallBack callBack, void* value) {
    if (int rc = enter("deregisterTerminationCallBack", "")) return rc;
    for (auto it = callBacks_.rbegin(); it != callBacks_.rend(); ++it)
        if (*it == std::make_pair(callBack, value)) {
            callBacks_.erase(std::next(it).base());
            break;
        }
    return 0;
}

int FakeProcessAgent::createObj(DskObjectId* oid, uint8_t creationType, DskParam* creationParameter,
                                DskParam* ownerParameter, uint8_t internal, uint32_t at) {
    if (int rc = enter("createObj",
                       join({describeOid(oid), num(creationType), describeCell(creationParameter),
                             describeCell(ownerParameter), num(internal), line(at)})))
        return rc;
    if (!oid) return KOM_ERR_WRONG_FORMAT;
    ClassID classId = oid->classId;
    if (creationType == 1) classId = transientClassIdOf(classId);
    if (creationType == 3) classId = sharedTransientClassIdOf(classId);
    *oid = addObject(classId);
    return 0;
}

int FakeProcessAgent::deleteObject(const DskObjectId* oid, DskParam* parameters, DskParam* result,
                                   uint32_t option3, const DskObjectId* requester, uint32_t option4,
                                   uint32_t at) {
    if (int rc = enter("deleteObject",
                       join({describeOid(oid), describeCell(parameters), describeCell(result),
                             num(option3), describeOid(requester), num(option4), line(at)})))
        return rc;
    if (!oid || !objects_.erase(objectKey(*oid))) return KOM_ERR_OBJECT_NOT_FOUND;
    return 0;
}

int FakeProcessAgent::cloneObject(const DskObjectId* source, DskBuffer** newBuffer,
                                  uint16_t classNo, bool transient, bool copy, uint32_t at) {
    if (int rc = enter("cloneObject", join({describeOid(source), num(classNo), num(transient),
                                            num(copy), line(at)})))
        return rc;
    FakeObject* original = source ? find(*source) : nullptr;
    if (!original) return KOM_ERR_OBJECT_NOT_FOUND;
    ClassID classId = persistentClassIdOf(classNo);
    DskObjectId made = addObject(transient ? transientClassIdOf(classId) : classId);
    FakeObject* clone = find(made);
    if (copy) {
        clone->texts = original->texts;
        clone->values = original->values;
    }
    if (newBuffer) *newBuffer = &clone->image;
    return 0;
}

int FakeProcessAgent::getObjectBuffer(const DskObjectId* oid, DskBuffer** buffer, uint32_t at) {
    if (int rc = enter("getObjectBuffer", join({describeOid(oid), line(at)}))) return rc;
    FakeObject* object = oid ? find(*oid) : nullptr;
    if (!object) return KOM_ERR_OBJECT_NOT_FOUND;
    if (buffer) *buffer = &object->image;
    return 0;
}

int FakeProcessAgent::getObjectGroup(DskParam* group, bool resynchronise, uint32_t at) {
    std::string oids;
    for (uint32_t i = 0; group && i < group->body.shortOidList.count; ++i) {
        const ShortDskObjectId& oid = group->body.shortOidList.oids[i];
        oids += (i ? " " : "") + std::to_string(oid.classId) + "." + std::to_string(oid.instId);
    }
    return enter("getObjectGroup", join({"[" + oids + "]", num(resynchronise), line(at)}));
}

int FakeProcessAgent::lockObjectGroup(DskParam* group, uint8_t lockType, uint8_t duration,
                                      uint32_t waitTime, bool wait, uint32_t at) {
    return enter("lockObjectGroup",
                 join({num(group ? group->body.shortOidList.count : 0), num(lockType),
                       num(duration), num(waitTime), num(wait), line(at)}));
}

int FakeProcessAgent::clearBuffers(const DskObjectId* oid, uint32_t at) {
    return enter("clearBuffers", join({describeOid(oid), line(at)}));
}

int FakeProcessAgent::getLatestEdition(const DskObjectId* oid, uint32_t& edition, uint32_t at) {
    if (int rc = enter("getLatestEdition", join({describeOid(oid), line(at)}))) return rc;
    FakeObject* object = oid ? find(*oid) : nullptr;
    edition = object ? object->image.oid.edition : 0;
    return 0;
}

int FakeProcessAgent::getBufferEdition(DskObjectId* oid, uint32_t at) {
    if (int rc = enter("getBufferEdition", join({describeOid(oid), line(at)}))) return rc;
    FakeObject* object = oid ? find(*oid) : nullptr;
    if (!object) return KOM_ERR_OBJECT_NOT_FOUND;
    oid->edition = object->image.oid.edition;
    return 0;
}

// A text or bytes value goes into the result cell through the kernel's
// setter, which keeps within the cell's room; other values replace the
// result cell's header and short body (their format may differ from the
// one asked for).
int FakeProcessAgent::readValue(FakeObject& object, const DskParam* feature, DskParam* result) {
    if (!result) return KOM_ERR_WRONG_FORMAT;
    std::string key = featureKey(feature);
    auto text = object.texts.find(key);
    if (text != object.texts.end())
        return setDskParamText(result, text->second.data(), uint32_t(text->second.size()));
    auto value = object.values.find(key);
    if (value == object.values.end()) {
        result->header.format = DSKNULL;
        return 0;
    }
    std::memcpy(result, &value->second, sizeof(DskHeader) + SHORTDSKPARAM_BODY_SIZE);
    return 0;
}

int FakeProcessAgent::writeValue(FakeObject& object, const DskParam* feature,
                                 const DskParam* value) {
    if (!value) return KOM_ERR_WRONG_FORMAT;
    std::string key = featureKey(feature);
    ++object.image.oid.edition;
    if (isTextFormat(value->header.format)) {
        const char* text = nullptr;
        uint32_t length = 0;
        if (int rc = paramGetString(value, text, length)) return rc;
        object.texts[key].assign(text ? text : "", text ? length : 0);
        object.values.erase(key);
        return 0;
    }
    if (isBytesFormat(value->header.format)) {
        const unsigned char* bytes = nullptr;
        uint32_t length = 0;
        if (int rc = dskParamBytesValue(value, bytes, length)) return rc;
        object.texts[key].assign(reinterpret_cast<const char*>(bytes), bytes ? length : 0);
        object.values.erase(key);
        return 0;
    }
    DskParam stored{};
    std::memcpy(&stored, value, sizeof(DskHeader) + SHORTDSKPARAM_BODY_SIZE);
    object.values[key] = stored;
    object.texts.erase(key);
    return 0;
}

int FakeProcessAgent::getProperty(const DskObjectId* oid, DskParam* feature, DskParam* result,
                                  uint32_t at) {
    if (int rc =
            enter("getProperty", join({describeOid(oid), describeCell(feature),
                                       "#" + num(result ? result->header.format : 0), line(at)})))
        return rc;
    FakeObject* object = oid ? find(*oid) : nullptr;
    if (!object) return KOM_ERR_OBJECT_NOT_FOUND;
    return readValue(*object, feature, result);
}

int FakeProcessAgent::setProperty(const DskObjectId* oid, DskParam* feature, DskParam* value,
                                  uint32_t at) {
    if (int rc = enter("setProperty", join({describeOid(oid), describeCell(feature),
                                            describeCell(value), line(at)})))
        return rc;
    FakeObject* object = oid ? find(*oid) : nullptr;
    if (!object) return KOM_ERR_OBJECT_NOT_FOUND;
    return writeValue(*object, feature, value);
}

int FakeProcessAgent::getBufferProperty(DskBuffer* buffer, DskParam* feature, DskParam* result,
                                        uint32_t at) {
    if (int rc = enter("getBufferProperty",
                       join({describeOid(buffer ? &buffer->oid : nullptr), describeCell(feature),
                             "#" + num(result ? result->header.format : 0), line(at)})))
        return rc;
    FakeObject* object = buffer ? find(buffer->oid) : nullptr;
    if (!object) return KOM_ERR_OBJECT_NOT_FOUND;
    return readValue(*object, feature, result);
}

int FakeProcessAgent::setBufferProperty(DskBuffer* buffer, DskParam* feature, DskParam* value,
                                        uint32_t at) {
    if (int rc = enter("setBufferProperty",
                       join({describeOid(buffer ? &buffer->oid : nullptr), describeCell(feature),
                             describeCell(value), line(at)})))
        return rc;
    FakeObject* object = buffer ? find(buffer->oid) : nullptr;
    if (!object) return KOM_ERR_OBJECT_NOT_FOUND;
    return writeValue(*object, feature, value);
}

int FakeProcessAgent::sendMessage(const DskObjectId* receiver, DskParam* selector,
                                  DskParam* parameters, DskParam* result, uint32_t flags,
                                  uint32_t at) {
    if (int rc = enter("sendMessage", join({describeOid(receiver), describeCell(selector),
                                            describeCell(parameters), describeCell(result),
                                            num(flags), line(at)})))
        return rc;
    std::string message = featureKey(selector);
    int rc = 0;
    if (onMessage && receiver && onMessage(*receiver, message, parameters, result, rc)) return rc;
    auto answer = answers.find(message);
    if (answer != answers.end()) {
        if (result)
            std::memcpy(result, &answer->second, sizeof(DskHeader) + SHORTDSKPARAM_BODY_SIZE);
        return 0;
    }
    if (receiver && collections.handle(*this, *receiver, message, parameters, result, rc))
        return rc;
    return 0;
}

int FakeProcessAgent::sendDbMsg(const DskObjectId* target, DskParam* message, DskParam* parameters,
                                DskParam* result, uint32_t at) {
    if (int rc =
            enter("sendDbMsg", join({describeOid(target), describeCell(message),
                                     describeCell(parameters), describeCell(result), line(at)})))
        return rc;
    auto answer = answers.find(describeCell(message));
    if (answer != answers.end() && result)
        std::memcpy(result, &answer->second, sizeof(DskHeader) + SHORTDSKPARAM_BODY_SIZE);
    return 0;
}

int FakeProcessAgent::lockObject(const DskObjectId* oid, uint8_t lockType, uint8_t duration,
                                 uint32_t timeout, uint32_t wait, uint32_t* locked, uint8_t option,
                                 uint32_t at) {
    if (int rc = enter("lockObject", join({describeOid(oid), num(lockType), num(duration),
                                           num(timeout), num(wait), num(option), line(at)})))
        return rc;
    FakeObject* object = oid ? find(*oid) : nullptr;
    if (!object) return KOM_ERR_OBJECT_NOT_FOUND;
    object->lockType = std::max(object->lockType, lockType);
    object->lockDuration = duration;
    if (locked) *locked = 1;
    return 0;
}

int FakeProcessAgent::unlockObject(const DskObjectId* oid, uint32_t at) {
    if (int rc = enter("unlockObject", join({describeOid(oid), line(at)}))) return rc;
    FakeObject* object = oid ? find(*oid) : nullptr;
    if (!object) return KOM_ERR_OBJECT_NOT_FOUND;
    object->lockType = 0;
    return 0;
}

int FakeProcessAgent::getLockStatus(const DskObjectId* oid, uint8_t& lockType, uint8_t& duration,
                                    DskObjectId& owner, uint32_t at) {
    if (int rc = enter("getLockStatus", join({describeOid(oid), line(at)}))) return rc;
    FakeObject* object = oid ? find(*oid) : nullptr;
    if (!object) return KOM_ERR_OBJECT_NOT_FOUND;
    lockType = object->lockType;
    duration = object->lockDuration;
    owner = DskObjectId{};
    return 0;
}

int FakeProcessAgent::isKindOf(const DskObjectId* oid, uint16_t classNo, uint32_t& isKind,
                               uint32_t at) {
    if (int rc = enter("isKindOf", join({describeOid(oid), num(classNo), line(at)}))) return rc;
    isKind = oid && classNumberOf(lifetimeClassIdOf(*oid)) == classNo;
    return 0;
}

int FakeProcessAgent::causeEvent(const DskObjectId* target, uint32_t eventType, bool immediate,
                                 DskParam* userInfo, const DskObjectId* causer, uint32_t kind,
                                 uint32_t at) {
    return enter("causeEvent",
                 join({describeOid(target), num(eventType), num(immediate), describeCell(userInfo),
                       describeOid(causer), num(kind), line(at)}));
}

int FakeProcessAgent::beginTransaction(uint8_t kind, uint32_t at) {
    return enter("beginTransaction", join({num(kind), line(at)}));
}

int FakeProcessAgent::endTransaction(uint8_t kind, uint32_t at) {
    return enter("endTransaction", join({num(kind), line(at)}));
}

int FakeProcessAgent::abortTransaction(uint8_t kind, uint32_t at) {
    return enter("abortTransaction", join({num(kind), line(at)}));
}

std::vector<FakeObject*> FakeProcessAgent::versionLine(const OidKey& lineKey) {
    std::vector<FakeObject*> versions;
    for (auto& [key, object] : objects_)
        if (oidKeysEqual(object.line, lineKey)) versions.push_back(&object);
    std::sort(versions.begin(), versions.end(), [](FakeObject* a, FakeObject* b) {
        return a->image.versionInfo.objectVersion.version <
               b->image.versionInfo.objectVersion.version;
    });
    return versions;
}

// The line's objects in batches; a call with the more byte set goes on
// after the last identifier of the batch before.
int FakeProcessAgent::getBranchObjects(const DskObjectId* oid, uint16_t branch, DskParam* result,
                                       uint32_t at) {
    if (int rc = enter("getBranchObjects", join({describeOid(oid), num(branch), line(at)})))
        return rc;
    FakeObject* object = oid ? find(*oid) : nullptr;
    if (!object || !result) return KOM_ERR_OBJECT_NOT_FOUND;
    ShortDskObjectIdList& list = result->body.shortOidList;
    std::vector<FakeObject*> versions = versionLine(object->line);
    size_t from = 0;
    if (result->header.more && list.count) {
        const ShortDskObjectId& lastGiven = list.oids[list.count - 1];
        while (from < versions.size() && versions[from]->image.oid.instId != lastGiven.instId)
            ++from;
        ++from;
    }
    list.count = 0;
    while (from < versions.size() && list.count < branchBatch &&
           list.count < DSKSHORTOIDLIST_MAX_ENTRIES) {
        const DskObjectId& version = versions[from++]->image.oid;
        list.oids[list.count++] = {version.classId, version.instId};
    }
    result->header.more = from < versions.size() ? 1 : 0;
    return 0;
}

int FakeProcessAgent::getBranchLastObject(const DskObjectId* oid, uint16_t branch,
                                          DskObjectId* last, uint32_t at) {
    if (int rc = enter("getBranchLastObject", join({describeOid(oid), num(branch), line(at)})))
        return rc;
    FakeObject* object = oid ? find(*oid) : nullptr;
    if (!object || !last) return KOM_ERR_OBJECT_NOT_FOUND;
    *last = versionLine(object->line).back()->image.oid;
    return 0;
}

int FakeProcessAgent::getBranchObject(const DskObjectId* oid, uint16_t branch, uint32_t version,
                                      DskObjectId* found, uint32_t at) {
    if (int rc =
            enter("getBranchObject", join({describeOid(oid), num(branch), num(version), line(at)})))
        return rc;
    FakeObject* object = oid ? find(*oid) : nullptr;
    if (!object || !found) return KOM_ERR_OBJECT_NOT_FOUND;
    *found = DskObjectId{};
    for (FakeObject* candidate : versionLine(object->line))
        if (candidate->image.versionInfo.objectVersion.version == version)
            *found = candidate->image.oid;
    return 0;
}

int FakeProcessAgent::isLatestVersion(const DskObjectId* oid, bool& latest, uint32_t at) {
    if (int rc = enter("isLatestVersion", join({describeOid(oid), line(at)}))) return rc;
    FakeObject* object = oid ? find(*oid) : nullptr;
    if (!object) return KOM_ERR_OBJECT_NOT_FOUND;
    latest = versionLine(object->line).back() == object;
    return 0;
}

int FakeProcessAgent::createVersion(const DskObjectId* oid, DskObjectId* newVersion, uint32_t at) {
    if (int rc = enter("createVersion", join({describeOid(oid), line(at)}))) return rc;
    FakeObject* object = oid ? find(*oid) : nullptr;
    if (!object || !newVersion) return KOM_ERR_OBJECT_NOT_FOUND;
    std::vector<FakeObject*> versions = versionLine(object->line);
    FakeObject* latest = versions.back();
    uint32_t latestVersion = latest->image.versionInfo.objectVersion.version;
    if (latestVersion == 0) latest->image.versionInfo.objectVersion.version = latestVersion = 1;
    DskObjectId first = versions.front()->image.oid;
    *newVersion = addObject(oid->classId, latestVersion + 1, &first);
    return 0;
}

// ---- for the proxy tests: classes and exceptions ----------------------------------

int FakeProcessAgent::getClassOid(uint16_t classNo, DskObjectId* classOid, uint32_t at) {
    if (int rc = enter("getClassOid", join({num(classNo), line(at)}))) return rc;
    auto found = classObjects.find(classNo);
    if (found == classObjects.end() || !classOid) return KOM_ERR_OBJECT_NOT_FOUND;
    *classOid = found->second;
    return 0;
}

int FakeProcessAgent::getExceptionUnwindState(bool& answer, uint32_t at) {
    if (int rc = enter("getExceptionUnwindState", line(at))) return rc;
    answer = unwinding;
    return 0;
}

int FakeProcessAgent::raiseExceptionObject(const DskObjectId* exception, uint8_t kind,
                                           uint32_t at) {
    return enter("raiseExceptionObject", join({describeOid(exception), num(kind), line(at)}));
}

// ---- FakeNodeAgent ----------------------------------------------------------------

FakeNodeAgent::FakeNodeAgent() = default;

FakeNodeAgent::~FakeNodeAgent() {
    for (FakeProcessAgent* agent : processes_)
        delete agent;
}

std::vector<FakeProcessAgent*> FakeNodeAgent::processes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return processes_;
}

bool FakeNodeAgent::isRegistered(const ProcessAgent* agent) const {
    std::lock_guard<std::mutex> guard(lock_);
    return std::find(processes_.begin(), processes_.end(), agent) != processes_.end();
}

int FakeNodeAgent::initializeNode(const char* serverType, const char* databasePath,
                                  bool systemFiles, bool readOnly) {
    log.record("initializeNode(" +
               join({serverType, databasePath, num(systemFiles), num(readOnly)}) + ")");
    if (initializeResult) return initializeResult;
    initialized = true;
    nodeStatus = Running;
    return 0;
}

int FakeNodeAgent::finalizeNode() {
    log.record("finalizeNode()");
    initialized = false;
    nodeStatus = Terminating;
    return 0;
}

int FakeNodeAgent::signOn(const DskHandle* existing, const char* schemaName,
                          const char* applicationName, const char* userCode, const char* password,
                          int16_t accessType, int16_t accessMode, ProcessAgent*& agent) {
    log.record("signOn(" +
               join({existing ? num(existing->user) : "-", schemaName, applicationName, userCode,
                     password, num(uint16_t(accessType)), num(uint16_t(accessMode))}) +
               ")");
    if (signOnResult) return signOnResult;
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t reference = nextReference_++;
    auto* made = new FakeProcessAgent(uint16_t(processes_.size() + 2), reference);
    if (!made) return KOM_ERR_NO_MEMORY;
    processes_.push_back(made);
    agent = made;
    return 0;
}

int FakeNodeAgent::signOffLocalUser(ProcessAgent& agent) {
    log.record("signOffLocalUser(" + num(agent.getProcessHandle().reference) + ")");
    if (signOffResult) return signOffResult;
    FakeProcessAgent* removed = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = std::find(processes_.begin(), processes_.end(), &agent);
        if (found == processes_.end()) return KOM_ERR_INVALID_HANDLE;
        removed = *found;
        processes_.erase(found);
    }
    removed->runTerminationCallBacks();
    delete removed;
    return 0;
}

int FakeNodeAgent::causeEvent(const DskObjectId* target, uint32_t eventType, bool immediate,
                              DskParam* userInfo, const DskObjectId* causer, uint32_t kind,
                              uint32_t at) {
    log.record("causeEvent(" +
               join({describeOid(target), num(eventType), num(immediate), describeCell(userInfo),
                     describeOid(causer), num(kind), line(at)}) +
               ")");
    return 0;
}

int FakeNodeAgent::registerTerminationCallBack(KomTerminationCallBack callBack, void* value) {
    log.record("registerTerminationCallBack()");
    std::lock_guard<std::mutex> guard(lock_);
    auto pair = std::make_pair(callBack, value);
    if (std::find(callBacks_.begin(), callBacks_.end(), pair) == callBacks_.end())
        callBacks_.push_back(pair);
    return 0;
}

int FakeNodeAgent::deregisterTerminationCallBack(KomTerminationCallBack callBack, void* value) {
    log.record("deregisterTerminationCallBack()");
    std::lock_guard<std::mutex> guard(lock_);
    auto found = std::find(callBacks_.rbegin(), callBacks_.rend(), std::make_pair(callBack, value));
    if (found != callBacks_.rend()) callBacks_.erase(std::next(found).base());
    return 0;
}

int FakeNodeAgent::registerNodeRecordTerminationCallBack(ProcessAgent& remote,
                                                         KomTerminationCallBack, void*) {
    log.record("registerNodeRecordTerminationCallBack(" + num(remote.getProcessHandle().reference) +
               ")");
    return 0;
}

int FakeNodeAgent::getSdsInfo(int32_t* role, int32_t* subrole, DskParam* booleanCell) {
    log.record("getSdsInfo()");
    if (role) *role = sdsRole;
    if (subrole) *subrole = sdsSubrole;
    if (booleanCell) {
        booleanCell->header.format = DSKBOOLEAN;
        booleanCell->body.boolean = sdsRole != 0;
    }
    return 0;
}

int FakeNodeAgent::sendMgmtRequest(ProcessAgent* agent, const DskObjectId* targetNode,
                                   uint32_t group, uint32_t number, uint32_t priority,
                                   uint32_t responseType, DskParam* input, DskParam*) {
    log.record(
        "sendMgmtRequest(" +
        join({agent ? num(agent->getProcessHandle().reference) : "-", describeOid(targetNode),
              num(group), num(number), num(priority), num(responseType), describeCell(input)}) +
        ")");
    return 0;
}

FakeProcessAgent* signOnThread(FakeNodeAgent& node) {
    DskParam schema{}, application{};
    schema.header.format = application.header.format = DSKCSTRING;
    schema.body.pText = const_cast<char*>("TestSchema");
    application.body.pText = const_cast<char*>("TestApp");
    DskHandle handle, handle2;
    if (komSignOn(nullptr, &handle, &handle2, &schema, &application, nullptr, nullptr, nullptr,
                  nullptr, 0) != 0)
        return nullptr;
    for (FakeProcessAgent* agent : node.processes())
        if (agent == kernelThreadProcess()) return agent;
    return nullptr;
}

} // namespace kelptest
