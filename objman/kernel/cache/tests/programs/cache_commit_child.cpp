// The writing side of the cache's end-to-end test: opens the database of
// the directory given, creates the workload's objects through a persistent
// cache in one transaction, updates and deletes some in a second, and checks
// what its server agent was asked at each commit. It reports on the pipe
// "committed <puts>" per commit, then "ready", and waits to be killed; a
// failure is reported as "error <what> <code>" and ends the program.
//
// Arguments: <ini file> <database path> <pipe fd>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cache/persistent_cache_mgr.h"
#include "cache/tests/cache_workload.h"
#include "db_agent.h"
#include "db_server_agent.h"
#include "fake_kernel_agents.h"
#include "kos_config.h"

using namespace cacheload;
using namespace kelptest;

namespace {

int pipeFd = -1;

void report(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(pipeFd, text.data(), text.size()) != ssize_t(text.size())) std::_Exit(11);
}

[[noreturn]] void fail(const std::string& what, int code) {
    report("error " + what + " " + std::to_string(code));
    std::_Exit(12);
}

// The calls of a commit after its beginTransaction: commitTransaction, one
// putObject per joined image in order, endTransaction, the lock removal.
void checkCommit(const std::vector<std::string>& calls, const std::vector<std::string>& puts) {
    std::vector<std::string> want{"beginTransaction", "commitTransaction"};
    want.insert(want.end(), puts.begin(), puts.end());
    want.push_back("endTransaction");
    want.push_back("removeTransactionLocks");
    if (calls.size() != want.size()) fail("call count " + std::to_string(calls.size()), 0);
    for (size_t i = 0; i < want.size(); ++i)
        if (calls[i] != want[i]) fail("call " + std::to_string(i) + " " + calls[i], 0);
    report("committed " + std::to_string(puts.size()));
}

std::string putText(uint32_t instance, uint8_t state) {
    return "putObject(" + oidText(oidOf(instance)) + "," + std::to_string(state) + ")";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 13;
    setIniFileName(argv[1], true);
    pipeFd = std::atoi(argv[3]);

    auto* agent = static_cast<zev::DbAgent*>(DbAgentInterface::getPersistentDbAgentInterface());
    if (!agent) fail("agent", 0);
    if (int rc = agent->createDatabase()) fail("create", rc);
    if (int rc = agent->initialize("cache", argv[2], 0)) fail("open", rc);

    DbServerAgent server(*agent, DataFile, "data11");
    FakeNodeAgent node;
    TestCacheProcess process(server, 1);
    if (int rc = server.signOn(&process, "writer")) fail("sign on", rc);
    PersistentCacheMgr cache(&node, CacheSize);
    if (int rc = cache.initialise(CacheSize / 20, 500, 2)) fail("cache", rc);

    // One transaction creates every object.
    if (int rc = process.begin(cache)) fail("begin", rc);
    std::vector<std::string> puts;
    for (uint32_t i = 1; i <= ObjectCount; ++i) {
        if (int rc = process.create(cache, oidOf(i), testData(dataLength(i), i)))
            fail("create " + std::to_string(i), rc);
        puts.push_back(putText(i, DskBuffer::CREATED));
    }
    if (int rc = process.commit(cache)) fail("commit", rc);
    checkCommit(server.log.calls(), puts);

    // A second updates and deletes some, in ascending order.
    server.log.clear();
    puts.clear();
    if (int rc = process.begin(cache)) fail("begin", rc);
    for (uint32_t i = 1; i <= ObjectCount; ++i) {
        if (deletedLater(i)) {
            if (int rc = process.remove(cache, oidOf(i), dataLength(i)))
                fail("delete " + std::to_string(i), rc);
            puts.push_back(putText(i, DskBuffer::DELETED));
        } else if (updatedLater(i)) {
            if (int rc = process.update(cache, oidOf(i), finalData(i)))
                fail("update " + std::to_string(i), rc);
            puts.push_back(putText(i, DskBuffer::UPDATED));
        }
    }
    if (int rc = process.commit(cache)) fail("commit", rc);
    checkCommit(server.log.calls(), puts);

    report("ready");
    for (;;) ::pause(); // until killed
}
