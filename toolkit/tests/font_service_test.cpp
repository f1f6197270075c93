// The font service, font objects and text environments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "toolkit/graphic/font/logfont.h"
#include "toolkit/graphic/font/text_painter.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/graphic/font/zp_textenv.h"
#include "toolkit/tests/font_fixture.h"

namespace {

using kxtest::FontTest;
using kxtest::kSans;
using kxtest::kWqy;

// Queries made before any service runs answer with 0 or null. After start() the same kind of
// question finds the faces.
TEST_F(FontTest, ServiceKnowsNothingBeforeTheToolkitStarts) {
  EXPECT_EQ(0, is_font_installed(u"STHeiti-Light"));
  EXPECT_EQ(nullptr, get_default_font_face());
  EXPECT_EQ(nullptr, get_font_path_by_face(u"STHeiti-Light"));
  ASSERT_EQ(0, start());
  EXPECT_EQ(1, Font_IsFontInstalled(u"STHeiti-Light"));
  EXPECT_EQ(1, is_font_installed(u"_H_Helvetica"));
  EXPECT_EQ(0, is_font_installed(u"SimSun"));
  EXPECT_EQ(std::u16string(u"STHeiti-Light"), Font_GetSysDefaultFont());
  // The answer is the entry in the test's own directory, not the font file that kSans names.
  EXPECT_EQ(dir_.file("Helvetica.ttf"), get_font_path_by_face(u"Helvetica"));
  // The engine's default font carries the default face.
  char16_t name[32];
  ASSERT_EQ(1, ZP_GetDefaultFaceName(name, 32));
  EXPECT_EQ(std::u16string(u"STHeiti-Light"), name);
}

TEST_F(FontTest, DefaultFaceFallsBackToMedium) {
  // Medium is chosen although another face is installed, so the default goes by name and not by
  // being the only face.
  ASSERT_EQ(0, start({{"STHeiti-Medium.ttf", kSans}, {"Other.ttf", kSans}}));
  EXPECT_EQ(std::u16string(u"STHeiti-Medium"), get_default_font_face());
}

TEST_F(FontTest, NoDefaultFaceWithoutEitherFace) {
  ASSERT_EQ(0, start({{"Other.ttf", kSans}}));
  EXPECT_EQ(nullptr, get_default_font_face());
  // The x would survive a call that left the buffer alone, so the 0 checked below proves that an
  // empty name was written.
  char16_t name[32] = {u'x'};
  EXPECT_EQ(1, ZP_GetDefaultFaceName(name, 32));  // an empty name fits
  EXPECT_EQ(0, name[0]);
  // "song" is not installed and there is no default face: nothing to open.
  KX_LOGFONT lf{};
  lf.height = 12;
  lf.weight = 400;
  std::u16string song = u"song";
  song.copy(lf.face_name, song.size());
  ZP_FONT* f = ZP_CreateFont(&lf);
  FreeTypeFont* ft = Font_GetFreeTypeFont(f);
  // Realising a font does not need a face that opens. The object exists even though its name leads
  // nowhere, and the failure appears only in PrepareFreeTypeFace.
  ASSERT_NE(nullptr, ft);
  EXPECT_EQ(0, PrepareFreeTypeFace(ft, 0));
  ZP_ReleaseFont(f);
}

TEST_F(FontTest, OneUnconvertibleNameDoesNotStopTheStart) {
  // No GBK form for this name; the faces around it are entered.
  ASSERT_EQ(0, start({{"\xF0\x9F\x98\x80.ttf", kSans}, {"A.ttf", kSans}, {"STHeiti-Light.ttc", kWqy}}));
  // Three files are offered and two entered, so the unconvertible name costs only its own entry.
  EXPECT_EQ(2u, map_size(&service_->face_map));
  EXPECT_EQ(1, is_font_installed(u"A"));
  EXPECT_NE(nullptr, get_default_font_face());
}

TEST_F(FontTest, NoFaceAtAllFailsTheStart) {
  // The start fails because no face is left in the map. The service still exists afterwards, so
  // its map can be read.
  EXPECT_EQ(1, start({{"\xF0\x9F\x98\x80.ttf", kSans}}));
  EXPECT_EQ(0u, map_size(&service_->face_map));
}

TEST_F(FontTest, NonAsciiFileNamesOpen) {
  // 宋体 in GBK: the face map keeps the GBK path, FreeType gets it as UTF-8.
  ASSERT_EQ(0, start({{"宋体.ttf", kSans}, {"STHeiti-Light.ttc", kWqy}}));
  // create_logfont takes the name in GBK, two bytes for each of these characters; the realised
  // font carries it in UTF-16.
  KX_LOGFONT* lf = create_logfont(16, 0, "\xCB\xCE\xCC\xE5");
  ASSERT_NE(nullptr, lf);
  ZP_FONT* f = create_font(lf);
  // The font keeps its own copy of the logical font, so the original can go at once.
  destroy_logfont(lf);
  FreeTypeFont* ft = Font_GetFreeTypeFont(f);
  ASSERT_NE(nullptr, ft);
  EXPECT_EQ(std::u16string(u"宋体"), ft->face_name);
  ASSERT_EQ(1, PrepareFreeTypeFace(ft, 0));
  kxtest::RefFace ref(kSans, 0, 16);
  FT_UInt index = 0;
  FT_Glyph g = nullptr;
  ASSERT_EQ(1, GenerateCharGlyph(ft, u'A', &index, &g));
  EXPECT_EQ(ref.index(u'A'), index);
  FT_Done_Glyph(g);
  EXPECT_EQ(0, destroy_font(f));
}

TEST_F(FontTest, FontObjectsCountReferencesAndTheDefaultFontIsInner) {
  ASSERT_EQ(0, start());
  KX_LOGFONT* lf = create_logfont(16, 1, "Helvetica");
  ZP_FONT* f = create_font(lf);
  // Compares every byte, including any padding, so the font has to hold an exact copy of the whole
  // structure.
  EXPECT_EQ(0, std::memcmp(lf, Font_GetLogFont(f), sizeof *lf));
  destroy_logfont(lf);
  EXPECT_EQ(1, f->ref_count);
  // Cloning returns the same object with one more reference, so each clone needs its own release.
  EXPECT_EQ(f, clone_font(f));
  EXPECT_EQ(2, f->ref_count);
  EXPECT_EQ(1, ZP_ReleaseFont(f));
  // A null logical font is refused here, whereas ZP_CreateFont accepts null and returns a font, as
  // TextEnvironmentsHoldTheirFont uses it.
  EXPECT_EQ(nullptr, create_font(nullptr));
  EXPECT_EQ(nullptr, clone_font(nullptr));
  EXPECT_EQ(0, ZP_AddRefFont(nullptr));

  ZP_FONT* def = g_lpTextGlobal->default_font;
  ASSERT_NE(nullptr, def);
  EXPECT_EQ(1, Font_IsInnerFont(def));
  // An inner font is not counted: release and add-reference both answer 1 however often they are
  // called. An ordinary font with one reference would be gone after the first release.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(1, Font_Release(def));
    EXPECT_EQ(1, Font_AddRef(def));
  }
  EXPECT_EQ(12, def->logfont.height);
  EXPECT_EQ(400, def->logfont.weight);
  EXPECT_EQ(1, def->logfont.char_set);
  EXPECT_EQ(1, def->logfont.use_glyph_cache);
  // The call returns the previous mark, so 0 + 1 is compared with 1. Passing 0 leaves f an
  // ordinary counted font, which the destroy_font below can really free.
  EXPECT_EQ(1, Font_MarkInnerFont(f, 0) + 1);  // f was not inner: previous bit 0
  EXPECT_EQ(0, destroy_font(f));
}

TEST_F(FontTest, DefaultFaceNameNeedsRoomForItsTerminator) {
  ASSERT_EQ(0, start());
  const std::u16string name = u"STHeiti-Light";  // 13 units
  char16_t buffer[16];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // A capacity of 13 holds the letters but no terminator, so the call fails and leaves the buffer
  // untouched instead of cutting the name.
  EXPECT_EQ(0, ZP_GetDefaultFaceName(buffer, int(name.size())));
  for (char16_t c : buffer) EXPECT_EQ(u'#', c);
  // With a capacity of 15 the name fills elements 0 to 12, elements 13 and 14 are zeroed, and
  // element 15 lies beyond the capacity and keeps its mark.
  EXPECT_EQ(1, ZP_GetDefaultFaceName(buffer, int(name.size()) + 2));
  EXPECT_EQ(name, buffer);
  EXPECT_EQ(0, buffer[14]);  // zeroed up to the capacity
  EXPECT_EQ(u'#', buffer[15]);
}

TEST_F(FontTest, TextEnvironmentsHoldTheirFont) {
  ASSERT_EQ(0, start());
  TEXTENV* env = ZP_CreateTextEnv2(TEXTENV_KIND_FREETYPE);
  ASSERT_NE(nullptr, env);
  EXPECT_EQ(g_lpTextGlobal->painter, env->painter);
  EXPECT_EQ(g_lpTextGlobal->default_font, env->font);
  EXPECT_EQ(1, env->bkn_mode);
  EXPECT_EQ(0xFFFFFFFFu, env->bkn_color);
  EXPECT_EQ(0xFF000000u, env->text_color);
  EXPECT_EQ(0xC0FFFFFFu, env->shadow_color);
  EXPECT_EQ(1.0f, env->scale);
  EXPECT_EQ(1, env->ref_count);
  // Each setter returns the value it replaces, so these results are the defaults checked above.
  EXPECT_EQ(0xFF000000u, ZP_SetTextColor(env, 0xFF112233u));
  EXPECT_EQ(0xFFFFFFFFu, ZP_SetBknColor(env, 0u));
  EXPECT_EQ(1, ZP_SetBknMode(env, 0));
  EXPECT_EQ(0, ZP_SetTextAlignment(env, 5));
  EXPECT_EQ(5, ZP_GetTextAlignment(env));
  EXPECT_EQ(0, ZP_SetLineGap(env, 3));
  EXPECT_EQ(3, env->line_gap);

  // Setting the current font again keeps it alive.
  ZP_FONT* f = ZP_CreateFont(nullptr);
  EXPECT_EQ(g_lpTextGlobal->default_font, ZP_SetTextFont(env, f));
  // One reference belongs to the test and one to the environment. Setting the same font again must
  // leave it at 2.
  EXPECT_EQ(2, f->ref_count);
  EXPECT_EQ(f, ZP_SetTextFont(env, f));
  EXPECT_EQ(2, f->ref_count);
  EXPECT_EQ(2, ZP_AddRefTextEnv(env));
  EXPECT_EQ(1, ZP_ReleaseTextEnv(env));
  EXPECT_EQ(0, ZP_ReleaseTextEnv(env));  // drops its font reference
  EXPECT_EQ(1, f->ref_count);
  ZP_ReleaseFont(f);

  // Null environments are ignored.
  EXPECT_EQ(0u, ZP_SetTextColor(nullptr, 1));
  EXPECT_EQ(0u, ZP_SetBknColor(nullptr, 1));
  EXPECT_EQ(0, ZP_SetBknMode(nullptr, 1));
  EXPECT_EQ(nullptr, ZP_SetTextFont(nullptr, nullptr));
  EXPECT_EQ(0, ZP_SetTextAlignment(nullptr, 1));
  EXPECT_EQ(0, ZP_GetTextAlignment(nullptr));
  EXPECT_EQ(0, ZP_SetLineGap(nullptr, 1));
  EXPECT_EQ(0, ZP_AddRefTextEnv(nullptr));
  EXPECT_EQ(0, ZP_ReleaseTextEnv(nullptr));
}

TEST_F(FontTest, ToolkitTextEnvironmentsAlwaysEndWithDots) {
  ASSERT_EQ(0, start());
  // The format is the flags with 0x80 always added: 0x05 becomes 0x85, 0x4A becomes 0xCA, and 0x80
  // stays as it is.
  struct {
    int flags, want;
  } cases[] = {{0, 0x80}, {0x05, 0x85}, {0x80, 0x80}, {0x4A, 0xCA}};
  for (auto c : cases) {
    TEXTENV* env = create_textenv(nullptr, 0xFF010203u, 0xFF040506u, 0, c.flags);
    ASSERT_NE(nullptr, env);
    EXPECT_EQ(c.want, env->format) << c.flags;
    EXPECT_EQ(nullptr, env->font);  // stands for the default font
    EXPECT_EQ(0xFF010203u, env->text_color);
    EXPECT_EQ(0xFF040506u, env->bkn_color);
    EXPECT_EQ(0, env->bkn_mode);
    // The painter fills in the default font, uncounted.
    EXPECT_EQ(1, g_lpTextGlobal->painter->ops->set_text_env(g_lpTextGlobal->painter, env));
    EXPECT_EQ(g_lpTextGlobal->default_font, env->font);
    EXPECT_EQ(0, destroy_textenv(env));
  }
  EXPECT_EQ(0, g_lpTextGlobal->painter->ops->set_text_env(g_lpTextGlobal->painter, nullptr));
  EXPECT_EQ(0, destroy_textenv(nullptr));
  EXPECT_EQ(nullptr, clone_textenv(nullptr));
}

TEST_F(FontTest, TextEnvironmentFromALogicalFontHoldsTheOnlyReference) {
  ASSERT_EQ(0, start());
  KX_LOGFONT* lf = create_logfont(16, 0, "");
  TEXTENV* env = create_textenv_ex(lf, 0xFF000000u, 0xFFFFFFFFu, 1, 0);
  destroy_logfont(lf);
  ASSERT_NE(nullptr, env);
  ZP_FONT* f = env->font;
  ASSERT_NE(nullptr, f);
  // The environment takes over the reference made when the font was created. A count of 2 would
  // mean one that nobody releases.
  EXPECT_EQ(1, f->ref_count);
  EXPECT_EQ(env, clone_textenv(env));
  EXPECT_EQ(2, env->ref_count);
  // This drops only the clone's reference. The environment lives on, so its font keeps its count.
  EXPECT_EQ(0, destroy_textenv(env));
  EXPECT_EQ(1, f->ref_count);
  set_textenv_linespace(env, 4);
  EXPECT_EQ(4, env->line_gap);
  set_textenv_linespace(nullptr, 4);
  EXPECT_EQ(0, destroy_textenv(env));  // the font goes with it (the sanitizer sees a leak otherwise)
}

TEST_F(FontTest, GraphicLibraryStartsAndStops) {
  ASSERT_EQ(0, start());
  const GraphicHint* hint = ZP_DefaultGraphicHint();
  ASSERT_NE(nullptr, hint);
  EXPECT_EQ(nullptr, hint->clip);
  EXPECT_EQ(nullptr, hint->mask);
  EXPECT_EQ(nullptr, hint->mask_rect);
  EXPECT_EQ(1, hint->mask_mode);
  // A second start succeeds without rebuilding anything, as the unchanged hint pointer below
  // shows.
  EXPECT_EQ(0, ZP_InitGraphicLib(nullptr));  // running: nothing more
  EXPECT_EQ(hint, ZP_DefaultGraphicHint());
  EXPECT_EQ(16, g_fontConfig.max_faces);
  EXPECT_EQ(16, g_fontConfig.max_sizes);
  // 2 MiB, that is 2 * 1024 * 1024.
  EXPECT_EQ(2097152, g_fontConfig.max_bytes);
  EXPECT_EQ(4, g_fontConfig.slant_step);
  // Returns the previous state, hence 1 here and 0 when it is switched on again.
  EXPECT_EQ(1, ZP_SetFreeTypeEnabled(0));
  FreeTypeFont* ft = Font_GetFreeTypeFont(g_lpTextGlobal->default_font);
  ASSERT_NE(nullptr, ft);
  EXPECT_EQ(0, PrepareFreeTypeFace(ft, 0));  // FreeType off: nothing can be prepared
  EXPECT_EQ(0, ZP_SetFreeTypeEnabled(1));
  EXPECT_EQ(1, PrepareFreeTypeFace(ft, 0));
  stop();
  EXPECT_EQ(nullptr, g_lpTextGlobal);
  EXPECT_EQ(nullptr, ZP_DefaultGraphicHint());
  // The library is already down after stop(), so another shutdown reports -1.
  EXPECT_EQ(-1, ZP_UnInitGraphicLib());
}

}  // namespace
