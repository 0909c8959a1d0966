// What a roll-forward recovery is asked to do and what it tells its caller:
// the progress block handed to the caller's callback, and the criteria the
// database's recovery driver passes to the recovery manager.
#pragma once

#include <cstdint>

#include "dsk_types.h"

namespace zev {

// Filled by the recovery manager before each call of the progress callback.
// In-memory only (never written to disk).
struct RecoveryProgressInfo {
    uint8_t unused = 0;
    uint8_t locating = 0;   // 1: the callback is asked to locate a missing journal
    uint8_t reorgScan = 0;  // 1 (with locating): the journal is needed by a reorganisation scan
    // The callback's answer when locating: 0 cancel, 1 the journal is in
    // place (try again), 2 stop the roll-forward here, else an error number.
    uint32_t answer = 0;
    char operation[50] = {}; // "Processing journal(s)...", "Locating", ...
    char journal[50] = {};   // the journal's file name
    char progress[50] = {};  // "%lu%%", "100%" or empty
};

// True to go on, false to cancel (the recovery then ends with 3051).
// Called on the recovery thread.
using RecoveryProgressCallback = bool (*)(RecoveryProgressInfo* info);

// The criteria of a roll-forward. stopTime is local time; endJournal 0 with
// toJournal means the end of the last journal present.
struct RollForwardRequest {
    bool toDateTime = false;
    DskTimeStamp stopTime{};
    bool toJournal = false;
    uint32_t endJournal = 0;
    bool undoSuppressed = false;
    RecoveryProgressCallback callback = nullptr;
};

// A synchronised secondary's tracker state, filled by the reorganisation
// replay when it runs for the tracker. In-memory only.
struct ReorgTrackerState {
    uint8_t reorgActive = 0;
    uint8_t waitingForJournal = 0;
    uint8_t journalIncomplete = 0;
    uint8_t eventPending = 0;
    uint8_t eventPositionValid = 0;
    // 1 reorganisation ended, 2 started, 3 region established, 4 files being
    // reorganised, 5 files instantiated.
    uint32_t eventKind = 0;
    uint32_t eventJournal = 0;
    uint32_t eventOffset = 0;
    uint32_t filesToSynchronise = 0;
};

} // namespace zev
