// The process agent's side of the object caches: the base routing bodies
// (1068 until the process agents route to their server agents), the work
// image and the list of overdrawn buffers.
#include <algorithm>
#include <cstring>

#include "cache/cache_buffer.h"
#include "kom_errors.h"
#include "process_agent.h"
#include "schema_agent.h"
#include "server_agent.h"

ClassAgent::~ClassAgent() = default;
SchemaAgent::~SchemaAgent() = default;

int ProcessAgent::fetchFromServerAgent(ObjectCacheMgr*, DskBuffer*) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::fetchGroupFromServerAgent(ObjectCacheMgr*, DskParam*) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::lockFromServerAgent(ObjectCacheMgr*, DskBuffer*, const LockRequest&, uint8_t&) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::lockGroupFromServerAgent(ObjectCacheMgr*, DskParam*, const LockRequest&,
                                           uint8_t*) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::refreshFromServerAgent(ObjectCacheMgr*, DskBuffer*, uint8_t& held) {
    held = 0;
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::putToServerAgent(ObjectCacheMgr*, DskBuffer*) {
    return KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::serverPutObject(ServerAgent* agent, DskBuffer* image) {
    return agent ? agent->putObject(this, image) : KOM_ERR_NOT_SUPPORTED;
}

int ProcessAgent::getOwnerCacheBits(const DskObjectId&, uint16_t&) {
    return KOM_ERR_NOT_SUPPORTED;
}

bool ProcessAgent::isLocking(const CacheBuffer*) const {
    return false;
}

SchemaAgent* ProcessAgent::getSchemaAgent() {
    return nullptr;
}

DskBuffer* ProcessAgent::ensureWorkBuffer(uint32_t dataSize, bool setStandard) {
    const uint64_t wanted = uint64_t(dataSize) + DskBuffer::HeaderSize;
    if (wanted > 0xFFFFFFF0u) return nullptr;
    if (_workBuffer && wanted <= _workCapacity) return _workBuffer;
    uint8_t header[DskBuffer::HeaderSize] = {};
    if (_workBuffer) std::memcpy(header, _workBuffer, sizeof header);
    auto* image = static_cast<DskBuffer*>(kernelHeap().alloc(size_t(wanted), false));
    if (!image) return nullptr;
    if (_workBuffer) kernelHeap().free(_workBuffer);
    std::memcpy(image, header, sizeof header);
    _workBuffer = image;
    _workCapacity = uint32_t(wanted);
    if (setStandard) _standardWorkCapacity = _workCapacity;
    return _workBuffer;
}

void ProcessAgent::shrinkWorkBuffer() {
    if (!_workBuffer || _workCapacity <= _standardWorkCapacity) return;
    kernelHeap().free(_workBuffer);
    _workBuffer = static_cast<DskBuffer*>(kernelHeap().alloc(_standardWorkCapacity, true));
    _workCapacity = _workBuffer ? _standardWorkCapacity : 0;
}

void ProcessAgent::addOverdrawnBuffer(CacheBuffer* buffer) {
    if (!_overdrawn) _overdrawn = new std::vector<CacheBuffer*>();
    _overdrawn->push_back(buffer);
}

void ProcessAgent::removeOverdrawnBuffer(CacheBuffer* buffer) {
    if (!_overdrawn) return;
    auto it = std::find(_overdrawn->begin(), _overdrawn->end(), buffer);
    if (it != _overdrawn->end()) _overdrawn->erase(it);
    if (_overdrawn->empty()) {
        delete _overdrawn;
        _overdrawn = nullptr;
    }
}

void ProcessAgent::replaceOverdrawnBuffer(CacheBuffer* from, CacheBuffer* to) {
    if (!_overdrawn) return;
    std::replace(_overdrawn->begin(), _overdrawn->end(), from, to);
}

bool ProcessAgent::isOverdrawnBuffer(const CacheBuffer* buffer) const {
    return _overdrawn &&
           std::find(_overdrawn->begin(), _overdrawn->end(), buffer) != _overdrawn->end();
}

void ProcessAgent::clearOverdrawnBuffers() {
    if (!_overdrawn) return;
    for (CacheBuffer* buffer : *_overdrawn) buffer->flags &= uint8_t(~CacheBuffer::Overdrawn);
    delete _overdrawn;
    _overdrawn = nullptr;
}

void ProcessAgent::releaseCacheFields() {
    if (_workBuffer) kernelHeap().free(_workBuffer);
    _workBuffer = nullptr;
    _workCapacity = 0;
    delete _overdrawn;
    _overdrawn = nullptr;
}
