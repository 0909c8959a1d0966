// Locks shared between processes.
//
// ProcessMutex is a named mutex: every object constructed with the same OS
// name, in any process of the same user, locks the same mutex. It is recursive
// for its owning thread. A mutex whose owner died while holding it is taken
// over by the next acquire, which counts it as acquired and logs one line.
//
// On this platform the mutex is a robust, process-shared pthread mutex in a
// POSIX shared-memory object "/<OS name>" (mode 0600). Open-file-description
// locks on the object count its users: byte 0 guards initialisation and
// removal, byte 1 is held shared by every open object. The last object to
// close removes the name; a process that dies drops its locks with its
// descriptors, so a crash never keeps a name alive by itself.
#pragma once

#include <cstdint>

#include "kos_export.h"
#include "synch.h"

struct ProcessMutexShared;

class KOS_EXPORT ProcessMutex : public SynchObject {
public:
    enum : uint32_t { StatusGood = 0, StatusFailed = 2 };

    // The OS name is the part of the name after its last '/' or, failing
    // that, its last '\'; the lock's own name is the name cut to 15
    // characters. Creates the mutex or opens the existing one; check
    // isValid afterwards.
    explicit ProcessMutex(const char* name);
    ~ProcessMutex();

    // Waits without time limit. True when the mutex was taken (also when it
    // was abandoned by a dead owner); false at once on an invalid object.
    bool acquire();
    // As acquire, without waiting: false when another thread holds it.
    bool tryAcquire();
    bool relinquish();
    // Closes the OS object; the name goes with its last user.
    bool destroy();

    bool isValid() const { return valid_; }
    uint32_t getStatus() const { return status_; }
    uint32_t getLastError() const { return lastError_; }

private:
    bool open(const char* osName);
    bool lockResult(int rc, const char* what);

    int handle_ = -1;
    ProcessMutexShared* shared_ = nullptr;
    bool valid_ = false;
    uint32_t status_ = StatusGood;
    uint32_t lastError_ = 0;
    char osName_[256] = {};
};
