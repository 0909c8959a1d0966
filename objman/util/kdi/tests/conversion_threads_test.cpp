// ctest-label: concurrency
// Conversions on many threads at once: shared host descriptions, layout
// lengths computed on first use, per-thread error callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "kdi.h"
#include "kdi_test_hosts.h"
#include "kelp_test_ini.h"

KELPTEST_OWN_INI_FILE();

using namespace kditest;

namespace {

constexpr int Threads = 4;
constexpr int Rounds = 50;

std::vector<uint8_t> layout(const std::vector<KDI_ObjectElement>& elements) {
    std::vector<uint8_t> b(KDI_ObjectDescription::sizeFor(unsigned(elements.size())));
    auto* d = reinterpret_cast<KDI_ObjectDescription*>(b.data());
    d->count = uint16_t(elements.size());
    std::memcpy(d->elements(), elements.data(), elements.size() * sizeof(KDI_ObjectElement));
    return b;
}

std::vector<uint8_t> objectBuffer(uint16_t classId, const std::vector<uint8_t>& data) {
    return Bytes()
        .u16(1)
        .u16(0)
        .u8(0)
        .u32(uint32_t(14 + data.size()))
        .zeros(18)
        .u16(0)
        .oid(classId, 1)
        .append(data);
}

// Converts there and back; true when the data came back unchanged.
bool roundTrip(const KDI_HostDataDescription* peerHost, const std::vector<uint8_t>& in) {
    const KDI_HostDataDescription* here = local();
    const uint32_t remote =
        _kdiRemoteObjectSize(here, peerHost, reinterpret_cast<const DskBuffer*>(in.data()));
    std::vector<uint8_t> there(KdiBufferHeaderSize + remote - KdiObjectIdSize);
    std::memcpy(there.data() + KdiBufferLengthOffset, &remote, 4);
    unsigned sl = unsigned(in.size()), dl = 0;
    if (_kdiConvertClassObject(here, reinterpret_cast<const DskBuffer*>(in.data()), sl, peerHost,
                               reinterpret_cast<DskBuffer*>(there.data()), dl) != 0)
        return false;
    std::vector<uint8_t> back(in.size());
    const uint32_t room = uint32_t(in.size() - KdiBufferHeaderSize + KdiObjectIdSize);
    std::memcpy(back.data() + KdiBufferLengthOffset, &room, 4);
    sl = dl;
    dl = 0;
    if (_kdiConvertClassObject(peerHost, reinterpret_cast<const DskBuffer*>(there.data()), sl, here,
                               reinterpret_cast<DskBuffer*>(back.data()), dl) != 0)
        return false;
    return back == in;
}

// Every round converts objects of a class not converted before, so the
// lengths for the peer's character size are computed by threads that race
// for them.
TEST(ConversionThreads, SharedDescriptionsAndLazyLengths) {
    const std::vector<uint8_t> classLayout =
        layout({{KdiInt32, 0, 4}, {KdiString, 4, 6}, {KdiInt16, 10, 2}});
    for (int i = 0; i < Rounds; ++i)
        ASSERT_EQ(kdiRegisterClassDescription(
                      uint16_t(400 + i),
                      reinterpret_cast<const KDI_ObjectDescription*>(classLayout.data())),
                  0);
    const KDI_HostDataDescription wideBig = hostLike(KdiBigEndian, 2, KdiBigEndian);
    std::atomic<int> failures{0};
    std::barrier roundStart(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < Rounds; ++i) {
                const std::vector<uint8_t> object = objectBuffer(
                    uint16_t(400 + i), Bytes().u32(0x01020304 + i).text("abcdef").u16(0x0506));
                roundStart.arrive_and_wait();
                KDI_HostDataDescription* h = kdiRegisterHostDataDescription(1, &wideBig);
                if (!h || !roundTrip(h, object)) ++failures;
                kdiUnregisterHostDataDescription(h);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < Rounds; ++i)
        kdiDeleteClassDescription(uint16_t(400 + i));
}

thread_local int callbackCalls = 0;
int countCall(KDIErrorInfo*, DskObjectId, unsigned, int) {
    ++callbackCalls;
    return 0;
}

TEST(ConversionThreads, EachThreadHasItsOwnErrorCallback) {
    const KDI_HostDataDescription* big = peer(KdiBigEndian);
    const std::vector<uint8_t> unknown = objectBuffer(399, Bytes().u32(1));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            KDIErrorInfo info{};
            const bool registered = t % 2 == 0;
            if (registered && kdiRegisterConversionErrorCB(&info, countCall) != 0) ++wrong;
            for (int i = 0; i < Rounds; ++i) {
                std::vector<uint8_t> out(unknown.size());
                const uint32_t room = 18;
                std::memcpy(out.data() + KdiBufferLengthOffset, &room, 4);
                unsigned sl = unsigned(unknown.size()), dl = 0;
                const int r = _kdiConvertClassObject(
                    local(), reinterpret_cast<const DskBuffer*>(unknown.data()), sl, big,
                    reinterpret_cast<DskBuffer*>(out.data()), dl);
                if (r != (registered ? 0 : KDI_INVALID_CLASSID)) ++wrong;
            }
            if (callbackCalls != (registered ? Rounds : 0)) ++wrong;
            kdiUnregisterConversionErrorCB();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
