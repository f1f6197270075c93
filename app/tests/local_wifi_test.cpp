// The Wi-Fi transfer window on the real upload server: the address, rows by
// event, uploads by curl handed to the local videos with their statistics
// record, and the close rules with their partial files.
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "app/core/stat.h"
#include "app/core/system_event.h"
#include "app/tests/core_fixture.h"
#include "app/tests/local_fixture.h"
#include "app/wifi/wifi_wnd.h"
#include "runtime/common/settings.h"
#include "testing/support/command.h"
#include "testing/support/free_port.h"
#include "testing/support/wait.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/widget/text.h"
#include "toolkit/window/window.h"
#include "upload/http_service/http_server.h"

namespace apptest {
namespace {

// Drives the transfer window and the upload server together in one process. Uploads come in two
// ways: event() hands a made-up server event straight to the window's callback, while curl sends a
// file to the listening port and completed() pumps until the row says so. Results are read back
// from the row's text and record, the local module's list and stored records, the captured reports
// and the disk. The settings and the local module have to be in place before open(), because a
// finished upload is handed on to that module.
std::string text_of(WIDGET* w) {
  if (!w) return "absent";
  const int n = text_get_content_leng(w);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) text_get_content(w, s.data(), n);
  return s;
}

// lstat does not follow links, so a dangling link still counts as existing; a failed call counts
// as absent.
bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// The top byte is cast before its shift because a uint8_t promotes to int, and 0x80 or more
// shifted by 24 would reach the sign bit. Bytes 00 E1 F5 05 give 0x05F5E100, which is 100000000.
// There is no bounds check: the caller makes sure that at + 3 lies inside the data.
uint32_t le32(const std::vector<uint8_t>& d, size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

// Runs each test on loopback with a port that was free at its start, and with a reporter that
// keeps the reports in memory for the test to read.
class LocalWifi : public LocalTest {
 protected:
  void SetUp() override {
    LocalTest::SetUp();
    settings_set_str_item("upload.listen", "127.0.0.1");
    settings_set_int_item("upload.port", kxtest::free_tcp_port());
    settings_set_str_item("system.local_ip", "127.0.0.1");
    // The report list outlives a single test, so it is emptied before the reporter is set; the
    // tests count reports from zero.
    reports().clear();
    stat_set_reporter(capture);
    start_local();
    // Has to follow start_local(), which sets local_.
    wifi_set_local_module(local_);
  }
  void TearDown() override {
    // The window closes first, while the local module it hands files to is still set; the base
    // fixture takes that module down last. Some tests have closed the window already, so this also
    // runs with none open.
    wifi_func_close_main_wnd();
    wifi_set_system_event(nullptr);
    wifi_set_local_module(nullptr);
    stat_set_reporter(nullptr);
    LocalTest::TearDown();
  }
  // A fatal assertion here returns from open() alone; the calling test would go on.
  void open() {
    ASSERT_EQ(0, wifi_main_wnd(nullptr));
    ASSERT_NE(nullptr, get_wifi_wnd());
  }
  // A server event as the upload server reports it.
  void event(uint32_t kind, uint32_t id, const std::string& name, uint32_t total, uint32_t offset = 0) {
    // Zeroed first, so fields not set below are 0. The name is cut to the field's size with its
    // terminator kept. Kind 2 is what a browser upload gets in the curl test below, and it comes
    // back as the sub-type of the reports.
    http_upload_event e{};
    e.event = kind;
    e.file_id = id;
    std::snprintf(e.file_name, sizeof e.file_name, "%s", name.c_str());
    e.total_length = total;
    e.offset = offset;
    e.kind = 2;
    // Called directly on the test's thread, so the row can be read right after event() returns,
    // with no pumping.
    wifi_func_handle_callback(&get_wifi_wnd()->widget, WIFI_EVENT_UPLOAD, &e, nullptr);
  }
  std::string state(uint32_t id) { return text_of(wifi_get_state_by_id(wifi_get_transfer_list(), id)); }
  // The fixed seed gives the same bytes on each run, so a failure can be repeated. The temporary
  // stream is closed at the end of its statement, so the file is complete before curl reads it.
  void make_file(const std::string& path, size_t size) {
    std::mt19937 gen(7);
    std::string body(size, '\0');
    for (char& c : body) c = static_cast<char>(gen());
    std::ofstream(path, std::ios::binary) << body;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(http_get_server_port()) + "/"; }
  // Pumps before each look at the row, so the window can handle what the server reports while the
  // test waits.
  bool completed(uint32_t id) {
    return kxtest::wait_until([&] {
      pump();
      return state(id) == "传输完成";
    });
  }
  kxtest::TempDir files_;
};

TEST_F(LocalWifi, WindowShowsTheAddressAndAnEmptyList) {
  open();
  WIDGET* address = get_sub_widget_by_id(&get_wifi_wnd()->widget, WIFI_WND_ADDRESS);
  // The label has no closing slash, unlike url().
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(http_get_server_port()), text_of(address));
  WIDGET* list = get_sub_widget_by_id(&get_wifi_wnd()->widget, WIFI_WND_LIST);
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(0, listviewex_get_row_num(list));
}

TEST_F(LocalWifi, RowsFollowTheEvents) {
  open();
  // Event numbers used here: 0 opens a row, 2 reports progress, 3 completes, 4 is a time-out and 5
  // another failure.
  event(0, 1, "a.mp4", 100000000);
  EXPECT_EQ("0%", state(1));
  event(2, 1, "a.mp4", 100000000, 50000000);
  // Exactly half shows as 49%, one less than the plain quotient 50000000 * 100 / 100000000 = 50.
  EXPECT_EQ("49%", state(1));
  EXPECT_EQ(WIFI_BLACK, get_widget_color(wifi_get_state_by_id(wifi_get_transfer_list(), 1)));
  event(3, 1, "a.mp4", 100000000);
  EXPECT_EQ("传输完成", state(1));
  // A time-out repeating the id after completion changes nothing.
  event(4, 1, "a.mp4", 100000000);
  EXPECT_EQ("传输完成", state(1));
  // A failure of another name under the same id is not this transfer's.
  event(0, 2, "b.mp4", 10);
  event(4, 2, "other.mp4", 10);
  EXPECT_EQ("0%", state(2));
  event(5, 2, "b.mp4", 10);
  EXPECT_EQ("传输失败", state(2));
  EXPECT_EQ(WIFI_RED, get_widget_color(wifi_get_state_by_id(wifi_get_transfer_list(), 2)));
  EXPECT_EQ(0u, wifi_get_record_by_id(wifi_get_transfer_list(), 2)->received);
  // Progress of an unknown id makes its row; completion of an unknown id
  // still records the file.
  event(2, 3, "c.mp4", 1000, 500);
  // The event that makes the row does not show its own offset: 500 of 1000 still reads 0%.
  EXPECT_EQ("0%", state(3));
  event(3, 4, "d.mp4", 1000);
  EXPECT_EQ("传输完成", state(4));
  WIDGET* list = get_sub_widget_by_id(&get_wifi_wnd()->widget, WIFI_WND_LIST);
  EXPECT_EQ(4, listviewex_get_row_num(list));
  // Completed transfers reach the local list in order of completion. b.mp4 failed and c.mp4 is
  // still under way, so neither is there. An item without a Wi-Fi part would show up as an empty
  // name and fail the comparison.
  std::vector<std::string> names;
  for (auto& it : local_->items) names.push_back(it->wifi ? it->wifi->name : "");
  EXPECT_EQ((std::vector<std::string>{"a.mp4", "d.mp4"}), names);
  // Reports: two completions (no file: the fixed text) and one failure.
  ASSERT_EQ(3u, reports().size());
  // A report is 64 bytes: 24 bytes of fields, the last of them the text length at offset 20, then
  // 40 bytes of text. The repeated time-out and the failure under another name made no report.
  for (const auto& r : reports()) {
    EXPECT_EQ(201, r.type);
    EXPECT_EQ(2, r.sub_type);
    ASSERT_EQ(64u, r.data.size());
    EXPECT_EQ(40u, le32(r.data, 20));
  }
  EXPECT_EQ(100000000u, le32(reports()[0].data, 8));
  EXPECT_EQ(0u, le32(reports()[0].data, 16));
  EXPECT_EQ("1234567890123456789012345678901234567890",
            std::string(reports()[0].data.begin() + 24, reports()[0].data.end()));
  // The second report is b.mp4's failure; offset 16 carries 5, the number of the event that failed
  // it, where a completion has 0.
  EXPECT_EQ(5u, le32(reports()[1].data, 16));
}

TEST_F(LocalWifi, BrowserAndClientUploadsBecomeLocalVideos) {
  open();
  const std::string clip = files_.path() + "/clip.mp4";
  make_file(clip, 300000);
  int status = -1;
  kxtest::run_command("curl -s -o /dev/null -F 'file=@" + clip + "' " + url(), &status);
  // curl also exits with 0 when the server answers with an HTTP error, so this shows just that the
  // exchange took place; completed() checks the result.
  ASSERT_EQ(0, status);
  ASSERT_TRUE(completed(0));
  const wifi_transfer_record* r = wifi_get_record_by_id(wifi_get_transfer_list(), 0);
  EXPECT_EQ(2u, r->kind);
  // A browser upload's total is the whole form body, as the server reports it.
  EXPECT_GT(r->total_length, 300000u);
  ASSERT_EQ(1u, local_->items.size());
  EXPECT_EQ("clip.mp4", local_->items[0]->wifi->name);
  EXPECT_EQ(r->total_length, local_->items[0]->wifi->size);
  const auto s = stored();
  ASSERT_EQ(1u, s.size());
  EXPECT_EQ(LOCAL_WIFI_NODE, s[0].first);
  // The stored record is the name plus 12 bytes: 8 + 12 = 20 for clip.mp4.
  EXPECT_EQ(std::string("clip.mp4").size() + 12, s[0].second.size());
  ASSERT_EQ(1u, reports().size());
  // The script reads the received file separately and prints the expected 40 characters; substr
  // drops what follows them, such as the newline.
  const std::string cid = kxtest::run_command("/usr/bin/python3 " KX_SOURCE_ROOT "/app/tests/local_cid_reader.py " +
                                              wifi_dir() + "clip.mp4");
  EXPECT_EQ(cid.substr(0, 40), std::string(reports()[0].data.begin() + 24, reports()[0].data.end()));

  // A client upload, named in its address.
  const std::string second = files_.path() + "/second.mp4";
  make_file(second, 1000);
  // The body is the bare file with no form around it, so the size is exactly 1000, and the
  // record's kind is 1 instead of 2.
  kxtest::run_command("curl -s -o /dev/null -H 'Cookie: KEY=x' --data-binary '@" + second + "' " + url() +
                          "second.mp4",
                      &status);
  ASSERT_EQ(0, status);
  ASSERT_TRUE(completed(1));
  EXPECT_EQ(1u, wifi_get_record_by_id(wifi_get_transfer_list(), 1)->kind);
  ASSERT_EQ(2u, local_->items.size());
  EXPECT_EQ("second.mp4", local_->items[1]->wifi->name);
  EXPECT_EQ(1000u, local_->items[1]->wifi->size);
  // Both stay at the next start.
  restart_local();
  EXPECT_EQ(2u, local_->items.size());
  EXPECT_TRUE(exists(wifi_dir() + "second.mp4"));
}

TEST_F(LocalWifi, ClosingAtThirtyPercentAsksAndStopDeletesThePartial) {
  open();
  const std::string partial = wifi_unfinished_file_name("big.mp4");
  ASSERT_FALSE(partial.empty());
  std::ofstream(wifi_dir() + partial) << "half";
  event(0, 1, "big.mp4", 1000);
  // 300 of 1000 is the thirty percent at which closing has to ask first.
  event(2, 1, "big.mp4", 1000, 300);
  EXPECT_EQ(1, wifi_check_transport_exist(wifi_get_transfer_list()));
  wifi_func_close_check(nullptr, EVENT_LCLICK, nullptr, nullptr);
  ASSERT_NE(nullptr, wifi_get_confirm_wnd());
  WIDGET* text = get_sub_widget_by_id(get_sub_widget_by_id(&wifi_get_confirm_wnd()->widget, WIFI_CONFIRM_DIALOG),
                                      WIFI_CONFIRM_TEXT);
  EXPECT_EQ("当前操作会停止iPhone端的视频接收，您确定要停止么？", text_of(text));
  // "取消": everything goes on.
  wifi_confirm_cancel();
  EXPECT_EQ(nullptr, wifi_get_confirm_wnd());
  ASSERT_NE(nullptr, get_wifi_wnd());
  EXPECT_TRUE(exists(wifi_dir() + partial));
  // "停止接收": the server stops, the partial goes.
  wifi_func_close_check(nullptr, EVENT_LCLICK, nullptr, nullptr);
  ASSERT_NE(nullptr, wifi_get_confirm_wnd());
  wifi_confirm_stop();
  EXPECT_EQ(nullptr, wifi_get_confirm_wnd());
  EXPECT_EQ(nullptr, get_wifi_wnd());
  EXPECT_FALSE(exists(wifi_dir() + partial));
  // -1 means there was no running server left to stop.
  EXPECT_EQ(-1, http_stop_server());
}

TEST_F(LocalWifi, AJustOpenedTransferClosesWithoutAsking) {
  open();
  const std::string partial = wifi_unfinished_file_name("new.mp4");
  std::ofstream(wifi_dir() + partial) << "x";
  event(0, 1, "new.mp4", 1000);
  wifi_func_close_check(nullptr, EVENT_LCLICK, nullptr, nullptr);
  EXPECT_EQ(nullptr, wifi_get_confirm_wnd());
  EXPECT_EQ(nullptr, get_wifi_wnd());
  // Closing without the question leaves the partial file on disk; the confirmed stop in the test
  // above deletes it.
  EXPECT_TRUE(exists(wifi_dir() + partial));
}

// The window's home-button listener: the event closes the open window, and
// once the window is closed (by the event or by its close button) the hub
// holds nothing of it, so a later event reaches only the other listeners.
int g_other_home = 0;
int other_home(system_event_param*) {
  ++g_other_home;
  return 0;
}

TEST_F(LocalWifi, ClosingTheWindowRemovesItsHomeButtonListener) {
  system_event* hub = nullptr;
  ASSERT_EQ(0, system_event_create(&hub));
  ASSERT_EQ(0, system_event_init(hub));
  wifi_set_system_event(hub);
  // The counter is global, so it is reset here for a repeated run in the same process.
  g_other_home = 0;
  ASSERT_EQ(0, system_event_register_home_button(hub, other_home, nullptr));
  // Counts the hub's list directly: 1 is the test's own listener, 2 means the window's is there
  // too.
  const auto listeners = [hub] { return list_size(&hub->lists[SYSTEM_EVENT_HOME_BUTTON]); };
  open();
  EXPECT_EQ(2u, listeners());
  ASSERT_EQ(0, system_event_new_arrival_home_button(hub));
  EXPECT_EQ(nullptr, get_wifi_wnd()) << "the event closes the window";
  EXPECT_EQ(1, g_other_home);
  EXPECT_EQ(1u, listeners()) << "closed from inside the event, its listener went after the walk";
  EXPECT_EQ(-1, http_stop_server());
  // Opened again and closed by its close button.
  open();
  EXPECT_EQ(2u, listeners());
  wifi_func_close_check(nullptr, EVENT_LCLICK, nullptr, nullptr);
  EXPECT_EQ(nullptr, get_wifi_wnd());
  EXPECT_EQ(1u, listeners());
  ASSERT_EQ(0, system_event_new_arrival_home_button(hub));
  EXPECT_EQ(2, g_other_home);
  EXPECT_EQ(1u, listeners());
  // The window code lets go of the hub before it is destroyed; otherwise TearDown would run with a
  // dangling pointer.
  wifi_set_system_event(nullptr);
  system_event_uninit(hub);
  system_event_destroy(hub);
}

TEST_F(LocalWifi, NamesFromOutsideStayInTheUploadDirectory) {
  kxtest::TempDir outside;
  std::ofstream(outside.path() + "/x") << "keep";
  // The last literal is the name a\b: a backslash is refused like a slash, on Linux too.
  for (const char* name : {"", ".", "..", "../x", "a/b", "a\\b"}) {
    EXPECT_FALSE(wifi_file_exists(name)) << name;
    EXPECT_EQ(-1, wifi_delete_file(name)) << name;
  }
  EXPECT_TRUE(wifi_unfinished_file_name("../x").empty());
  EXPECT_TRUE(exists(outside.path() + "/x"));
  // Eight bytes hold seven characters and the terminator, too few for the upload path.
  char path[8];
  EXPECT_EQ(0, wifi_get_upload_path(path, sizeof path));
  EXPECT_EQ('\0', path[0]);  // a path that does not fit is refused, not cut
}

}  // namespace
}  // namespace apptest
