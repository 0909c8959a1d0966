// The named inter-process mutex: naming and lifetime of the OS object,
// exclusion between threads and processes, a mutex abandoned by a killed
// owner, and invalid objects.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_config.h"
#include "process_mutex.h"

namespace {

// The log reads its settings once per process: one log directory for all.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<kelptest::TempDir>();
        kelptest::writeFile(dir_->file("Kelp.ini"),
                            "[KelpLog]\nLogDirectory=" + dir_->file("logs") + "\n");
        setIniFileName(dir_->file("Kelp.ini").c_str(), true);
    }
    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<kelptest::TempDir> dir_;
};
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

std::string uniqueName(const char* stem) {
    static int counter = 0;
    return std::string(stem) + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

bool shmExists(const std::string& osName) {
    return std::filesystem::exists("/dev/shm/" + osName);
}

size_t countInProcessLog(const std::string& text) {
    char name[1024];
    komLogFileName(name, sizeof name);
    std::string content = kelptest::readFile(name);
    size_t count = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1))
        ++count;
    return count;
}

TEST(ProcessMutex, OsObjectIsNamedAfterTheLastPathPartAndGoesWithItsLastUser) {
    struct Case {
        std::string prefix;
        bool prefixKept; // the part before the name stays in the OS name
    };
    const Case cases[] = {
        {"dir/", false}, {"dir\\", false}, {"a\\b/", false}, {"a/b\\", true}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        std::string stem = uniqueName("KosPm");
        std::string osName = c.prefixKept ? "b\\" + stem : stem;
        auto first = std::make_unique<ProcessMutex>((c.prefix + stem).c_str());
        ASSERT_TRUE(first->isValid());
        EXPECT_EQ(std::string(first->name()), (c.prefix + stem).substr(0, 15));
        EXPECT_TRUE(shmExists(osName));
        ProcessMutex second((c.prefix + stem).c_str());
        ASSERT_TRUE(second.isValid());
        first.reset();
        EXPECT_TRUE(shmExists(osName)) << "removed while another object uses it";
        EXPECT_TRUE(second.destroy());
        EXPECT_FALSE(second.isValid());
        EXPECT_FALSE(shmExists(osName));
    }
}

TEST(ProcessMutex, ExcludesOtherThreadsAndIsRecursiveForItsOwner) {
    std::string name = uniqueName("KosPmT");
    ProcessMutex mine(name.c_str());
    ProcessMutex other(name.c_str());
    ASSERT_TRUE(mine.isValid() && other.isValid());

    ASSERT_TRUE(mine.acquire());
    ASSERT_TRUE(other.tryAcquire()) << "the owning thread takes it again through any object";
    std::atomic<int> seen{-1};
    std::thread([&] { seen = other.tryAcquire() ? 1 : 0; }).join();
    EXPECT_EQ(seen, 0);
    EXPECT_TRUE(other.relinquish());
    std::thread([&] { seen = other.tryAcquire() ? 1 : 0; }).join();
    EXPECT_EQ(seen, 0) << "still held once";
    EXPECT_TRUE(mine.relinquish());

    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        other.acquire();
        held = true;
        kelptest::waitFor([&] { return release.load(); });
        other.relinquish();
    });
    ASSERT_TRUE(kelptest::waitFor([&] { return held.load(); }));
    EXPECT_FALSE(mine.tryAcquire());
    release = true;
    EXPECT_TRUE(mine.acquire()) << "waits for the other thread's release";
    holder.join();
    EXPECT_TRUE(mine.relinquish());
    EXPECT_FALSE(mine.relinquish()) << "not held any more";
}

TEST(ProcessMutex, InvalidObjectFailsAtOnce) {
    const std::string names[] = {"", "dir/", std::string(300, 'x')};
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        ProcessMutex mutex(name.c_str());
        EXPECT_FALSE(mutex.isValid());
        EXPECT_EQ(mutex.getStatus(), ProcessMutex::StatusFailed);
        EXPECT_NE(mutex.getLastError(), 0u);
        EXPECT_FALSE(mutex.acquire());
        EXPECT_FALSE(mutex.tryAcquire());
        EXPECT_FALSE(mutex.relinquish());
    }
}

TEST(ProcessMutex, MutexOfAKilledOwnerIsAcquiredWithOneLogLine) {
    kelptest::TempDir dir;
    std::string name = uniqueName("KosPmK");
    std::string ready = dir.file("ready");
    kelptest::Child holder =
        kelptest::Child::spawn({kelptest::program("process_mutex_holder"), name, ready});
    ASSERT_TRUE(
        kelptest::waitFor([&] { return kelptest::fileExists(ready) || !holder.running(); }));
    ASSERT_TRUE(holder.running()) << "holder ended with " << holder.status();

    ProcessMutex mutex(name.c_str());
    ASSERT_TRUE(mutex.isValid());
    EXPECT_FALSE(mutex.tryAcquire()) << "held by the other process";

    const std::string line = "acquired ownership of abondoned mutex";
    size_t before = countInProcessLog(line);
    holder.kill();
    EXPECT_TRUE(mutex.acquire());
    EXPECT_EQ(countInProcessLog(line), before + 1);
    EXPECT_TRUE(mutex.relinquish());

    EXPECT_TRUE(mutex.acquire()) << "consistent again after the recovery";
    EXPECT_TRUE(mutex.relinquish());
    EXPECT_EQ(countInProcessLog(line), before + 1);
}

} // namespace
