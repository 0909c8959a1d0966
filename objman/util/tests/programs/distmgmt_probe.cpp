// Child program of the distribution tests: runs every operation of the
// process's distribution management once, as its ini file configures it, and
// prints "<name>\t<result>[\t<length>\t<hex bytes>]" per operation, then
// "log\t<log file>". Words holding "=" are command-line settings; the word
// "specs" saves server node specifications before the audit check, the word
// "threads" makes the first use of the instance a race of several threads.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "distrib_mgmt.h"
#include "dsk_param.h"
#include "kom_log.h"
#include "shared_settings.h"

namespace {

std::string hex(const unsigned char* bytes, uint32_t length) {
    std::string text;
    char two[3];
    for (uint32_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

void printRecord(const char* name, int rc, uint32_t length, const unsigned char* bytes) {
    std::printf("%s\t%d\t%u\t%s\n", name, rc, length,
                bytes && rc == 0 ? hex(bytes, length).c_str() : "");
}

void printRequest(const char* name, bool rpc) {
    DskParam param{}, result{};
    param.header.format = DSKBOOLEAN;
    param.body.boolean = rpc ? 1 : 0;
    int rc = distmgmtMgmtRequest(1, &param, &result);
    printRecord(name, rc, result.body.binary.length, result.body.binary.bytes);
}

// Threads that all wait for one signal, then use the instance for the first
// time. Prints whether all saw one instance and how many got which record.
void race() {
    constexpr int count = 8;
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    std::vector<DistribMgmt*> seen(count);
    std::vector<std::string> records(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            seen[i] = DistribMgmt::getInstance();
            unsigned char buffer[64];
            uint32_t length = sizeof buffer;
            int rc = seen[i]->createRpcVersionRecord(length, buffer);
            records[i] = rc ? "error" : hex(buffer, length);
        });
    while (ready.load() < count)
        std::this_thread::yield();
    go.store(true);
    for (std::thread& t : threads)
        t.join();
    bool same = true;
    for (DistribMgmt* p : seen)
        same = same && p == seen[0];
    std::printf("threads\t%d\n", same ? 1 : 0);
    for (const std::string& record : records)
        std::printf("thread\t%s\n", record.c_str());
}

} // namespace

int main(int argc, char** argv) {
    bool specs = false, threads = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "specs") == 0) specs = true;
        if (std::strcmp(argv[i], "threads") == 0) threads = true;
    }
    unsigned char audit[12] = {'h', 'e', 'l', 'p', 'e', 'r', '-', 'a', 'u', 'd', 'i', 't'};
    // Before anything made the instance.
    std::printf("noinstance\t%d\n", distMgmtVerifyAuditVersionRecord(sizeof audit, audit));
    if (threads) race();

    DistribMgmt* distrib = DistribMgmt::getInstance();
    unsigned char buffer[64];
    uint32_t length = sizeof buffer;
    int rc = distrib->createRpcVersionRecord(length, buffer);
    printRecord("rpc", rc, length, buffer);
    std::printf("verifyrpc\t%d\n", distrib->verifyRpcVersionRecord(length, buffer, "srv"));
    length = 0;
    rc = distrib->createRpcVersionRecord(length, nullptr);
    printRecord("rpcnull", rc, length, nullptr);
    length = sizeof buffer;
    rc = distrib->createAuditVersionRecord(length, buffer);
    printRecord("audit", rc, length, buffer);
    if (specs) incSaveServerNodeSpecifications("node-specs");
    std::printf("verifyaudit\t%d\n", distrib->verifyAuditVersionRecord(sizeof audit, audit));
    std::printf("flatverifyaudit\t%d\n", distMgmtVerifyAuditVersionRecord(sizeof audit, audit));
    std::printf("fileserver\t%d\n", distrib->startFileServer(3, 4, nullptr));
    std::printf("upgrade\t%d\n", distrib->autoupgradeIfPossible("srv"));
    printRequest("mgmtrpc", true);
    printRequest("mgmtaudit", false);

    char log[1024] = {};
    komLogFileName(log, sizeof log);
    std::printf("log\t%s\n", log);
    return 0;
}
