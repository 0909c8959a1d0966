// Shared memory blocks: bounds, the mapped and detached states, names, and
// a block shared with another process that is driven through named events.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "event.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_shared_memory.h"

KELPTEST_OWN_INI_FILE();

namespace {

// A name no other test process uses.
std::string uniqueName(const std::string& stem) {
    static int counter = 0;
    return "kelp-test-" + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

using kelptest::processLogText;

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(SharedMemory, PutAndGetAreCheckedAgainstTheSize) {
    std::string name = uniqueName("bounds");
    struct Case {
        bool named;
        const char* shownName;
    } cases[] = {{true, nullptr}, {false, "Anonymous"}};
    for (const Case& c : cases) {
        SharedMemory block(c.named ? name.c_str() : nullptr, 100);
        std::string shown = c.shownName ? c.shownName : name;
        ASSERT_TRUE(block.create()) << block.getLastError();
        char data[16] = "0123456789";
        EXPECT_TRUE(block.put(data, 10, 90));
        EXPECT_EQ(block.getLastError(), 0u);
        char back[16] = {};
        EXPECT_TRUE(block.get(back, 10, 90));
        EXPECT_EQ(std::string(back, 10), "0123456789");

        std::string before = processLogText();
        EXPECT_FALSE(block.put(data, 10, 91));
        EXPECT_EQ(block.getLastError(), SharedMemory::PutOverrun);
        std::string lines = processLogText().substr(before.size());
        EXPECT_EQ(countOf(lines, "\n"), 1u) << lines;
        EXPECT_NE(lines.find("SharedMemory::put [PutMemoryOverrun] " + shown + " 100 10 91"),
                  std::string::npos)
            << lines;

        EXPECT_FALSE(block.get(back, 1, 100));
        EXPECT_EQ(block.getLastError(), SharedMemory::GetOverrun);
        // An offset and length whose sum wraps 32 bits are still refused.
        EXPECT_FALSE(block.put(data, 0x20, 0xFFFFFFF0u));
        EXPECT_EQ(block.getLastError(), SharedMemory::PutOverrun);
        EXPECT_FALSE(block.get(back, 0xFFFFFFFFu, 1));
        EXPECT_EQ(block.getLastError(), SharedMemory::GetOverrun);
        EXPECT_TRUE(block.get(back, 0, 100));
        EXPECT_EQ(block.getLastError(), 0u);
    }
}

TEST(SharedMemory, NothingMappedAndSizeChanges) {
    SharedMemory block(uniqueName("state").c_str(), 64);
    char byte = 0;
    EXPECT_FALSE(block.get(&byte, 1, 0));
    EXPECT_EQ(block.getLastError(), SharedMemory::NotMapped);
    EXPECT_FALSE(block.put(&byte, 1, 0));
    EXPECT_EQ(block.getLastError(), SharedMemory::NotMapped);
    EXPECT_EQ(block.dataSegment(), nullptr);

    ASSERT_TRUE(block.create());
    EXPECT_NE(block.dataSegment(), nullptr);
    EXPECT_FALSE(block.setSize(128));
    EXPECT_EQ(block.getSize(), 64u);
    EXPECT_TRUE(block.detach());
    EXPECT_EQ(block.dataSegment(), nullptr);
    EXPECT_FALSE(block.get(&byte, 1, 0));
    EXPECT_EQ(block.getLastError(), SharedMemory::NotMapped);
    EXPECT_TRUE(block.setSize(128));
    EXPECT_EQ(block.getSize(), 128u);
    // A block of no size cannot be made.
    SharedMemory empty(uniqueName("empty").c_str(), 0);
    EXPECT_FALSE(empty.create());
    EXPECT_EQ(empty.getLastError(), SharedMemory::CreateFailed);
}

TEST(SharedMemory, BlocksOfOneNameShareTheirMemory) {
    std::string name = uniqueName("same");
    SharedMemory first(name.c_str(), 4096);
    ASSERT_TRUE(first.create());
    // A second create of the name opens the same block; attach learns its
    // real size whatever size the object was given.
    SharedMemory second(name.c_str(), 4096);
    ASSERT_TRUE(second.create());
    SharedMemory third(name.c_str(), 16);
    ASSERT_TRUE(third.attach()) << third.getLastError();
    EXPECT_EQ(third.getSize(), 4096u);

    uint64_t value = 0x0123456789ABCDEFull;
    ASSERT_TRUE(first.put(&value, sizeof value, 4000));
    uint64_t seen = 0;
    ASSERT_TRUE(second.get(&seen, sizeof seen, 4000));
    EXPECT_EQ(seen, value);
    seen = 0;
    ASSERT_TRUE(third.get(&seen, sizeof seen, 4000));
    EXPECT_EQ(seen, value);

    // The block stays while any object has it open; the last one removes it.
    EXPECT_TRUE(first.detach());
    EXPECT_TRUE(second.detach());
    SharedMemory fourth(name.c_str(), 0);
    ASSERT_TRUE(fourth.attach());
    ASSERT_TRUE(fourth.get(&seen, sizeof seen, 4000));
    EXPECT_EQ(seen, value);
    EXPECT_TRUE(third.detach());
    EXPECT_TRUE(fourth.detach());
    SharedMemory gone(name.c_str(), 0);
    EXPECT_FALSE(gone.attach());
    EXPECT_EQ(gone.getLastError(), SharedMemory::OpenFailed);
}

TEST(SharedMemory, NamesAndAttachFailures) {
    // A name nobody created.
    SharedMemory unknown(uniqueName("unknown").c_str(), 64);
    EXPECT_FALSE(unknown.attach());
    EXPECT_EQ(unknown.getLastError(), SharedMemory::OpenFailed);

    // Names with separators, blanks and other characters are names like any.
    std::string odd = uniqueName("Global\\odd/name with blanks%") + "€";
    SharedMemory creator(odd.c_str(), 32);
    ASSERT_TRUE(creator.create()) << creator.getLastError();
    EXPECT_STREQ(creator.getName(), odd.c_str());
    SharedMemory opener(odd.c_str(), 0);
    EXPECT_TRUE(opener.attach());
    // The object is the user's alone.
    std::string object = "/dev/shm/kelp-shm-" + std::to_string(getuid()) + "-";
    std::string plain = uniqueName("mode");
    SharedMemory moded(plain.c_str(), 32);
    ASSERT_TRUE(moded.create());
    struct stat st;
    ASSERT_EQ(stat((object + plain).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An empty name after a name leaves the block unnamed: it is made, but
    // nobody finds it by the old name.
    std::string name = uniqueName("renamed");
    SharedMemory block(name.c_str(), 32);
    EXPECT_TRUE(block.setName(""));
    EXPECT_EQ(block.getName(), nullptr);
    ASSERT_TRUE(block.create());
    SharedMemory other(name.c_str(), 32);
    EXPECT_FALSE(other.attach());
    EXPECT_FALSE(block.attach()); // an unnamed block cannot be attached
    EXPECT_EQ(block.getLastError(), SharedMemory::OpenFailed);
    // A name too long for the system.
    SharedMemory tooLong(std::string(300, 'n').c_str(), 32);
    EXPECT_FALSE(tooLong.create());
    EXPECT_EQ(tooLong.getLastError(), SharedMemory::CreateFailed);
}

TEST(SharedMemory, AnUnnamedBlockIsSharedWithAForkedChild) {
    SharedMemory block(64u);
    ASSERT_TRUE(block.create());
    pid_t child = fork();
    if (child == 0) {
        uint32_t value = 0xC0FFEE;
        _exit(block.put(&value, sizeof value, 60) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    uint32_t seen = 0;
    ASSERT_TRUE(block.get(&seen, sizeof seen, 60));
    EXPECT_EQ(seen, 0xC0FFEEu);
}

TEST(SharedMemory, WorksAcrossTwoProcessesWithNamedEvents) {
    std::string name = uniqueName("peer");
    std::string events = uniqueName("peer-events");
    SharedMemory block(name.c_str(), 1024);
    ASSERT_TRUE(block.create());
    ProcessEvent request((events + "-req").c_str(), false);
    ProcessEvent reply((events + "-rep").c_str(), false);
    ASSERT_FALSE(request.create());
    ASSERT_FALSE(reply.create());
    kelptest::Child peer = kelptest::Child::spawn({kelptest::program("shm_peer"), name, events});
    for (uint32_t n : {21u, 500u, 0u}) {
        ASSERT_TRUE(block.put(&n, sizeof n, 0));
        ASSERT_TRUE(request.cause());
        ASSERT_TRUE(reply.wait(60000)) << "no reply to " << n;
        uint32_t answer[3] = {};
        ASSERT_TRUE(block.get(answer, sizeof answer, 8));
        EXPECT_EQ(answer[0], n * 2);
        EXPECT_EQ(answer[1], uint32_t(peer.pid()));
        EXPECT_EQ(answer[2], 1024u); // the size the peer learned
    }
    ASSERT_TRUE(peer.wait());
    EXPECT_EQ(peer.status(), 0);
}

} // namespace
