// Test child standing in for the log server: listens on a Unix-domain
// socket and writes every record it receives (52-byte little-endian header, nul-terminated text) as
// one line
//   type=<t> pid=<p> tid=<t> time=<100ns> module=<m> text=<text>
// to the output file, CR and LF in the text shown as \r and \n.
// Usage: log_server_fake <socket path> <output file>
// "<output file>.ready" appears once it listens.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

uint64_t little(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

bool readAll(int fd, unsigned char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, out + done, n - done);
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

void serve(int client, FILE* out) {
    for (;;) {
        unsigned char header[52];
        if (!readAll(client, header, sizeof header)) return;
        std::string text;
        unsigned char c;
        for (;;) {
            if (!readAll(client, &c, 1)) return;
            if (c == 0) break;
            if (c == '\r')
                text += "\\r";
            else if (c == '\n')
                text += "\\n";
            else
                text += char(c);
        }
        char module[33] = {};
        std::memcpy(module, header + 20, 32);
        std::fprintf(out, "type=%u pid=%u tid=%u time=%llu module=%s text=%s\n",
                     unsigned(little(header, 4)), unsigned(little(header + 12, 4)),
                     unsigned(little(header + 16, 4)),
                     static_cast<unsigned long long>(little(header + 4, 8)), module, text.c_str());
        std::fflush(out);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    FILE* out = std::fopen(argv[2], "a");
    if (!out) return 3;
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    unlink(argv[1]);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0)
        return 4;
    std::string readyFile = std::string(argv[2]) + ".ready";
    FILE* marker = std::fopen(readyFile.c_str(), "w");
    if (marker) std::fclose(marker);
    for (;;) {
        int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        serve(client, out);
        close(client);
    }
}
