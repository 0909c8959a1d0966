// Threads on pthreads and the process-wide thread registry.
#include "thread_manager.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kom_exception.h"
#include "kelp_string.h"
#include "kom_log.h"
#include "kos_assert.h"
#include "kos_config.h"
#include "kos_services.h"
#include "wait_internal.h"

#define THREAD_ASSERT(expr, text, source)                                                          \
    ((expr) ? (void)0 : kosAssertFail("Assertion failed", text, "komos", source, __LINE__))

namespace {

// Process-wide state of the manager.
ThreadManager* singleton = nullptr;
pthread_key_t slotKey;
std::atomic<bool> slotAllocated{false};
std::atomic<bool> logThreadStartStop{false};
std::atomic<ThreadPriority> defaultPriority{ThreadPriorityDefault};

// Never destroyed: threads may still use it while the process exits.
ThreadMutex__& managerLock() {
    alignas(ThreadMutex__) static unsigned char storage[sizeof(ThreadMutex__)];
    static ThreadMutex__* lock = ::new (storage) ThreadMutex__("ThreadManagerLock");
    return *lock;
}

// Taken by a managed thread that deletes itself at its end and by a manager
// being destroyed, so that the manager hands a running thread to the
// singleton before the thread looks up its manager, or sees it gone.
ThreadMutex__& handoverLock() {
    alignas(ThreadMutex__) static unsigned char storage[sizeof(ThreadMutex__)];
    static ThreadMutex__* lock = ::new (storage) ThreadMutex__("ThreadHandover");
    return *lock;
}

Vector<ThreadEntryCallBack>& threadEntryCallBacks() {
    alignas(Vector<ThreadEntryCallBack>) static unsigned char
        storage[sizeof(Vector<ThreadEntryCallBack>)];
    static auto* callBacks = ::new (storage) Vector<ThreadEntryCallBack>();
    return *callBacks;
}

// The nice value of the process's first thread, read on first use;
// priorities are applied relative to it.
int baseNice() {
    static const int nice = [] {
        errno = 0;
        int value = getpriority(PRIO_PROCESS, getpid());
        return errno ? 0 : value;
    }();
    return nice;
}

int niceOffset(ThreadPriority priority) {
    switch (priority) {
    case ThreadPriorityLowest:
        return 10;
    case ThreadPriorityLow:
        return 5;
    case ThreadPriorityHigh:
        return -5;
    case ThreadPriorityHighest:
        return -10;
    default:
        return 0;
    }
}

size_t stackBytes(ThreadStackSize code) {
    switch (uint32_t(code)) {
    case 1:
        return 0x20000;
    case 2:
    case 3:
    case 4:
        return 0x200000;
    default:
        return 0x100000;
    }
}

const char* iniFile() {
    const char* name = getIniFileName();
    return name ? name : "";
}

// [KelpThreadStackSize] <name>: "...,<bytes>" or "...,<kilobytes>K" gives
// the safety zone; 0 when absent or out of range.
uint32_t configuredSafetyZone(const char* name) {
    char text[24] = {};
    getIniFileStringParam(iniFile(), "KelpThreadStackSize", name, "", false, text, sizeof text);
    const char* comma = std::strrchr(text, ',');
    if (!comma) return 0;
    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(comma + 1, &end, 10);
    if (errno == ERANGE || value > UINT32_MAX) return 0;
    if (*end == 'K' || *end == 'k') {
        if (value > UINT32_MAX / 1024) return 0;
        value *= 1024;
    }
    return uint32_t(value);
}

int exceptionType(const KomException& e) {
    switch (e.getCode()) {
    case 0xE0000001u:
        return 0;
    case KomException::OutOfMemory:
        return 1;
    default:
        return int(e.getCode());
    }
}

// Handshake between start and the new thread: the creator owns it and waits
// until the thread has published its id.
struct StartHandshake {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool done = false;
    Thread* thread;
};

} // namespace

// ---------------------------------------------------------------------------
// Thread

Thread::Thread(const char* name, ThreadProcedure procedure, void* argument, bool startNow,
               bool deleteOnEnd, ThreadPriority priority, size_t stackSize)
    : self_(this), priority_(priority), argument_(argument), procedure_(procedure),
      stackSize_(stackSize) {
    if (name && *name) {
        std::strncpy(name_, name, NameSize - 1);
        safetyZone_ = configuredSafetyZone(name_);
    }
    if (safetyZone_ == 0) safetyZone_ = DefaultSafetyZone;
    if (deleteOnEnd) statusSet(tsAUTO_DELETE);
    if (startNow)
        statusSet(tsCREATED_RUNNING);
    else
        suspendCount_ = 1;
}

Thread::~Thread() {
    // A joinable thread nobody waited for is left to end on its own.
    if (joinable_ && !pthread_equal(handle_, pthread_self())) pthread_detach(handle_);
    self_ = nullptr;
    state_.store(ThreadEnded);
    suspendCount_ = 0;
    name_[0] = '\0';
}

ThreadState Thread::setState(ThreadState state) {
    ThreadState old = state_.load();
    while ((old < ThreadEnded || state > old) && !state_.compare_exchange_weak(old, state)) {
    }
    return old;
}

bool Thread::isAlive() const {
    if (!isValid()) return false;
    if (getState() == ThreadAdopted || statusIsSet(tsJVM_THREAD)) {
        uint32_t tid = getThreadId();
        int saved = errno;
        bool alive = tid && (syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH);
        errno = saved;
        return alive;
    }
    return running_.load();
}

bool Thread::setThreadPriority(ThreadPriority priority) {
    priority_ = priority;
    ThreadPriority effective = priority;
    if (effective < ThreadPriorityLowest || effective > ThreadPriorityHighest)
        effective = defaultPriority.load();
    uint32_t tid = getThreadId();
    if (!tid) return false;
    int nice = baseNice() + niceOffset(effective);
    errno = 0;
    int current = getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && current == nice) return true;
    if (setpriority(PRIO_PROCESS, tid, nice) == 0) return true;
    lastError_ = uint32_t(errno);
    return false;
}

bool Thread::waitForSynchEvent(uint32_t& milliseconds) {
    bool signalled = synchEvent_.wait(std::ref(milliseconds));
    return signalled && isValid();
}

int Thread::start() {
    if (getState() == ThreadAdopted) return 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackSize_);
    joinable_ = !statusIsSet(tsAUTO_DELETE);
    pthread_attr_setdetachstate(&attr,
                                joinable_ ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    StartHandshake handshake;
    handshake.thread = this;
    running_.store(true);
    int rc = pthread_create(&handle_, &attr, ThreadMain, &handshake);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        running_.store(false);
        joinable_ = false;
        lastError_ = uint32_t(rc);
        errno = rc;
        kosLogSysError(rc, "Thread::start [_beginthreadex]");
        setState(ThreadStartFailed);
        return rc;
    }
    pthread_mutex_lock(&handshake.mutex);
    while (!handshake.done)
        pthread_cond_wait(&handshake.cond, &handshake.mutex);
    pthread_mutex_unlock(&handshake.mutex);
    pthread_cond_destroy(&handshake.cond);
    pthread_mutex_destroy(&handshake.mutex);
    return 0;
}

int Thread::suspend() {
    suspendTime_ = time(nullptr);
    if (suspendCount_ > 0) {
        // Not yet released: one more resumption needed.
        ++suspendCount_;
        return 0;
    }
    lastError_ = ENOTSUP;
    errno = ENOTSUP;
    return 1;
}

int Thread::resume() {
    resumeTime_ = time(nullptr);
    if (suspendCount_ > 0 && --suspendCount_ == 0) resumeGate_.cause();
    return 0;
}

void Thread::takeStackTop(char* top) {
    stackTop_ = top;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    size_t span = size_t(top - static_cast<char*>(low));
    if (span > stackSize_) stackSize_ = span;
}

uint32_t Thread::stackProbe() {
    char* here = static_cast<char*>(__builtin_frame_address(0));
    uint32_t depth = stackTop_ > here ? uint32_t(stackTop_ - here) : 0;
    if (depth > maxDepth_) maxDepth_ = depth;
    ++probeCount_;
    depthSum_ += depth;
    return depth;
}

size_t Thread::getStackEstimatedBytesFree(const char* text) {
    uint32_t depth = stackProbe();
    size_t free = stackSize_ > depth ? stackSize_ - depth : 0;
    if (text) komLog("<THRD> \"%s\" Est. bytes free %lu -- %s", name_, (unsigned long)free, text);
    return free;
}

bool Thread::inStackDangerZone(uint32_t threshold, const char* text) {
    uint32_t depth = stackProbe();
    size_t free = stackSize_ > depth ? stackSize_ - depth : 0;
    if (threshold == 0) threshold = safetyZone_;
    bool danger = free < threshold;
    if (text) {
        if (danger)
            komLog("<THRD> \"%s\" Stack in danger zone (Est. %d bytes remaining) -- %s", name_,
                   int(free), text);
        else
            komInfo("<THRD> \"%s\" Est. %d bytes remaining -- %s", name_, int(free), text);
    }
    return danger;
}

int Thread::getStackEstimatedPercentFree(const char* text) {
    uint32_t depth = stackProbe();
    int percent = stackSize_ ? int(uint64_t(depth) * 100 / stackSize_) : 0;
    if (text) {
        if (percent < 90)
            komInfo("<THRD> \"%s\" Est. percent free %d -- %s", name_, percent, text);
        else
            komLog("<THRD> \"%s\" Est. percent free %d -- %s", name_, percent, text);
    }
    return percent;
}

bool Thread::stopAndWait(uint32_t milliseconds) {
    setState(ThreadStopRequested);
    return waitForEndThread(milliseconds);
}

bool Thread::mayRun() const {
    return running_.load();
}

bool Thread::awaitEnd(uint32_t milliseconds) {
    uint32_t left = milliseconds;
    while (!finished_.load()) {
        if (!waitForSynchEvent(left)) return false;
    }
    // The body has finished with the object; joining lets the thread leave.
    if (joinable_) {
        pthread_join(handle_, nullptr);
        joinable_ = false;
    }
    return true;
}

bool Thread::waitForEndThread(uint32_t milliseconds) {
    THREAD_ASSERT(!statusIsSet(tsAUTO_DELETE), "!statusIsSet(tsAUTO_DELETE)", "osthrd");
    THREAD_ASSERT(getThreadId() != ThreadManager::currentThreadId(),
                  "threadId != ThreadManager::currentThreadId()", "osthrd");
    if (isAlive()) {
        if (getState() == ThreadAdopted) return false;
        if (!awaitEnd(milliseconds)) return false;
    } else if (joinable_) {
        awaitEnd(Event::Infinite);
    }
    getManager()->removeThread(this);
    return true;
}

int Thread::terminate() {
    THREAD_ASSERT(getThreadId() != kosGetCurrentThreadId(), "threadId != ::kosGetCurrentThreadId()",
                  "osthrd");
    setState(ThreadStopRequested);
    // Adopted threads run code of their own, and a thread deleted on end
    // removes itself: asking is all that can be done for them.
    if (statusIsSet(tsAUTO_DELETE) || getState() == ThreadAdopted || statusIsSet(tsJVM_THREAD) ||
        !running_.load())
        return 0;
    // A thread that never ran is let go, so that it can see the request.
    if (suspendCount_ > 0) {
        suspendCount_ = 0;
        resumeGate_.cause();
    }
    awaitEnd(Event::Infinite);
    return 0;
}

void* Thread::ThreadMain(void* arg) {
    auto* handshake = static_cast<StartHandshake*>(arg);
    Thread* thread = handshake->thread;
    thread->threadId_.store(uint32_t(gettid()), std::memory_order_release);
    // The queue exists before createThread returns, so that messages can
    // be posted at once.
    kosThreadQueueCreate();
    char shortName[16] = {};
    kosCopyText(shortName, sizeof shortName, thread->name_);
    if (shortName[0]) pthread_setname_np(pthread_self(), shortName);
    pthread_mutex_lock(&handshake->mutex);
    handshake->done = true;
    pthread_cond_signal(&handshake->cond);
    pthread_mutex_unlock(&handshake->mutex);
    // The handshake belongs to the creator from here on.

    if (!thread->statusIsSet(tsCREATED_RUNNING)) thread->resumeGate_.wait();
    thread->run();
    return nullptr;
}

void Thread::run() {
    setState(ThreadRunning);
    takeStackTop(static_cast<char*>(__builtin_frame_address(0)));
    ThreadManager::getInstance();
    pthread_setspecific(slotKey, this);
    setThreadPriority(priority_.load());

    bool logging = ThreadManager::getLogThreadStartStop();
    const char* phase = "<undefined>";
    bool attached = false;
    bool detachDone = false;
    try {
        if (logging) {
            komLog("<THRD> BOT \"%s\" tid=%d, stack=%dK, Est. free=%luK", name_, int(getThreadId()),
                   int(stackSize_ / 1024),
                   (unsigned long)(getStackEstimatedBytesFree(nullptr) / 1024));
        }
        phase = "attach";
        ThreadManager::runEntryCallBacks(ThreadAttach);
        attached = true;
        phase = "main";
        procedure_(argument_);
        phase = "detach";
        detachDone = true;
        ThreadManager::runEntryCallBacks(ThreadDetach);
        if (logging) {
            komLog("<THRD> EOT \"%s\" tid=%d Stack statistics: size=%lu, maxDepth=%lu, "
                   "avgDepth=%lu, safetyZone=%lu",
                   name_, int(getThreadId()), (unsigned long)stackSize_, (unsigned long)maxDepth_,
                   (unsigned long)(probeCount_ ? depthSum_ / probeCount_ : 0),
                   (unsigned long)safetyZone_);
        }
    } catch (const KomException& e) {
        logUnhandled(e, phase, logging);
    }
    // The libraries set up their per-thread state in the attach phase; a
    // procedure that failed must not leave it behind.
    if (attached && !detachDone) {
        try {
            ThreadManager::runEntryCallBacks(ThreadDetach);
        } catch (const KomException& e) {
            logUnhandled(e, "detach", logging);
        }
    }

    setState(ThreadEnded);
    pthread_setspecific(slotKey, nullptr);
    kosThreadQueueRelease();
    // Past this point the object may be deleted by its manager or a waiter.
    if (statusIsSet(tsAUTO_DELETE)) {
        // A manager being destroyed either sees the thread gone or has
        // handed it to the singleton first.
        KosLockGuard<ThreadMutex__> guard(handoverLock());
        running_.store(false);
        getManager()->removeThread(this);
    } else {
        running_.store(false);
        finished_.store(true);
        synchEvent_.cause();
    }
}

void Thread::logUnhandled(const KomException& e, const char* phase, bool logging) {
    if (logging)
        komLog("<THRD> EOT \"%s\" Unhandled KOM Exception (type=%d,number=%d) thread %s "
               "logic",
               name_, exceptionType(e), e.getSubCode(), phase);
    else
        komLog("Thread::ThreadMain() \"%s\" Unhandled KOM Exception (type=%d,number=%d) "
               "thread %s logic",
               name_, exceptionType(e), e.getSubCode(), phase);
}

// ---------------------------------------------------------------------------
// ThreadManager

ThreadManager::ThreadManager() {
    logThreadStartStop.store(
        getIniFileBooleanParam(iniFile(), "FaultHandling", "ShowThreadNames", false, false));
}

ThreadManager::~ThreadManager() {
    KosLockGuard<ThreadMutex__> guard(managerLock());
    KosLockGuard<ThreadMutex__> handover(handoverLock());
    ThreadManager* heir = this == singleton ? nullptr : singleton;
    for (;;) {
        Thread* thread;
        {
            KosLockGuard<ThreadMutex__> registry(registryLock_);
            thread = threads_.pop();
        }
        if (!thread) break;
        // A thread that another manager removes at its end is only
        // forgotten here; that manager deletes it.
        if (thread->getManager() != this) continue;
        if (!thread->mayRun()) {
            delete thread;
        } else if (heir) {
            // Still running: the singleton removes it when it ends.
            thread->manager_.store(heir, std::memory_order_release);
            KosLockGuard<ThreadMutex__> registry(heir->registryLock_);
            if (!heir->threads_.includes(thread)) heir->threads_.add(thread);
        }
        // The singleton itself leaves running threads alone.
    }
    if (this == singleton) {
        if (slotAllocated.load()) pthread_setspecific(slotKey, nullptr);
        singleton = nullptr;
    }
}

ThreadManager* ThreadManager::initialiseSingleton() {
    KosLockGuard<ThreadMutex__> guard(managerLock());
    if (singleton) return singleton;
    if (!slotAllocated.load()) {
        int rc = pthread_key_create(&slotKey, nullptr);
        THREAD_ASSERT(rc == 0, "pthread_key_create", "thrdmgr");
        slotAllocated.store(true);
    }
    alignas(ThreadManager) static unsigned char storage[sizeof(ThreadManager)];
    singleton = ::new (storage) ThreadManager();
    Thread* main = createThread("main", nullptr, nullptr, false, true, ThreadPriorityDefault,
                                ThreadStackDefault);
    if (main) {
        main->takeStackTop(static_cast<char*>(__builtin_frame_address(0)));
        main->threadId_.store(currentThreadId());
        main->handle_ = pthread_self();
        main->running_.store(true);
        pthread_setspecific(slotKey, main);
        main->setState(ThreadAdopted);
        kosThreadQueueCreate();
    }
    return singleton;
}

ThreadManager* ThreadManager::getInstance() {
    ThreadManager* manager = singleton;
    return manager ? manager : initialiseSingleton();
}

Thread* ThreadManager::createThread(const char* name, ThreadProcedure procedure, void* argument,
                                    bool startNow, bool deleteOnEnd, ThreadPriority priority,
                                    ThreadStackSize stackSize) {
    Thread* thread = nullptr;
    try {
        thread = new Thread(name, procedure, argument, startNow, deleteOnEnd, priority,
                            stackBytes(stackSize));
    } catch (const std::bad_alloc&) {
        komLog("ThreadManager::createThread: failed to allocate a Thread (%s)", name ? name : "");
        return nullptr;
    }
    ThreadManager* manager = getInstance();
    thread->manager_.store(manager, std::memory_order_release);
    // Registered before it starts, so that a thread that ends at once finds
    // itself in the registry.
    manager->registerThread(thread);
    if (procedure && thread->start() != 0) {
        komLog("ThreadManager::createThread: failed to start Thread (%s)", thread->name_);
        manager->unregisterThread(thread);
        delete thread;
        return nullptr;
    }
    return thread;
}

Thread* ThreadManager::currentThread() {
    if (!slotAllocated.load(std::memory_order_acquire)) return nullptr;
    return static_cast<Thread*>(pthread_getspecific(slotKey));
}

uint32_t ThreadManager::currentThreadId() {
    return uint32_t(gettid());
}

uint32_t ThreadManager::getThreadInstanceIndex() {
    return slotAllocated.load() ? uint32_t(slotKey) : 0xFFFFFFFFu;
}

bool ThreadManager::getLogThreadStartStop() {
    return logThreadStartStop.load();
}

void ThreadManager::registerThreadEntryCallBack(ThreadEntryCallBack callBack) {
    KosLockGuard<ThreadMutex__> guard(managerLock());
    threadEntryCallBacks().add(callBack);
}

void ThreadManager::unregisterThreadEntryCallBack(ThreadEntryCallBack callBack) {
    KosLockGuard<ThreadMutex__> guard(managerLock());
    threadEntryCallBacks().remove(callBack);
}

void ThreadManager::runEntryCallBacks(ThreadEntryReason reason) {
    KosLockGuard<ThreadMutex__> guard(managerLock());
    Vector<ThreadEntryCallBack>& callBacks = threadEntryCallBacks();
    for (uint32_t i = 0; i < callBacks.size(); ++i)
        callBacks[i](reason);
}

Thread* ThreadManager::attachJVMThread(const char* name) {
    Thread* thread = createThread(name, nullptr, nullptr, false, true, ThreadPriorityDefault,
                                  ThreadStackDefault);
    if (!thread) return nullptr;
    pthread_setspecific(slotKey, thread);
    thread->statusSet(tsJVM_THREAD);
    thread->threadId_.store(currentThreadId());
    thread->handle_ = pthread_self();
    thread->running_.store(true);
    thread->setState(ThreadAdopted);
    kosThreadQueueCreate();
    try {
        runEntryCallBacks(ThreadAttach);
    } catch (const KomException& e) {
        komLog("ThreadManager::attachJVMThread() - Unhandled KOM Exception (type=%d,number=%d) "
               "in thread attach logic",
               exceptionType(e), e.getSubCode());
    } catch (...) {
        komLog("ThreadManager::attachJVMThread() - Unhandled Exception in thread attach logic");
    }
    return thread;
}

void ThreadManager::detachJVMThread() {
    Thread* thread = currentThread();
    if (!thread || !thread->statusIsSet(tsJVM_THREAD)) return;
    thread->setState(ThreadEnded);
    try {
        runEntryCallBacks(ThreadDetach);
    } catch (const KomException& e) {
        komLog("ThreadManager::detachJVMThread() - Unhandled KOM Exception (type=%d,number=%d) "
               "in thread detach logic",
               exceptionType(e), e.getSubCode());
    } catch (...) {
        komLog("ThreadManager::detachJVMThread() - Unhandled Exception in thread detach logic");
    }
    thread->running_.store(false);
    getInstance()->removeThread(thread);
    pthread_setspecific(slotKey, nullptr);
    kosThreadQueueRelease();
}

int ThreadManager::suspendThread(Thread* thread) {
    return thread && thread->suspend() == 0 ? 0 : 1;
}

int ThreadManager::resumeThread(Thread* thread) {
    return thread && thread->resume() == 0 ? 0 : 1;
}

int ThreadManager::terminateThread(Thread* thread) {
    return thread && thread->terminate() == 0 ? 0 : 1;
}

bool ThreadManager::isThreadAlive(Thread* thread) {
    return thread && thread->isAlive();
}

ThreadPriority ThreadManager::threadPriorityNameToValue(const char* name) {
    if (!name) return ThreadPriorityInvalid;
    static const struct {
        const char* name;
        ThreadPriority value;
    } names[] = {{"Normal", ThreadPriorityDefault},
                 {"Highest", ThreadPriorityHighest},
                 {"High", ThreadPriorityHigh},
                 {"Low", ThreadPriorityLow},
                 {"Lowest", ThreadPriorityLowest}};
    for (const auto& entry : names)
        if (strcasecmp(name, entry.name) == 0) return entry.value;
    return ThreadPriorityInvalid;
}

const char* ThreadManager::threadPriorityValueToName(ThreadPriority priority) {
    switch (priority) {
    case ThreadPriorityDefault:
    case ThreadPriorityNormal:
        return "Normal";
    case ThreadPriorityLowest:
        return "Lowest";
    case ThreadPriorityLow:
        return "Low";
    case ThreadPriorityHigh:
        return "High";
    case ThreadPriorityHighest:
        return "Highest";
    default:
        return "InvalidPriority";
    }
}

ThreadPriority ThreadManager::getDefaultThreadPriority() {
    return defaultPriority.load();
}

int ThreadManager::setDefaultThreadPriority(const char* name) {
    ThreadPriority priority = threadPriorityNameToValue(name);
    if (priority == ThreadPriorityInvalid) return 1;
    defaultPriority.store(priority);
    return 0;
}

Thread* ThreadManager::findThreadById(uint32_t threadId) {
    KosLockGuard<ThreadMutex__> guard(registryLock_);
    for (uint32_t i = 0; i < threads_.size(); ++i)
        if (threads_[i]->getThreadId() == threadId) return threads_[i];
    for (uint32_t i = 0; i < applicationThreads_.size(); ++i)
        if (applicationThreads_[i]->getThreadId() == threadId) return applicationThreads_[i];
    return nullptr;
}

Thread* ThreadManager::findThreadByName(const char* name) {
    if (!name) return nullptr;
    KosLockGuard<ThreadMutex__> guard(registryLock_);
    for (uint32_t i = 0; i < threads_.size(); ++i)
        if (std::strcmp(threads_[i]->getThreadName(), name) == 0) return threads_[i];
    for (uint32_t i = 0; i < applicationThreads_.size(); ++i)
        if (std::strcmp(applicationThreads_[i]->getThreadName(), name) == 0)
            return applicationThreads_[i];
    return nullptr;
}

void ThreadManager::addApplicationThread(Thread* thread) {
    THREAD_ASSERT(thread, "pThread", "thrdmgr");
    KosLockGuard<ThreadMutex__> guard(registryLock_);
    applicationThreads_.add(thread);
}

bool ThreadManager::removeApplicationThread(Thread* thread) {
    THREAD_ASSERT(thread, "pThread", "thrdmgr");
    KosLockGuard<ThreadMutex__> guard(registryLock_);
    bool listed = applicationThreads_.includes(thread);
    applicationThreads_.remove(thread);
    return listed;
}

uint32_t ThreadManager::getThreadCount() {
    KosLockGuard<ThreadMutex__> guard(registryLock_);
    return threads_.size();
}

void ThreadManager::waitForAllEndThreads() {
    while (getThreadCount() != 0)
        changeEvent_.wait();
}

int ThreadManager::removeThread(Thread* thread) {
    THREAD_ASSERT(thread, "pThread", "thrdmgr");
    // A thread that may still run keeps its object: it stays registered and
    // is removed when it ends (or is waited for).
    if (thread->mayRun()) return 0;
    if (unregisterThread(thread)) delete thread;
    return 0;
}

void ThreadManager::registerThread(Thread* thread) {
    THREAD_ASSERT(thread, "pThread", "thrdmgr");
    KosLockGuard<ThreadMutex__> guard(registryLock_);
    threads_.add(thread);
}

bool ThreadManager::unregisterThread(Thread* thread) {
    THREAD_ASSERT(thread, "pThread", "thrdmgr");
    bool registered;
    {
        KosLockGuard<ThreadMutex__> guard(registryLock_);
        registered = threads_.includes(thread);
        threads_.remove(thread);
    }
    changeEvent_.cause();
    return registered;
}

uint32_t kosPostingTargetId(uint32_t threadId) {
    ThreadManager* manager = singleton;
    if (!manager) return threadId;
    KosLockGuard<ThreadMutex__> guard(manager->registryLock_);
    Thread* found = nullptr;
    for (uint32_t i = 0; i < manager->threads_.size() && !found; ++i)
        if (manager->threads_[i]->getThreadId() == threadId) found = manager->threads_[i];
    for (uint32_t i = 0; i < manager->applicationThreads_.size() && !found; ++i)
        if (manager->applicationThreads_[i]->getThreadId() == threadId)
            found = manager->applicationThreads_[i];
    if (!found) return threadId;
    Thread* posting = found->getPostingThread();
    // A posting thread no longer registered is gone: post to the thread.
    if (posting == found || !manager->threads_.includes(posting)) return threadId;
    return posting->getThreadId();
}
