// Installing, removing, starting, stopping and querying services: systemd
// units driven through systemctl, plus the service's entries in the
// settings store.
//
// Settings (environment, read at every call):
//   KELP_UNIT_DIR   directory of the unit files (default /etc/systemd/system)
//   KELP_SYSTEMCTL  the systemctl program (default /bin/systemctl)
// Ini setting: [KelpService] ServiceUser, the user an installed service runs
// as (default "kelp"); a missing user or one with uid 0 is refused.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "file_services.h"
#include "kom_log.h"
#include "kos_config.h"
#include "kos_services.h"
#include "service_client.h"
#include "service_internal.h"
#include "settings_store.h"

extern char** environ;

namespace kos_service {

std::vector<std::string> splitWords(const char* text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false; // the word has characters or quotes
    bool doubleQuote = false;
    bool singleQuote = false;
    for (const char* p = text ? text : ""; *p; ++p) {
        char c = *p;
        if ((c == ' ' || c == '\t') && !doubleQuote && !singleQuote) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '"' && !singleQuote) {
            doubleQuote = !doubleQuote;
            inWord = true;
        } else if (c == '\'' && !doubleQuote) {
            singleQuote = !singleQuote;
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

} // namespace kos_service

using namespace kos_service;

namespace {

std::string unitName(const char* name) {
    return std::string(name) + ".service";
}

std::string unitDirectory() {
    const char* directory = std::getenv("KELP_UNIT_DIR");
    return directory && *directory ? directory : "/etc/systemd/system";
}

std::string unitPath(const char* name) {
    return unitDirectory() + "/" + unitName(name);
}

// Runs systemctl with the arguments; its standard output goes to output when
// given. 0, the OS error of starting it, or EIO when it reports a failure.
int systemctl(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    const char* program = std::getenv("KELP_SYSTEMCTL");
    if (!program || !*program) program = "/bin/systemctl";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (output && ::pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The child must not inherit the framework's blocked signals.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    frameworkSignals(signals, true);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int error = posix_spawn(&pid, program, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (output) {
        ::close(pipeFds[1]);
        if (error == 0) {
            char buffer[1024];
            for (;;) {
                ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                if (output->size() < 65536) output->append(buffer, size_t(n));
            }
        }
        ::close(pipeFds[0]);
    }
    if (error) return error;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    komLog("ServiceManager: %s %s failed, status 0x%x", program,
           arguments.empty() ? "" : arguments[0].c_str(), unsigned(status));
    return EIO;
}

// The unit's load state ("loaded", "not-found", ...) and active state
// ("active", "inactive", "failed", ...).
int queryUnit(const char* name, std::string& loadState, std::string& activeState) {
    std::string output;
    int error = systemctl({"show", "--property=LoadState,ActiveState", unitName(name)}, &output);
    if (error) return error;
    loadState.clear();
    activeState.clear();
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        if (line.rfind("LoadState=", 0) == 0) loadState = line.substr(10);
        if (line.rfind("ActiveState=", 0) == 0) activeState = line.substr(12);
        start = end + 1;
    }
    return loadState.empty() ? EIO : 0;
}

bool isStopped(const std::string& activeState) {
    return activeState == "inactive" || activeState == "failed";
}

// A text written into a unit file as a plain value: no control characters
// (a line break would start a directive of its own) and no final backslash
// (which would continue the line).
bool plainUnitText(const char* text) {
    for (const char* p = text; *p; ++p)
        if ((unsigned char)*p < 0x20 || *p == 0x7F) return false;
    size_t length = std::strlen(text);
    return length == 0 || text[length - 1] != '\\';
}

// Percent signs are specifiers in unit files.
std::string unitValue(const std::string& text) {
    std::string value;
    for (char c : text) {
        if (c == '%') value += '%';
        value += c;
    }
    return value;
}

// One word of ExecStart, quoted so that systemd hands it over unchanged.
std::string execWord(const std::string& word) {
    std::string quoted = "\"";
    for (char c : word) {
        if (c == '\\' || c == '"') quoted += '\\';
        if (c == '%') quoted += '%';
        if (c == '$') quoted += '$';
        quoted += c;
    }
    return quoted + "\"";
}

// The user an installed service runs as; never root.
int serviceUser(std::string& user) {
    char name[257];
    getIniFileStringParam(getIniFileName(), "KelpService", "ServiceUser", "kelp", false, name,
                          sizeof name);
    passwd entry;
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    int error = getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    if (error || !found) {
        komLog("ServiceManager: service user \"%s\" does not exist ([KelpService] ServiceUser)",
               name);
        return KOS_SVC_INVALID_PARAMETER;
    }
    if (found->pw_uid == 0) {
        komLog("ServiceManager: refusing to install a service that runs as root (user \"%s\", "
               "[KelpService] ServiceUser)",
               name);
        return KOS_SVC_INVALID_PARAMETER;
    }
    for (const char* p = found->pw_name; *p; ++p)
        if (!(std::isalnum((unsigned char)*p) || *p == '_' || *p == '-' || *p == '.'))
            return KOS_SVC_INVALID_PARAMETER;
    user = found->pw_name;
    return 0;
}

// Writes the file whole or not at all.
int writeFileAtomically(const std::string& path, const std::string& content) {
    std::string temporary = path + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        done += size_t(n);
    }
    if (!error && ::fchmod(fd, 0644) != 0) error = errno;
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(name.data(), path.c_str()) != 0) error = errno;
    if (error) ::unlink(name.data());
    return error;
}

bool missing(const char* text) {
    return !text || !*text;
}

} // namespace

int ServiceManager::isInstalled(const char* name, const char* machine) {
    if (notSupported_) return notSupported_;
    if (missing(name)) return KOS_SVC_INVALID_PARAMETER;
    if (!missing(machine)) return KOS_SVC_NOT_IMPLEMENTED;
    if (!validServiceName(name)) return KOS_SVC_INVALID_PARAMETER;
    std::string load, active;
    int error = queryUnit(name, load, active);
    if (error) return error;
    if (load == "not-found") return KOS_SVC_DOES_NOT_EXIST;
    if (markServices_) {
        uint32_t mark = 0;
        SettingsStore store;
        if (store.getNumber(parametersKey(name), MarkValue, mark) != 0 || mark == 0)
            return KOS_SVC_EXISTS; // a unit of that name, not installed by us
    }
    return 0;
}

int ServiceManager::createService(const char* name, const char* displayName,
                                  const char* description, const char* program,
                                  const char* arguments, const char* machine) {
    if (notSupported_) return notSupported_;
    if (missing(name) || missing(displayName) || missing(description) || missing(program) ||
        missing(arguments))
        return KOS_SVC_INVALID_PARAMETER;
    if (!missing(machine)) return KOS_SVC_NOT_IMPLEMENTED;
    if (!validServiceName(name)) return KOS_SVC_INVALID_PARAMETER;
    int installed = isInstalled(name, nullptr);
    if (installed == 0 || installed == KOS_SVC_EXISTS) return KOS_SVC_EXISTS;

    const char* problem = "Service \"%s\" install request encounted a problem, system error %d";
    if (installed != KOS_SVC_DOES_NOT_EXIST) {
        logMessage(name, problem, name, installed);
        return installed;
    }
    // The unit directory stands for the service database.
    std::string directory = unitDirectory();
    if (::access(directory.c_str(), W_OK) != 0) {
        logMessage(name, problem, name, KOS_SVC_INVALID_PARAMETER);
        return KOS_SVC_INVALID_PARAMETER;
    }
    std::string user;
    int error = serviceUser(user);
    char currentDirectory[4096];
    if (!error) error = kosGetCurrentDirectory(currentDirectory, sizeof currentDirectory);
    if (!error &&
        (!plainUnitText(displayName) || !plainUnitText(description) || !plainUnitText(program) ||
         !plainUnitText(arguments) || !plainUnitText(currentDirectory)))
        error = KOS_SVC_INVALID_PARAMETER;
    if (error) {
        logMessage(name, problem, name, error);
        return error;
    }

    std::string executable = program;
    if (executable[0] != '/') executable = std::string(currentDirectory) + "/" + executable;
    std::string exec = execWord(executable);
    for (const auto& word : splitWords(arguments))
        exec += " " + execWord(word);

    std::string unit;
    unit += "# Installed by the Kelp service manager.\n";
    if (std::strcmp(description, displayName) != 0) unit += "# " + unitValue(description) + "\n";
    unit += "[Unit]\n";
    unit += "Description=" + unitValue(displayName) + "\n";
    unit += "Wants=network-online.target\n";
    unit += "After=network-online.target\n";
    unit += "\n[Service]\n";
    unit += "Type=notify\n";
    unit += "ExecStart=" + exec + "\n";
    unit += std::string("Environment=KELP_SERVICE=") + name + "\n";
    unit += "WorkingDirectory=" + unitValue(currentDirectory) + "\n";
    unit += "User=" + user + "\n";
    unit += std::string("RuntimeDirectory=kelp-") + name + "\n";
    unit += "RuntimeDirectoryMode=0700\n";
    unit += "\n[Install]\n";
    unit += "WantedBy=multi-user.target\n";

    error = writeFileAtomically(unitPath(name), unit);
    if (!error) error = systemctl({"daemon-reload"});
    if (!error) error = systemctl({"enable", unitName(name)});
    SettingsStore store;
    KelpTextString parameters = parametersKey(name);
    if (!error)
        error = store.setString(eventLogKey(name), "EventMessageFile", executable.c_str(),
                                SETTINGS_EXPAND_STRING);
    if (!error) error = store.setNumber(eventLogKey(name), "TypesSupported", 7);
    if (!error) error = store.createKey(parameters);
    if (!error && markServices_) error = store.setNumber(parameters, MarkValue, 1);
    if (error) {
        logMessage(name, problem, name, error);
        return error;
    }
    logMessage(name, "Service \"%s\" installed successfully", name);
    error = store.setString(parameters, StartInDirectoryValue, currentDirectory);
    if (!error) error = store.setString(parameters, CommandLineValue, arguments);
    return error;
}

int ServiceManager::removeService(const char* name, const char* machine) {
    if (notSupported_) return notSupported_;
    if (!missing(machine)) return KOS_SVC_NOT_IMPLEMENTED;
    if (!validServiceName(name)) return KOS_SVC_INVALID_PARAMETER;
    if (isRunning(name, nullptr) == 0) {
        int error = stopService(name, nullptr);
        if (error) return error;
    }
    const char* problem = "Service \"%s\" remove request encounted a problem, system error %d";
    std::string load, active;
    int error = queryUnit(name, load, active);
    if (!error && load == "not-found") error = KOS_SVC_DOES_NOT_EXIST;
    if (error) {
        logMessage(name, problem, name, error);
        return error;
    }
    SettingsStore store;
    if (markServices_) {
        uint32_t mark = 0;
        int readError = store.getNumber(parametersKey(name), MarkValue, mark);
        if (readError || mark == 0) return readError; // not ours: left in place
    }
    error = systemctl({"disable", unitName(name)});
    if (!error && ::unlink(unitPath(name).c_str()) != 0 && errno != ENOENT) error = errno;
    if (!error) error = systemctl({"daemon-reload"});
    if (error) {
        logMessage(name, problem, name, error);
        return error;
    }
    logMessage(name, "Service \"%s\" removed successfully", name);
    store.deleteKey(eventLogKey(name));
    KelpTextString serviceKey("SYSTEM\\CurrentControlSet\\Services\\");
    serviceKey += name;
    store.deleteKey(serviceKey);
    return 0;
}

int ServiceManager::isRunning(const char* name, const char* machine) {
    if (notSupported_) return notSupported_;
    if (!missing(machine)) return KOS_SVC_NOT_IMPLEMENTED;
    if (!validServiceName(name)) return KOS_SVC_INVALID_PARAMETER;
    std::string load, active;
    int error = queryUnit(name, load, active);
    if (error) return error;
    if (load == "not-found") return KOS_SVC_DOES_NOT_EXIST;
    return active == "active" || active == "reloading" ? 0 : KOS_SVC_NOT_ACTIVE;
}

int ServiceManager::startService(const char* name, const char* machine) {
    if (notSupported_) return notSupported_;
    if (!missing(machine)) return KOS_SVC_NOT_IMPLEMENTED;
    if (!validServiceName(name)) return KOS_SVC_INVALID_PARAMETER;
    std::string load, active;
    int error = queryUnit(name, load, active);
    if (!error && load == "not-found") error = KOS_SVC_DOES_NOT_EXIST;
    if (!error) error = systemctl({"start", "--no-block", unitName(name)});
    if (error) {
        logMessage(name, "Service \"%s\" start request encounted a problem, system error %d", name,
                   error);
        return error;
    }
    logMessage(name, "Service \"%s\" requested to start", name);
    return 0;
}

int ServiceManager::stopService(const char* name, const char* machine) {
    if (notSupported_) return notSupported_;
    if (!missing(machine)) return KOS_SVC_NOT_IMPLEMENTED;
    if (!validServiceName(name)) return KOS_SVC_INVALID_PARAMETER;
    const char* problem = "Service \"%s\" stop request encounted a problem, system error %d";
    std::string load, active;
    int error = queryUnit(name, load, active);
    if (!error && load == "not-found") error = KOS_SVC_DOES_NOT_EXIST;
    if (!error) error = systemctl({"stop", "--no-block", unitName(name)});
    for (int query = 0; !error && query < 45; ++query) {
        if (query) kosSleep(1000);
        error = queryUnit(name, load, active);
        if (!error && isStopped(active)) {
            logMessage(name, "Service \"%s\" requested to stop", name);
            return 0;
        }
    }
    if (error) {
        logMessage(name, problem, name, error);
        return error;
    }
    return 1; // still not stopped after 45 seconds
}
