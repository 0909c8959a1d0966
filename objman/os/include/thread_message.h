// Thread messages. Every thread that the thread manager runs or adopts has a
// queue of ThreadMessage records (any other thread gets one on its first
// queue operation); any thread may post to it, only its own thread takes
// from it. Work is handed to a particular thread by posting the callback
// message (8034) with a callback and its argument: the thread's message
// loop, or a message-dispatching wait of an Event, calls the callback there
// with a null handle. The Thread members that post, take and wait are in
// thread_manager.h; kosCallThreadProc and kosMessageLoop are here.
//
// There are no windows on this platform: a window handle is an opaque tag
// that posting records and taking filters by; dispatching a message with no
// callback or timer procedure drops it.
#pragma once

#include <cstdint>

#include "kos_export.h"

struct DskHandle;

// A queued message. Both parameters are pointer-wide.
struct ThreadMessage {
    void* window;
    uint32_t message;
    uintptr_t wParam;
    uintptr_t lParam;
};

enum : uint32_t {
    KOS_WM_QUIT = 18,              // wParam: the exit code
    KOS_WM_TIMER = 275,            // wParam: the timer id; lParam: its procedure or 0
    KOS_WM_THREAD_CALLBACK = 8034, // wParam: the callback; lParam: its argument
};

// Error numbers of the message loops. A callback answering 1209 or 1217
// ends the loop that runs it.
enum : int {
    KOS_MSG_LOOP_ENDED = 1209,
    KOS_MSG_CANCELLED = 1217,
    KOS_MSG_NO_THREAD = 1219,
    KOS_MSG_WAIT_FAILED = 1401,
    KOS_MSG_NO_EVENT = 1407,
    KOS_MSG_TIMEOUT = 1435,
};

// Results of Thread::waitMessage besides 0 and 1.
enum : uint32_t { KOS_WAIT_TIMEOUT = 258, KOS_WAIT_FAILED = 0xFFFFFFFFu };

// Message hook kind: called for every message a thread takes from its queue
// with (0, 1 = removed, the ThreadMessage*).
enum : int { KOS_HOOK_GETMESSAGE = 3 };

using ThreadCallback = int (*)(DskHandle* handle, void* argument);
// Asked by the message loops whether to stop; true stops.
using ThreadStopCallback = bool (*)(void* data);
using ThreadTimerProc = void (*)(void* window, uint32_t message, uintptr_t timerId, uint32_t time);
using ThreadHookProc = intptr_t (*)(int code, uintptr_t wParam, intptr_t lParam);
struct ThreadMessageHook;

// Posts the callback message to the thread of the OS id, or to the posting
// thread of its Thread when one is set; an id no Thread is registered for
// is used as it is. False, with the failure logged, when that thread has no
// queue (it ended, or it never took messages).
KOS_EXTERN_C bool kosCallThreadProc(uint32_t threadId, ThreadCallback callback, void* argument);

// Runs the calling thread's message loop for the time (0xFFFFFFFF: no
// limit) or until the stop callback answers true (0). 1219 without a
// Thread, 1209 after a quit message (which stays queued) or a callback that
// answered 1209 or 1217, 1435 when the time ran out, 1401 when the wait
// failed.
KOS_EXTERN_C int kosMessageLoop(void* window, uint32_t milliseconds, ThreadStopCallback stop,
                                void* data);
