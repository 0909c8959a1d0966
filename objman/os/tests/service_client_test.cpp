// The process framework: phases and exit codes, control requests, names,
// service operations against a stand-in systemctl, and whole programs
// (svc_probe) run as console processes and as daemons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kelp_test_support.h"
#include "kos_config.h"
#include "service_client.h"
#include "settings_store.h"
#include "thread_manager.h"

using kelptest::TempDir;

namespace {

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A client that records what the framework calls.
class RecordingClient : public ServiceClient {
public:
    RecordingClient(const char* node = "RecNode", const char* section = "KelpServer")
        : ServiceClient(node, section) {}

    int initResult = 0;
    int mainResult = 0;
    std::optional<int> termResult;

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.clear();
    }

    int doInitLogic() override {
        record("init " + std::to_string(getStatus()));
        return initResult;
    }
    int doMainLogic() override {
        record("main " + std::to_string(getStatus()));
        return mainResult;
    }
    int doTermLogic(int result) override {
        record("term " + std::to_string(result) + " " + std::to_string(getStatus()));
        return termResult ? *termResult : result;
    }
    int doStop(bool shutdown) override { return record(shutdown ? "stop 1" : "stop 0"); }
    int doStart() override { return record("start"); }
    int doPause() override { return record("pause"); }
    int doContinue() override { return record("continue"); }
    int doStatus() override { return record("status"); }
    int doRefresh() override { return record("refresh"); }
    int doTrace(bool on) override { return record(on ? "trace 1" : "trace 0"); }
    int doUserDefined(int code) override { return record("user " + std::to_string(code)); }

private:
    int record(const std::string& call) {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back(call);
        return 0;
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Reaches the manager's protected control request sender.
struct ControlAccess : ServiceManager {
    static int send(const char* name, uint32_t code, const char* machine = nullptr) {
        auto member = &ControlAccess::controlService;
        return (ServiceManager::instance()->*member)(name, code, machine);
    }
};

// Every in-process test works on an ini file of its own.
class ServiceFrameworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ini = dir.file("Kelp.ini");
        writeIni("");
        setIniFileName(ini.c_str(), true);
        ThreadManager::getInstance();
    }
    void writeIni(const std::string& content) {
        kelptest::writeFile(ini, "[KelpLog]\nLogDirectory=" + dir.file("logs") + "\n" + content);
    }

    TempDir dir;
    std::string ini;
};

TEST_F(ServiceFrameworkTest, PhasesGiveTheExitCodeOfTheFailingPhase) {
    struct Case {
        int init;
        int main;
        std::optional<int> term;
        int exitCode;
        uint32_t stage;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {0, 0, std::nullopt, 0, 0, {"init 2", "main 4", "term 0 3"}},
        {5, 0, std::nullopt, 5, 1, {"init 2"}},
        {0, 3, 0, 3, 2, {"init 2", "main 4", "term 3 3"}},
        {0, 3, 7, 7, 3, {"init 2", "main 4", "term 3 3"}},
        {0, 3, 3, 3, 2, {"init 2", "main 4", "term 3 3"}},
        {0, 0, 4, 4, 3, {"init 2", "main 4", "term 0 3"}},
    };
    for (const Case& c : cases) {
        // Without KELP_SERVICE the service path falls back to the console.
        for (bool console : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "init " << c.init << " main " << c.main << " console " << console);
            RecordingClient client;
            client.initResult = c.init;
            client.mainResult = c.main;
            client.termResult = c.term;
            int exitCode =
                console ? client.runProcess(nullptr) : client.runInProcessService(nullptr);
            EXPECT_EQ(exitCode, c.exitCode);
            EXPECT_EQ(client.getFailedStage(), c.stage);
            EXPECT_EQ(client.getStatus(), ServiceStopped);
            EXPECT_EQ(client.calls(), c.calls);
            EXPECT_EQ(ServiceManager::instance()->findClient(nullptr), nullptr);
        }
    }
}

TEST_F(ServiceFrameworkTest, ControlCodesReachTheClientOperations) {
    const std::pair<uint32_t, std::vector<std::string>> cases[] = {
        {1, {"stop 0"}},
        {2, {"pause"}},
        {3, {"continue"}},
        {4, {"status"}},
        {5, {"stop 1"}},
        {6, {"refresh"}},
        {128, {"user 0"}},
        {200, {"user 72"}},
        {249, {"user 121"}},
        {250, {"trace 0"}},
        {251, {"trace 1"}},
        {255, {"start"}},
        {252, {}},
        {253, {}},
        {254, {}},
        {100, {}},
        {7, {}},
        {127, {}},
        {256, {}},
    };
    RecordingClient client;
    ASSERT_NE(ServiceManager::attach(&client), nullptr);
    for (const auto& [code, calls] : cases) {
        SCOPED_TRACE(code);
        client.clear();
        ServiceManager::winControlHandler(code);
        EXPECT_EQ(client.calls(), calls);
    }
    EXPECT_TRUE(ServiceManager::instance()->detach(&client));
}

TEST_F(ServiceFrameworkTest, ConsoleEventsStopTheClientOrPassOn) {
    struct Case {
        uint32_t event;
        bool handled;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {ServiceManager::ConsoleCtrlC, true, {"stop 0"}},
        {ServiceManager::ConsoleClose, true, {"stop 0"}},
        {ServiceManager::ConsoleShutdown, true, {"stop 1"}},
        {ServiceManager::ConsoleBreak, false, {}},
        {ServiceManager::ConsoleLogoff, false, {}},
    };
    RecordingClient client;
    ASSERT_NE(ServiceManager::attach(&client), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        client.clear();
        EXPECT_EQ(ServiceManager::winConsoleHandler(c.event), c.handled);
        EXPECT_EQ(client.calls(), c.calls);
    }
    ServiceManager::instance()->detach(&client);
}

TEST_F(ServiceFrameworkTest, ManagerHoldsOneClientAtATime) {
    RecordingClient first;
    RecordingClient second;
    ServiceManager* manager = ServiceManager::instance();
    EXPECT_EQ(ServiceManager::attach(nullptr), nullptr);
    EXPECT_EQ(ServiceManager::attach(&first), manager);
    EXPECT_EQ(ServiceManager::attach(&first), manager);
    EXPECT_EQ(ServiceManager::attach(&second), nullptr);
    EXPECT_EQ(manager->findClient(nullptr), &first);
    EXPECT_EQ(manager->findClientByThread(), &first);
    ServiceClient* elsewhere = &first;
    std::thread([&] { elsewhere = manager->findClientByThread(); }).join();
    EXPECT_EQ(elsewhere, nullptr);

    EXPECT_FALSE(manager->detach(&second));
    EXPECT_TRUE(manager->detach(&first));
    EXPECT_EQ(manager->findClient(nullptr), nullptr);
    EXPECT_EQ(manager->findClientByThread(), nullptr);
    EXPECT_EQ(ServiceManager::attach(&second), manager);
    EXPECT_TRUE(manager->detach(&second));
}

TEST_F(ServiceFrameworkTest, NamesComeFromTheIniSection) {
    writeIni("[KelpAppServer]\nNodeName=Alpha\nNodeNameFriendly=Alpha Server\n");
    std::string before = kelptest::readFile(ini);

    RecordingClient configured("Fallback", "KelpAppServer");
    EXPECT_STREQ(configured.getServiceName(), "Alpha");
    EXPECT_STREQ(configured.getServiceDisplayName(), "Alpha Server");
    EXPECT_STREQ(configured.getServiceDescription(), "Alpha");
    EXPECT_EQ(kelptest::readFile(ini), before); // read without write-back

    RecordingClient defaulted("Fallback", "NonGuiClient");
    EXPECT_STREQ(defaulted.getServiceName(), "Fallback");
    EXPECT_STREQ(defaulted.getServiceDisplayName(), "Fallback");
    EXPECT_STREQ(defaulted.getServiceDescription(), "Fallback");

    // An empty name keeps the old one; empty texts take the service name.
    defaulted.setServiceName("", "Longer words", "");
    EXPECT_STREQ(defaulted.getServiceName(), "Fallback");
    EXPECT_STREQ(defaulted.getServiceDescription(), "Longer words");
    defaulted.setServiceName("Beta", nullptr, "Beta Shown");
    EXPECT_STREQ(defaulted.getServiceName(), "Beta");
    EXPECT_STREQ(defaulted.getServiceDescription(), "Beta");
    EXPECT_STREQ(defaulted.getServiceDisplayName(), "Beta Shown");

    defaulted.setServiceNameViaINIFile("KelpAppServer", "Other");
    EXPECT_STREQ(defaulted.getServiceName(), "Alpha");
    EXPECT_STREQ(defaulted.getServiceDisplayName(), "Alpha Server");
}

TEST_F(ServiceFrameworkTest, RunAsServiceOfAGivenSectionWritesTheDefaultBack) {
    writeIni("[Mine]\nRunAsService=true\n");
    EXPECT_TRUE(isRunAsService("Mine"));
    EXPECT_FALSE(isRunAsService("Other"));
    std::string text = kelptest::readFile(ini);
    size_t other = text.find("[Other]");
    ASSERT_NE(other, std::string::npos);
    EXPECT_NE(text.find("RunAsService=false", other), std::string::npos);
}

TEST_F(ServiceFrameworkTest, OsShutdownIsAllowedByTheIniFile) {
    ServiceManager::instance();
    writeIni("[FaultHandling]\nAllowOSShutdown=false\n");
    EXPECT_FALSE(kosOSInitiatedShutdown());
    EXPECT_FALSE(kosIsOSShutingdown());
    writeIni("");
    EXPECT_TRUE(kosOSInitiatedShutdown()); // default true
    EXPECT_TRUE(kosIsOSShutingdown());
    writeIni("[FaultHandling]\nAllowOSShutdown=false\n");
    EXPECT_FALSE(kosOSInitiatedShutdown());
    EXPECT_TRUE(kosIsOSShutingdown()); // once set, it stays set
}

// Service operations against the stand-in systemctl.
class ServiceUnitTest : public ServiceFrameworkTest {
protected:
    void SetUp() override {
        ServiceFrameworkTest::SetUp();
        if (!getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
        units = dir.file("units");
        state = dir.file("state");
        std::filesystem::create_directories(units);
        std::filesystem::create_directories(state);
        setenv("KELP_SYSTEMCTL", kelptest::program("svc_fake_systemctl").c_str(), 1);
        setenv("KELP_UNIT_DIR", units.c_str(), 1);
        setenv("FAKE_SYSTEMCTL_STATE", state.c_str(), 1);
        writeIni("[KelpService]\nServiceUser=nobody\n");
        manager = ServiceManager::instance();
    }
    void TearDown() override {
        unsetenv("KELP_SYSTEMCTL");
        unsetenv("KELP_UNIT_DIR");
        unsetenv("FAKE_SYSTEMCTL_STATE");
    }
    std::string calls() { return kelptest::readFile(state + "/calls.log"); }
    int install(const char* name) {
        return manager->createService(name, "Kelp Test", "A test service", "/opt/kelp/bin/kelapp",
                                      "ini=/etc/kelp/Kelp.ini", nullptr);
    }

    std::string units;
    std::string state;
    ServiceManager* manager = nullptr;
};

TEST_F(ServiceUnitTest, InstallWritesUnitFileAndSettings) {
    const char* arguments = "ini=/etc/kelp/Kelp.ini name=\"My Node\" path=/data%1 cost=$5";
    ASSERT_EQ(manager->createService("KelpTestSvc", "Kelp Test", "A test service",
                                     "/opt/kelp/bin/kelapp", arguments, nullptr),
              0);
    std::string unit = kelptest::readFile(units + "/KelpTestSvc.service");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    for (const std::string& line : {
             std::string("Description=Kelp Test"),
             std::string("Type=notify"),
             std::string("ExecStart=\"/opt/kelp/bin/kelapp\" \"ini=/etc/kelp/Kelp.ini\" "
                         "\"name=My Node\" \"path=/data%%1\" \"cost=$$5\""),
             std::string("Environment=KELP_SERVICE=KelpTestSvc"),
             std::string("WorkingDirectory=") + cwd,
             std::string("User=nobody"),
             std::string("WantedBy=multi-user.target"),
         })
        EXPECT_TRUE(contains(unit, "\n" + line + "\n")) << line << "\n" << unit;

    SettingsStore store;
    const char* parameters = "SYSTEM\\CurrentControlSet\\Services\\KelpTestSvc\\Parameters";
    uint32_t number = 0;
    EXPECT_EQ(store.getNumber(parameters, "KELP Service", number), 0);
    EXPECT_EQ(number, 1u);
    KelpTextString text;
    EXPECT_EQ(store.getString(parameters, "StartInDirectory", text), 0);
    EXPECT_STREQ(text.c_string(), cwd);
    EXPECT_EQ(store.getString(parameters, "commandLine", text), 0);
    EXPECT_STREQ(text.c_string(), arguments);
    const char* eventLog =
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KelpTestSvc";
    EXPECT_EQ(store.getString(eventLog, "EventMessageFile", text), 0);
    EXPECT_STREQ(text.c_string(), "/opt/kelp/bin/kelapp");
    EXPECT_EQ(store.getNumber(eventLog, "TypesSupported", number), 0);
    EXPECT_EQ(number, 7u);
    EXPECT_TRUE(contains(calls(), "daemon-reload\nenable KelpTestSvc.service\n"));

    EXPECT_EQ(manager->isInstalled("KelpTestSvc", nullptr), 0);
    EXPECT_EQ(manager->isInstalled("KelpTestSvc", ""), 0);
    EXPECT_EQ(install("KelpTestSvc"), KOS_SVC_EXISTS);
}

TEST_F(ServiceUnitTest, LifecycleStartStopRemove) {
    ASSERT_EQ(install("Cycle"), 0);
    EXPECT_EQ(manager->isRunning("Cycle", nullptr), KOS_SVC_NOT_ACTIVE);
    EXPECT_EQ(manager->startService("Cycle", nullptr), 0);
    EXPECT_EQ(manager->isRunning("Cycle", nullptr), 0);
    EXPECT_EQ(manager->stopService("Cycle", nullptr), 0);
    EXPECT_EQ(manager->isRunning("Cycle", nullptr), KOS_SVC_NOT_ACTIVE);

    // A running service is stopped before it is removed.
    ASSERT_EQ(manager->startService("Cycle", nullptr), 0);
    EXPECT_EQ(manager->removeService("Cycle", nullptr), 0);
    std::string log = calls();
    EXPECT_TRUE(contains(log, "stop --no-block Cycle.service\n"));
    EXPECT_TRUE(contains(log, "disable Cycle.service\ndaemon-reload\n"));
    EXPECT_FALSE(kelptest::fileExists(units + "/Cycle.service"));
    SettingsStore store;
    EXPECT_EQ(store.openKey("SYSTEM\\CurrentControlSet\\Services\\Cycle"), ENOENT);
    EXPECT_EQ(store.openKey("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Cycle"),
              ENOENT);
    EXPECT_EQ(manager->isInstalled("Cycle", nullptr), KOS_SVC_DOES_NOT_EXIST);
}

TEST_F(ServiceUnitTest, UnknownServiceDoesNotExist) {
    EXPECT_EQ(manager->isInstalled("Nothing", nullptr), KOS_SVC_DOES_NOT_EXIST);
    EXPECT_EQ(manager->isRunning("Nothing", nullptr), KOS_SVC_DOES_NOT_EXIST);
    EXPECT_EQ(manager->startService("Nothing", nullptr), KOS_SVC_DOES_NOT_EXIST);
    EXPECT_EQ(manager->stopService("Nothing", nullptr), KOS_SVC_DOES_NOT_EXIST);
    EXPECT_EQ(manager->removeService("Nothing", nullptr), KOS_SVC_DOES_NOT_EXIST);
}

TEST_F(ServiceUnitTest, RefusesBadRequestsBeforeTouchingAnything) {
    struct Case {
        const char* what;
        int result;
        int expected;
    };
    auto create = [&](const char* name, const char* description, const char* arguments,
                      const char* machine) {
        return manager->createService(name, "Shown", description, "/opt/kelp/bin/kelapp", arguments,
                                      machine);
    };
    const Case cases[] = {
        {"empty name", create("", "d", "a=1", nullptr), KOS_SVC_INVALID_PARAMETER},
        {"path name", create("../etc", "d", "a=1", nullptr), KOS_SVC_INVALID_PARAMETER},
        {"option name", create("-x", "d", "a=1", nullptr), KOS_SVC_INVALID_PARAMETER},
        {"blank in name", create("a b", "d", "a=1", nullptr), KOS_SVC_INVALID_PARAMETER},
        {"line break", create("Svc", "two\n[Service]", "a=1", nullptr), KOS_SVC_INVALID_PARAMETER},
        {"no arguments", create("Svc", "d", "", nullptr), KOS_SVC_INVALID_PARAMETER},
        {"remote create", create("Svc", "d", "a=1", "otherhost"), KOS_SVC_NOT_IMPLEMENTED},
        {"remote query", manager->isInstalled("Svc", "otherhost"), KOS_SVC_NOT_IMPLEMENTED},
        {"remote start", manager->startService("Svc", "otherhost"), KOS_SVC_NOT_IMPLEMENTED},
        {"remove path", manager->removeService("a/b", nullptr), KOS_SVC_INVALID_PARAMETER},
        {"stop empty", manager->stopService("", nullptr), KOS_SVC_INVALID_PARAMETER},
        {"control remote", ControlAccess::send("Svc", 1, "otherhost"), KOS_SVC_NOT_IMPLEMENTED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;
    // Only the name check of the line-break case reached systemctl.
    EXPECT_EQ(calls(), "show --property=LoadState,ActiveState Svc.service\n");
    EXPECT_TRUE(std::filesystem::is_empty(units));
}

TEST_F(ServiceUnitTest, NeverInstallsARootService) {
    for (const char* user : {"root", "no-such-user-kelp"}) {
        SCOPED_TRACE(user);
        writeIni(std::string("[KelpService]\nServiceUser=") + user + "\n");
        EXPECT_EQ(install("RootSvc"), KOS_SVC_INVALID_PARAMETER);
        EXPECT_FALSE(kelptest::fileExists(units + "/RootSvc.service"));
    }
}

TEST_F(ServiceUnitTest, AUnitNotInstalledHereIsLeftAlone) {
    kelptest::writeFile(state + "/Foreign.service.foreign", "");
    EXPECT_EQ(manager->isInstalled("Foreign", nullptr), KOS_SVC_EXISTS);
    EXPECT_EQ(install("Foreign"), KOS_SVC_EXISTS);
    EXPECT_EQ(manager->removeService("Foreign", nullptr), ENOENT); // no mark to read
    EXPECT_FALSE(contains(calls(), "disable"));
    EXPECT_FALSE(kelptest::fileExists(units + "/Foreign.service"));
}

TEST_F(ServiceUnitTest, SystemctlFailuresAreReturned) {
    kelptest::writeFile(state + "/fail", "");
    EXPECT_EQ(manager->isInstalled("Any", nullptr), EIO);
    EXPECT_EQ(install("Any"), EIO);
    setenv("KELP_SYSTEMCTL", dir.file("missing-systemctl").c_str(), 1);
    EXPECT_EQ(manager->isRunning("Any", nullptr), ENOENT);
}

// Whole programs.

// Listens on a readiness socket as the service manager does.
class NotifyListener {
public:
    explicit NotifyListener(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifyListener() {
        if (fd_ >= 0) close(fd_);
    }
    bool bound() const { return bound_; }
    // Receives messages until one contains the text, within the bound.
    bool waitFor(const std::string& text, std::chrono::milliseconds bound) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        for (const auto& m : messages)
            if (contains(m, text)) return true;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            char buffer[4096];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            messages.emplace_back(buffer, size_t(n));
            if (contains(messages.back(), text)) return true;
        }
    }
    std::vector<std::string> messages;

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

// Sends one datagram as any local program could.
void sendRaw(const std::string& path, const std::string& data) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address),
                     sizeof address),
              ssize_t(data.size()));
    close(fd);
}

class ServiceProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ini = dir.file("Kelp.ini");
        out = dir.file("out.txt");
        runtime = dir.file("run");
        std::filesystem::create_directories(runtime);
        kelptest::writeFile(ini, "[KelpLog]\nLogDirectory=" + dir.file("logs") + "\n");
    }
    kelptest::Child start(std::vector<std::string> args,
                          std::map<std::string, std::string> env = {},
                          const std::string& program = kelptest::program("svc_probe")) {
        args.insert(args.begin(), program);
        args.push_back("ini=" + ini);
        return kelptest::Child::spawn(args, env, out, dir.file("err.txt"));
    }
    std::vector<std::string> output() { return splitLines(kelptest::readFile(out)); }
    bool waitForLine(const std::string& line) {
        return kelptest::waitFor([&] {
            for (const auto& l : output())
                if (l == line) return true;
            return false;
        });
    }
    std::map<std::string, std::string> serviceEnv(const std::string& notifyPath) {
        return {{"KELP_SERVICE", "ProbeSvc"},
                {"NOTIFY_SOCKET", notifyPath},
                {"KELP_RUNTIME_DIR", runtime}};
    }

    TempDir dir;
    std::string ini;
    std::string out;
    std::string runtime;
};

TEST_F(ServiceProbeTest, CommandLineValueOfARunNameIsNotWrittenToTheIni) {
    kelptest::Child child =
        start({"name=A", "A.KelpServer.X=1", "print=KelpServer.X", "console=1"});
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status(), 0) << kelptest::readFile(dir.file("err.txt"));
    std::vector<std::string> lines = output();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "KelpServer.X=1"), lines.end());
    EXPECT_FALSE(contains(kelptest::readFile(ini), "X="));
}

TEST_F(ServiceProbeTest, DaemonReportsReadinessTakesControlsAndStopsOnSigterm) {
    NotifyListener notify(dir.file("notify"));
    ASSERT_TRUE(notify.bound());
    kelptest::Child child = start({"wait=1", "main=3"}, serviceEnv(dir.file("notify")));
    ASSERT_TRUE(notify.waitFor("READY=1", std::chrono::seconds(30)))
        << kelptest::readFile(dir.file("err.txt"));
    ASSERT_TRUE(waitForLine("main 4"));

    // The control socket is private to the service's user.
    struct stat st;
    ASSERT_EQ(stat((runtime + "/kelp-ProbeSvc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const std::pair<int, std::string> signals[] = {
        {SIGHUP, "refresh"}, {SIGUSR1, "trace 1"}, {SIGUSR2, "trace 0"}};
    for (const auto& [signal, line] : signals) {
        child.signal(signal);
        EXPECT_TRUE(waitForLine(line)) << line;
    }
    setenv("KELP_RUNTIME_DIR", runtime.c_str(), 1);
    ThreadManager::getInstance();
    EXPECT_EQ(ControlAccess::send("ProbeSvc", 200), 0);
    EXPECT_TRUE(waitForLine("user 72"));
    EXPECT_EQ(ControlAccess::send("ProbeSvc", 100), 0); // ignored
    sendRaw(runtime + "/kelp-ProbeSvc/control",
            std::string("\xC9\0\0\0\0", 5)); // malformed: dropped
    EXPECT_EQ(ControlAccess::send("ProbeSvc", 201), 0);
    EXPECT_TRUE(waitForLine("user 73"));
    EXPECT_EQ(ControlAccess::send("ProbeSvc", 2), 0);
    EXPECT_TRUE(waitForLine("pause"));

    child.signal(SIGTERM);
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status(), 3);
    EXPECT_EQ(output(), (std::vector<std::string>{"name ProbeNode", "init 2", "main 4", "refresh",
                                                  "trace 1", "trace 0", "user 72", "user 73",
                                                  "pause", "stop 0", "term 3 3", "result 3 2"}));
    EXPECT_TRUE(notify.waitFor("EXIT_STATUS=3", std::chrono::seconds(30)));
    std::string all;
    for (const auto& m : notify.messages)
        all += m + "\n";
    EXPECT_TRUE(contains(all, "STATUS=Start pending"));
    EXPECT_TRUE(contains(all, "STOPPING=1"));
    EXPECT_TRUE(contains(all, "STATUS=Stopped (failed stage 2, exit code 3)"));
    // The socket went with the service.
    EXPECT_FALSE(kelptest::fileExists(runtime + "/kelp-ProbeSvc/control"));
    EXPECT_EQ(ControlAccess::send("ProbeSvc", 1), KOS_SVC_NOT_ACTIVE);
    unsetenv("KELP_RUNTIME_DIR");
}

TEST_F(ServiceProbeTest, ControlSocketIsRefusedInADirectoryOthersCanReach) {
    ASSERT_EQ(mkdir((runtime + "/kelp-ProbeSvc").c_str(), 0755), 0);
    ASSERT_EQ(chmod((runtime + "/kelp-ProbeSvc").c_str(), 0755), 0);
    NotifyListener notify(dir.file("notify"));
    ASSERT_TRUE(notify.bound());
    kelptest::Child child = start({"wait=1"}, serviceEnv(dir.file("notify")));
    ASSERT_TRUE(notify.waitFor("READY=1", std::chrono::seconds(30)));
    EXPECT_FALSE(kelptest::fileExists(runtime + "/kelp-ProbeSvc/control"));
    child.signal(SIGTERM); // the signals still work
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status(), 0);
}

TEST_F(ServiceProbeTest, DaemonWhoseInitialisationFailsNeverGetsReady) {
    NotifyListener notify(dir.file("notify"));
    ASSERT_TRUE(notify.bound());
    kelptest::Child child = start({"init=5"}, serviceEnv(dir.file("notify")));
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status(), 5);
    EXPECT_EQ(output(), (std::vector<std::string>{"name ProbeNode", "init 2", "result 5 1"}));
    EXPECT_TRUE(
        notify.waitFor("STATUS=Stopped (failed stage 1, exit code 5)", std::chrono::seconds(30)));
    for (const auto& m : notify.messages)
        EXPECT_FALSE(contains(m, "READY=1")) << m;
}

TEST_F(ServiceProbeTest, ConsoleProgramStopsOnInterruptHangupAndTerminate) {
    for (int signal : {SIGINT, SIGHUP, SIGTERM}) {
        SCOPED_TRACE(signal);
        kelptest::Child child = start({"console=1", "wait=1", "main=3", "term=0"});
        ASSERT_TRUE(waitForLine("main 4"));
        child.signal(signal);
        ASSERT_TRUE(child.wait());
        EXPECT_EQ(child.status(), 3);
        EXPECT_EQ(output(), (std::vector<std::string>{"name ProbeNode", "init 2", "main 4",
                                                      "stop 0", "term 3 3", "result 3 2"}));
    }
}

TEST_F(ServiceProbeTest, RunAsServiceFollowsTheExecutableName) {
    const std::string content = "[KelpLog]\nLogDirectory=" + dir.file("logs") +
                                "\n[KelpAppServer]\nRunAsService=true\n"
                                "[KelpServer]\nRunAsService=true\n";
    struct Case {
        const char* name;
        const char* answer;
        bool fileUnchanged;
    };
    const Case cases[] = {
        {"kelapp.exe", "runAsService=1", true},
        {"KDBUTIL.EXE", "runAsService=0", true}, // not read at all
        {"someprogram", "runAsService=1", true}, // [KelpServer]
        {"kelp", "runAsService=0", true},        // [Kelp], not written back
        {"kelclient", "runAsService=0", false},  // [NonGuiClient], written back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kelptest::writeFile(ini, content);
        std::string link = dir.file(c.name);
        std::filesystem::create_symlink(kelptest::program("svc_probe"), link);
        kelptest::Child child = start({"runAsService=1"}, {}, link);
        ASSERT_TRUE(child.wait());
        EXPECT_EQ(child.status(), 0);
        EXPECT_EQ(output(), std::vector<std::string>{c.answer});
        EXPECT_EQ(kelptest::readFile(ini) == content, c.fileUnchanged);
    }
}

} // namespace
