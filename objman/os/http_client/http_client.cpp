// The internet client library: an HTTP/1.1 client over plain sockets with
// the eight entry points the HTTP wrappers of komos bind by name (see
// kos_net.h for the contract). Each request opens its own connection
// ("Connection: close") and reads its response head at send; the body is
// read by InternetReadFile (fixed length, chunked, or up to the close).
//
// Handles are numbers in a table of shared objects: a child keeps its
// parent alive, and closing a request handle shuts its socket down, which
// also ends a read blocked on it in another thread. Failures return null or
// 0 with errno set: EBADF a handle that is not (or no longer) one of ours or
// of the wrong kind; EINVAL a refused argument; EPROTONOSUPPORT a secure
// request or a service other than HTTP; EHOSTUNREACH a server name that
// does not resolve; ETIMEDOUT a time-out; EPROTO a malformed response;
// ECONNRESET a response cut short; ENOTCONN a query or read before send;
// ENODATA a header the response lacks; ERANGE a buffer too small.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <type_traits>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kos_net.h"

#define HTTP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr size_t MaxHeadBytes = 64 * 1024; // status line and headers
constexpr size_t MaxLineBytes = 8 * 1024;  // a chunk-size or trailer line

struct Timeouts {
    uint32_t connect = 60000;
    uint32_t send = 30000;
    uint32_t receive = 30000;
};

enum class Kind { Session, Connection, Request };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
    std::mutex lock; // guards the fields of the derived object
    Timeouts timeouts;
};

struct Session : Object {
    Session() : Object(Kind::Session) {}
    std::string agent;
};

struct Connection : Object {
    Connection() : Object(Kind::Connection) {}
    std::shared_ptr<Session> session;
    std::string host;
    uint16_t port = 80;
};

enum class BodyMode { None, Length, Chunked, UntilClose };

struct Request : Object {
    Request() : Object(Kind::Request) {}
    ~Request() override { closeSocket(); }

    // Called with lock held. fd changes only under both locks, so a close
    // from another thread (fdLock alone) never shuts down a reused number.
    void closeSocket() {
        std::lock_guard<std::mutex> guard(fdLock);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void setSocket(int socket) {
        std::lock_guard<std::mutex> guard(fdLock);
        fd = socket;
    }
    // Ends the exchange from any thread: a blocked read returns.
    void shutDown() {
        std::lock_guard<std::mutex> guard(fdLock);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }

    std::shared_ptr<Connection> connection;
    std::string verb, object, version, referrer, accept;

    // The current exchange.
    std::mutex fdLock;
    int fd = -1;
    bool sent = false;
    std::atomic<bool> closed{false};
    std::string pending; // bytes received and not yet consumed
    std::string versionText, statusCode, statusText, rawHeaders;
    std::vector<std::pair<std::string, std::string>> headers;
    BodyMode mode = BodyMode::None;
    uint64_t remaining = 0;     // of the body (Length) or of the current chunk
    bool chunkTrailing = false; // a chunk's CR LF is still to be read
    bool atEnd = false;
};

std::mutex tableLock;
std::unordered_map<uintptr_t, std::shared_ptr<Object>> table;
uintptr_t lastHandle = 0x4B00;

void* addHandle(std::shared_ptr<Object> object) {
    std::lock_guard<std::mutex> guard(tableLock);
    uintptr_t handle = ++lastHandle;
    table.emplace(handle, std::move(object));
    return reinterpret_cast<void*>(handle);
}

std::shared_ptr<Object> findHandle(void* handle) {
    std::lock_guard<std::mutex> guard(tableLock);
    auto it = table.find(reinterpret_cast<uintptr_t>(handle));
    return it == table.end() ? nullptr : it->second;
}

template <class T> std::shared_ptr<T> findAs(void* handle, Kind kind) {
    std::shared_ptr<Object> object = findHandle(handle);
    if (!object || object->kind != kind) {
        errno = EBADF;
        return nullptr;
    }
    return std::static_pointer_cast<T>(object);
}

// A text that can't change a request's framing: printable ASCII, spaces
// only where allowed.
bool plainText(const char* text, bool spaces) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == ' ' || *p == '\t') {
            if (!spaces) return false;
        } else if (*p < 0x21 || *p > 0x7E) {
            return false;
        }
    }
    return true;
}

bool tokenText(const char* text) {
    if (!*text) return false;
    for (const char* p = text; *p; ++p)
        if (!(std::isalnum(static_cast<unsigned char>(*p)) || std::strchr("!#$%&'*+-.^_`|~", *p)))
            return false;
    return true;
}

bool equalNoCase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool fail(int error) {
    errno = error;
    return false;
}

// Checks the caller's header block and appends it, line by line, each
// ended by CR LF.
bool appendHeaders(std::string& out, const char* headers, uint32_t length) {
    if (!headers) return true;
    size_t size = length == 0xFFFFFFFFu ? std::strlen(headers) : length;
    std::string block(headers, size);
    size_t at = 0;
    while (at < block.size()) {
        size_t end = block.find('\n', at);
        std::string line =
            block.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? block.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            // Only trailing empty lines are allowed: one inside would end
            // the head early.
            if (block.find_first_not_of("\r\n", at) != std::string::npos) return false;
            break;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        if (!tokenText(line.substr(0, colon).c_str())) return false;
        if (!plainText(line.c_str() + colon + 1, true)) return false;
        out += line;
        out += "\r\n";
    }
    return true;
}

void applySocketTimeouts(int fd, const Timeouts& timeouts) {
    auto set = [fd](int option, uint32_t ms) {
        timeval tv{};
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
    };
    set(SO_SNDTIMEO, timeouts.send);
    set(SO_RCVTIMEO, timeouts.receive);
}

// Connects to the server within the connect time-out; the socket or -1
// with errno.
int connectTo(const std::string& host, uint16_t port, const Timeouts& timeouts) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    char service[8];
    std::snprintf(service, sizeof service, "%u", unsigned(port));
    if (getaddrinfo(host.c_str(), service, &hints, &list) != 0 || !list) {
        errno = EHOSTUNREACH;
        return -1;
    }
    int error = ECONNREFUSED;
    int fd = -1;
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        int s =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) {
            error = errno;
            continue;
        }
        int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            int ready;
            do {
                ready = ::poll(&p, 1, int(timeouts.connect));
            } while (ready < 0 && errno == EINTR);
            if (ready == 0) {
                errno = ETIMEDOUT;
            } else if (ready > 0) {
                int soError = 0;
                socklen_t len = sizeof soError;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len);
                errno = soError;
                rc = soError == 0 ? 0 : -1;
            }
        }
        if (rc == 0) {
            ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
            applySocketTimeouts(s, timeouts);
            fd = s;
        } else {
            error = errno;
            ::close(s);
        }
    }
    freeaddrinfo(list);
    if (fd < 0) errno = error;
    return fd;
}

bool sendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ETIMEDOUT;
            return false;
        }
        data += n;
        length -= size_t(n);
    }
    return true;
}

// Receives more bytes into the request's pending buffer; 0 at the peer's
// end, -1 with errno.
ssize_t receiveMore(Request& request) {
    if (request.closed.load()) {
        errno = EBADF;
        return -1;
    }
    char buffer[16384];
    for (;;) {
        ssize_t n = ::recv(request.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ETIMEDOUT;
        if (n > 0) request.pending.append(buffer, size_t(n));
        if (n == 0 && request.closed.load()) {
            errno = EBADF; // shut down by a close from another thread
            return -1;
        }
        return n;
    }
}

// A line (without its line end) from the pending bytes, receiving as needed.
bool readLine(Request& request, std::string& line, size_t limit) {
    for (;;) {
        size_t end = request.pending.find('\n');
        if (end != std::string::npos) {
            line = request.pending.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            request.pending.erase(0, end + 1);
            return true;
        }
        if (request.pending.size() > limit) return fail(EPROTO);
        ssize_t n = receiveMore(request);
        if (n == 0) return fail(ECONNRESET);
        if (n < 0) return false;
    }
}

bool parseDecimal(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint64_t(c - '0');
    }
    return true;
}

const std::string* headerValue(const Request& request, const char* name, uint32_t index) {
    for (const auto& header : request.headers)
        if (equalNoCase(header.first, name) && index-- == 0) return &header.second;
    return nullptr;
}

// Reads and parses the response head (skipping interim 1xx answers) and
// decides how the body is framed.
bool readHead(Request& request) {
    for (;;) {
        request.headers.clear();
        request.rawHeaders.clear();
        std::string line;
        size_t used = 0;
        if (!readLine(request, line, MaxHeadBytes)) return false;
        // Status line: HTTP/x.y SP code [SP text]
        if (line.compare(0, 5, "HTTP/") != 0) return fail(EPROTO);
        size_t space = line.find(' ');
        if (space == std::string::npos) return fail(EPROTO);
        request.versionText = line.substr(0, space);
        std::string rest = line.substr(space + 1);
        request.statusCode = rest.substr(0, 3);
        uint64_t code = 0;
        if (!parseDecimal(request.statusCode, code) || code < 100 || code > 999 ||
            (rest.size() > 3 && rest[3] != ' '))
            return fail(EPROTO);
        request.statusText = rest.size() > 4 ? rest.substr(4) : std::string();
        request.rawHeaders = line + "\r\n";
        used = line.size();
        for (;;) {
            if (!readLine(request, line, MaxHeadBytes)) return false;
            used += line.size() + 2;
            if (used > MaxHeadBytes) return fail(EPROTO);
            if (line.empty()) break;
            size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0) return fail(EPROTO);
            request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
            request.rawHeaders += line + "\r\n";
        }
        request.rawHeaders += "\r\n";
        if (code >= 200) {
            if (equalNoCase(request.verb, "HEAD") || code == 204 || code == 304) {
                request.mode = BodyMode::None;
                request.atEnd = true;
                return true;
            }
            const std::string* coding = headerValue(request, "Transfer-Encoding", 0);
            if (coding && coding->size() >= 7 &&
                strcasecmp(coding->c_str() + coding->size() - 7, "chunked") == 0) {
                request.mode = BodyMode::Chunked;
                request.remaining = 0;
                request.chunkTrailing = false;
                return true;
            }
            if (const std::string* length = headerValue(request, "Content-Length", 0)) {
                uint64_t value = 0;
                if (!parseDecimal(*length, value)) return fail(EPROTO);
                for (uint32_t i = 1;
                     const std::string* other = headerValue(request, "Content-Length", i); ++i)
                    if (*other != *length) return fail(EPROTO);
                request.mode = BodyMode::Length;
                request.remaining = value;
                request.atEnd = value == 0;
                return true;
            }
            request.mode = BodyMode::UntilClose;
            return true;
        }
        // An interim answer (100 Continue): the real one follows.
    }
}

// Body bytes of the current mode into out, at most length; false on a
// failure. Sets atEnd at the body's end.
bool readBody(Request& request, char* out, uint32_t length, uint32_t& done) {
    done = 0;
    while (done < length && !request.atEnd) {
        if (request.mode == BodyMode::Chunked && request.remaining == 0) {
            std::string line;
            if (request.chunkTrailing) {
                if (!readLine(request, line, MaxLineBytes)) return false;
                if (!line.empty()) return fail(EPROTO);
                request.chunkTrailing = false;
            }
            if (!readLine(request, line, MaxLineBytes)) return false;
            std::string digits = trim(line.substr(0, line.find(';')));
            if (digits.empty() || digits.size() > 15) return fail(EPROTO);
            uint64_t size = 0;
            for (char c : digits) {
                int v = std::isxdigit(static_cast<unsigned char>(c))
                            ? (std::isdigit(static_cast<unsigned char>(c))
                                   ? c - '0'
                                   : (std::tolower(c) - 'a' + 10))
                            : -1;
                if (v < 0) return fail(EPROTO);
                size = size * 16 + uint64_t(v);
            }
            if (size == 0) {
                // Trailers up to the empty line.
                do {
                    if (!readLine(request, line, MaxLineBytes)) return false;
                } while (!line.empty());
                request.atEnd = true;
                break;
            }
            request.remaining = size;
            request.chunkTrailing = true;
        }
        if (request.pending.empty()) {
            ssize_t n = receiveMore(request);
            if (n < 0) return false;
            if (n == 0) {
                if (request.mode == BodyMode::UntilClose) {
                    request.atEnd = true;
                    break;
                }
                return fail(ECONNRESET);
            }
        }
        uint64_t take = std::min<uint64_t>(request.pending.size(), length - done);
        if (request.mode != BodyMode::UntilClose) take = std::min(take, request.remaining);
        std::memcpy(out + done, request.pending.data(), size_t(take));
        request.pending.erase(0, size_t(take));
        done += uint32_t(take);
        if (request.mode != BodyMode::UntilClose) {
            request.remaining -= take;
            if (request.mode == BodyMode::Length && request.remaining == 0) request.atEnd = true;
        }
    }
    return true;
}

// The text of an information level, or false with errno.
bool queryText(const Request& request, uint32_t level, const char* customName, uint32_t index,
               std::string& value) {
    static const std::pair<uint32_t, const char*> named[] = {
        {KOS_HTTP_QUERY_CONTENT_TYPE, "Content-Type"},
        {KOS_HTTP_QUERY_CONTENT_LENGTH, "Content-Length"},
        {KOS_HTTP_QUERY_CONTENT_LANGUAGE, "Content-Language"},
        {KOS_HTTP_QUERY_DATE, "Date"},
        {KOS_HTTP_QUERY_LAST_MODIFIED, "Last-Modified"},
        {KOS_HTTP_QUERY_CONNECTION, "Connection"},
        {KOS_HTTP_QUERY_CONTENT_ENCODING, "Content-Encoding"},
        {KOS_HTTP_QUERY_LOCATION, "Location"},
        {KOS_HTTP_QUERY_SERVER, "Server"},
    };
    const char* name = nullptr;
    switch (level) {
    case KOS_HTTP_QUERY_VERSION:
        value = request.versionText;
        return index == 0 || fail(ENODATA);
    case KOS_HTTP_QUERY_STATUS_CODE:
        value = request.statusCode;
        return index == 0 || fail(ENODATA);
    case KOS_HTTP_QUERY_STATUS_TEXT:
        value = request.statusText;
        return index == 0 || fail(ENODATA);
    case KOS_HTTP_QUERY_RAW_HEADERS_CRLF:
        value = request.rawHeaders;
        return index == 0 || fail(ENODATA);
    case KOS_HTTP_QUERY_RAW_HEADERS: {
        // Each line nul-terminated; the final nul is added by the caller's
        // copy.
        value.clear();
        size_t at = 0;
        while (at < request.rawHeaders.size()) {
            size_t end = request.rawHeaders.find("\r\n", at);
            if (end == std::string::npos || end == at) break;
            value.append(request.rawHeaders, at, end - at);
            value.push_back('\0');
            at = end + 2;
        }
        return index == 0 || fail(ENODATA);
    }
    case KOS_HTTP_QUERY_CUSTOM:
        name = customName;
        break;
    default:
        for (const auto& entry : named)
            if (entry.first == level) name = entry.second;
        if (!name) return fail(EINVAL);
    }
    const std::string* found = headerValue(request, name, index);
    if (!found) return fail(ENODATA);
    value = *found;
    return true;
}

} // namespace

HTTP_EXPORT void* InternetOpenA(const char* agent, uint32_t, const char*, const char*, uint32_t) {
    if (agent && !plainText(agent, true)) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        auto session = std::make_shared<Session>();
        if (agent) session->agent = agent;
        return addHandle(std::move(session));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

HTTP_EXPORT void* InternetConnectA(void* sessionHandle, const char* serverName, uint16_t port,
                                   const char*, const char*, uint32_t service, uint32_t,
                                   uintptr_t) {
    auto session = findAs<Session>(sessionHandle, Kind::Session);
    if (!session) return nullptr;
    if (!serverName || !*serverName || !plainText(serverName, false) ||
        std::strpbrk(serverName, "/?#@")) {
        errno = EINVAL;
        return nullptr;
    }
    if (service != KOS_INTERNET_SERVICE_HTTP) {
        errno = EPROTONOSUPPORT;
        return nullptr;
    }
    try {
        auto connection = std::make_shared<Connection>();
        {
            std::lock_guard<std::mutex> guard(session->lock);
            connection->timeouts = session->timeouts;
        }
        connection->session = session;
        connection->host = serverName;
        connection->port = port ? port : 80;
        return addHandle(std::move(connection));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

HTTP_EXPORT void* HttpOpenRequestA(void* connectionHandle, const char* verb, const char* objectName,
                                   const char* version, const char* referrer,
                                   const char** acceptTypes, uint32_t flags, uintptr_t) {
    auto connection = findAs<Connection>(connectionHandle, Kind::Connection);
    if (!connection) return nullptr;
    if (flags & KOS_INTERNET_FLAG_SECURE) {
        errno = EPROTONOSUPPORT;
        return nullptr;
    }
    if (!verb || !*verb) verb = "GET";
    if (!objectName || !*objectName) objectName = "/";
    if (!version || !*version) version = "HTTP/1.1";
    bool valid = tokenText(verb) && plainText(objectName, false) &&
                 (std::strcmp(version, "HTTP/1.1") == 0 || std::strcmp(version, "HTTP/1.0") == 0) &&
                 (!referrer || plainText(referrer, true));
    std::string accept;
    for (const char** type = acceptTypes; valid && type && *type; ++type) {
        valid = plainText(*type, true);
        if (!accept.empty()) accept += ", ";
        accept += *type;
    }
    if (!valid) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        auto request = std::make_shared<Request>();
        {
            std::lock_guard<std::mutex> guard(connection->lock);
            request->timeouts = connection->timeouts;
        }
        request->connection = connection;
        request->verb = verb;
        request->object = objectName;
        request->version = version;
        if (referrer) request->referrer = referrer;
        request->accept = accept;
        return addHandle(std::move(request));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

HTTP_EXPORT int HttpSendRequestA(void* requestHandle, const char* headers, uint32_t headersLength,
                                 void* optional, uint32_t optionalLength) {
    auto request = findAs<Request>(requestHandle, Kind::Request);
    if (!request) return 0;
    if (optionalLength && !optional) return fail(EINVAL);
    try {
        std::lock_guard<std::mutex> guard(request->lock);
        const Connection& connection = *request->connection;
        std::string head = request->verb + " " + request->object + " " + request->version + "\r\n";
        bool literal = connection.host.find(':') != std::string::npos;
        head += "Host: " + (literal ? "[" + connection.host + "]" : connection.host);
        if (connection.port != 80) head += ":" + std::to_string(connection.port);
        head += "\r\n";
        if (!connection.session->agent.empty())
            head += "User-Agent: " + connection.session->agent + "\r\n";
        if (!request->referrer.empty()) head += "Referer: " + request->referrer + "\r\n";
        if (!request->accept.empty()) head += "Accept: " + request->accept + "\r\n";
        if (optionalLength > 0 || equalNoCase(request->verb, "POST") ||
            equalNoCase(request->verb, "PUT"))
            head += "Content-Length: " + std::to_string(optionalLength) + "\r\n";
        head += "Connection: close\r\n";
        if (!appendHeaders(head, headers, headersLength)) return fail(EINVAL);
        head += "\r\n";

        // A new exchange replaces the previous one.
        request->closeSocket();
        request->sent = false;
        request->pending.clear();
        request->atEnd = false;
        if (request->closed.load()) return fail(EBADF);
        int socket = connectTo(connection.host, connection.port, request->timeouts);
        if (socket < 0) return 0;
        request->setSocket(socket);
        if (!sendAll(request->fd, head.data(), head.size()) ||
            !sendAll(request->fd, static_cast<const char*>(optional), optionalLength) ||
            !readHead(*request)) {
            int error = errno;
            request->closeSocket();
            return fail(error);
        }
        request->sent = true;
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

HTTP_EXPORT int HttpQueryInfoA(void* requestHandle, uint32_t infoLevel, void* buffer,
                               uint32_t* bufferLength, uint32_t* index) {
    auto request = findAs<Request>(requestHandle, Kind::Request);
    if (!request) return 0;
    if (!bufferLength) return fail(EINVAL);
    uint32_t level = infoLevel & 0xFFFF;
    uint32_t modifiers = infoLevel & 0xFFFF0000u;
    if (modifiers & ~KOS_HTTP_QUERY_FLAG_NUMBER) return fail(EINVAL);
    std::string customName;
    if (level == KOS_HTTP_QUERY_CUSTOM) {
        if (!buffer) return fail(EINVAL);
        const char* text = static_cast<const char*>(buffer);
        size_t n = strnlen(text, *bufferLength);
        if (n == *bufferLength || n == 0) return fail(EINVAL);
        customName.assign(text, n);
    }
    try {
        std::lock_guard<std::mutex> guard(request->lock);
        if (!request->sent) return fail(ENOTCONN);
        std::string value;
        if (!queryText(*request, level, customName.c_str(), index ? *index : 0, value)) return 0;
        if (modifiers & KOS_HTTP_QUERY_FLAG_NUMBER) {
            uint64_t number = 0;
            if (!parseDecimal(value, number) || number > 0xFFFFFFFFu) return fail(EINVAL);
            if (!buffer || *bufferLength < 4) {
                *bufferLength = 4;
                return fail(ERANGE);
            }
            uint32_t n32 = uint32_t(number);
            std::memcpy(buffer, &n32, 4);
            *bufferLength = 4;
        } else {
            if (value.size() > 0xFFFFFFF0u) return fail(ERANGE);
            uint32_t need = uint32_t(value.size()) + 1;
            if (!buffer || *bufferLength < need) {
                *bufferLength = need;
                return fail(ERANGE);
            }
            std::memcpy(buffer, value.data(), value.size());
            static_cast<char*>(buffer)[value.size()] = '\0';
            *bufferLength = uint32_t(value.size());
        }
        if (index) ++*index;
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

HTTP_EXPORT int InternetReadFile(void* handle, void* buffer, uint32_t bytesToRead,
                                 uint32_t* bytesRead) {
    auto request = findAs<Request>(handle, Kind::Request);
    if (!request) return 0;
    if (!bytesRead || (bytesToRead && !buffer)) return fail(EINVAL);
    *bytesRead = 0;
    try {
        std::lock_guard<std::mutex> guard(request->lock);
        if (!request->sent) return fail(ENOTCONN);
        uint32_t done = 0;
        bool ok = readBody(*request, static_cast<char*>(buffer), bytesToRead, done);
        *bytesRead = done;
        return ok ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

HTTP_EXPORT int InternetSetOptionA(void* handle, uint32_t option, void* buffer,
                                   uint32_t bufferLength) {
    std::shared_ptr<Object> object = findHandle(handle);
    if (!object) return fail(EBADF);
    if (!buffer || bufferLength < 4) return fail(EINVAL);
    uint32_t value = 0;
    std::memcpy(&value, buffer, 4);
    std::lock_guard<std::mutex> guard(object->lock);
    switch (option) {
    case KOS_INTERNET_OPTION_CONNECT_TIMEOUT:
        object->timeouts.connect = value;
        break;
    case KOS_INTERNET_OPTION_SEND_TIMEOUT:
        object->timeouts.send = value;
        break;
    case KOS_INTERNET_OPTION_RECEIVE_TIMEOUT:
        object->timeouts.receive = value;
        break;
    default:
        return fail(EINVAL);
    }
    if (object->kind == Kind::Request) {
        auto& request = static_cast<Request&>(*object);
        if (request.fd >= 0) applySocketTimeouts(request.fd, request.timeouts);
    }
    return 1;
}

HTTP_EXPORT int InternetCloseHandle(void* handle) {
    std::shared_ptr<Object> object;
    {
        std::lock_guard<std::mutex> guard(tableLock);
        auto it = table.find(reinterpret_cast<uintptr_t>(handle));
        if (it == table.end()) return fail(EBADF);
        object = std::move(it->second);
        table.erase(it);
    }
    if (object->kind == Kind::Request) {
        // Wake a read blocked in another thread; the socket itself is
        // closed with the last reference.
        auto& request = static_cast<Request&>(*object);
        request.closed.store(true);
        request.shutDown();
    }
    return 1;
}

// The entry points have exactly the types the wrappers bind.
static_assert(std::is_same_v<decltype(&InternetOpenA), KosInternetOpenProc>);
static_assert(std::is_same_v<decltype(&InternetConnectA), KosInternetConnectProc>);
static_assert(std::is_same_v<decltype(&HttpOpenRequestA), KosHttpOpenRequestProc>);
static_assert(std::is_same_v<decltype(&HttpSendRequestA), KosHttpSendRequestProc>);
static_assert(std::is_same_v<decltype(&HttpQueryInfoA), KosHttpQueryInfoProc>);
static_assert(std::is_same_v<decltype(&InternetReadFile), KosInternetReadFileProc>);
static_assert(std::is_same_v<decltype(&InternetSetOptionA), KosInternetSetOptionProc>);
static_assert(std::is_same_v<decltype(&InternetCloseHandle), KosInternetCloseHandleProc>);
