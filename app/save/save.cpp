/*
 * Runs one save-for-offline request as a chain of callbacks: an optional cellular warning, the
 * existing-task check, the episode detail fetch, the space window, task creation and a message
 * window. A heap-allocated save_info carries the request along the chain and has one holder at a
 * time: the running function, the pending detail request or the open window's record. The chain
 * ends in finish, which reports to the caller and frees it. Device readings, the detail fetch and
 * the local module are obtained through g_calls, while g_window, g_window_ptr and g_record
 * describe the window last shown.
 */
#include "app/save/save.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/data/movie_data.h"
#include "app/data/movie_data_movie_info.h"
#include "app/data/movie_data_xml.h"
#include "app/local/local.h"
#include "app/main_wnd/app_common_msg_dialog.h"
#include "app/main_wnd/app_main_draw.h"
#include "evm/build_em/ev_task_manager.h"
#include "player/ura/ura_player/ura_player.h"
#include "runtime/common/codepage.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

KX_RECT save_table[SAVE_TABLE_ROWS] = {};

namespace {

constexpr int kModalStyle = 0x1000000;
// Bytes, not characters; the record's buffers add one for the terminator.
constexpr size_t kTitleMax = 255;
constexpr uint64_t kMegabyte = 1048576;
constexpr uint32_t kPlayerModule = 3;

// One request's state from save_add_download_task to finish. The two sizes are bytes, filled in
// before the space window opens. urls gets one entry per part, so its length equals part_count,
// and result is what the message window's buttons report.
struct save_info {
  int owner_iid;
  uint32_t movie_id;
  int episode_index;
  uint64_t free_space;
  uint64_t needed_space;
  std::string title;
  int level;
  std::vector<std::string> urls;  // GBK
  int part_count;
  // Kept as a plain pointer and handed to the callback, so it must stay good until the flow ends.
  WIDGET* notify;
  int flag;
  void* caller_data;
  save_callback callback;
  int result;
};

// The open window's record: the flow it belongs to and its texts.
struct window_record {
  // Null once a button handler has taken the flow over; window_destroyed then frees the record and
  // reports nothing.
  save_info* info;
  bool space;  // the space window (else a message window)
  char title[kTitleMax + 1];
  char text[kTitleMax + 1];
  // An empty second face means that make_window creates one button only.
  char faces[2][32];
  int second_button;  // 2 or 3 (0 none)
};

bool g_3g_msgbox = false;  // save_3g_msgbox: the cellular warning was shown
int g_window = 0;
WINDOW* g_window_ptr = nullptr;
window_record* g_record = nullptr;

int real_player_level() {
  int level = 0, flag = 0;
  if (ura_get_cur_os_player_capability(240, 19, 13, &level, &flag) != 0) return 0;
  return level;
}
// A failure to read the address gives 0, so that file adds nothing to the needed space.
uint64_t real_file_size(const char* url) {
  char name[1024] = {};
  uint32_t name_length = sizeof name;
  uint64_t size = 0;
  if (evm_get_file_name_and_size_from_url(url, static_cast<uint32_t>(std::strlen(url)), name, &name_length, &size) != 0)
    return 0;
  return size;
}
local_module* real_local() {
  app_module_scheduler* s = nullptr;
  local_module* l = nullptr;
  if (app_module_get_module_scheduler(&s) != 0 || !s) return nullptr;
  return app_module_scheduler_get_local(s, &l) == 0 ? l : nullptr;
}
uint32_t real_current_module() {
  app_module_scheduler* s = nullptr;
  uint32_t current = 0;
  if (app_module_get_module_scheduler(&s) != 0 || !s) return 0;
  app_module_scheduler_get_current_module(s, &current);
  return current;
}
int real_get_episode_detail(const movie_data_request* r, int (*cb)(movie_data_callback_param*)) {
  return movie_data_get_episode_detail(r, cb);
}

const save_calls kReal = {real_get_episode_detail, real_player_level, getFreeDiskSpace, real_file_size, real_local,
                          real_current_module};
// Never null, as save_set_calls puts kReal back when given null. The table is pointed to, not
// copied, so a substitute has to outlive its use.
const save_calls* g_calls = &kReal;

// Cut after the last whole UTF-8 character within max bytes.
std::string cut_utf8(const char* text, size_t max) {
  std::string s = text ? text : "";
  if (s.size() <= max) return s;
  // s[n] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut would split
  // a character, so it moves back. With max 255 and a three-byte character starting at byte 254,
  // s[255] is a continuation byte and s[254] is not, so 254 bytes remain.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string failure_title(const save_info* info) { return "添加影片 \"" + info->title + "\" 失败"; }
std::string success_title(const save_info* info) { return "添加影片 \"" + info->title + "\" 成功"; }

// The flow ends: the caller hears the outcome and the save info goes.
void finish(save_info* info, int result, int mode) {
  if (!info) return;
  // The callback runs before the delete, and info is gone afterwards: whoever calls finish must
  // not touch it again.
  if (info->callback) info->callback(info->notify, result, mode);
  delete info;
}

const KX_RECT& window_rect() {
  // The module is asked for each new window, so the position follows the module current at that
  // moment, not the flag the flow started with.
  return g_calls->current_module() == kPlayerModule ? save_table[SAVE_ROW_WND_PLAYER] : save_table[SAVE_ROW_WND];
}

// Goes from a button to its window, whose widget data holds the record from make_window until
// window_destroyed clears it.
window_record* record_of(WIDGET* w) {
  WIDGET* window = w ? get_owner_window(w) : nullptr;
  return window ? static_cast<window_record*>(get_widget_data(window)) : nullptr;
}

int button_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  const bool down = test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0;
  app_draw_resource(canvas, get_resource3("msg_wnd", "three_btns", down ? "down" : "normal"), &r, 8);
  char face[32] = {};
  button_get_face(w, face, sizeof face);
  app_draw_text(canvas, "14_white_center", face, &r, false);
  return 0;
}

int window_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  app_draw_resource(canvas, get_resource2("msg_wnd", "bg"), &r, 7);
  auto* rec = static_cast<window_record*>(get_widget_data(w));
  if (!rec) return 0;
  if (rec->space) {
    app_draw_text(canvas, "14_white_center", rec->title, &save_table[SAVE_ROW_SPACE_TITLE], false);
    app_draw_text(canvas, "14_white_center", rec->text, &save_table[SAVE_ROW_SPACE_TEXT], false);
  } else {
    app_draw_text(canvas, "14_white_center", rec->title, &save_table[SAVE_ROW_MSG_TITLE], false);
    app_draw_text(canvas, "14_white_center", rec->text, &save_table[SAVE_ROW_MSG_TEXT], true);
  }
  return 0;
}

void finish(save_info* info, int result, int mode);

int window_destroyed(WIDGET* w, int, void*, int*) {
  auto* rec = static_cast<window_record*>(get_widget_data(w));
  // A window closed by someone else (a screen closing its windows) ends
  // the flow as a cancel: the caller does not wait for ever.
  if (rec && rec->info) {
    save_info* info = rec->info;
    // Cleared before the callback runs, so that the record does not point at a save_info about to
    // be freed.
    rec->info = nullptr;
    finish(info, -3, info->flag);
  }
  delete rec;
  set_widget_data(w, nullptr);
  // Compared by id because a replacing window is shown before the old one closes. The globals then
  // name the new window already and must survive the end of the old one.
  if (g_window == get_widget_internal_id(w)) {
    g_window = 0;
    g_window_ptr = nullptr;
    g_record = nullptr;
  }
  return 0;
}

// index becomes the widget id that msg_button_click and save_get_button go by: 1 for the first
// button, 2 or 3 for the second.
WIDGET* make_button(WINDOW* window, int row, const char* face, int index, EVENT_HANDLER click) {
  WIDGET* b = create_button(index, &window->widget, &save_table[row], 1, 0, face);
  if (!b) return nullptr;
  set_widget_render_handler(b, button_paint);
  connect_event(b, EVENT_LCLICK, nullptr, click, 0);
  return b;
}

// Makes a modal window with the record; null (record freed) on failure.
WINDOW* make_window(window_record* rec, EVENT_HANDLER first, EVENT_HANDLER second) {
  WINDOW* window = create_window(0, &window_rect(), 0, kModalStyle);
  if (!window) {
    delete rec;
    return nullptr;
  }
  // The record now belongs to the window, and window_destroyed frees it.
  set_widget_data(&window->widget, rec);
  connect_event(&window->widget, EVENT_DESTROY, nullptr, window_destroyed, 0);
  set_window_render_handler(window, window_paint);
  if (!make_button(window, SAVE_ROW_BTN1, rec->faces[0], 1, first) ||
      (rec->faces[1][0] && !make_button(window, SAVE_ROW_BTN2, rec->faces[1], rec->second_button, second))) {
    destroy_window(window);
    return nullptr;
  }
  return window;
}

void show(WINDOW* window, window_record* rec) {
  // Set before the modal call, so that save_get_window answers while the window is up.
  g_window = get_widget_internal_id(&window->widget);
  g_window_ptr = window;
  g_record = rec;
  show_modal_window_ex(window);
}

void close_window_of(WIDGET* w) {
  WIDGET* window = get_owner_window(w);
  if (window) destroy_window(as_window(window));
}

void confirm(save_info* info, WIDGET* from);

// The widget id picks the outcome: 3 runs confirm again, 2 reports mode 2 (view the tasks) and 1
// reports the caller's flag. Buttons 1 and 2 both report the result already stored in info.
int msg_button_click(WIDGET* w, int, void*, int*) {
  window_record* rec = record_of(w);
  if (!rec || !rec->info) return 0;
  save_info* info = rec->info;
  // Taking info out of the record keeps window_destroyed from reporting a cancel as well, and
  // makes a further press return at the check above.
  rec->info = nullptr;
  const int button = get_widget_id(w);
  if (button == 3) {
    confirm(info, w);  // replaces this window
    return 0;
  }
  close_window_of(w);
  finish(info, info->result, button == 2 ? 2 : info->flag);
  return 0;
}

// The message window; false when it could not be made.
bool _save_show_msg_wnd(const char* title, const char* text, const char* b1, const char* b2, const char* b3,
                        save_info* info) {
  auto* rec = new (std::nothrow) window_record{};
  if (!rec) return false;
  rec->info = info;
  app_copy_cut_utf8(rec->title, sizeof rec->title, title);
  app_copy_cut_utf8(rec->text, sizeof rec->text, text);
  app_copy_cut_utf8(rec->faces[0], sizeof rec->faces[0], b1);
  if (b2 || b3) {
    // b2 and b3 share the second place, and b2 wins if both are given. What a press does depends
    // on second_button, not on the face.
    app_copy_cut_utf8(rec->faces[1], sizeof rec->faces[1], b2 ? b2 : b3);
    rec->second_button = b2 ? 2 : 3;
  }
  WINDOW* window = make_window(rec, msg_button_click, msg_button_click);
  if (!window) return false;
  show(window, rec);
  return true;
}

// Runs the confirmation (network, space, task creation) and shows its
// message; `from` is the window it replaces.
void confirm(save_info* info, WIDGET* from) {
  local_module* local = g_calls->local();
  // An empty title is first refused here: such a request still gets its space window, then ends
  // with -1 on confirmation.
  if (!local || !info || info->urls.empty() || info->part_count <= 0 || info->title.empty()) {
    if (from) close_window_of(from);
    finish(info, -1, info ? info->flag : 0);  // nobody is left waiting
    return;
  }
  std::string title, text;
  const char *b1 = "取消", *b2 = nullptr, *b3 = nullptr;
  // The first failing check decides the message, and no task is created unless both pass. State 0
  // is treated as no connection.
  if (local_get_network_state(local) == 0) {
    info->result = -1;
    title = failure_title(info);
    text = "网络无链接，请检查网络并重试";
    b3 = "再试一次";
  } else if (info->needed_space > info->free_space) {
    // Equal sizes pass; only a larger need lands here. Both figures date from the space window and
    // are not measured again on a retry.
    info->result = -1;
    title = failure_title(info);
    text = "磁盘空间不足，请释放多余的文件，重新下载";
    b2 = "查看任务";
  } else {
    // These pointers borrow from info->urls, which must not change before the call returns. There
    // is one per part, matching the count passed along.
    std::vector<const char*> urls;
    for (const std::string& u : info->urls) urls.push_back(u.c_str());
    info->result = local_add_download_task(local, info->title.c_str(), info->movie_id,
                                           static_cast<uint32_t>(info->episode_index), urls.data(),
                                           static_cast<uint32_t>(info->part_count));
    if (info->result == 0) {
      title = success_title(info);
      if (info->flag == 1) {
        text = "您可以继续观看或查看下载的影片";
        b1 = "继续观看";
      } else {
        text = "您可以继续浏览或查看下载的影片";
        b1 = "确定";
      }
      b2 = "查看任务";
    } else if (info->result == -2) {
      // Trying again could not help with a task that exists, so the second button leads to the
      // task list instead.
      title = failure_title(info);
      text = "任务已存在";
      b2 = "查看任务";
    } else {
      title = "添加影片失败";
      text = failure_title(info);
      b3 = "再试一次";
    }
  }
  const bool shown = _save_show_msg_wnd(title.c_str(), text.c_str(), b1, b2, b3, info);
  // Both click handlers have already emptied the old window's record, so closing it reports
  // nothing to the caller.
  if (from) close_window_of(from);
  if (!shown) finish(info, info->result, info->flag);
}

int space_cancel_click(WIDGET* w, int, void*, int*) {
  window_record* rec = record_of(w);
  if (!rec || !rec->info) return 0;
  save_info* info = rec->info;
  rec->info = nullptr;
  close_window_of(w);
  finish(info, -3, info->flag);
  return 0;
}

int _save_space_info_wnd_confirm_btn_click(WIDGET* w, int, void*, int*) {
  window_record* rec = record_of(w);
  if (!rec || !rec->info) return 0;
  save_info* info = rec->info;
  rec->info = nullptr;
  // confirm closes this window itself, after its message window has been shown.
  confirm(info, w);
  return 0;
}

void _save_show_space_info_wnd(save_info* info) {
  // Both sizes are worked out before the window can take a press.
  local_module* local = g_calls->local();
  const int64_t disk = g_calls->free_disk_space();
  const uint64_t all = local ? local_get_all_task_space(local) : 0;
  const uint64_t used = local ? local_get_all_task_space_have_used(local) : 0;
  // Space that unfinished tasks still have to fill counts as taken. With 500 MB free on disk and
  // tasks of 300 MB of which 100 MB is used, pending is 200 MB and free_space 300 MB. The
  // comparisons keep the unsigned subtractions from wrapping; a disk reading of zero or less gives
  // 0.
  const uint64_t pending = all > used ? all - used : 0;
  info->free_space = disk > 0 && static_cast<uint64_t>(disk) > pending ? static_cast<uint64_t>(disk) - pending : 0;
  info->needed_space = 0;
  // Parts that share one address are one file on disk.
  for (size_t i = 0; i < info->urls.size(); ++i) {
    const std::string& u = info->urls[i];
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = info->urls[j] == u;
    if (!u.empty() && !seen) info->needed_space += g_calls->file_size(u.c_str());
  }

  auto* rec = new (std::nothrow) window_record{};
  if (!rec) {
    finish(info, -1, info->flag);
    return;
  }
  rec->info = info;
  rec->space = true;
  app_copy_cut_utf8(rec->title, sizeof rec->title, info->title.c_str());
  char size[64] = {};
  _save_get_div_float_result(size, sizeof size, info->needed_space, kMegabyte, "MB");
  std::snprintf(rec->text, sizeof rec->text, "下载该片需%s空间", size);
  std::strcpy(rec->faces[0], "取消");
  std::strcpy(rec->faces[1], "确定");
  rec->second_button = 2;
  WINDOW* window = make_window(rec, space_cancel_click, _save_space_info_wnd_confirm_btn_click);
  if (!window) {
    finish(info, -1, info->flag);
    return;
  }
  show(window, rec);
}

int _save_get_movie_data_callback(movie_data_callback_param* param) {
  auto* info = param ? static_cast<save_info*>(param->page) : nullptr;
  if (!info) return 0;
  // The level is asked for only after a successful fetch that brought an episode; otherwise 0
  // falls into the rejected range below.
  const int level = param->status == 0 && param->episode ? g_calls->player_level() : 0;
  if (level < 1 || level > 4) {
    finish(info, -1, info->flag);  // a failed fetch or an unusable level
    return 0;
  }
  info->level = level;
  movie_data_movie_episode_info* episode = param->episode;
  // The detail's own index replaces the caller's, which may be -1.
  info->episode_index = static_cast<int>(episode->episode_index);
  // The latest address found. A part without one repeats it, which keeps urls as long as the part
  // count.
  std::string last;
  int parts = 0;
  for (t_list_node* n = list_begin(&episode->parts); n != list_end(&episode->parts); n = n->_nxt_node) {
    auto* part = static_cast<movie_data_movie_part_info*>(n->_data);
    const char* url = nullptr;
    // Tries the current level, then lower ones. The level is not raised again between parts:
    // starting at 3, if the first part only has an address at 2, the second part is asked for 2
    // straight away.
    while (info->level >= 1) {
      url = movie_data_movie_part_info_get_download_url(part, static_cast<uint32_t>(info->level));
      if (url && url[0]) break;
      url = nullptr;
      --info->level;
    }
    if (url) {
      const int length = static_cast<int>(std::strlen(url));
      int size = 0;
      // The call without a buffer only yields the GBK length. The second one converts and leaves
      // the written length in capacity, to which the string is trimmed.
      kx_utf8_2_gbk(url, length, nullptr, &size);
      std::string gbk(static_cast<size_t>(size) + 1, '\0');
      int capacity = size + 1;
      if (size > 0 && kx_utf8_2_gbk(url, length, gbk.data(), &capacity) == 0) {
        gbk.resize(static_cast<size_t>(capacity));
        last = gbk;
      } else {
        last = url;  // plain ASCII needs no conversion
      }
    }
    info->urls.push_back(last);
    ++parts;
  }
  info->part_count = parts;
  if (parts == 0) {
    finish(info, -1, info->flag);
    return 0;
  }
  _save_show_space_info_wnd(info);
  return 0;
}

void save_add_download_task_step2(save_info* info) {
  local_module* local = g_calls->local();
  uint32_t id = 0;
  // Asked before the fetch, so a known task costs no detail request. Task creation can still
  // answer -2 later.
  if (local_is_download_task_exist_ex(local, info->movie_id, static_cast<uint32_t>(info->episode_index), &id)) {
    const std::string title = "添加影片\"" + info->title + "\"失败";
    if (!_save_show_msg_wnd(title.c_str(), "任务已存在", "取消", "查看任务", nullptr, info))
      finish(info, info->result, info->flag);
    return;
  }
  movie_data_request request{};
  request.use_cache = 1;  // a stored detail serves as well as a fresh one
  request.iid = static_cast<uint32_t>(info->owner_iid);
  request.page = info;
  request.movie_id = info->movie_id;
  request.episode_index = info->episode_index;
  // After a 0 return info belongs to the callback and may be freed already. Ending the flow on a
  // nonzero return relies on the callback not running in that case.
  if (g_calls->get_episode_detail(&request, _save_get_movie_data_callback) != 0) finish(info, -1, info->flag);
}

// The button number is ignored: the warning informs and does not ask, so the flow goes on.
int cellular_warning_closed(int, void* data) {
  save_add_download_task_step2(static_cast<save_info*>(data));
  return 0;
}

}  // namespace

const save_calls& save_get_calls() { return *g_calls; }
void save_set_calls(const save_calls* calls) { g_calls = calls ? calls : &kReal; }
void save_reset_3g_msgbox() { g_3g_msgbox = false; }

// The two decimals are cut, not rounded. 1310720 bytes over 1048576 give q 1 and rest 262144, so
// d1 is 2, d2 is 25 - 20 = 5 and the text is "1.25MB". A zero first decimal is kept when the
// second is not, as in "1.05MB".
void _save_get_div_float_result(char* buffer, uint32_t size, uint64_t value, uint64_t divisor, const char* unit) {
  if (!buffer || divisor == 0 || size == 0) return;
  const uint64_t q = value / divisor;
  const uint64_t rest = value % divisor;
  // rest < divisor: the products stay in range for any divisor below 2^57.
  const uint64_t d1 = rest * 10 / divisor;
  const uint64_t d2 = rest * 100 / divisor - 10 * d1;
  const char* u = unit ? unit : "";
  const auto uq = static_cast<unsigned long long>(q);
  if (d1 == 0 && d2 == 0)
    std::snprintf(buffer, size, "%llu%s", uq, u);
  else if (d2 == 0)
    std::snprintf(buffer, size, "%llu.%u%s", uq, static_cast<unsigned>(d1), u);
  else
    std::snprintf(buffer, size, "%llu.%u%u%s", uq, static_cast<unsigned>(d1), static_cast<unsigned>(d2), u);
}

int save_init() {
  // The file name is appended directly, so the base path has to end with a separator. Without a
  // path nothing is loaded and the result is still 0.
  if (const char* base = get_resource_path())
    load_resource_from_xmlfile((std::string(base) + "save_wnd_res.xml").c_str());
  return 0;
}

int save_uninit() {
  if (RESOURCE* r = get_resource1("save_wnd")) resourcemanager_destroy_resource(r);
  return 0;
}

// A return of 0 means the flow was started, not that a task was added. The outcome comes through
// the callback, possibly before this function returns; -1 comes without a callback.
int save_add_download_task(const char* title, WIDGET* owner, uint32_t movie_id, int episode_index, void* caller_data,
                           WIDGET* notify, int flag, save_callback callback) {
  auto* info = new (std::nothrow) save_info{};
  if (!info) return -1;
  try {
    info->title = cut_utf8(title, kTitleMax);
  } catch (const std::bad_alloc&) {
    delete info;
    return -1;
  }
  info->owner_iid = owner ? get_widget_internal_id(owner) : 0;
  info->movie_id = movie_id;
  info->episode_index = episode_index;
  info->caller_data = caller_data;
  info->notify = notify;
  info->flag = flag;
  info->callback = callback;
  local_module* local = g_calls->local();
  if (local && local_get_network_state(local) == 2 && !g_3g_msgbox) {
    g_3g_msgbox = true;  // counts as shown even when it cannot be
    static const char* const kOk[] = {"确定"};
    if (app_common_show_msg_wnd("提示", "切换至3G，播放或下载影片将耗费您的3G流量！", 1, cellular_warning_closed, kOk,
                                info, flag == 1 ? 1 : 0) != 0)
      finish(info, -1, flag);
    return 0;
  }
  save_add_download_task_step2(info);
  return 0;
}

// Other sizes leave each row zero and still return 0. Both window rows measure 284 by 147 (382 -
// 98 and 302 - 18, 233 - 86 and 303 - 156), so one set of button and text rows fits either window.
// A change to one size must be made to both.
int save_init_table(int width, int height) {
  std::memset(save_table, 0, sizeof save_table);
  if (!((width == 320 && height == 480) || (width == 640 && height == 960))) return 0;
  save_table[SAVE_ROW_WND_PLAYER] = {98, 86, 382, 233};
  save_table[SAVE_ROW_WND] = {18, 156, 302, 303};
  save_table[SAVE_ROW_BTN1] = {35, 90, 123, 134};
  save_table[SAVE_ROW_BTN2] = {161, 90, 249, 134};
  save_table[SAVE_ROW_SPACE_TITLE] = {0, 15, 257, 30};
  save_table[SAVE_ROW_SPACE_TEXT] = {0, 50, 257, 65};
  save_table[SAVE_ROW_MSG_TITLE] = {20, 15, 264, 30};
  save_table[SAVE_ROW_MSG_TEXT] = {20, 40, 264, 80};
  return 0;
}

const KX_RECT* save_get_table() { return save_table; }

// The id is checked before the stored pointer is given out, so a window that no longer exists
// yields null.
WINDOW* save_get_window() {
  return g_window && is_widget_internal_id_valid(g_window) && g_record ? g_window_ptr : nullptr;
}
// The text lives in the window's record, so the pointer is good only until that window closes.
const char* save_get_window_title() { return save_get_window() ? g_record->title : nullptr; }
const char* save_get_window_text() { return save_get_window() ? g_record->text : nullptr; }
const char* save_get_button_face(int index) {
  if (!save_get_window() || index < 0 || index > 1) return nullptr;
  return g_record->faces[index];
}
// index is a position, not a widget id: position 1 leads to id 2 or 3, whichever the window was
// made with.
WIDGET* save_get_button(int index) {
  WINDOW* w = save_get_window();
  if (!w || index < 0 || index > 1) return nullptr;
  return get_sub_widget_by_id(&w->widget, index == 0 ? 1 : g_record->second_button);
}
