// Network names (compared with getent) and the HTTP wrappers against a
// local Python HTTP server on 127.0.0.1; the binding without the client
// library and with one that lacks entry points, in child processes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_net.h"

KELPTEST_OWN_INI_FILE();

namespace {

// Runs a command and returns its standard output ("" when it failed).
std::string run(const std::vector<std::string>& args, int* status = nullptr) {
    kelptest::TempDir dir;
    kelptest::Child child = kelptest::Child::spawn(args, {}, dir.file("out"), dir.file("err"));
    EXPECT_TRUE(child.wait());
    if (status) *status = child.status();
    return kelptest::fileExists(dir.file("out")) ? kelptest::readFile(dir.file("out")) : "";
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> result;
    for (std::string w; in >> w;)
        result.push_back(w);
    return result;
}

TEST(NetNamesTest, ServicePortsAgreeWithGetent) {
    struct Case {
        const char* service;
        const char* protocol;
    };
    const Case cases[] = {{"http", "tcp"}, {"ssh", "tcp"}, {"domain", "udp"}, {"https", "tcp"}};
    for (const Case& c : cases) {
        int status = 0;
        std::string out = run(
            {"/usr/bin/getent", "services", std::string(c.service) + "/" + c.protocol}, &status);
        ASSERT_EQ(status, 0) << c.service;
        // "http 80/tcp www"
        std::vector<std::string> w = words(out);
        ASSERT_GE(w.size(), 2u);
        unsigned expected = unsigned(std::stoul(w[1]));
        EXPECT_EQ(kosServbyname(c.service, c.protocol), expected) << c.service;
    }
    EXPECT_EQ(kosServbyname("kelp-no-such-service", "tcp"), 0);
    EXPECT_EQ(kosServbyname(nullptr, "tcp"), 0);
}

TEST(NetNamesTest, AddressToNameAgreesWithGetent) {
    // The IPv4 addresses of these names, and the name getent gives back for
    // each address.
    std::vector<std::string> addresses = {"127.0.0.1"};
    char self[256] = {};
    ASSERT_EQ(gethostname(self, sizeof self - 1), 0);
    for (const std::string& host : {std::string("localhost"), std::string(self)}) {
        int status = 0;
        std::vector<std::string> w = words(run({"/usr/bin/getent", "ahostsv4", host}, &status));
        if (status == 0 && !w.empty()) addresses.push_back(w[0]);
    }
    char name[256];
    for (const std::string& address : addresses) {
        int status = 0;
        std::vector<std::string> w = words(run({"/usr/bin/getent", "hosts", address}, &status));
        std::memset(name, 'x', sizeof name);
        int rc = kosIpaddrToFqdn(address.c_str(), name, sizeof name);
        if (status != 0) {
            EXPECT_EQ(rc, 1) << address;
            continue;
        }
        ASSERT_GE(w.size(), 2u) << address;
        ASSERT_EQ(rc, 0) << address;
        EXPECT_EQ(std::string(name), w[1]) << address;
    }

    // A buffer below 256 characters is left alone.
    char small[255];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(kosIpaddrToFqdn("127.0.0.1", small, sizeof small), 1);
    EXPECT_EQ(small[0], 'x');
    EXPECT_EQ(kosIpaddrToFqdn("127.0.0.1", nullptr, 256), 1);
    // Refused texts empty the buffer.
    for (const char* text : {"255.255.255.255", "not an address", "", "1.2.3.4.5"}) {
        std::memset(name, 'x', sizeof name);
        EXPECT_EQ(kosIpaddrToFqdn(text, name, sizeof name), 1) << text;
        EXPECT_EQ(name[0], '\0') << text;
    }
    std::string longText(600, '1');
    EXPECT_EQ(kosIpaddrToFqdn(longText.c_str(), name, sizeof name), 1);
}

// ---- HTTP --------------------------------------------------------------------

// Records the registrations of opened handles; hooks stay for the process.
struct Registrations {
    std::mutex lock;
    std::vector<void*> registered, deregistered;
    int answer = 0;
};
Registrations registrations;

int recordRegister(void*, KomTerminationCallBack callBack, void* value, bool nodeWide, uint32_t) {
    std::lock_guard<std::mutex> guard(registrations.lock);
    EXPECT_EQ(callBack, &kosInternetCloseDisembodied);
    EXPECT_FALSE(nodeWide);
    registrations.registered.push_back(value);
    return registrations.answer;
}

int recordDeregister(void*, KomTerminationCallBack, void* value, bool, uint32_t) {
    std::lock_guard<std::mutex> guard(registrations.lock);
    registrations.deregistered.push_back(value);
    return 0;
}

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        kosNetSetTerminationCallBacksForTests(recordRegister, recordDeregister);
        server_ = kelptest::Child::spawn(
            {"/usr/bin/python3", KELP_HTTP_TEST_SERVER, site_.path(), dir_.file("port")}, {},
            dir_.file("server.out"), dir_.file("server.err"));
        ASSERT_TRUE(kelptest::waitFor([&] { return kelptest::fileExists(dir_.file("port")); }))
            << (kelptest::fileExists(dir_.file("server.err"))
                    ? kelptest::readFile(dir_.file("server.err"))
                    : "");
        port_ = uint16_t(std::stoul(kelptest::readFile(dir_.file("port"))));
        ASSERT_EQ(kosInternetOpen(&session_, "kelp-test", 1, nullptr, nullptr, 0), 0);
        ASSERT_EQ(kosInternetConnect(&connection_, session_, "127.0.0.1", port_, nullptr, nullptr,
                                     KOS_INTERNET_SERVICE_HTTP, 0, 0),
                  0);
    }
    void TearDown() override {
        if (connection_) {
            EXPECT_EQ(kosInternetCloseHandle(connection_), 0);
        }
        if (session_) {
            EXPECT_EQ(kosInternetCloseHandle(session_), 0);
        }
        server_.kill();
    }

    KosInternetHandle open(const char* verb, const char* object) {
        KosInternetHandle request = nullptr;
        EXPECT_EQ(kosHttpOpenRequest(&request, connection_, verb, object, nullptr, nullptr, nullptr,
                                     0, 0),
                  0);
        return request;
    }

    static std::string readAll(KosInternetHandle request, uint32_t piece) {
        std::string body;
        std::vector<char> buffer(piece);
        for (;;) {
            uint32_t got = 0;
            int rc = kosInternetReadFile(request, buffer.data(), piece, &got);
            EXPECT_EQ(rc, 0);
            if (rc != 0 || got == 0) break;
            body.append(buffer.data(), got);
        }
        return body;
    }

    static std::string query(KosInternetHandle request, uint32_t level, const char* name = "") {
        char buffer[512] = {};
        std::strncpy(buffer, name, sizeof buffer - 1);
        uint32_t length = sizeof buffer;
        int rc = kosHttpQueryInfo(request, level, buffer, &length, nullptr);
        return rc == 0 ? std::string(buffer, length) : "<" + std::to_string(rc) + ">";
    }

    static uint32_t number(KosInternetHandle request, uint32_t level) {
        uint32_t value = 0, length = sizeof value;
        EXPECT_EQ(
            kosHttpQueryInfo(request, level | KOS_HTTP_QUERY_FLAG_NUMBER, &value, &length, nullptr),
            0);
        EXPECT_EQ(length, 4u);
        return value;
    }

    kelptest::TempDir dir_, site_;
    kelptest::Child server_;
    uint16_t port_ = 0;
    KosInternetHandle session_ = nullptr;
    KosInternetHandle connection_ = nullptr;
};

TEST_F(HttpTest, GetReadsAFileInPieces) {
    std::string content;
    for (int i = 0; content.size() < 150000; ++i)
        content += "line " + std::to_string(i) + "\n";
    kelptest::writeFile(site_.file("data.txt"), content);

    KosInternetHandle request = open("GET", "/data.txt");
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(kosHttpSendRequest(request, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(number(request, KOS_HTTP_QUERY_STATUS_CODE), 200u);
    EXPECT_EQ(number(request, KOS_HTTP_QUERY_CONTENT_LENGTH), content.size());
    EXPECT_EQ(query(request, KOS_HTTP_QUERY_STATUS_TEXT), "OK");
    EXPECT_EQ(query(request, KOS_HTTP_QUERY_VERSION), "HTTP/1.1");
    EXPECT_EQ(readAll(request, 7001), content);
    // At the end: 0 bytes, again and again.
    char byte;
    uint32_t got = 5;
    EXPECT_EQ(kosInternetReadFile(request, &byte, 1, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(kosInternetCloseHandle(request), 0);
}

TEST_F(HttpTest, PostSendsBinaryDataAndHeaders) {
    std::string body;
    for (int i = 0; i < 70000; ++i)
        body.push_back(char(i * 7 % 256)); // with nuls and CR LF
    KosInternetHandle request = open("POST", "/echo");
    ASSERT_NE(request, nullptr);
    const char headers[] = "X-Test: kelp\r\nContent-Type: application/octet-stream\r\n";
    ASSERT_EQ(kosHttpSendRequest(request, headers, 0xFFFFFFFFu, body.data(), uint32_t(body.size())),
              0);
    EXPECT_EQ(number(request, KOS_HTTP_QUERY_STATUS_CODE), 200u);
    EXPECT_EQ(query(request, KOS_HTTP_QUERY_CUSTOM, "X-Echo-Length"), std::to_string(body.size()));
    EXPECT_EQ(query(request, KOS_HTTP_QUERY_CUSTOM, "x-echo-test"), "kelp");
    EXPECT_EQ(readAll(request, 4096), body);
    EXPECT_EQ(kosInternetCloseHandle(request), 0);
}

TEST_F(HttpTest, ChunkedAnswersAndErrorStatuses) {
    std::string expected;
    for (int i = 0; i < 50; ++i)
        for (int k = 0; k <= i; ++k)
            expected += "chunk " + std::to_string(i) + ";";
    KosInternetHandle request = open(nullptr, "/chunked"); // GET by default
    ASSERT_EQ(kosHttpSendRequest(request, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(readAll(request, 333), expected);
    EXPECT_EQ(kosInternetCloseHandle(request), 0);

    request = open("GET", "/missing.txt");
    ASSERT_EQ(kosHttpSendRequest(request, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(number(request, KOS_HTTP_QUERY_STATUS_CODE), 404u);
    readAll(request, 1000);
    // A request handle can be sent again: a new exchange.
    kelptest::writeFile(site_.file("missing.txt"), "here now");
    ASSERT_EQ(kosHttpSendRequest(request, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(number(request, KOS_HTTP_QUERY_STATUS_CODE), 200u);
    EXPECT_EQ(readAll(request, 3), "here now");
    EXPECT_EQ(kosInternetCloseHandle(request), 0);
}

TEST_F(HttpTest, QueryInfoBuffersIndexesAndMissingHeaders) {
    kelptest::writeFile(site_.file("a.txt"), "abc");
    KosInternetHandle request = open("GET", "/a.txt");
    // Nothing to ask before the request went out.
    uint32_t length = 0;
    EXPECT_EQ(kosHttpQueryInfo(request, KOS_HTTP_QUERY_STATUS_CODE, nullptr, &length, nullptr),
              ENOTCONN);
    ASSERT_EQ(kosHttpSendRequest(request, nullptr, 0, nullptr, 0), 0);

    char small[2];
    length = sizeof small;
    EXPECT_EQ(kosHttpQueryInfo(request, KOS_HTTP_QUERY_STATUS_TEXT, small, &length, nullptr),
              ERANGE);
    EXPECT_EQ(length, 3u); // "OK" and its nul
    EXPECT_EQ(query(request, KOS_HTTP_QUERY_CUSTOM, "X-Not-There"),
              "<" + std::to_string(ENODATA) + ">");
    EXPECT_EQ(query(request, KOS_HTTP_QUERY_LOCATION), "<" + std::to_string(ENODATA) + ">");
    EXPECT_EQ(query(request, 0x4242), "<" + std::to_string(EINVAL) + ">");

    std::string raw = query(request, KOS_HTTP_QUERY_RAW_HEADERS_CRLF);
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
    EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n");
    EXPECT_NE(raw.find("Content-Length: 3\r\n"), std::string::npos);

    uint32_t index = 0;
    char value[64];
    length = sizeof value;
    ASSERT_EQ(kosHttpQueryInfo(request, KOS_HTTP_QUERY_CONTENT_LENGTH, value, &length, &index), 0);
    EXPECT_EQ(std::string(value, length), "3");
    EXPECT_EQ(index, 1u);
    length = sizeof value;
    EXPECT_EQ(kosHttpQueryInfo(request, KOS_HTTP_QUERY_CONTENT_LENGTH, value, &length, &index),
              ENODATA);
    EXPECT_EQ(kosInternetCloseHandle(request), 0);
}

TEST_F(HttpTest, FramingCannotBeChangedByArguments) {
    struct OpenCase {
        const char* verb;
        const char* object;
        const char* version;
        const char* referrer;
        uint32_t flags;
        int error;
    };
    const OpenCase opens[] = {
        {"GET\r\nX-Injected: 1", "/", nullptr, nullptr, 0, EINVAL},
        {"GET", "/a b", nullptr, nullptr, 0, EINVAL},
        {"GET", "/a\r\nHost: evil", nullptr, nullptr, 0, EINVAL},
        {"GET", "/", "HTTP/1.1\r\nX: y", nullptr, 0, EINVAL},
        {"GET", "/", "HTTP/2", nullptr, 0, EINVAL},
        {"GET", "/", nullptr, "http://x/\r\nX: y", 0, EINVAL},
        {"GET", "/", nullptr, nullptr, KOS_INTERNET_FLAG_SECURE, EPROTONOSUPPORT},
    };
    for (const OpenCase& c : opens) {
        KosInternetHandle request = reinterpret_cast<KosInternetHandle>(1);
        EXPECT_EQ(kosHttpOpenRequest(&request, connection_, c.verb, c.object, c.version, c.referrer,
                                     nullptr, c.flags, 0),
                  c.error)
            << c.verb << " " << c.object;
        EXPECT_EQ(request, nullptr);
    }
    const char* badAccept[] = {"text/html\r\nX: y", nullptr};
    KosInternetHandle request = nullptr;
    EXPECT_EQ(
        kosHttpOpenRequest(&request, connection_, "GET", "/", nullptr, nullptr, badAccept, 0, 0),
        EINVAL);

    // Header blocks: only "Name: value" lines; an empty line inside would
    // end the head early and smuggle a second request.
    const char* badHeaders[] = {
        "X-A: 1\r\n\r\nGET /other HTTP/1.1\r\n",
        "no colon here\r\n",
        ": empty name\r\n",
        "X-A: bell\a\r\n",
        "X A: 1\r\n",
    };
    request = open("GET", "/");
    for (const char* headers : badHeaders)
        EXPECT_EQ(kosHttpSendRequest(request, headers, 0xFFFFFFFFu, nullptr, 0), EINVAL) << headers;
    EXPECT_EQ(kosHttpSendRequest(request, "X-Fine: 1\r\n\r\n", 0xFFFFFFFFu, nullptr, 0), 0);
    EXPECT_EQ(kosInternetCloseHandle(request), 0);

    KosInternetHandle connection = nullptr;
    EXPECT_EQ(kosInternetConnect(&connection, session_, "127.0.0.1\r\nX: y", port_, nullptr,
                                 nullptr, KOS_INTERNET_SERVICE_HTTP, 0, 0),
              EINVAL);
    EXPECT_EQ(
        kosInternetConnect(&connection, session_, "127.0.0.1", port_, nullptr, nullptr, 1, 0, 0),
        EPROTONOSUPPORT);
}

TEST_F(HttpTest, HandlesAreCheckedAndRegistered) {
    {
        std::lock_guard<std::mutex> guard(registrations.lock);
        registrations.registered.clear();
        registrations.deregistered.clear();
    }
    KosInternetHandle request = open("GET", "/");
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(kosInternetCloseHandle(request), 0);
    {
        std::lock_guard<std::mutex> guard(registrations.lock);
        EXPECT_EQ(registrations.registered, std::vector<void*>{request});
        EXPECT_EQ(registrations.deregistered, std::vector<void*>{request});
    }
    // A closed handle, a made-up one and one of the wrong kind are refused.
    uint32_t got = 0;
    char byte;
    EXPECT_EQ(kosInternetReadFile(request, &byte, 1, &got), EBADF);
    EXPECT_EQ(kosInternetCloseHandle(request), EBADF);
    EXPECT_EQ(kosInternetReadFile(reinterpret_cast<void*>(0x1234), &byte, 1, &got), EBADF);
    EXPECT_EQ(kosHttpSendRequest(connection_, nullptr, 0, nullptr, 0), EBADF);
    KosInternetHandle wrong = nullptr;
    EXPECT_EQ(kosHttpOpenRequest(&wrong, session_, "GET", "/", nullptr, nullptr, nullptr, 0, 0),
              EBADF);
    EXPECT_EQ(kosInternetCloseDisembodied(nullptr, nullptr, nullptr), 0);

    // A handle opened where the object manager refuses the registration
    // (the thread is not signed on) is still open and belongs to the caller.
    {
        std::lock_guard<std::mutex> guard(registrations.lock);
        registrations.answer = 1219;
    }
    request = nullptr;
    EXPECT_EQ(
        kosHttpOpenRequest(&request, connection_, "GET", "/", nullptr, nullptr, nullptr, 0, 0),
        1219);
    {
        std::lock_guard<std::mutex> guard(registrations.lock);
        registrations.answer = 0;
    }
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(kosHttpSendRequest(request, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(kosInternetCloseDisembodied(nullptr, request, nullptr), 0);
    EXPECT_EQ(kosInternetCloseHandle(request), EBADF);
}

TEST_F(HttpTest, OptionsAndRefusedConnections) {
    uint32_t ms = 2000;
    EXPECT_EQ(kosInternetSetOption(session_, KOS_INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms),
              0);
    EXPECT_EQ(kosInternetSetOption(session_, 999, &ms, sizeof ms), EINVAL);
    EXPECT_EQ(kosInternetSetOption(session_, KOS_INTERNET_OPTION_SEND_TIMEOUT, &ms, 2), EINVAL);

    // A port where nobody listens: bound here, never listened on.
    server_.kill();
    KosInternetHandle request = open("GET", "/");
    EXPECT_EQ(kosHttpSendRequest(request, nullptr, 0, nullptr, 0), ECONNREFUSED);
    uint32_t got = 0;
    char byte;
    EXPECT_EQ(kosInternetReadFile(request, &byte, 1, &got), ENOTCONN);
    EXPECT_EQ(kosInternetCloseHandle(request), 0);
}

TEST_F(HttpTest, ClosingARequestEndsAReadBlockedInAnotherThread) {
    // A server that takes the connection and never answers.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    KosInternetHandle connection = nullptr, request = nullptr;
    ASSERT_EQ(kosInternetConnect(&connection, session_, "127.0.0.1", ntohs(address.sin_port),
                                 nullptr, nullptr, KOS_INTERNET_SERVICE_HTTP, 0, 0),
              0);
    ASSERT_EQ(kosHttpOpenRequest(&request, connection, "GET", "/", nullptr, nullptr, nullptr, 0, 0),
              0);
    int sent = 0;
    std::thread sender([&] { sent = kosHttpSendRequest(request, nullptr, 0, nullptr, 0); });
    // Once the connection is queued, the sender is on its way to the read.
    pollfd queued{listener, POLLIN, 0};
    ASSERT_EQ(poll(&queued, 1, 30000), 1);
    EXPECT_EQ(kosInternetCloseHandle(request), 0);
    sender.join();
    EXPECT_NE(sent, 0);
    EXPECT_EQ(kosInternetCloseHandle(connection), 0);
    close(listener);
}

// ---- Binding, in a folder of its own -------------------------------------

struct ProbeRun {
    std::string out;
    std::string log;
};

// Runs the probe from a folder holding copies of it and of komos, and the
// given library as the internet client library when named.
ProbeRun runProbe(const kelptest::TempDir& dir, const std::string& clientLibrary) {
    kelptest::writeFile(dir.file("kos_net_probe"),
                        kelptest::readFile(kelptest::program("kos_net_probe")));
    EXPECT_EQ(chmod(dir.file("kos_net_probe").c_str(), 0755), 0);
    kelptest::writeFile(dir.file("libkomos.so"),
                        kelptest::readFile(kelptest::binDir() + "/libkomos.so"));
    if (!clientLibrary.empty())
        kelptest::writeFile(dir.file("libwininet.so"), kelptest::readFile(clientLibrary));
    kelptest::writeFile(dir.file("Kelp.ini"), "[KelpLog]\nLogDirectory=" + dir.file("logs") + "\n");
    kelptest::Child child =
        kelptest::Child::spawn({dir.file("kos_net_probe"), "ini=" + dir.file("Kelp.ini")}, {},
                               dir.file("out"), dir.file("err"));
    EXPECT_TRUE(child.wait());
    EXPECT_EQ(child.status(), 0) << kelptest::readFile(dir.file("err"));
    ProbeRun run;
    run.out = kelptest::readFile(dir.file("out"));
    size_t at = run.out.find("log=");
    if (at != std::string::npos) {
        std::string name = run.out.substr(at + 4);
        name = name.substr(0, name.find('\n'));
        if (kelptest::fileExists(name)) run.log = kelptest::readFile(name);
    }
    return run;
}

TEST(HttpBindingTest, WithoutTheLibraryEveryWrapperAnswers1006) {
    kelptest::TempDir dir;
    ProbeRun run = runProbe(dir, "");
    EXPECT_NE(run.out.find("open1=1006\nopen2=1006\nsend=1006\nread=1006\nclose=1006\n"),
              std::string::npos)
        << run.out;
}

TEST(HttpBindingTest, MissingEntryPointsAnswer1008AndAreLogged) {
    kelptest::TempDir dir;
    ProbeRun run = runProbe(dir, kelptest::binDir() + "/libnett_partial.so");
    EXPECT_NE(run.out.find("open1=0\nopen2=0\nsend=1008\nread=1008\nclose=0\n"), std::string::npos)
        << run.out;
    for (const char* missing : {"HttpOpenRequest", "HttpSendRequest", "HttpQueryInfo",
                                "InternetConnect", "InternetReadFile", "InternetSetOption"}) {
        std::string line = std::string(missing) + " entry point not found WinError=";
        EXPECT_NE(run.log.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(run.log.find("InternetOpen entry point"), std::string::npos);
    EXPECT_EQ(run.log.find("InternetCloseHandle entry point"), std::string::npos);
}

} // namespace
