// Internals shared by the files of the process framework.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <string>
#include <vector>

#include "kelp_string.h"
#include "service_client.h"
#include "synch.h"
#include "xheap.h"

class Thread;

// The readiness channel to the service manager (NOTIFY_SOCKET). An empty
// address means no service manager listens: reports then succeed silently.
struct ServiceStatusChannel {
    KOS_HEAP_OPERATORS(kosHeap())
    int fd = -1;
    std::string address; // "/path" or "@abstract"
};

// The framework's control threads while the phases run.
struct ServiceControlThreads {
    KOS_HEAP_OPERATORS(kosHeap())
    bool service = false; // service mode (else console)
    Thread* signalThread = nullptr;
    Thread* controlThread = nullptr;
    int controlSocket = -1;
    int wakePipe[2] = {-1, -1};
    std::string controlPath;
    std::atomic<bool> stopping{false};
    // One request at a time reaches the client, as from one dispatcher.
    ThreadMutex__ dispatchLock{"ServiceDispatch"};
};

namespace kos_service {

// Owned copies of names, from the komos heap; null for a null text.
inline char* copyText(const char* text) {
    if (!text) return nullptr;
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(kosHeap().alloc(length + 1, false));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

inline void freeText(char*& text) {
    if (text) kosHeap().free(text);
    text = nullptr;
}


// Registry keys kept in the settings store.
KelpTextString parametersKey(const char* name);
KelpTextString eventLogKey(const char* name);
constexpr const char* MarkValue = "KELP Service";
constexpr const char* StartInDirectoryValue = "StartInDirectory";
constexpr const char* CommandLineValue = "commandLine";

// A service name that may become a unit name, a path component and a
// systemctl argument: letters, digits, '_', '-', '.', not starting with
// '-' or '.', at most 200 characters.
bool validServiceName(const char* name);

// The signals the framework takes: stop, refresh and tracing.
void frameworkSignals(sigset_t& set, bool service);
// Blocks the framework's signals in the calling thread.
void blockFrameworkSignals(bool service);

// Readiness channel.
int openStatusChannel(const char* address, ServiceStatusChannel& channel);
void closeStatusChannel(ServiceStatusChannel& channel);
// 0 or the OS error of the send.
int sendStatus(const ServiceStatusChannel& channel, const char* text);

// "<$KELP_RUNTIME_DIR or /run>/kelp-<name>" and its socket "control".
std::string controlDirectory(const char* name);
std::string controlSocketPath(const char* name);

// Splits a command line into words as the command-line parser does.
std::vector<std::string> splitWords(const char* text);

} // namespace kos_service
