/*
 * Checks the device facts the runtime reports: screen size, version texts, name and IMEI. With
 * nothing registered they come from defaults and the host system; after a registration they come
 * from the registered structure. The registration is shared by the whole process, so the fixture
 * resets it after each test.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "runtime/ios_interface/device.h"

namespace {

class Device : public ::testing::Test {
 protected:
  void TearDown() override { kx_register_device_facts(nullptr); }
};

TEST_F(Device, HostDefaults) {
  kx_register_device_facts(nullptr);
  utsname u;
  ASSERT_EQ(0, uname(&u));
  char host[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator even if the name is cut.
  ASSERT_EQ(0, gethostname(host, sizeof host - 1));

  int w = 0, h = 0;
  EXPECT_EQ(0, get_ios_screen_size(&w, &h));
  EXPECT_EQ(640, w);
  EXPECT_EQ(960, h);
  EXPECT_EQ(0, get_ios_screen_size(nullptr, &h));
  EXPECT_EQ(std::string(u.machine) + "_" + u.release, std::string(get_ios_software_version()).substr(0, 63));
  std::string hw = get_ios_hardware_version();
  // The hardware text is the machine name plus one digit for the memory size, so the last
  // character is split off and tested separately.
  EXPECT_EQ(std::string(u.machine), hw.substr(0, hw.size() - 1));
  uint64_t memory = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(memory > 300000000 ? '2' : '1', hw.back());
  EXPECT_EQ(std::string(host).substr(0, 63), get_ios_name());
  EXPECT_STREQ("123456789012345", get_ios_imei());
  EXPECT_STREQ("123456789012345", get_imei());
}

TEST_F(Device, RegisteredFactsAreCachedUntilTheNextRegistration) {
  const struct {
    uint64_t memory;
    const char* hardware;
  } cases[] = {{256ull << 20, "iPhone3,11"}, {300000000, "iPhone3,11"}, {512ull << 20, "iPhone3,12"}};
  // The limit itself still counts as small: 300000000 bytes append a 1, while 512 MiB, 536870912
  // bytes, append a 2. Registering again inside the loop also shows that the earlier text is
  // dropped.
  for (auto c : cases) {
    kx_device_facts facts{160.5f, 240.75f, 2, "iPhone3,1", "4.0", "Test phone", c.memory};
    kx_register_device_facts(&facts);
    EXPECT_STREQ(c.hardware, get_ios_hardware_version());
  }
  int w = 0, h = 0;
  get_ios_screen_size(&w, &h);
  // The frame is multiplied by the scale: 160.5 times 2 is 321.
  EXPECT_EQ(321, w);
  EXPECT_EQ(481, h);  // 481.5 truncated
  EXPECT_STREQ("iPhone3,1_4.0", get_ios_software_version());
  EXPECT_STREQ("Test phone", get_ios_name());

  // Without a scale the frame is taken as pixels; long texts are cut at 63.
  const std::string long_name(100, 'n');
  kx_device_facts plain{320, 480, 0, nullptr, nullptr, long_name.c_str(), 0};
  kx_register_device_facts(&plain);
  get_ios_screen_size(&w, &h);
  EXPECT_EQ(320, w);
  EXPECT_EQ(480, h);
  EXPECT_EQ(long_name.substr(0, 63), get_ios_name());
  const char* first = get_ios_name();
  EXPECT_EQ(first, get_ios_name());  // one cached text
}

}  // namespace
