// The portability layer's HTTP client wrappers bind the object manager's
// termination-call-back entries by the library name "kom" and register
// every handle they open: with the opening thread's process, or 1219 on a
// thread without one. Node-wide registrations need no process.
#include <gtest/gtest.h>
#include <thread>

#include "dll_desc.h"
#include "fake_kernel_agents.h"
#include "kom.h"
#include "kos_net.h"

namespace {

using kelptest::FakeProcessAgent;
using kelptest::InstalledNodeAgent;

TEST(InternetHandles, RegisteredWithTheOpeningProcessAnd1219WithoutOne) {
    InstalledNodeAgent node;

    // A thread that is not signed on: the handle is opened, its
    // registration refused.
    KosInternetHandle orphan = nullptr;
    int orphanResult = -1;
    std::thread([&] {
        orphanResult = kosInternetOpen(&orphan, "kelp-test", 1, nullptr, nullptr, 0);
    }).join();
    EXPECT_EQ(orphanResult, KOM_ERR_NOT_SIGNED_ON);
    if (orphan) kosInternetCloseHandle(orphan);

    FakeProcessAgent* agent = kelptest::signOnThread(node.agent);
    ASSERT_NE(agent, nullptr);
    KosInternetHandle session = nullptr;
    ASSERT_EQ(kosInternetOpen(&session, "kelp-test", 1, nullptr, nullptr, 0), 0);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(agent->terminationCallBacks().size(), 1u);
    EXPECT_EQ(agent->terminationCallBacks()[0].second, session);
    EXPECT_TRUE(node.agent.terminationCallBacks().empty());

    // Signing off runs the call-back, which closes the handle.
    EXPECT_EQ(komSignOff(nullptr, 1), 0);
    EXPECT_NE(kosInternetCloseHandle(session), 0) << "the handle was not closed at sign-off";
}

int noteCall(void*, void*, void*) {
    return 0;
}

TEST(InternetHandles, NodeWideRegistrationBoundByNameNeedsNoProcess) {
    InstalledNodeAgent node;
    DllDesc kom("kom", true);
    ASSERT_TRUE(kom.isLoaded());
    auto registration = reinterpret_cast<KomTerminationRegistration>(
        kom.getMethod("komRegisterTerminationCallBack", false));
    ASSERT_NE(registration, nullptr);
    int result = -1;
    std::thread([&] { result = registration(nullptr, noteCall, &result, true, 0); }).join();
    EXPECT_EQ(result, 0);
    ASSERT_EQ(node.agent.terminationCallBacks().size(), 1u);
    EXPECT_EQ(node.agent.terminationCallBacks()[0].first, &noteCall);
}

} // namespace
