// The audio session's category and mix-with-others properties.
#include <gtest/gtest.h>

#include "platform/audio_session.h"

namespace {

TEST(AudioSessionProperties, CategoryAndMixAreKeptAndReadBack) {
  plat::AudioSession& s = plat::AudioSession::shared();
  for (uint32_t property : {plat::kAudioCategory, plat::kOverrideCategoryMixWithOthers}) {
    // The mix property is a flag, so 1 stands for on; both properties travel as four-byte
    // integers.
    const uint32_t value = property == plat::kAudioCategory ? plat::kCategoryMediaPlayback : 1;
    ASSERT_EQ(0, s.set_property(property, 4, &value));
    uint32_t got = 0, size = 4;
    ASSERT_EQ(0, s.get_property(property, &size, &got));
    EXPECT_EQ(value, got);
    // The size goes in as the room available and comes back as the bytes written.
    EXPECT_EQ(4u, size);
    // A value of the wrong size changes nothing.
    const uint16_t small = 0;
    EXPECT_EQ(plat::AudioSession::kUnsupportedProperty, s.set_property(property, 2, &small));
    ASSERT_EQ(0, s.get_property(property, &size, &got));
    EXPECT_EQ(value, got);
  }
  const uint32_t v = 1;
  // Volume and route change are refused even with a correctly sized value: they cannot be set
  // through this call.
  EXPECT_EQ(plat::AudioSession::kUnsupportedProperty, s.set_property(plat::kCurrentHardwareOutputVolume, 4, &v));
  EXPECT_EQ(plat::AudioSession::kUnsupportedProperty, s.set_property(plat::kAudioRouteChange, 4, &v));
  // The session is shared by the whole process, so the test leaves it with a fixed category and
  // mixing off, whichever test runs next.
  const uint32_t solo = plat::kCategorySoloAmbientSound, off = 0;
  s.set_property(plat::kAudioCategory, 4, &solo);
  s.set_property(plat::kOverrideCategoryMixWithOthers, 4, &off);
}

}  // namespace
