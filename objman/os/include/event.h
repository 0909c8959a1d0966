// In-process signalling event, manual or automatic reset.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "kos_export.h"

class KOS_EXPORT Event {
public:
    enum Status : uint32_t { Signalled = 0, TimedOut = 1, Failed = 3 };
    static constexpr uint32_t Infinite = 0xFFFFFFFFu;

    explicit Event(bool manualReset = false, bool createNow = true);
    virtual ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool cause();
    bool reset();
    bool wait();
    bool wait(uint32_t milliseconds);
    // Infinite is left as it is; otherwise receives the time left.
    bool wait(uint32_t& milliseconds);

    uint32_t getStatus() const { return status_; }
    uint32_t getLastError() const { return lastError_; }
    void setStatus(uint32_t status) { status_ = status; }
    bool isInitialised() const { return initialised_; }

private:
    bool waitFor(uint32_t milliseconds, uint32_t* left);

    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
    bool manualReset_;
    bool signalled_ = false;
    uint32_t status_ = Failed;
    uint32_t lastError_ = 0;
    bool initialised_ = false;
};
