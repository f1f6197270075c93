// The head bar: time texts, the progress positions and the three-piece bar,
// drag to seek clamped to the track, the removal slide with its record gone,
// and the save button with the save flow's answers.
#include "app/core/system_call.h"
#include "app/tests/player_bars_fixture.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace apptest {
namespace {

// The length argument works both ways: it goes in as the buffer size and comes back as the text
// length without the terminator. Hours have at least two digits and grow as needed, so the largest
// 32-bit value gives 1193046 hours; the 1695 seconds left over make 28:15.
TEST(PlayerBarsTime, Texts) {
  struct Case {
    uint32_t seconds;
    const char* want;
  };
  const Case cases[] = {{0, "00:00:00"},      {59, "00:00:59"},       {3599, "00:59:59"},
                        {36000, "10:00:00"},  {360000, "100:00:00"},  {4294967295u, "1193046:28:15"}};
  for (const Case& c : cases) {
    char buffer[32];
    // Set again for each case, because the call overwrites it with the length of the text it
    // wrote.
    int length = sizeof buffer;
    EXPECT_EQ(0, player_convert_u32_to_time_string(c.seconds, buffer, &length)) << c.seconds;
    EXPECT_STREQ(c.want, buffer);
    EXPECT_EQ(static_cast<int>(std::strlen(c.want)), length);
  }
  // One byte short of the text and its terminator: nothing past the buffer.
  char guarded[16];
  std::memset(guarded, '#', sizeof guarded);
  // "00:00:59" is 8 characters and needs 9 bytes with its terminator. A refusal must still leave a
  // valid empty string and length 0, and bytes 8 to 15 must keep their filler.
  int length = 8;
  EXPECT_NE(0, player_convert_u32_to_time_string(59, guarded, &length));
  EXPECT_EQ(0, length);
  EXPECT_EQ('\0', guarded[0]);
  for (int i = 8; i < 16; ++i) EXPECT_EQ('#', guarded[i]) << i;
  // Nine bytes is the smallest size that succeeds for this text, which pins the limit from the
  // other side.
  length = 9;
  EXPECT_EQ(0, player_convert_u32_to_time_string(59, guarded, &length));
  EXPECT_STREQ("00:00:59", guarded);
}

// Positions need only the module's answers, no toolkit.
TEST(PlayerBarsPositions, PlayAndLoadX) {
  FakePlayer fake;
  player_controlbar cb{};
  fake.controlbar = &cb;
  fake_player() = &fake;
  const player_bars_calls calls = fake_bar_calls();
  player_bars_set_calls(&calls);
  const KX_RECT track{19, 18, 251, 25};  // 232 wide
  struct Case {
    const char* what;
    uint32_t kind, duration, position;
    uint64_t file_size, key_time;
    uint32_t dragging, force_seek;
    int32_t drag_x;
    int32_t play_x, load_x;
  };
  // A position maps to left + value * width / duration. With the track from 19 to 251, 500 of 1000
  // gives 19 + 116 = 135, and a key time of 250 gives 19 + 58 = 77. The edge cases differ: a play
  // position past the duration gives a plain 0, which lies outside the track, while a key time
  // past the duration falls back to the left edge, 19.
  const Case cases[] = {
      {"half played, quarter loaded", 1, 1000, 500, 1, 250, 0, 0, 0, 19 + 116, 19 + 58},
      {"dragging shows the finger", 1, 1000, 500, 1, 250, 1, 0, 200, 200, 19 + 58},
      {"a pending seek holds the release point", 1, 1000, 500, 1, 250, 0, 1, 77, 77, 19 + 58},
      {"position past the duration", 1, 1000, 1001, 1, 250, 0, 0, 0, 0, 19 + 58},
      {"duration 0", 1, 0, 10, 1, 0, 0, 0, 0, 19, 19},
      {"online, nothing known of the file", 1, 1000, 0, 0, 500, 0, 0, 0, 19, 19},
      {"key time past the duration", 1, 1000, 1000, 1, 1001, 0, 0, 0, 251, 19},
      {"fully loaded", 1, 1000, 0, 1, 1000, 0, 0, 0, 19, 251},
      {"local task: the whole track", 2, 1000, 0, 0, 0, 0, 0, 0, 19, 251},
      {"Wi-Fi file: the whole track", 3, 0, 0, 0, 0, 0, 0, 0, 19, 251},
  };
  for (const Case& c : cases) {
    fake.kind = c.kind;
    fake.info.duration = c.duration;
    fake.info.position = c.position;
    fake.info.file_size = c.file_size;
    fake.info.downloaded_seconds = c.key_time;
    cb.force_seek = c.force_seek;
    player_slider_data slider{232, c.drag_x, c.dragging, c.dragging, reinterpret_cast<player_module*>(&fake)};
    // No case expects -5, so an output the function fails to write shows up as a mismatch.
    int32_t play = -5, load = -5;
    EXPECT_EQ(0, player_controlbar_progressbar_cal_pos(slider.player, &slider, &track, &play, &load));
    EXPECT_EQ(c.play_x, play) << c.what;
    EXPECT_EQ(c.load_x, load) << c.what;
  }
  // The call table and the fake are both locals of this test, so the globals that were given their
  // addresses are cleared before it returns.
  player_bars_set_calls(nullptr);
  fake_player() = nullptr;
}

// Solid images of one colour, pixels = points x scale.
RESOURCE* solid(const char* name, int width_points, int height_points, uint32_t colour) {
  // The scale is read when the image is made, so the display scale has to be set before this is
  // called; an image made at scale 1 would have the wrong pixel size at scale 2.
  const int s = get_display_x_scale();
  KX_BITMAP* b = create_bitmap(width_points * s, height_points * s, 32);
  // Rows are stepped by the pitch rather than by width * 4, since a bitmap row may carry padding.
  for (int y = 0; y < b->height; ++y)
    for (int x = 0; x < b->width; ++x) std::memcpy(b->buffer + y * b->pitch + x * 4, &colour, 4);
  RESOURCE* r = resourcemanager_create_resource(name);
  resourcemanager_set_resource_ex(r, b, RESOURCE_TYPE_BITMAP, b->pitch * b->height);
  return r;
}

class PlayerBarsCanvas : public PlayerBarsTest {};

// The caps are 4 and 5 points wide and the colours are pure, so each point of the result can be
// traced back to the piece that drew it.
TEST_F(PlayerBarsCanvas, ThreePieceBarAtBothScalesAndInANarrowRoom) {
  constexpr uint32_t kRed = 0xFFFF0000u, kGreen = 0xFF00FF00u, kBlue = 0xFF0000FFu, kBlack = 0xFF000000u;
  for (int scale : {1, 2}) {
    set_eui_display_scale(d_->instance, scale, scale);
    RESOURCE* left = solid("l", 4, 10, kRed);
    RESOURCE* middle = solid("m", 8, 10, kGreen);
    RESOURCE* right = solid("r", 5, 10, kBlue);
    // The canvas size is given in pixels, hence the scaling, while the fill and the bar's
    // rectangle stay in points. This lets the same expected strings serve both scales.
    auto colours = [&](KX_RECT rect) {
      const KX_SIZE size{100 * scale, 10 * scale};
      CANVAS* canvas = create_custom_canvas(&size, 32, CANVAS_ACCESS_READ | CANVAS_ACCESS_WRITE);
      KX_RECT all{0, 0, 100, 10};
      // The black ground makes a point the bar left alone read as '.', so drawing outside the
      // rectangle is noticed as well.
      fill_canvas(canvas, kBlack, &all);
      EXPECT_EQ(0, player_blend_fill_horizontal_canvas(canvas, &rect, left, middle, right, 7));
      // One letter per point along the middle row.
      KX_BITMAP* b = get_canvas_bitmap(canvas);
      std::string out;
      for (int x = 0; x < 30; ++x) {
        uint32_t p = 0;
        // Reads the first pixel of each point on row 5 * scale, halfway down the 10-point canvas.
        std::memcpy(&p, b->buffer + (5 * scale) * b->pitch + (x * scale) * 4, 4);
        const int r = (p >> 16) & 255, g = (p >> 8) & 255, bl = p & 255;
        // A colour that is clearly neither one piece nor the ground becomes '?', so a strongly
        // blended seam between two pieces fails the comparison.
        out += r > 200 && g < 60 && bl < 60 ? 'L' : g > 200 && r < 60 && bl < 60 ? 'M' : bl > 200 && r < 60 && g < 60 ? 'R'
               : r < 30 && g < 30 && bl < 30                                      ? '.'
                                                                                  : '?';
      }
      destroy_canvas(canvas);
      return out;
    };
    // From 2 to 29 there are 27 points: 4 for the left cap, 5 for the right, and the middle image
    // repeated over the remaining 18.
    EXPECT_EQ("..LLLLMMMMMMMMMMMMMMMMMMRRRRR.", colours({2, 0, 29, 10})) << scale;
    // Room for the left cap only: the rest is middle, no right cap.
    EXPECT_EQ("..LLLLMM......................", colours({2, 0, 8, 10})) << scale;
    // Narrower than a cap: stretched middle alone.
    EXPECT_EQ("..MMM.........................", colours({2, 0, 5, 10})) << scale;
    // An empty rectangle still returns 0 and draws nothing.
    EXPECT_EQ("..............................", colours({2, 0, 2, 10})) << scale;
    for (RESOURCE* r : {left, middle, right}) resourcemanager_destroy_resource(r);
  }
  set_eui_display_scale(d_->instance, 2, 2);
}

class PlayerHeadbar : public PlayerBarsTest {
 protected:
  // Looked up on each call instead of being kept, because a test may destroy the bar and build
  // another one.
  WIDGET* progress() { return get_sub_widget_by_id(&fake_.headbar->window->widget, 101); }
  WIDGET* save() { return get_sub_widget_by_id(&fake_.headbar->window->widget, 111); }
};

// The bar spans 20 to 63, so it is 43 high; that is the limit the progress row is held to below,
// in the bar's own coordinates. The track width of 232 is the one the position cases use.
TEST_F(PlayerHeadbar, BuiltOnItsRowsHiddenUntilShown) {
  create_bars();
  WIDGET* bar = &fake_.headbar->window->widget;
  KX_RECT r{};
  get_widget_rect(bar, &r);
  EXPECT_EQ(0, r.left);
  EXPECT_EQ(20, r.top);
  EXPECT_EQ(480, r.right);
  EXPECT_EQ(63, r.bottom);
  EXPECT_EQ(0, is_widget_visible(bar));
  EXPECT_EQ(232, fake_.headbar->slider->track_width);
  // The progress row is taller than the bar: kept inside it.
  get_widget_rect(progress(), &r);
  EXPECT_LE(r.bottom, 43);
  EXPECT_EQ(0, is_widget_visible(save()));  // online: the part start shows it
  EXPECT_EQ(0, player_headbar_set_visible(fake_.headbar, 1));
  settle();
  EXPECT_EQ(1, is_widget_visible(bar));
  // Texts are cut after the last whole character that fits.
  std::string title;
  // A hundred characters make 300 bytes, and the title keeps 85 of them, 255 bytes. A cut by bytes
  // could leave part of a character at the end.
  for (int i = 0; i < 100; ++i) title += "影";  // 3 bytes each
  EXPECT_EQ(0, player_headbar_set_text(fake_.headbar, title.c_str(), nullptr));
  EXPECT_EQ(255u, std::strlen(fake_.headbar->title));
  // A null text leaves that field as it was, so the title and the subtitle can be set separately.
  EXPECT_EQ(0, player_headbar_set_text(fake_.headbar, nullptr, "第1集"));
  EXPECT_EQ(255u, std::strlen(fake_.headbar->title));
  EXPECT_STREQ("第1集", fake_.headbar->subtitle);
}

// The release point is clamped to 19..251 and then turned into a second: (135 - 19) / 232 of 1000
// is 500. Only the last x counts, so a drag that passed -50 and ended at 3 is judged by the 3,
// which clamps to 19 and second 0.
TEST_F(PlayerHeadbar, ADragSeeksToTheReleasePointClampedToTheTrack) {
  struct Case {
    const char* what;
    std::initializer_list<int> xs;
    int32_t drag_x;
    uint32_t second;
  };
  const Case cases[] = {
      {"half of the track", {40, 80, 135}, 135, 500},
      {"past the right end", {100, 400, 999}, 251, 1000},
      {"past the left end", {100, -50, 3}, 19, 0},
  };
  create_bars();
  for (const Case& c : cases) {
    fake_.log.clear();
    // The case before leaves force_seek at 1, so without this reset the check after the gesture
    // would prove nothing.
    fake_.controlbar->force_seek = 0;
    fake_.info.download_rate = 0;
    fake_.info.downloaded_seconds = 600;
    gesture(progress(), c.xs);
    EXPECT_EQ(c.drag_x, fake_.headbar->slider->drag_x) << c.what;
    EXPECT_EQ(0u, fake_.headbar->slider->dragging);
    EXPECT_TRUE(logged("autohide stop")) << c.what;
    EXPECT_TRUE(logged("cmd 4 " + std::to_string(c.second))) << c.what;
    EXPECT_EQ(1u, fake_.controlbar->force_seek);
    EXPECT_TRUE(logged("buffer force 1"));
    // No data rate and the key time short of the target: the no-data notice.
    EXPECT_EQ(c.second > 600, logged("buffer no data 1")) << c.what;
    EXPECT_TRUE(logged("skip buffering"));
    EXPECT_TRUE(logged("stat 6 " + std::to_string(c.second))) << c.what;
    // Checked by its place, third from the end, so an extra log entry after the restart breaks
    // this line even when the behaviour is right.
    EXPECT_EQ("autohide restart", fake_.log[fake_.log.size() - 3]);
    // Held where it was released until playing clears the flag.
    int32_t play = 0, load = 0;
    const KX_RECT track{19, 18, 251, 25};
    player_controlbar_progressbar_cal_pos(module(), fake_.headbar->slider, &track, &play, &load);
    EXPECT_EQ(c.drag_x, play);
  }
  // A release with no press before it does nothing; a local file has no
  // buffer bar.
  fake_.log.clear();
  mouse(progress(), EVENT_LBUTTON_UP, 100);
  EXPECT_TRUE(fake_.log.empty());
  // The kind changes on the bars already built, so the release has to look at the current kind. A
  // gesture of a single point still seeks.
  fake_.kind = 2;
  gesture(progress(), {135});
  EXPECT_TRUE(logged("cmd 4 500"));
  EXPECT_FALSE(logged("buffer force 1"));
}

// The bar's widget outlives its record while the removal slide runs. In that time input and
// painting can still reach the widget, and neither may go back to the player.
TEST_F(PlayerHeadbar, DestroyedWhileItSlidesOutReadsNothingOfThePlayer) {
  create_bars();
  player_headbar_set_visible(fake_.headbar, 1);
  settle();
  WIDGET* bar = &fake_.headbar->window->widget;
  // The id is taken while the widget is alive, so that its end can be checked later without
  // touching a freed pointer.
  const int id = get_widget_internal_id(bar);
  // Pressed when the bar goes: the release must not reach the player.
  mouse(progress(), EVENT_LBUTTON_DOWN, 100);
  EXPECT_EQ(0, player_headbar_destroy(fake_.headbar));
  fake_.headbar = nullptr;
  fake_.has_play_window = false;
  fake_.log.clear();
  // The baseline for the reads; the release, the click and the repaint below must not raise it.
  const int reads = fake_.info_reads;
  advance(500);
  EXPECT_TRUE(is_widget_internal_id_valid(id));
  mouse(get_sub_widget_by_id(bar, 101), EVENT_LBUTTON_UP, 100);
  send_event(create_mouse_event(get_sub_widget_by_id(bar, 111), EVENT_LCLICK, 0, 5, 5));
  update_widget(bar);
  settle();
  EXPECT_EQ(reads, fake_.info_reads);
  EXPECT_TRUE(fake_.log.empty());
  // The slide is still running after the first 500 ms and the widget is gone after a further 600,
  // which brackets the removal time.
  advance(600);
  EXPECT_FALSE(is_widget_internal_id_valid(id));
}

TEST_F(PlayerHeadbar, DestroyedJustBeforeTheToolkitStops) {
  create_bars();
  player_headbar_destroy(fake_.headbar);
  fake_.headbar = nullptr;
  // TearDown stops the toolkit with the removal timer pending.
}

// A local task, kind 2, shows the button disabled, while an online title starts with it hidden
// until it is enabled. The bar is therefore destroyed and built again after the kind changes.
TEST_F(PlayerHeadbar, SaveButtonByKindAndTaskState) {
  fake_.kind = 2;
  create_bars();
  EXPECT_EQ(1, is_widget_visible(save()));
  EXPECT_EQ(0, is_widget_enable(save()));
  player_headbar_destroy(fake_.headbar);
  fake_.kind = 1;
  fake_.headbar = player_headbar_create(module());
  ASSERT_NE(nullptr, fake_.headbar);
  EXPECT_EQ(0, is_widget_visible(save()));
  player_headbar_set_save_btn_enable(fake_.headbar, 1);
  EXPECT_EQ(1, is_widget_visible(save()));
  EXPECT_EQ(1, is_widget_enable(save()));
  // A task appears: the next refresh disables the button.
  fake_.task_exists = 1;
  fake_.task_status = 1;
  advance(1000);
  EXPECT_EQ(1u, fake_.headbar->task_exists);
  EXPECT_EQ(0, is_widget_enable(save()));
  // Passing 0 hides the button altogether, unlike the refresh above, which leaves it visible but
  // disabled.
  player_headbar_set_save_btn_enable(fake_.headbar, 0);
  EXPECT_EQ(0, is_widget_visible(save()));
  // Without a movie copy there is no task.
  fake_.has_movie = 0;
  player_get_local_download_status(module(), fake_.headbar);
  EXPECT_EQ(0u, fake_.headbar->task_exists);
}

// The task appears after the bars are built and no refresh runs in between, so the click has to
// find it for itself. The exact log shows that playback was not paused and no save was started.
TEST_F(PlayerHeadbar, SaveWhenATaskExistsOnlyRepaints) {
  create_bars();
  fake_.task_exists = 1;
  fake_.log.clear();
  EXPECT_EQ(0, player_headbar_save_btn_click(module()));
  EXPECT_EQ(std::vector<std::string>{"autohide restart"}, fake_.log);
  EXPECT_EQ(0u, fake_.save_in_progress);
}

// A click pauses playback, starts the save with the button as the widget to notify, and restarts
// the autohide. The answer then comes through the callback: mode 1 resumes whatever the result,
// and mode 2 goes to the local videos and returns 2.
TEST_F(PlayerHeadbar, SavePausesAndTheAnswerResumesOrOpensTheLocalVideos) {
  create_bars();
  player_headbar_set_text(fake_.headbar, "片名", "第3集");
  struct Case {
    const char* what;
    int state, old_state, result, mode;
    std::vector<std::string> after;  // what the answer does
    int returned;
  };
  const Case cases[] = {
      {"added", YVP_STATE_PLAYING, 0, 0, 1, {"cmd 1 0"}, 0},
      {"failed (no download address)", YVP_STATE_PLAYING, 0, -7, 1, {"cmd 1 0"}, 0},
      {"cancelled in the space window", YVP_STATE_BUFFERING, YVP_STATE_PLAYING, -3, 1, {"cmd 1 0"}, 0},
      {"paused before: resumed too, the save paused it", YVP_STATE_PAUSED, 0, 0, 1, {"cmd 1 0"}, 0},
      {"view the tasks", YVP_STATE_PLAYING, 0, 0, 2, {"switch 4 from 3"}, 2},
  };
  for (const Case& c : cases) {
    fake_.log.clear();
    fake_.state = c.state;
    fake_.old_state = c.old_state;
    EXPECT_EQ(0, player_headbar_save_btn_click(module()));
    EXPECT_EQ((std::vector<std::string>{"cmd 2 0", "save 42 3", "autohide restart"}), fake_.log) << c.what;
    EXPECT_EQ("片名 第3集", fake_.save_title);
    EXPECT_EQ(1, fake_.save_flag);
    EXPECT_EQ(save(), fake_.save_notify);
    // While buffering, the state before it is the one recorded: BUFFERING that came from PLAYING
    // is stored as PLAYING.
    EXPECT_EQ(static_cast<uint32_t>(c.state == YVP_STATE_BUFFERING ? c.old_state : c.state), fake_.state_before_save);
    EXPECT_EQ(1u, fake_.save_in_progress);
    fake_.log.clear();
    EXPECT_EQ(c.returned, player_callback_save_add_task(fake_.save_notify, c.result, c.mode)) << c.what;
    EXPECT_EQ(c.after, fake_.log) << c.what;
    if (c.mode == 1) {
      EXPECT_EQ(0u, fake_.save_in_progress);
    }
    // Cleared by hand because the answer is only required to clear it in mode 1, and each case
    // should start alike.
    fake_.save_in_progress = 0;
  }
}

TEST_F(PlayerHeadbar, ASaveThatCannotStartResumesPlayback) {
  calls_ = fake_bar_calls(false);
  player_bars_set_calls(&calls_);
  create_bars();
  fake_.log.clear();
  player_headbar_save_btn_click(module());
  EXPECT_EQ((std::vector<std::string>{"cmd 2 0", "save refused", "cmd 1 0", "autohide restart"}), fake_.log);
  EXPECT_EQ(0u, fake_.save_in_progress);
}

TEST_F(PlayerHeadbar, ReturnLeavesThePlayer) {
  create_bars();
  fake_.log.clear();
  // The whole log is compared, so the return button has to leave without sending a playback
  // command first.
  send_event(create_mouse_event(get_sub_widget_by_id(&fake_.headbar->window->widget, 0), EVENT_LCLICK, 0, 5, 5));
  settle();
  EXPECT_EQ(std::vector<std::string>{"leave"}, fake_.log);
}

}  // namespace
}  // namespace apptest
