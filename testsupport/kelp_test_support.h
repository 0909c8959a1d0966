// Helpers shared by the tests: a fresh temporary directory per test, child
// programs started with posix_spawn and killed with SIGKILL, and waits on a
// condition with a time bound.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelptest {

// A fresh directory under $TMPDIR (or /tmp), removed with its content when
// the object goes, unless KELP_KEEP_TEST_DIRS is set.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The directory holding the built programs and libraries.
std::string binDir();
// Full path of a program built beside the tests.
std::string program(const std::string& name);
// The folder holding the running test's source (fixtures such as golden
// files lie there). __FILE__ is no guide: a compiler cache may shorten it to
// a path relative to the build directory.
std::string sourceDir();

// A child process started with an argument vector; killed with SIGKILL
// when the object goes and it still runs.
class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    // args[0] is the program path. env entries are added to (or replace in)
    // the current environment. stdoutFile/stderrFile redirect when not empty.
    static Child spawn(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {},
                       const std::string& stdoutFile = "", const std::string& stderrFile = "",
                       const std::string& workingDirectory = "");

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    void kill(); // SIGKILL and reap
    // Waits for the end within the bound; returns false on time-out.
    bool wait(std::chrono::milliseconds bound = std::chrono::seconds(60));
    // Exit code (0-255) after a normal exit, -signal after a signal.
    int status() const { return status_; }
    bool exited() const { return reaped_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    void reap(int raw);
};

// Waits until cond() holds, checking it often, for at most bound.
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds bound = std::chrono::seconds(30));

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

} // namespace kelptest
