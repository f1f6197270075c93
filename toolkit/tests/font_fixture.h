#pragma once
// The font service started on a font directory of the test's own: links,
// named as a face should be called, to Debian font files. FreeType opened
// directly on the same files is the reference the engine is checked against.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_OUTLINE_H

#include <string>
#include <utility>
#include <vector>

#include "platform/device.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/temp_dir.h"
#include "toolkit/eui/eui.h"
#include "toolkit/graphic/font/freetype_font.h"
#include "toolkit/graphic/font/freetype_service.h"
#include "toolkit/graphic/font/freetype_text.h"
#include "toolkit/graphic/font/zp_font.h"
#include "toolkit/graphic/font/zp_graphic.h"

namespace kxtest {

inline const std::string kWqy = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";
inline const std::string kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline const std::string kSansBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
inline const std::string kSansOblique = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf";
inline const std::string kTerminus = "/usr/share/fonts/opentype/terminus/terminus-normal.otb";

using Links = std::vector<std::pair<std::string, std::string>>;  // link name -> font file

inline Links standard_links() {
  return {{"STHeiti-Light.ttc", kWqy}, {"_H_Helvetica.ttf", kSans}, {"Helvetica.ttf", kSans}};
}

// One face of a font file at a pixel height, opened by FreeType directly.
class RefFace {
 public:
  RefFace(const std::string& file, int index, int height) {
    EXPECT_EQ(0, FT_Init_FreeType(&lib_));
    EXPECT_EQ(0, FT_New_Face(lib_, file.c_str(), index, &face_)) << file << " face " << index;
    if (face_) {
      FT_Select_Charmap(face_, FT_ENCODING_UNICODE);
      EXPECT_EQ(0, FT_Set_Pixel_Sizes(face_, 0, FT_UInt(height)));
    }
  }
  ~RefFace() {
    if (face_) FT_Done_Face(face_);
    FT_Done_FreeType(lib_);
  }
  FT_Face face() const { return face_; }
  FT_UInt index(char16_t c) const { return FT_Get_Char_Index(face_, c); }
  // The glyph as loaded with these flags; the caller frees it.
  FT_Glyph load(char16_t c, FT_Int32 flags) const {
    FT_Glyph g = nullptr;
    EXPECT_EQ(0, FT_Load_Char(face_, c, flags));
    EXPECT_EQ(0, FT_Get_Glyph(face_->glyph, &g));
    return g;
  }

 private:
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
};

inline FT_BBox outline_box(FT_Glyph g) {
  FT_BBox b{};
  FT_Outline_Get_CBox(&reinterpret_cast<FT_OutlineGlyph>(g)->outline, &b);
  return b;
}

inline bool same_box(const FT_BBox& a, const FT_BBox& b) {
  return a.xMin == b.xMin && a.yMin == b.yMin && a.xMax == b.xMax && a.yMax == b.yMax;
}

class FontTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    saved_ = plat::Device::shared().config();
  }
  void TearDown() override {
    release_fonts();
    stop();
    plat::Device::shared().configure(saved_);
    RuntimeTest::TearDown();
  }
  void configure(const std::string& model) {
    plat::Config c = saved_;
    ASSERT_TRUE(c.set("KX_FONT_DIR", dir_.path()));
    ASSERT_TRUE(c.set("KX_DEVICE_MODEL", model));
    plat::Device::shared().configure(c);
  }
  // The module record and the font service, as init_eui makes them.
  int start(const Links& links = standard_links(), const std::string& model = "x86_64") {
    for (const auto& [name, target] : links)
      EXPECT_EQ(0, symlink(target.c_str(), dir_.file(name).c_str())) << name;
    configure(model);
    module_ = create_eui_module();
    _module = module_;
    init_eui_module(module_, nullptr, nullptr, nullptr, nullptr);
    service_ = create_freetype_service();
    set_module_freetype_service(service_);
    return init_freetype_service(service_);
  }
  void stop() {
    if (!module_) return;
    uninit_freetype_service();
    destroy_freetype_service(service_);
    destroy_eui_module(module_);
    module_ = nullptr;
    service_ = nullptr;
  }
  // A font object of one face, realised and prepared; released at the end.
  FreeTypeFont* font(const char16_t* face, int height, int weight = 400, int italic = 0) {
    KX_LOGFONT lf{};
    lf.height = height;
    lf.weight = weight;
    lf.italic = uint8_t(italic);
    lf.use_glyph_cache = 1;
    for (int i = 0; face[i] && i < 31; ++i) lf.face_name[i] = face[i];
    ZP_FONT* f = ZP_CreateFont(&lf);
    objects_.push_back(f);
    FreeTypeFont* ft = Font_GetFreeTypeFont(f);
    EXPECT_NE(nullptr, ft);
    if (ft) {
      EXPECT_EQ(1, PrepareFreeTypeFace(ft, 0));
    }
    return ft;
  }
  void release_fonts() {
    for (ZP_FONT* f : objects_) ZP_ReleaseFont(f);
    objects_.clear();
  }

  TempDir dir_;
  plat::Config saved_;
  EUI_MODULE* module_ = nullptr;
  FREETYPE_SERVICE* service_ = nullptr;
  std::vector<ZP_FONT*> objects_;
};

}  // namespace kxtest
