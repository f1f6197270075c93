// The loading page against the fixture catalogue on loopback: its pictures
// are fetched into the temporary directory with If-Modified-Since, refusals
// and bodies cut short keep the cached file and its record, and the next
// activation shows what was fetched (the configured animation only over the
// configured background, the picture on the composed screen).
#include <gtest/gtest.h>

#include "app/data/app_setting.h"
#include "app/data/last_modify.h"
#include "app/pages/page_loading.h"
#include "app/tests/data_catalogue_test_fixture.h"
#include "platform/compositor.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/widget/image.h"

namespace apptest {
namespace {

class PageLoadingFetch : public CatalogueLayerTest {
 protected:
  void SetUp() override {
    CatalogueLayerTest::SetUp();
    receiver_ = &window()->widget;
  }
  void TearDown() override {
    page_loading_set_setting_for_test(nullptr);
    CatalogueLayerTest::TearDown();
  }
  // One refresh to its end: the status event 9059 carried.
  int32_t refresh(const std::string& path, const char* name = PAGE_LOADING_BG_FILE) {
    const std::string url = base() + path;
    EXPECT_EQ(0, paeg_loading_update(receiver_, url.c_str(), name));
    EXPECT_TRUE(pump_until([] { return app_work_outstanding() == 0; }));
    return page_loading_last_fetch_status();
  }
  std::string cached(const char* name = PAGE_LOADING_BG_FILE) { return slurp(tmp() + name); }
  std::string record(const char* name = PAGE_LOADING_BG_FILE) {
    last_modify_record r{};
    if (last_modify_get_modify_time((std::string("tmp/") + name).c_str(), &r) != 0) return "none";
    return r.last_modify;
  }
  WIDGET* receiver_ = nullptr;
};

TEST_F(PageLoadingFetch, RefreshStoresThenRevalidatesAndFailuresKeepTheCache) {
  EXPECT_EQ(-1, paeg_loading_update(receiver_, "", PAGE_LOADING_BG_FILE));
  EXPECT_EQ(PAGE_LOADING_FETCH_OK, refresh("/img/loading/bg.png"));
  const std::string picture = cached();
  const std::string modified = record();
  EXPECT_FALSE(picture.empty());
  EXPECT_NE("none", modified);
  EXPECT_NE("", modified);
  EXPECT_EQ(std::vector<std::string>{"200 /img/loading/bg.png"}, requests());
  // The second fetch carries the stored Last-Modified.
  EXPECT_EQ(PAGE_LOADING_FETCH_NOT_MODIFIED, refresh("/img/loading/bg.png"));
  EXPECT_EQ(std::vector<std::string>{"304 /img/loading/bg.png"}, requests());
  // A refusal or a body cut short changes neither the file nor its record.
  const struct {
    const char* path;
    int32_t status;
  } failures[] = {
      {"/img/loading/missing.png", PAGE_LOADING_FETCH_REFUSED},
      {"/fault/404/img/loading/bg640.png", PAGE_LOADING_FETCH_REFUSED},
      {"/fault/403/img/loading/bg640.png", PAGE_LOADING_FETCH_REFUSED},
      {"/fault/drop/img/loading/bg640.png", PAGE_LOADING_FETCH_FAILED},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(f.status, refresh(f.path));
    EXPECT_EQ(picture, cached());
    EXPECT_EQ(modified, record());
    EXPECT_FALSE(exists(tmp() + PAGE_LOADING_BG_FILE + ".part"));
  }
}

TEST_F(PageLoadingFetch, FetchedPicturesShowAtTheNextStart) {
  app_setting conf{};
  conf.loading_min_timeout = 0;  // out of range: the default
  conf.loading_max_timeout = 999;
  conf.loading_gif_visible = 1;
  conf.loading_gif_left = 93;
  conf.loading_gif_top = 429;
  std::snprintf(conf.loading_bg_url, sizeof conf.loading_bg_url, "%s/img/loading/bg.png", base().c_str());
  std::snprintf(conf.loading_gif_url, sizeof conf.loading_gif_url, "%s/img/loading/buffer.gif", base().c_str());
  page_loading_set_setting_for_test(&conf);
  // Three starts: nothing cached (built-in pictures, both fetched meanwhile);
  // both cached (the configured animation at its place and size); the
  // animation gone from the cache (no animation at all).
  const struct {
    bool drop_gif;
    int left, top, width, height;
    uint32_t background;  // 0xRRGGBB on the composed screen
  } starts[] = {{false, 147, 306, 27, 27, 0x1C2A3A}, {false, 93, 429, 32, 32, 0x102840}, {true, 0, 0, 0, 0, 0x102840}};
  for (const auto& s : starts) {
    SCOPED_TRACE(s.left);
    if (s.drop_gif) ::unlink((tmp() + PAGE_LOADING_GIF_FILE).c_str());
    page_loading* page = nullptr;
    ASSERT_EQ(0, page_loading_create(&page));
    ASSERT_EQ(0, page_loading_activate(page));
    WIDGET* w = page_loading_get_window(page);
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(PAGE_LOADING_WINDOW_ID, w->id);
    EXPECT_NE(nullptr, get_widget_data(w));  // the background canvas
    // The picture is drawn, not refused: points of the screen away from the
    // animation, the status bar and the built-in picture's pictogram (and
    // inside a one-scale picture drawn unscaled) show its colour.
    canvas_clear_refused_draws();
    const plat::Framebuffer fb = plat::compose_screen(0);
    ASSERT_GT(fb.width, 0);
    EXPECT_EQ(0, canvas_refused_draws());
    for (const auto& at : {std::pair{fb.width / 8, fb.height / 6}, std::pair{fb.width * 3 / 8, fb.height / 12}}) {
      const uint32_t got = fb.pixel(at.first, at.second);
      for (int shift : {0, 8, 16})
        EXPECT_NEAR(int((s.background >> shift) & 255), int((got >> shift) & 255), 2)
            << std::hex << got << " at " << std::dec << at.first << "," << at.second;
    }
    WIDGET* a = page_loading_get_animation(page);
    if (s.width == 0) {
      EXPECT_EQ(nullptr, a);
    } else {
      ASSERT_NE(nullptr, a);
      KX_RECT r{};
      get_widget_rect(a, &r);
      EXPECT_EQ((std::vector<int>{s.left, s.top, s.left + s.width, s.top + s.height}),
                (std::vector<int>{r.left, r.top, r.right, r.bottom}));
    }
    page_loading_inactivate(page);
    page_loading_uninit(page);
    page_loading_destroy(page);
    // The fetches outlive the page (the animation's timer would keep the
    // test's loop from ever being idle).
    ASSERT_TRUE(pump_until([] { return app_work_outstanding() == 0; }));
    EXPECT_TRUE(exists(tmp() + PAGE_LOADING_BG_FILE));
  }
}

}  // namespace
}  // namespace apptest
