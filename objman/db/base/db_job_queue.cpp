#include "base/db_job_queue.h"

#include "kos_date.h"

namespace zev {

DbWorkerJob DbWorkerJob::make(uint32_t type, uint32_t priority, uint32_t argument,
                              uint32_t detailValue) {
    DbWorkerJob job;
    std::memset(static_cast<void*>(&job), 0, sizeof job);
    job.time = kosGetSystemTime();
    job.priority = priority;
    job.type = type;
    job.argument = argument;
    job.setDetailValue(detailValue);
    return job;
}

uint32_t DbWorkerJob::detailValue() const {
    return uint32_t(detail[0]) | uint32_t(detail[1]) << 8 | uint32_t(detail[2]) << 16 |
           uint32_t(detail[3]) << 24;
}

void DbWorkerJob::setDetailValue(uint32_t value) {
    for (int i = 0; i < 4; ++i)
        detail[i] = static_cast<unsigned char>(value >> (8 * i));
}

void DbWorkerJob::setDetailText(const char* text) {
    std::memset(detail, 0, sizeof detail);
    if (!text) return;
    size_t n = strnlen(text, TextMax);
    std::memcpy(detail, text, n);
}

void boxQueueWithoutBox(const char* source, int line) {
    kosAssertFail("Precondition contract violated", "_box != 0", "komdb", source, line);
}

} // namespace zev
