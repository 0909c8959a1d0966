// Objects travel through the persistent cache to a real database and back:
// a child process creates, updates and deletes them through its cache and
// is killed after its commits; a fresh cache over the reopened database
// reads every one back.
#include <poll.h>
#include <unistd.h>

#include "cache/persistent_cache_mgr.h"
#include "cache/tests/cache_workload.h"
#include "db_agent.h"
#include "db_server_agent.h"
#include "fake_kernel_agents.h"
#include "tests/support/open_database_support.h"

KELPTEST_OWN_INI_FILE();

namespace kelptest {
namespace {

using namespace cacheload;

// The child's lines until "ready", an "error" line or its silence.
std::vector<std::string> readLines(int fd, std::string& errors) {
    std::vector<std::string> lines;
    std::string partial;
    char chunk[1024];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 120000) <= 0) {
            errors += "the child went silent";
            return lines;
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return lines;
        partial.append(chunk, size_t(n));
        size_t end;
        while ((end = partial.find('\n')) != std::string::npos) {
            lines.push_back(partial.substr(0, end));
            partial.erase(0, end + 1);
            if (lines.back() == "ready" || lines.back().rfind("error", 0) == 0) return lines;
        }
    }
}

TEST(CacheEndToEnd, CommittedObjectsSurviveTheWriterAndReadBackThroughAFreshCache) {
    opentest::DatabaseDir dir;
    opentest::createDatabaseWithFile(dir, "cache", DataFile);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string errorFile = dir.temp.file("child.err");
    Child child = Child::spawn({program("cache_commit_child"), IniEnvironment::iniFile(),
                                dir.path, std::to_string(fds[1])},
                               {}, "", errorFile);
    ::close(fds[1]);
    std::string errors;
    const std::vector<std::string> lines = readLines(fds[0], errors);
    ::close(fds[0]);
    ASSERT_FALSE(lines.empty()) << errors;
    ASSERT_EQ(lines.back(), "ready") << lines.back() << errors
                                     << (fileExists(errorFile) ? readFile(errorFile) : "");
    uint32_t deleted = 0, updated = 0;
    for (uint32_t i = 1; i <= ObjectCount; ++i) {
        deleted += deletedLater(i);
        updated += updatedLater(i);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"committed " + std::to_string(ObjectCount),
                                               "committed " + std::to_string(deleted + updated),
                                               "ready"}));
    child.kill();
    EXPECT_EQ(child.status(), -SIGKILL);

    // A new process: the database reopened (recovered), a fresh cache.
    auto* agent = static_cast<zev::DbAgent*>(DbAgentInterface::getPersistentDbAgentInterface());
    ASSERT_NE(agent, nullptr);
    ASSERT_EQ(agent->createDatabase(), 0);
    ASSERT_EQ(agent->initialize("cache", dir.path.c_str(), 0), 0);
    {
        DbServerAgent server(*agent, DataFile, "data11");
        FakeNodeAgent node;
        TestCacheProcess reader(server, 1);
        ASSERT_EQ(server.signOn(&reader, "reader"), 0);
        PersistentCacheMgr cache(&node, CacheSize);
        ASSERT_EQ(cache.initialise(CacheSize / 20, 500, 2), 0);
        uint32_t wrong = 0;
        for (uint32_t i = 1; i <= ObjectCount; ++i) {
            std::vector<uint8_t> data;
            const int rc = reader.read(cache, oidOf(i), dataLength(i), data);
            if (deletedLater(i)) {
                EXPECT_EQ(rc, KOM_ERR_OBJECT_NOT_FOUND) << i;
                wrong += rc != KOM_ERR_OBJECT_NOT_FOUND;
            } else {
                EXPECT_EQ(rc, 0) << i;
                EXPECT_TRUE(data == finalData(i)) << i;
                wrong += rc != 0 || data != finalData(i);
            }
            if (wrong > 5) break;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(cache.misses, ObjectCount);
        EXPECT_EQ(server.signOff(&reader), 0);
    }
    EXPECT_EQ(agent->finalize(), 0);
    DbAgentInterface::destroy(agent);
}

} // namespace
} // namespace kelptest
