// Threads and the thread manager. Every thread of the system is made by
// ThreadManager::createThread, which builds a Thread, starts it in the common
// thread body and registers it. The body gives each thread a slot that leads
// to its Thread (ThreadManager::currentThread), a message queue
// (thread_message.h), runs the registered thread-entry callbacks at its
// start and end, applies its priority, turns an escaping KomException into a
// log line, and tells the end. A thread the manager did not start (the first
// thread that touches the manager, threads attached with attachJVMThread) is
// adopted: it gets a Thread without being started.
//
// Threads are never ended from outside: a thread is asked to stop (state 6)
// and ends when its loop sees that; stopping then waits for it. A Thread
// object is never deleted while its thread still runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <pthread.h>

#include "containers.h"
#include "event.h"
#include "kos_export.h"
#include "synch.h"
#include "thread_message.h"
#include "xheap.h"

// 1 the process default, 2 lowest to 6 highest; 0 an unrecognised name.
enum ThreadPriority : uint32_t {
    ThreadPriorityInvalid = 0,
    ThreadPriorityDefault = 1,
    ThreadPriorityLowest = 2,
    ThreadPriorityLow = 3,
    ThreadPriorityNormal = 4,
    ThreadPriorityHigh = 5,
    ThreadPriorityHighest = 6,
};

// Stack size code: 1 gives 128 KB, 2 to 4 give 2 MB, any other 1 MB.
enum ThreadStackSize : uint32_t {
    ThreadStackDefault = 0,
    ThreadStack128K = 1,
    ThreadStack2M = 2,
};

// Once a thread has ended, failed to start or been asked to stop (4 and
// above), its state can only rise.
enum ThreadState : uint32_t {
    ThreadCreated = 0,
    ThreadAdopted = 1,
    ThreadRunning = 2,
    ThreadIdle = 3,
    ThreadEnded = 4,
    ThreadStartFailed = 5,
    ThreadStopRequested = 6,
};

enum ThreadEntryReason : uint32_t { ThreadAttach = 0, ThreadDetach = 1 };

// Status bits of a Thread.
enum : uint32_t {
    tsJVM_ATTACHED = 0x1,    // the thread attached itself to the Java VM
    tsAUTO_DELETE = 0x2,     // the manager deletes the object when the thread ends
    tsCREATED_RUNNING = 0x4, // created running (not suspended)
    tsJVM_THREAD = 0x8,      // made for a thread the Java VM started
};

using ThreadProcedure = uint32_t (*)(void* argument);
using ThreadEntryCallBack = void (*)(ThreadEntryReason reason);

class ThreadManager;
class KomException;

// One thread of the process. Constructed only by a ThreadManager; never
// copied. An object with tsAUTO_DELETE is deleted when its thread ends;
// any other stays registered until waitForEndThread (or stopAndWait) removes
// and deletes it, after which the caller must not use it.
class KOS_EXPORT Thread {
public:
    KOS_HEAP_OPERATORS(kosHeap())

    static constexpr uint32_t NameSize = 31;             // 30 characters and a nul
    static constexpr uint32_t DefaultSafetyZone = 49152; // bytes of stack kept free

    virtual ~Thread();
    // State 6, then waitForEndThread.
    virtual bool stopAndWait(uint32_t milliseconds);
    // Waits at most the time for the end of the thread; true when it ended,
    // the object is then deleted. Not for adopted or self-deleting threads,
    // nor from the thread itself.
    virtual bool waitForEndThread(uint32_t milliseconds);
    virtual bool isServerThread() const { return false; }
    virtual bool isApplicationThread() const { return false; }

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool isValid() const { return self_ == this; }
    bool isAlive() const;

    // Stores the priority and applies it as the thread's nice value
    // (lowest +10, low +5, normal 0, high -5, highest -10 from the process's
    // nice value; other values take the manager's default, 1 meaning
    // normal). Raising needs privilege: without it the priority is only
    // recorded and the answer is false.
    bool setThreadPriority(ThreadPriority priority);

    const char* getThreadName() const { return name_; }
    pthread_t getThreadHandle() const { return handle_; }
    uint32_t getThreadId() const { return threadId_.load(std::memory_order_acquire); }
    ThreadState getState() const { return state_.load(std::memory_order_acquire); }
    // Returns the previous state; see ThreadState for which changes hold.
    ThreadState setState(ThreadState state);
    ThreadPriority getThreadPriority() const { return priority_.load(std::memory_order_relaxed); }
    time_t getSuspendTime() const { return suspendTime_; }
    time_t getResumeTime() const { return resumeTime_; }
    uint32_t getSuspendCount() const { return suspendCount_; }
    uint32_t getLastException() const { return lastError_.load(std::memory_order_relaxed); }
    uint32_t getStartTime() const { return 0; } // no start time is recorded
    void* getArgument() const { return argument_; }
    size_t getStackSize() const { return stackSize_; }
    uint32_t getSafetyZone() const { return safetyZone_; }
    uint32_t getMaxDepth() const { return maxDepth_; }
    ThreadManager* getManager() const { return manager_.load(std::memory_order_acquire); }

    // Messages posted to this thread go to the posting thread when one is
    // set (null: to this thread again).
    Thread* getPostingThread() {
        Thread* posting = postingThread_.load(std::memory_order_acquire);
        return posting ? posting : this;
    }
    void setPostingThread(Thread* thread) {
        postingThread_.store(thread == this ? nullptr : thread, std::memory_order_release);
    }

    void statusSet(uint32_t bits) { status_.fetch_or(bits); }
    void statusClear(uint32_t bits) { status_.fetch_and(~bits); }
    bool statusIsSet(uint32_t bits) const { return (status_.load() & bits) != 0; }

    bool causeSynchEvent() { return synchEvent_.cause(); }
    // Infinite stays as it is, otherwise receives the time left; false on
    // time-out or when the object was destroyed meanwhile.
    bool waitForSynchEvent(uint32_t& milliseconds);

    // Messages. postMessage and invokeCallback may be called from any
    // thread; the other members act on the CALLING thread's queue.
    //
    // Posts to this thread's queue (to the posting thread's when set), the
    // window recorded as the message's window. The quit message (18) is not
    // queued: it makes this thread's loops end, with wParam as exit code.
    // 0, or 1 with the failure logged (the thread has no queue: it ended).
    int postMessage(const ThreadMessage* message, void* window = nullptr);
    // Posts the callback message (8034) with the callback and argument.
    int invokeCallback(ThreadCallback callback, void* argument);
    // Waits for a message whose number lies in the range (0, 0: any) and
    // takes it: 0, or 1 when it was the quit message.
    int getMessage(ThreadMessage* message, uint32_t lowest = 0, uint32_t highest = 0);
    // Whether such a message (of the window, any window for null) waits;
    // nothing is taken.
    bool peekMessage(void* window = nullptr, uint32_t lowest = 0, uint32_t highest = 0);
    // Returns at once when a message waits (1 with an event, else 0);
    // otherwise waits for the event or new input: 0 the event (without an
    // event: input), 1 input, 258 time-out, 0xFFFFFFFF failure.
    uint32_t waitMessage(Event* event, uint32_t milliseconds);
    // Waits for the event while handling messages, until the stop callback
    // (asked before each pass) answers true: 0 when the last wait ended
    // signalled (or the first ask stopped it), 1 otherwise, 1407 without an
    // event. The reserved arguments are not used.
    int backgroundWait(Event* event, void* reserved = nullptr, uint32_t* reservedTime = nullptr,
                       ThreadStopCallback stop = nullptr, void* data = nullptr);
    // Takes and handles messages (of the window, any for null): quit is
    // posted again and ends the loop with 1; a callback answering 1209 or
    // 1217 ends it with 1; the stop callback, asked before each message,
    // ends it with 0. With an empty queue the loop sleeps until a message
    // arrives; with a stop callback it is asked again at least every
    // MessageLoopPass milliseconds.
    static constexpr uint32_t MessageLoopPass = 10;
    int messageLoop(void* window, ThreadStopCallback stop, void* data);
    // Hooks of the calling thread's message retrieval (only
    // KOS_HOOK_GETMESSAGE; null for other kinds, errno EINVAL). The newest
    // hook is called first; nextMessageHook calls the one after it.
    ThreadMessageHook* hookMessage(int kind, ThreadHookProc procedure, void* module);
    intptr_t nextMessageHook(ThreadMessageHook* hook, int code, uintptr_t wParam, intptr_t lParam);
    bool unhookMessage(ThreadMessageHook* hook);
    // A periodic timer of the calling thread: its ticks arrive as timer
    // messages (275), whose dispatch calls the procedure. Without a window
    // the id names an existing timer to change, or 0 for a new one; with a
    // window (window, id) names the timer. Returns the timer id (0 on
    // failure).
    uintptr_t setTimer(void* window, uintptr_t timerId, uint32_t period, ThreadTimerProc procedure);
    bool killTimer(void* window, uintptr_t timerId);

    // Stack probes, called by the thread itself. A text logs the estimate.
    size_t getStackEstimatedBytesFree(const char* text);
    // The probed depth as a percentage of the stack size.
    int getStackEstimatedPercentFree(const char* text);
    // Whether fewer bytes than the threshold (0: the safety zone) are free.
    bool inStackDangerZone(uint32_t threshold, const char* text);

protected:
    friend class ThreadManager;

    Thread(const char* name, ThreadProcedure procedure, void* argument, bool startNow,
           bool deleteOnEnd, ThreadPriority priority, size_t stackSize);

    // Starts the OS thread; 0 or the run-time error number. Returns once the
    // thread's id is known.
    int start();
    // A thread created suspended starts running on resume. A running thread
    // cannot be suspended on this platform: 1 with ENOTSUP as last error.
    int suspend();
    int resume();
    // Asks the thread to stop (state 6). Not from the thread itself. A
    // thread deleted on end removes itself when it ends; for any other the
    // call waits until the thread has ended, and the object stays
    // registered until waitForEndThread. Returns 0.
    int terminate();
    uint32_t stackProbe();

private:
    static void* ThreadMain(void* self);
    void run();
    void takeStackTop(char* top);
    // Waits until the body has finished with the object and joins the OS
    // thread when it is joinable.
    bool awaitEnd(uint32_t milliseconds);
    // Whether an OS thread may still use the object: from start (or
    // adoption) until the end of the body (or detachJVMThread).
    bool mayRun() const;
    void logUnhandled(const KomException& e, const char* phase, bool logging);

    const Thread* self_;
    std::atomic<uint32_t> lastError_{0};
    std::atomic<ThreadState> state_{ThreadCreated};
    std::atomic<ThreadPriority> priority_;
    Event synchEvent_{false};
    char name_[NameSize] = {};
    pthread_t handle_{};
    std::atomic<uint32_t> threadId_{0};
    void* argument_;
    ThreadProcedure procedure_;
    std::atomic<uint32_t> status_{0};
    time_t suspendTime_ = 0;
    time_t resumeTime_ = 0;
    uint32_t suspendCount_ = 0;
    size_t stackSize_;
    char* stackTop_ = nullptr;
    uint32_t safetyZone_ = 0;
    uint32_t maxDepth_ = 0;
    uint64_t probeCount_ = 0;
    uint64_t depthSum_ = 0;
    std::atomic<ThreadManager*> manager_{nullptr};
    std::atomic<Thread*> postingThread_{nullptr};

    // Linux: a thread created suspended waits on this gate; a joinable
    // thread (not deleted on end) is joined by waitForEndThread.
    Event resumeGate_{true};
    std::atomic<bool> running_{false};
    std::atomic<bool> finished_{false};
    bool joinable_ = false;
};

// The registry of threads. One process-wide singleton (getInstance); other
// libraries may derive managers of their own. A manager that is destroyed
// deletes the registered Thread objects whose threads have ended and hands
// those still running to the singleton, which removes them when they end.
// The singleton lives as long as the process: on this platform other
// threads still run while static objects are destroyed.
class KOS_EXPORT ThreadManager {
public:
    KOS_HEAP_OPERATORS(kosHeap())

    ThreadManager();
    virtual ~ThreadManager();
    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;

    // Makes, starts and registers a thread; null on failure. Without a
    // procedure nothing is started (adoption).
    static Thread* createThread(const char* name, ThreadProcedure procedure, void* argument,
                                bool startNow, bool deleteOnEnd, ThreadPriority priority,
                                ThreadStackSize stackSize);
    // The singleton, built on first use; its builder is adopted as "main".
    static ThreadManager* getInstance();
    // The calling thread's Thread, or null when the manager neither made nor
    // adopted it.
    static Thread* currentThread();
    static uint32_t currentThreadId();
    // The thread-local slot index; all ones before it is allocated.
    static uint32_t getThreadInstanceIndex();
    static bool getLogThreadStartStop();
    // Callbacks run at the start (ThreadAttach) and end (ThreadDetach) of
    // every managed or attached thread, in registration order, under the
    // manager lock.
    static void registerThreadEntryCallBack(ThreadEntryCallBack callBack);
    static void unregisterThreadEntryCallBack(ThreadEntryCallBack callBack);
    // Adopts the calling thread, started elsewhere; returns its Thread.
    static Thread* attachJVMThread(const char* name);
    static void detachJVMThread();
    static int suspendThread(Thread* thread);
    static int resumeThread(Thread* thread);
    // Asks the thread to stop; see Thread::terminate. 0, or 1 for null.
    static int terminateThread(Thread* thread);
    static bool isThreadAlive(Thread* thread);
    static ThreadPriority threadPriorityNameToValue(const char* name);
    static const char* threadPriorityValueToName(ThreadPriority priority);
    static ThreadPriority getDefaultThreadPriority();

    // 0, or 1 (nothing changed) for an unrecognised name.
    int setDefaultThreadPriority(const char* name);
    Thread* findThreadById(uint32_t threadId);
    Thread* findThreadByName(const char* name);
    void addApplicationThread(Thread* thread);
    bool removeApplicationThread(Thread* thread);
    uint32_t getThreadCount();
    void waitForAllEndThreads();
    // Unregisters the thread and, when it was registered, deletes it. A
    // thread that still runs is left as it is. Returns 0.
    virtual int removeThread(Thread* thread);

protected:
    void registerThread(Thread* thread);
    bool unregisterThread(Thread* thread);

private:
    static ThreadManager* initialiseSingleton();
    static void runEntryCallBacks(ThreadEntryReason reason);
    friend class Thread;
    friend uint32_t kosPostingTargetId(uint32_t threadId);

    Event changeEvent_{false};
    ThreadMutex__ registryLock_{"ThreadRegistrationLock"};
    Array<Thread, 2> threads_;
    Array<Thread, 2> applicationThreads_;
};
