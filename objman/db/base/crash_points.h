// Named points on the engine's durability paths where a crash test may end
// the process. A test program installs a process-wide hook with
// setCrashPointHook; every point then calls it with the point's name (the
// hook may SIGKILL the process). Without a hook a point is one atomic load.
// The library never installs a hook and reads no environment for it.
#pragma once

#include <atomic>

#include "kos_export.h"

namespace zev {

using CrashPointHook = void (*)(const char* name);

// The point names (the hook compares them as strings).
namespace crashpoint {
inline constexpr const char* CommitBeforeRecord = "commit.beforeRecord"; // commit record not written
inline constexpr const char* CommitBeforeSync = "commit.beforeSync";     // written, not synced
inline constexpr const char* FlushWrite = "flush.write";                 // a cache buffer's write
inline constexpr const char* CheckpointFlushed = "checkpoint.flushed";   // before the positions
inline constexpr const char* JournalSwitch = "journal.switch";           // new journal open
inline constexpr const char* SwitchControl = "switch.control";           // before the control file
inline constexpr const char* Recovery = "recovery";                      // a restart recovery step
} // namespace crashpoint

// Installs the hook (nullptr removes it). Only test programs call this.
KOS_EXPORT void setCrashPointHook(CrashPointHook hook);

namespace detail {
KOS_EXPORT extern std::atomic<CrashPointHook> crashPointHook;
}

// Calls the installed hook with the point's name.
inline void crashPoint(const char* name) {
    CrashPointHook hook = detail::crashPointHook.load(std::memory_order_acquire);
    if (hook) hook(name);
}

} // namespace zev
