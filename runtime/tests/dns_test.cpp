/*
 * Checks how the frame answers, remembers, cancels and times out DNS lookups. A lookup is posted
 * on the frame thread and reaches a fake resolver, and its callback lands in the recorder, where
 * the tests read the code, count and address. The fake is one process-wide object shared by the
 * test thread and the thread that resolves, so its state is touched under its mutex. Cache ages
 * follow the manual clock, so thirty seconds pass without waiting. One test drives the cache
 * functions directly, and one goes through the system's own resolver.
 */
#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/asyn_frame/dns_reactor.h"
#include "runtime/common/clock.h"
#include "runtime/tests/frame_fixture.h"

namespace {

using kxtest::Call;
using kxtest::run_on_frame;

// The resolver the tests install: answers from a table, counts calls per
// name, and can hold one name until released.
struct FakeResolver {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, int> calls;
  std::string held;
  bool holding = false;
  // Set by resolve() once it is parked on the held name, so a test can tell that the lookup has
  // really been taken and is not just posted.
  bool inside = false;

  static FakeResolver& get() {
    static FakeResolver r;
    return r;
  }
  void reset() {
    std::lock_guard<std::mutex> hold(lock);
    calls.clear();
    held.clear();
    holding = inside = false;
  }
  // A name never asked for gives 0, because the map lookup inserts a zero count.
  int calls_for(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock);
    return calls[name];
  }
  // Clears the flag under the lock so that the parked resolver cannot miss the change. It does
  // nothing when no name is held, which lets TearDown call it after every test.
  void release() {
    {
      std::lock_guard<std::mutex> hold(lock);
      holding = false;
    }
    changed.notify_all();
  }

  // Names starting with "bad" fail; others get 10.0.0.<length>.
  static int resolve(const char* name, uint32_t* address) {
    FakeResolver& r = get();
    std::unique_lock<std::mutex> hold(r.lock);
    ++r.calls[name];
    if (r.holding && r.held == name) {
      r.inside = true;
      r.changed.notify_all();
      r.changed.wait(hold, [&] { return !r.holding; });
    }
    if (std::strncmp(name, "bad", 3) == 0) return -1;
    *address = htonl(0x0A000000u | uint32_t(std::strlen(name) & 0xFF));
    return 0;
  }
};

class Dns : public kxtest::FrameTest {
 protected:
  // The resolver is installed before the base class starts the frame, so no lookup can reach the
  // system's resolver.
  void SetUp() override {
    FakeResolver::get().reset();
    kx_set_dns_resolver(FakeResolver::resolve);
    FrameTest::SetUp();
  }
  void TearDown() override {
    // A test that stopped at a failed assertion may have left the resolver parked. It is let go
    // before the frame is stopped, and the fake is uninstalled only after that.
    FakeResolver::get().release();
    FrameTest::TearDown();
    kx_set_dns_resolver(nullptr);
  }

  struct Answer {
    int code;
    uint32_t count;
    uint32_t address;
  };

  // The length counts the terminating zero. The answer is written through `address`, so that
  // variable must live until the callback has come; `room` is the number of addresses it can hold.
  uint32_t post_lookup(const std::string& name, uint32_t* address, uint32_t room = 1) {
    kx_op_dns_para p{const_cast<char*>(name.c_str()), uint32_t(name.size() + 1), address, room};
    const kx_msg_info info{0, 2, KX_DEVICE_NONE, KX_OP_DNS, 0, &p, nullptr};
    uint32_t id = 0;
    EXPECT_EQ(0, post(info, 1, KX_NO_TIMEOUT, &id));
    return id;
  }

  // Posts one lookup and waits for its callback. Code -100 marks a lookup that did not get exactly
  // one callback, so it cannot be mistaken for a result of the frame.
  Answer lookup(const std::string& name) {
    uint32_t address = 0;
    const uint32_t id = post_lookup(name, &address);
    EXPECT_TRUE(recorder_.wait_for_id(id));
    const std::vector<Call> calls = recorder_.calls_of(id);
    if (calls.size() != 1) return {-100, 0, 0};
    return {calls[0].code, calls[0].para_as<kx_op_dns_para>()._ip_count, address};
  }
};

TEST_F(Dns, AnswersAreKeptThirtySeconds) {
  const Answer first = lookup("cdn.example");
  EXPECT_EQ(0, first.code);
  EXPECT_EQ(1u, first.count);
  EXPECT_EQ(htonl(0x0A00000B), first.address);
  kx_clock_advance(29000);
  const Answer cached = lookup("cdn.example");
  EXPECT_EQ(0, cached.code);
  EXPECT_EQ(first.address, cached.address);
  EXPECT_EQ(1, FakeResolver::get().calls_for("cdn.example"));

  // 29000 + 1001 puts the clock 30001 ms past the first answer, just over its lifetime.
  kx_clock_advance(1001);
  EXPECT_EQ(0, lookup("cdn.example").code);
  EXPECT_EQ(2, FakeResolver::get().calls_for("cdn.example")) << "an expired answer is looked up again";
  EXPECT_EQ(0, lookup("cdn.example").code);
  EXPECT_EQ(2, FakeResolver::get().calls_for("cdn.example")) << "and the new answer replaced it";
}

TEST_F(Dns, FailuresAreKeptFiveSecondsAndStayFailures) {
  EXPECT_EQ(KX_DNS_FAILED, lookup("bad.example").code);
  kx_clock_advance(4000);
  const Answer cached = lookup("bad.example");
  EXPECT_EQ(KX_DNS_FAILED, cached.code) << "a remembered failure is no success without addresses";
  EXPECT_EQ(1u, cached.count) << "the caller's count is left alone";
  EXPECT_EQ(1, FakeResolver::get().calls_for("bad.example"));
  // 4000 + 1001 is 5001 ms after the failure was stored. The cached reply in between did not
  // extend its life.
  kx_clock_advance(1001);
  EXPECT_EQ(KX_DNS_FAILED, lookup("bad.example").code);
  EXPECT_EQ(2, FakeResolver::get().calls_for("bad.example"));
}

TEST_F(Dns, AThirtiethHostReplacesTheLeastRecentlyUsed) {
  auto host = [](int i) { return "host" + std::to_string(i) + ".example"; };
  // 29 hosts fill the cache; the next new name has to push one out.
  for (int i = 0; i < 29; ++i) ASSERT_EQ(0, lookup(host(i)).code);
  ASSERT_EQ(0, lookup(host(0)).code);  // host1 is now the least recently used
  ASSERT_EQ(0, lookup(host(29)).code);
  ASSERT_EQ(0, lookup(host(0)).code);
  ASSERT_EQ(0, lookup(host(2)).code);
  for (int i : {0, 2, 29}) EXPECT_EQ(1, FakeResolver::get().calls_for(host(i))) << host(i);
  // host1 is asked for last, because this lookup stores it again and would evict another host
  // before the counts above were read.
  ASSERT_EQ(0, lookup(host(1)).code);
  EXPECT_EQ(2, FakeResolver::get().calls_for(host(1))) << "evicted";
}

TEST_F(Dns, NamesTooLongForTheCacheAreLookedUpEachTime) {
  // 140 letters and the 8 of ".example" make a name of 148 characters.
  const std::string name = std::string(140, 'n') + ".example";
  EXPECT_EQ(0, lookup(name).code);
  EXPECT_EQ(0, lookup(name).code);
  EXPECT_EQ(2, FakeResolver::get().calls_for(name));
}

TEST_F(Dns, ACancelBeforeTheThreadTakesTheLookupSkipsIt) {
  FakeResolver& r = FakeResolver::get();
  {
    std::lock_guard<std::mutex> hold(r.lock);
    r.held = "slow.example";
    r.holding = true;
  }
  uint32_t slow_address = 0, queued_address = 0;
  const uint32_t slow = post_lookup("slow.example", &slow_address);
  {
    // Only when the resolver is parked inside the slow lookup is it certain that the next one has
    // to queue behind it.
    std::unique_lock<std::mutex> hold(r.lock);
    ASSERT_TRUE(r.changed.wait_for(hold, kxtest::kBound, [&] { return r.inside; }));
  }
  const uint32_t queued = post_lookup("queued.example", &queued_address);
  cancel(queued);
  ASSERT_TRUE(recorder_.wait_for_id(queued));
  EXPECT_EQ(-2, recorder_.calls_of(queued)[0].code);
  EXPECT_TRUE(recorder_.calls_of(slow).empty());

  r.release();
  ASSERT_TRUE(recorder_.wait_for_id(slow));
  EXPECT_EQ(0, recorder_.calls_of(slow)[0].code);
  EXPECT_TRUE(run_on_frame([] {}));
  EXPECT_EQ(0, r.calls_for("queued.example"));
}

TEST_F(Dns, TimeOutOfALookupInProgress) {
  FakeResolver& r = FakeResolver::get();
  {
    std::lock_guard<std::mutex> hold(r.lock);
    r.held = "slow.example";
    r.holding = true;
  }
  uint32_t address = 0;
  // 13 is the 12 characters of "slow.example" and the terminating zero.
  kx_op_dns_para p{const_cast<char*>("slow.example"), 13, &address, 1};
  const kx_msg_info info{0, 2, KX_DEVICE_NONE, KX_OP_DNS, 0, &p, nullptr};
  uint32_t id = 0;
  ASSERT_EQ(0, post(info, 1, 2000, &id));
  {
    std::unique_lock<std::mutex> hold(r.lock);
    ASSERT_TRUE(r.changed.wait_for(hold, kxtest::kBound, [&] { return r.inside; }));
  }
  kx_clock_advance(2000);
  // A round trip through the frame gives it the chance to see the passed time-out before the check
  // that nothing was called back.
  EXPECT_TRUE(run_on_frame([] {}));
  EXPECT_TRUE(recorder_.calls_of(id).empty()) << "the lookup in progress is finished first";
  r.release();
  ASSERT_TRUE(recorder_.wait_for_id(id));
  // The resolver did return an address in the end, but the time-out reached meanwhile decides the
  // code.
  EXPECT_EQ(-1, recorder_.calls_of(id)[0].code);
}

TEST_F(Dns, CacheReusesAnExpiredRecordBeforeTheLeastRecentlyUsed) {
  kx_dns_cache cache;
  ASSERT_EQ(0, dns_cache_init(&cache));
  // Builds a record stamped with the current manual time. The record starts zeroed and the copy
  // leaves the last byte alone, so the name stays terminated.
  auto record = [](const std::string& name, uint32_t lifetime) {
    kx_dns_cache_record r{};
    std::strncpy(r._host_name, name.c_str(), sizeof r._host_name - 1);
    r._name_len = uint32_t(name.size() + 1);
    r._timestamp = kx_clock_ms32();
    r._lifetimes[0] = lifetime;
    r._ip_count = 1;
    r._ips[0] = uint32_t(name.size());
    return r;
  };
  for (int i = 0; i < 29; ++i) {
    // All 29 places are filled. h0 is the oldest, while h17 alone lives 100 ms and has expired
    // once the clock moves by 101.
    const kx_dns_cache_record r = record("h" + std::to_string(i), i == 17 ? 100 : 30000);
    ASSERT_EQ(0, dns_cache_append(&cache, &r));
  }
  kx_clock_advance(101);
  kx_dns_cache_record out;
  EXPECT_EQ(-1, dns_cache_query(&cache, "h17", &out)) << "expired";
  const kx_dns_cache_record fresh = record("new", 30000);
  ASSERT_EQ(0, dns_cache_append(&cache, &fresh));
  EXPECT_EQ(0, dns_cache_query(&cache, "h0", &out)) << "the least recently used stays while an expired one exists";
  EXPECT_EQ(0, dns_cache_query(&cache, "new", &out));
  // "h" is the start of many stored names and "new2" extends one, so a comparison of prefixes in
  // either direction would show here.
  EXPECT_EQ(-1, dns_cache_query(&cache, "h", &out)) << "names match whole";
  EXPECT_EQ(-1, dns_cache_query(&cache, "new2", &out));
  EXPECT_EQ(1624, dns_cache_query(nullptr, "new", &out));
  EXPECT_EQ(1624, dns_cache_append(&cache, nullptr));
}

class SystemDns : public kxtest::FrameTest {};

TEST_F(SystemDns, LocalhostResolvesThroughTheSystem) {
  // Null brings back the system's resolver. The length 10 below is "localhost" and its terminating
  // zero.
  kx_set_dns_resolver(nullptr);
  uint32_t address = 0;
  kx_op_dns_para p{const_cast<char*>("localhost"), 10, &address, 1};
  const kx_msg_info info{0, 2, KX_DEVICE_NONE, KX_OP_DNS, 0, &p, nullptr};
  uint32_t id = 0;
  ASSERT_EQ(0, post(info, 1, KX_NO_TIMEOUT, &id));
  ASSERT_TRUE(recorder_.wait_for_id(id));
  EXPECT_EQ(0, recorder_.calls_of(id)[0].code);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), address);
}

}  // namespace
