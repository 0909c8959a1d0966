// A program built on ServiceClient, for the tests. It reads its own keys
// from the command line (plain keys, so section KelpCommandLine):
//   node=<name>     default node name (default "ProbeNode")
//   section=<name>  the client's ini section (default "KelpServer")
//   console=1       runProcess (always a console process) instead of
//                   runInProcessService
//   init=<n>, main=<n>, term=<n>
//                   results of the phases (term: default its argument)
//   wait=1          the main logic waits until doStop
//   print=<S>.<K>   the main logic prints "<S>.<K>=<value>", read with the
//                   ini readers (with write-back, default "<missing>")
//   runAsService=1  prints "runAsService=<0|1>" (isRunAsService without a
//                   section) and ends with 0, without the framework
// Standard output gets one line per event: "name <service name>",
// "init <status>", "main <status>", "term <argument> <status>",
// "stop <0|1>", "pause", "continue", "status", "refresh", "start",
// "trace <0|1>", "user <code>", and last "result <exit code> <failed stage>".
// The process ends with getStandardExitCode of the result.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "event.h"
#include "kos_config.h"
#include "kos_services.h"
#include "service_client.h"

namespace {

std::mutex outputLock;

void emit(const char* format, ...) __attribute__((format(printf, 1, 2)));
void emit(const char* format, ...) {
    std::lock_guard<std::mutex> guard(outputLock);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::putchar('\n');
    std::fflush(stdout);
}

std::string option(const char* key, const char* defaultValue = "") {
    char buffer[1024];
    getIniFileStringParam(getIniFileName(), "KelpCommandLine", key, defaultValue, false, buffer,
                          sizeof buffer);
    return buffer;
}

int intOption(const char* key, int defaultValue) {
    std::string text = option(key);
    return text.empty() ? defaultValue : std::atoi(text.c_str());
}

class ProbeClient : public ServiceClient {
public:
    ProbeClient(const char* node, const char* section) : ServiceClient(node, section) {}

    int doInitLogic() override {
        emit("init %d", int(getStatus()));
        return intOption("init", 0);
    }
    int doMainLogic() override {
        emit("main %d", int(getStatus()));
        std::string key = option("print");
        if (!key.empty()) {
            size_t point = key.find('.');
            std::string section = key.substr(0, point);
            std::string name = point == std::string::npos ? "" : key.substr(point + 1);
            char value[1024];
            getIniFileStringParam(getIniFileName(), section.c_str(), name.c_str(), "<missing>",
                                  true, value, sizeof value);
            emit("%s=%s", key.c_str(), value);
        }
        if (intOption("wait", 0)) stopped_.wait();
        return intOption("main", 0);
    }
    int doTermLogic(int result) override {
        emit("term %d %d", result, int(getStatus()));
        return intOption("term", result);
    }
    int doStop(bool shutdown) override {
        emit("stop %d", shutdown ? 1 : 0);
        stopped_.cause();
        return 0;
    }
    int doStart() override { return say("start"); }
    int doPause() override { return say("pause"); }
    int doContinue() override { return say("continue"); }
    int doStatus() override { return say("status"); }
    int doRefresh() override { return say("refresh"); }
    int doTrace(bool on) override {
        emit("trace %d", on ? 1 : 0);
        return 0;
    }
    int doUserDefined(int code) override {
        emit("user %d", code);
        return 0;
    }

private:
    int say(const char* what) {
        emit("%s", what);
        return 0;
    }
    Event stopped_{true};
};

} // namespace

int main(int argc, char** argv) {
    if (intOption("runAsService", 0)) {
        emit("runAsService=%d", isRunAsService(nullptr) ? 1 : 0);
        return 0;
    }
    std::string node = option("node", "ProbeNode");
    std::string section = option("section", "KelpServer");
    ProbeClient client(node.c_str(), section.c_str());
    client.saveArgs(argc, argv);
    emit("name %s", client.getServiceName() ? client.getServiceName() : "");
    int result =
        intOption("console", 0) ? client.runProcess(nullptr) : client.runInProcessService(nullptr);
    emit("result %d %u", result, client.getFailedStage());
    return getStandardExitCode(result);
}
