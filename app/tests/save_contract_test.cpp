// What the account state and the save flow rely on in the task manager: a
// missing setting reads as the default the caller holds, and download
// addresses of the VOD link form carry their file size.
#include <string>

#include "app/save/save.h"
#include "app/tests/data_fixture.h"
#include "evm/build_em/ev_task_manager.h"

namespace apptest {
namespace {

using SaveContract = DataStoreTest;

TEST_F(SaveContract, MissingSettingsReadAsTheDefaultAndStayThere) {
  int32_t v = 7;
  EXPECT_EQ(0, evm_settings_get_int_item("ui.member.test_missing_int", &v));
  EXPECT_EQ(7, v);
  v = 0;
  evm_settings_get_int_item("ui.member.test_missing_int", &v);
  EXPECT_EQ(7, v);  // the default was stored
  int32_t b = 1;
  EXPECT_EQ(0, evm_settings_get_bool_item("ui.member.test_missing_bool", &b));
  EXPECT_EQ(1, b);
  int32_t zero = 0;
  evm_settings_get_int_item("ui.member.test_missing_zero", &zero);
  EXPECT_EQ(0, zero);
  char text[256] = {};
  evm_settings_get_str_item("ui.member.test_missing_text", text);
  EXPECT_STREQ("", text);
}

TEST_F(SaveContract, FileSizeComesFromTheVodLinkOnly) {
  const std::string cid = "0123456789ABCDEF0123456789abcdef01234567";
  const std::string vod = "http://vod.a.com/vod/" + cid + "/" + cid + "/140000/x/movie.flv";
  char name[64] = {};
  uint32_t length = sizeof name;
  uint64_t size = 0;
  ASSERT_EQ(0, evm_get_file_name_and_size_from_url(vod.c_str(), static_cast<uint32_t>(vod.size()), name, &length,
                                                   &size));
  EXPECT_EQ(0x140000u, size);
  size = 9;
  length = sizeof name;
  EXPECT_EQ(102441, evm_get_file_name_and_size_from_url("http://h/m.mp4", 14, name, &length, &size));
  EXPECT_EQ(0u, size);
  // The flow's own reading: 1.25 MB for the first, nothing for the other.
  save_set_calls(nullptr);
  EXPECT_EQ(0x140000u, save_get_calls().file_size(vod.c_str()));
  EXPECT_EQ(0u, save_get_calls().file_size("http://h/m.mp4"));
}

}  // namespace
}  // namespace apptest
