// The program the process tests start. It writes what it received to the
// file named by PROBE_OUT, one fact per line (arguments hex-encoded, so
// that every byte can be compared):
//   argc=<n>, arg=<hex> for each entry of its argument vector,
//   cwd=<current directory>, pid=<its id>, pgrp_is_pid=<0|1>,
//   fd=<open|closed> for the descriptor PROBE_FD names,
//   sigblk=<hex> and sigign=<hex> from /proc/self/status.
// Then it ends with exit code PROBE_EXIT (default 0), or kills itself with
// the signal PROBE_SIGNAL names.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* out = std::getenv("PROBE_OUT");
    if (out) {
        std::string text = "argc=" + std::to_string(argc) + "\n";
        for (int i = 0; i < argc; ++i) {
            text += "arg=";
            for (const unsigned char* p = reinterpret_cast<unsigned char*>(argv[i]); *p; ++p) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", *p);
                text += hex;
            }
            text += "\n";
        }
        char cwd[4096] = {};
        if (getcwd(cwd, sizeof cwd)) text += std::string("cwd=") + cwd + "\n";
        text += "pid=" + std::to_string(getpid()) + "\n";
        text += std::string("pgrp_is_pid=") + (getpgrp() == getpid() ? "1" : "0") + "\n";
        if (const char* fd = std::getenv("PROBE_FD"))
            text += std::string("fd=") + (fcntl(std::atoi(fd), F_GETFD) == -1 ? "closed" : "open") +
                    "\n";
        if (FILE* status = std::fopen("/proc/self/status", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, status)) {
                const char* value = line + 7 + std::strspn(line + 7, "\t ");
                if (!std::strncmp(line, "SigBlk:", 7)) text += std::string("sigblk=") + value;
                if (!std::strncmp(line, "SigIgn:", 7)) text += std::string("sigign=") + value;
            }
            std::fclose(status);
        }
        // Written whole under another name, then renamed: a reader never
        // sees half of it.
        std::string partial = std::string(out) + ".part";
        FILE* file = std::fopen(partial.c_str(), "w");
        if (!file) return 100;
        std::fputs(text.c_str(), file);
        std::fclose(file);
        std::rename(partial.c_str(), out);
    }
    if (const char* sig = std::getenv("PROBE_SIGNAL")) {
        std::signal(std::atoi(sig), SIG_DFL);
        std::raise(std::atoi(sig));
    }
    const char* code = std::getenv("PROBE_EXIT");
    return code ? std::atoi(code) : 0;
}
