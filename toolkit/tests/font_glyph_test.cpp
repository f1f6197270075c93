// FreeType faces, realised fonts, glyph generation and the glyph caches,
// checked against FreeType opened directly on the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "toolkit/graphic/font/text_painter.h"
#include "toolkit/tests/font_fixture.h"
#include FT_BBOX_H

namespace {

using kxtest::FontTest;
using kxtest::kSans;
using kxtest::kSansBold;
using kxtest::kSansOblique;
using kxtest::kTerminus;
using kxtest::kWqy;
using kxtest::RefFace;

// Hinting depends on the load flags, so a reference loaded with other flags could differ in
// outline or advance. The tests below load their references with this value when the font's name
// has no row of its own in the table; RenderSettingsFollowTheFaceTable checks the value through
// its Sans rows.
constexpr FT_Int32 kOtherFaceFlags = 0x240 | 0x10020;  // any face outside the render table

// Owns the glyph that GenerateCharGlyph hands out and frees it at the end of the scope, even when
// an ASSERT leaves the test early. Code that gives the glyph to another owner must set the pointer
// to null, or the glyph is freed twice. FT_Done_Glyph works through the glyph's library, so the
// scope has to end before the engine stops.
struct Generated {
  FT_UInt index = 0;
  FT_Glyph glyph = nullptr;
  ~Generated() {
    if (glyph) FT_Done_Glyph(glyph);
  }
};

// The whole path counts, not just the file name: /STHeiti/_H_Helvetica.ttf gives 1, so STHeiti in
// a directory name wins over _H_Helvetica, which gives 4 by itself. The extension makes no
// difference to the two STHeiti files.
TEST_F(FontTest, FaceIndexComesFromThePath) {
  struct {
    const char* path;
    int index;
  } cases[] = {{"/f/STHeiti-Light.ttc", 1}, {"/f/STHeiti-Medium.ttf", 1}, {"/f/_H_Helvetica.ttf", 4},
               {"/f/Helvetica.ttf", 0}, {"/STHeiti/_H_Helvetica.ttf", 1}};
  for (auto c : cases) EXPECT_EQ(c.index, FreeTypeFaceIndexOfPath(c.path)) << c.path;

  ASSERT_EQ(0, start());
  FreeTypeFont* heiti = font(u"STHeiti-Light", 16);
  FreeTypeFont* helv = font(u"_H_Helvetica", 16);
  ASSERT_TRUE(heiti && helv);
  EXPECT_EQ(1, heiti->face->face_index);
  EXPECT_EQ(0, helv->face->face_index);  // a single-face file: index 4 fails, 0 opens
  // The family name is read from inside the file, so it shows which font the _H_Helvetica entry
  // really opens.
  EXPECT_EQ(std::string("DejaVu Sans"), helv->face->family_name);
}

TEST_F(FontTest, HeitiDrawsAsciiWithItsSubstituteAndIdeographsItself) {
  ASSERT_EQ(0, start());
  FreeTypeFont* heiti = font(u"STHeiti-Light", 16);
  FreeTypeFont* helv = font(u"Helvetica", 16);
  ASSERT_TRUE(heiti && helv);
  RefFace sans(kSans, 0, 16), wqy(kWqy, 1, 16);

  FreeTypeFont* sub = GetFTDataWithCharFontSetting(heiti, u'A');
  ASSERT_NE(nullptr, sub);
  EXPECT_EQ(std::u16string(u"_H_Helvetica"), sub->face_name);
  // Null is not a failure here. It tells the caller to keep the font it has, either because the
  // character is outside the setting's class, as this ideograph is, or because the font has no
  // setting, as with Helvetica.
  EXPECT_EQ(nullptr, GetFTDataWithCharFontSetting(heiti, u'中'));
  EXPECT_EQ(nullptr, GetFTDataWithCharFontSetting(helv, u'A'));
  EXPECT_EQ(sub, GetFTDataWithCharFontSetting(heiti, u'z'));  // made once per height and weight class

  struct {
    FreeTypeFont* font;
    char16_t c;
    RefFace* ref;
  } cases[] = {{sub, u'A', &sans}, {heiti, u'中', &wqy}, {helv, u'A', &sans}};
  for (auto& c : cases) {
    Generated g;
    ASSERT_EQ(1, GenerateCharGlyph(c.font, c.c, &g.index, &g.glyph));
    // A glyph index has meaning only within its own face, so a match with the reference ties the
    // glyph to the expected file.
    EXPECT_EQ(c.ref->index(c.c), g.index);
    FT_Glyph want = c.ref->load(c.c, kOtherFaceFlags);
    EXPECT_EQ(want->advance.x, g.glyph->advance.x);
    FT_Done_Glyph(want);
  }
  // Another face reaches an ideograph through the fallback group, which
  // resolves to the default face.
  Generated g;
  ASSERT_EQ(1, GenerateCharGlyph(helv, u'中', &g.index, &g.glyph));
  EXPECT_EQ(wqy.index(u'中'), g.index);
}

TEST_F(FontTest, HeitiLineMetricsTakeInTheSubstitute) {
  ASSERT_EQ(0, start());
  FreeTypeFont* heiti = font(u"STHeiti-Light", 16);
  FreeTypeFont* helv = font(u"Helvetica", 16);
  ASSERT_TRUE(heiti && helv);
  RefFace sans(kSans, 0, 16), wqy(kWqy, 1, 16);
  // Rounds 26.6 fixed point to the nearest whole pixel, halves upwards: 100 (1.56 pixels) gives
  // 132 >> 6 = 2, and -96 (-1.5 pixels) gives -64 >> 6 = -1.
  auto px = [](FT_Pos v) { return int((v + 32) >> 6); };
  const FT_Size_Metrics& w = wqy.face()->size->metrics;
  const FT_Size_Metrics& s = sans.face()->size->metrics;
  // Descent is negative below the baseline, so the larger ascent and the smaller descent make a
  // line that holds both faces. Ascents of 15 and 14 with descents of -3 and -4 would give 15 and
  // -4, a line height of 19.
  EXPECT_EQ(std::max(px(w.ascender), px(s.ascender)), heiti->ascent);
  EXPECT_EQ(std::min(px(w.descender), px(s.descender)), heiti->descent);
  EXPECT_EQ(heiti->ascent - heiti->descent, heiti->line_height);
  // FreeType keeps underline_position in font units; multiplying by the 16.16 factor y_scale turns
  // it into 26.6 pixels, which px can round. The lower of the two lines is kept.
  EXPECT_EQ(std::min(px(FT_MulFix(wqy.face()->underline_position, w.y_scale)),
                     px(FT_MulFix(sans.face()->underline_position, s.y_scale))),
            heiti->underline_position);
  // Helvetica has no substitute, so its metrics come from its own face alone.
  EXPECT_EQ(px(s.ascender), helv->ascent);
  EXPECT_EQ(px(s.descender), helv->descent);

  FreeTypeTextMetric m{};
  ASSERT_EQ(1, FreeTypeGetTextMetric(helv, &m));
  EXPECT_EQ(px(s.ascender), m.ascent);
  EXPECT_EQ(px(s.descender), m.descent);
  EXPECT_EQ(m.ascent - m.descent, m.height);
  EXPECT_EQ(m.height - s.y_ppem, m.internal_leading);
  // External leading is the face's own line distance less the ascent-to-descent box, each term
  // rounded by itself: a height of 19 with ascent 15 and descent -4 leaves 19 - 4 - 15 = 0.
  EXPECT_EQ(px(s.height) + m.descent - m.ascent, m.external_leading);
  EXPECT_EQ(px(s.max_advance), m.max_char_width);
  // The average width is not measured but taken as two thirds of the widest advance: a maximum of
  // 960, or 15 pixels, gives 640, or 10 pixels.
  EXPECT_EQ(px(FT_MulDiv(s.max_advance, 2, 3)), m.ave_char_width);
  EXPECT_EQ(0, FreeTypeGetTextMetric(nullptr, &m));
}

// Both names end at STHeiti-Light but leave different traces. "song" is overwritten in the logical
// font, while "defaultfont" stays there and is marked by default_face in the realised font.
TEST_F(FontTest, NamesAreResolvedWhenRealised) {
  ASSERT_EQ(0, start());
  KX_LOGFONT lf{};
  lf.height = 12;
  lf.weight = 400;
  std::u16string song = u"song";
  // copy() writes no terminator; the zeroed structure supplies it.
  song.copy(lf.face_name, song.size());
  ZP_FONT* f = ZP_CreateFont(&lf);
  ASSERT_NE(nullptr, Font_GetFreeTypeFont(f));
  EXPECT_EQ(std::u16string(u"STHeiti-Light"), f->logfont.face_name);  // overwritten in the object
  EXPECT_EQ(0, f->realised->default_face);

  std::u16string def = u"defaultfont";
  // This name covers all four units of "song". A shorter one written into the same structure would
  // keep the old tail.
  def.copy(lf.face_name, def.size());
  ZP_FONT* d = ZP_CreateFont(&lf);
  ASSERT_NE(nullptr, Font_GetFreeTypeFont(d));
  EXPECT_EQ(def, d->logfont.face_name);  // kept
  EXPECT_EQ(std::u16string(u"STHeiti-Light"), d->realised->face_name);
  EXPECT_EQ(1, d->realised->default_face);
  // Sharing follows the resolved name. Height and weight are equal too, so both fonts get one face
  // id and one glyph cache.
  EXPECT_EQ(f->realised->face_id, d->realised->face_id);
  EXPECT_EQ(f->realised->glyph_cache, d->realised->glyph_cache);
  ZP_ReleaseFont(f);
  ZP_ReleaseFont(d);
}

TEST_F(FontTest, FaceIdsAndGlyphCachesAreSharedPerNameWeightAndItalic) {
  ASSERT_EQ(0, start());
  FreeTypeFont* a = font(u"Helvetica", 16);
  FreeTypeFont* b = font(u"Helvetica", 20);
  FreeTypeFont* bold = font(u"Helvetica", 16, 700);
  FreeTypeFont* italic = font(u"Helvetica", 16, 400, 1);
  FreeTypeFont* again = font(u"Helvetica", 16);
  EXPECT_EQ(a->face_id, b->face_id);  // the height is not part of a face id
  EXPECT_NE(a->face_id, bold->face_id);
  EXPECT_NE(a->face_id, italic->face_id);
  EXPECT_EQ(a->face_id, again->face_id);
  EXPECT_EQ(a->face_id, a->face_id->self);
  EXPECT_EQ(a->glyph_cache, again->glyph_cache);
  // A cached glyph is made for one size, so the cache is chosen by height as well, which the face
  // id leaves out.
  EXPECT_NE(a->glyph_cache, b->glyph_cache);
  EXPECT_NE(a->glyph_cache, bold->glyph_cache);
  // Two fonts here, a and again, hold this cache; the bound is open upwards because further
  // holders would count too.
  EXPECT_GE(a->glyph_cache->users, 2);
  // The search also considers the entry it starts from.
  EXPECT_EQ(FindEqualCacheData(a->glyph_cache, u"Helvetica", 16, 400, 0), a->glyph_cache);
  EXPECT_EQ(nullptr, GetFontCache(nullptr, 16, 400, 0));
}

TEST_F(FontTest, BoldIsMadeOnlyWhenTheFaceLacksIt) {
  // A file name without its extension is the face name that the fonts below ask for, so this list
  // decides which real font stands behind each name.
  ASSERT_EQ(0, start(
      {{"STHeiti-Light.ttc", kWqy}, {"Sans.ttf", kSans}, {"SansBold.ttf", kSansBold}, {"Term.ttf", kTerminus}}));
  {  // an outline face: strength 33 in 26.6 units, one pixel more advance
    RefFace ref(kSans, 0, 16);
    FreeTypeFont* f = font(u"Sans", 16, 700);
    Generated g;
    ASSERT_EQ(1, GenerateCharGlyph(f, u'H', &g.index, &g.glyph));
    ASSERT_EQ(FT_GLYPH_FORMAT_OUTLINE, g.glyph->format);
    FT_Glyph want = ref.load(u'H', kOtherFaceFlags);
    // 33/64 is about half a pixel, while the advance checked below grows by a whole one, 0x10000
    // being 1.0 in the 16.16 format of FT_Glyph. FT_Outline_Embolden changes only the outline, so
    // the test adds that pixel to the plain advance itself.
    ASSERT_EQ(0, FT_Outline_Embolden(&reinterpret_cast<FT_OutlineGlyph>(want)->outline, 33));
    EXPECT_TRUE(kxtest::same_box(kxtest::outline_box(want), kxtest::outline_box(g.glyph)));
    EXPECT_EQ(want->advance.x + 0x10000, g.glyph->advance.x);
    FT_Done_Glyph(want);
  }
  {  // a bold face: left alone
    RefFace ref(kSansBold, 0, 16);
    // The request is the same as for Sans, so the decision has to come from the face. Thickening a
    // design that is already bold would enlarge the box compared below.
    FreeTypeFont* f = font(u"SansBold", 16, 700);
    Generated g;
    ASSERT_EQ(1, GenerateCharGlyph(f, u'H', &g.index, &g.glyph));
    FT_Glyph want = ref.load(u'H', kOtherFaceFlags);
    EXPECT_TRUE(kxtest::same_box(kxtest::outline_box(want), kxtest::outline_box(g.glyph)));
    EXPECT_EQ(want->advance.x, g.glyph->advance.x);
    FT_Done_Glyph(want);
  }
  {  // weight 400: left alone
    // The same file as in the first block, so the requested weight alone accounts for the
    // different result.
    RefFace ref(kSans, 0, 16);
    FreeTypeFont* f = font(u"Sans", 16, 400);
    Generated g;
    ASSERT_EQ(1, GenerateCharGlyph(f, u'H', &g.index, &g.glyph));
    FT_Glyph want = ref.load(u'H', kOtherFaceFlags);
    EXPECT_TRUE(kxtest::same_box(kxtest::outline_box(want), kxtest::outline_box(g.glyph)));
    FT_Done_Glyph(want);
  }
  {  // an embedded bitmap: one column wider, no taller
    RefFace ref(kTerminus, 0, 16);
    FreeTypeFont* f = font(u"Term", 16, 700);
    ASSERT_NE(nullptr, f);
    Generated g;
    ASSERT_EQ(1, GenerateCharGlyph(f, u'H', &g.index, &g.glyph));
    ASSERT_EQ(FT_GLYPH_FORMAT_BITMAP, g.glyph->format);
    FT_Glyph want = ref.load(u'H', kOtherFaceFlags);
    // The casts below are valid only for bitmap glyphs; an outline glyph has another structure
    // behind the same pointer type.
    ASSERT_EQ(FT_GLYPH_FORMAT_BITMAP, want->format);
    const FT_Bitmap& got = reinterpret_cast<FT_BitmapGlyph>(g.glyph)->bitmap;
    const FT_Bitmap& plain = reinterpret_cast<FT_BitmapGlyph>(want)->bitmap;
    EXPECT_EQ(plain.width + 1, got.width);
    EXPECT_EQ(plain.rows, got.rows);
    EXPECT_EQ(want->advance.x + 0x10000, g.glyph->advance.x);
    FT_Done_Glyph(want);
  }
}

TEST_F(FontTest, ObliqueIsMadeOnlyForOutlinesOfUprightFaces) {
  ASSERT_EQ(0, start({{"STHeiti-Light.ttc", kWqy},
                      {"Sans.ttf", kSans},
                      {"SansOblique.ttf", kSansOblique},
                      {"Term.ttf", kTerminus}}));
  // The fields are xx, xy, yx and yy in 16.16, so x becomes x + 0.5625 * y and y stays. A point
  // 640 units (10 pixels) above the baseline moves right by 360 units, and points on the baseline
  // do not move.
  FT_Matrix shear{0x10000, 0x9000, 0, 0x10000};
  struct {
    const char16_t* face;
    const std::string* file;
    bool sheared;
  } cases[] = {{u"Sans", &kSans, true}, {u"SansOblique", &kSansOblique, false}};
  for (auto c : cases) {
    RefFace ref(*c.file, 0, 16);
    FreeTypeFont* f = font(c.face, 16, 400, 1);
    Generated g;
    ASSERT_EQ(1, GenerateCharGlyph(f, u'H', &g.index, &g.glyph));
    FT_Glyph want = ref.load(u'H', kOtherFaceFlags);
    // Sans has to be slanted once and SansOblique left as designed; a shear applied to both would
    // slant the second twice.
    if (c.sheared) FT_Outline_Transform(&reinterpret_cast<FT_OutlineGlyph>(want)->outline, &shear);
    EXPECT_TRUE(kxtest::same_box(kxtest::outline_box(want), kxtest::outline_box(g.glyph)));
    EXPECT_EQ(want->advance.x, g.glyph->advance.x);  // the advance is not changed
    FT_Done_Glyph(want);
  }
  FreeTypeFont* term = font(u"Term", 16, 400, 1);
  Generated g;
  ASSERT_EQ(1, GenerateCharGlyph(term, u'H', &g.index, &g.glyph));
  EXPECT_EQ(FT_GLYPH_FORMAT_BITMAP, g.glyph->format);  // bitmaps are never slanted
}

TEST_F(FontTest, RenderSettingsFollowTheFaceTable) {
  ASSERT_EQ(0, start({{"STHeiti-Light.ttc", kWqy},
                      {"simsun.ttf", kSans},
                      {"Arial.ttf", kSans},
                      {"Microsoft Yahei.ttf", kSans},
                      {"Sans.ttf", kSans}}));
  const int kLight = FT_RENDER_MODE_LIGHT, kMono = FT_RENDER_MODE_MONO;
  // Both the weight and the kind of character can change the outcome. At weight 400 simsun draws A
  // in mono but the ideograph in light mode, while Arial draws both in mono; at 700 the rows for
  // these two faces are light. Sans gets the same setting in both of its rows.
  struct {
    const char16_t* face;
    int weight;
    char16_t c;
    FT_Int32 flags;
    int mode;
  } cases[] = {
      {u"simsun", 400, u'A', 0x240 | 0x28000, kMono},           {u"simsun", 700, u'A', 0x240 | 0x18000, kLight},
      {u"simsun", 400, u'中', 0x240 | 0x18000, kLight},          {u"Microsoft Yahei", 400, u'A', 0x240 | 0x10002, kLight},
      {u"Microsoft Yahei", 400, u'中', 0x240 | 0x18000, kLight}, {u"Arial", 400, u'A', 0x240 | 0x28000, kMono},
      {u"Arial", 400, u'中', 0x240 | 0x28000, kMono},            {u"Arial", 700, u'中', 0x240 | 0x18000, kLight},
      {u"Sans", 400, u'A', 0x240 | 0x10020, kLight},             {u"Sans", 700, u'中', 0x240 | 0x10020, kLight},
  };
  for (auto c : cases) {
    FreeTypeFont* f = font(c.face, 16, c.weight);
    ASSERT_NE(nullptr, f);
    // The result is stored in the font itself, so flags and mode describe the last character asked
    // about and have to be read before the next call for that font.
    GetCharRenderSetting(f, c.c, nullptr);
    // The message narrows the first four units of the name. "Sans" is exactly that long, so a new
    // row with a shorter name would need a smaller count.
    EXPECT_EQ(c.flags, f->image_type.flags) << std::string(c.face, c.face + 4) << " " << int(c.c);
    EXPECT_EQ(c.mode, f->render_mode);
  }
  // A mono "simsun" glyph is the one FreeType loads with the mono target.
  RefFace ref(kSans, 0, 16);
  FreeTypeFont* simsun = font(u"simsun", 16);
  Generated g;
  ASSERT_EQ(1, GenerateCharGlyph(simsun, u'A', &g.index, &g.glyph));
  // No GetCharRenderSetting call is made for this glyph, so generating it has to choose the mode
  // as well.
  EXPECT_EQ(kMono, simsun->render_mode);
  FT_Glyph want = ref.load(u'A', 0x240 | 0x28000);
  EXPECT_TRUE(kxtest::same_box(kxtest::outline_box(want), kxtest::outline_box(g.glyph)));
  FT_Done_Glyph(want);
}

TEST_F(FontTest, CharacterInNoFaceGivesNoGlyph) {
  ASSERT_EQ(0, start());
  RefFace sans(kSans, 0, 16), wqy0(kWqy, 0, 16), wqy1(kWqy, 1, 16);
  char16_t missing = 0;
  // Fonts differ in coverage, so the missing character is found at run time. The candidates come
  // from different scripts, and index() gives 0 where a face has no glyph for one.
  for (char16_t c : {u'\u0E01', u'\u1780', u'\uA500', u'\u0F40', u'\u1200'}) {
    if (!sans.index(c) && !wqy0.index(c) && !wqy1.index(c)) {
      missing = c;
      break;
    }
  }
  ASSERT_NE(0, missing) << "every candidate is in some face";
  FreeTypeFont* helv = font(u"Helvetica", 16);
  // Both outputs start with wrong values, so the checks below prove that a failed call resets
  // them. The glyph pointer is a dummy that must never be freed, which is why Generated is not
  // used here.
  FT_UInt index = 7;
  FT_Glyph glyph = reinterpret_cast<FT_Glyph>(&index);
  EXPECT_EQ(0, GenerateCharGlyph(helv, missing, &index, &glyph));
  EXPECT_EQ(0u, index);
  EXPECT_EQ(nullptr, glyph);
  FT_Vector advance{};
  EXPECT_EQ(0, FreeTypeGetCharOutlineInfo(helv, missing, nullptr, &advance));

  FT_BBox box{};
  ASSERT_EQ(1, FreeTypeGetCharOutlineInfo(helv, u'H', &box, &advance));
  FT_Glyph want = sans.load(u'H', kOtherFaceFlags);
  FT_BBox want_box{};
  // This function finds the true extrema of the curves. A control box could be larger, since
  // control points may lie outside the shape, and would then be no match.
  FT_Outline_Get_BBox(&reinterpret_cast<FT_OutlineGlyph>(want)->outline, &want_box);
  EXPECT_TRUE(kxtest::same_box(want_box, box));
  EXPECT_EQ(want->advance.x, advance.x);
  FT_Done_Glyph(want);
}

TEST_F(FontTest, GlyphCacheHasASlotForEveryCodeUnit) {
  ASSERT_EQ(0, start());
  FreeTypeFont* helv = font(u"Helvetica", 16);
  FontCache* cache = helv->glyph_cache;
  ASSERT_NE(nullptr, cache);
  // The two ends of the 16-bit range are included because a table one entry short would fail only
  // at 0xFFFF.
  for (char16_t c : {u'\0', u'A', u'\uFFFE', u'\uFFFF'}) {
    // The slot for A is still empty in the second round although the first has already generated
    // an A, so GenerateCharGlyph does not fill the cache; only AddCharToCache does.
    EXPECT_EQ(nullptr, GetCharDataFromCache(cache, c));
    Generated g;
    ASSERT_EQ(1, GenerateCharGlyph(helv, u'A', &g.index, &g.glyph));
    ASSERT_EQ(1, AddCharToCache(cache, c, int(g.index), g.glyph, 10, helv->line_height));
    g.glyph = nullptr;  // the cache owns it
    FontCacheEntry* e = GetCharDataFromCache(cache, c);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(10, e->advance);
  }
  // A second glyph for a slot replaces the first but keeps its line height.
  Generated g;
  ASSERT_EQ(1, GenerateCharGlyph(helv, u'B', &g.index, &g.glyph));
  // 99 differs from the stored line height on purpose, so that the check below can tell whether it
  // was ignored.
  ASSERT_EQ(1, AddCharToCache(cache, u'\uFFFF', int(g.index), g.glyph, 11, 99));
  FontCacheEntry* e = GetCharDataFromCache(cache, u'\uFFFF');
  EXPECT_EQ(g.glyph, e->glyph);
  EXPECT_EQ(11, e->advance);
  EXPECT_EQ(helv->line_height, e->line_height);
  g.glyph = nullptr;
  EXPECT_EQ(nullptr, GetCharDataFromCache(nullptr, u'A'));
  // Stopping the engine empties the caches: their glyphs belong to it.
  release_fonts();
  stop();
  // The pointer was taken before the stop, so this relies on the FontCache itself outliving the
  // engine while its glyphs do not.
  EXPECT_EQ(nullptr, GetCharDataFromCache(cache, u'A'));
}

TEST_F(FontTest, SubstituteFaceFollowsTheOsText) {
  struct {
    const char* model;
    const char16_t* substitute;
  } cases[] = {{"iPhone3,1", u"_H_Helvetica"}, {"x86_64", u"_H_Helvetica"}, {"Apple", u"Helvetica"},
               {"Darwin-10.3", u"Helvetica"}, {"Darwin-10.4", u"_H_Helvetica"}};
  // Only the first round hands the standard links to start(); later rounds pass an empty set and
  // use the files already in place.
  bool linked = false;
  for (auto c : cases) {
    ASSERT_EQ(0, start(linked ? kxtest::Links{} : kxtest::standard_links(), c.model));
    linked = true;
    FontSettingMgr* mgr = GetFontSettingMgr();
    ASSERT_EQ(1, mgr->count);
    // This refers into the running manager's table, so it must not be used after the stop() at the
    // end of the round.
    const CharFontSetting& s = mgr->settings[0];
    EXPECT_EQ(std::u16string(c.substitute), s.substitute) << c.model;
    EXPECT_EQ(1, s.match_kind);
    EXPECT_EQ(std::u16string(u"STHeiti-Light"), s.face_name);
    EXPECT_EQ(1, s.char_class);
    // The substitute in force is the face its name opens.
    FreeTypeFont* sub = GetFTDataWithCharFontSetting(font(u"STHeiti-Light", 14), u'a');
    ASSERT_NE(nullptr, sub);
    EXPECT_EQ(std::u16string(c.substitute), sub->face_name);
    // The fonts go first, while the engine they were made with is still running, and the next
    // round can then start with another model.
    release_fonts();
    stop();
  }
}

TEST_F(FontTest, SettingTextsAreParsed) {
  // A text needs four commas, giving five fields: kind, face, class, a fourth field and the
  // substitute. The fourth may be a number, "x" or empty without failing the parse. Spaces around
  // names are dropped, so "  B, C " becomes "B, C" with its inner comma kept. A class of 7 is
  // stored as 0.
  struct {
    const char16_t* text;
    int result, kind;
    const char16_t* face;
    int char_class;
    const char16_t* substitute;
  } cases[] = {
      {u"1, STHeiti-Light ,1, 12, _H_Helvetica", 1, 1, u"STHeiti-Light", 1, u"_H_Helvetica"},
      {u"0,A,7,x,B", 1, 0, u"A", 0, u"B"},         // class 3 and above: every character
      {u"2, A ,2,,  B, C ", 1, 2, u"A", 2, u"B, C"},  // the last field takes the rest
      {u"1,A,1,12", 0, 0, u"", 0, u""},             // three separators
  };
  for (auto c : cases) {
    // Zeroed for each case, so the refused text must leave every checked field zero or empty.
    CharFontSetting s{};
    EXPECT_EQ(c.result, SetCharFontSettingParam(&s, c.text));
    EXPECT_EQ(c.kind, s.match_kind);
    EXPECT_EQ(std::u16string(c.face), s.face_name);
    EXPECT_EQ(c.char_class, s.char_class);
    EXPECT_EQ(std::u16string(c.substitute), s.substitute);
  }
  EXPECT_EQ(0, SetCharFontSettingParam(nullptr, u"1,2,3,4,5"));
}

TEST_F(FontTest, FontsPreparedBeforeARestartArePreparedAnew) {
  ASSERT_EQ(0, start());
  KX_LOGFONT lf{};
  lf.height = 16;
  lf.weight = 400;
  std::u16string name = u"Helvetica";
  name.copy(lf.face_name, name.size());
  // Created directly and released at the end of the test, because this font has to live through
  // the stop.
  ZP_FONT* f = ZP_CreateFont(&lf);
  FreeTypeFont* ft = Font_GetFreeTypeFont(f);
  // Opens the face through the first cache manager. Closing that manager also closes its faces, so
  // the handle kept in ft is stale after stop().
  ASSERT_EQ(1, PrepareFreeTypeFace(ft, 0));
  stop();
  // The restart is done by hand while f is still alive: first the module, then the service
  // registered with it, and the engine last.
  module_ = create_eui_module();
  _module = module_;
  init_eui_module(module_, nullptr, nullptr, nullptr, nullptr);
  service_ = create_freetype_service();
  set_module_freetype_service(service_);
  ASSERT_EQ(0, init_freetype_service(service_));
  ASSERT_EQ(1, InitFreeTypeFontEngine());
  ASSERT_EQ(1, PrepareFreeTypeFace(ft, 0));
  // The handle is the one the new cache manager holds, not the closed one.
  FT_Face now = nullptr;
  // The manager owns the face it returns, so the test must not close it. The lookup also shows
  // that the face id is still usable after the restart.
  ASSERT_EQ(0, FTC_Manager_LookupFace(g_fontGlobal.manager, ft->face_id, &now));
  EXPECT_EQ(now, ft->face);
  Generated g;
  EXPECT_EQ(1, GenerateCharGlyph(ft, u'A', &g.index, &g.glyph));
  EXPECT_EQ(FT_GLYPH_FORMAT_OUTLINE, g.glyph->format);
  ZP_ReleaseFont(f);
}

}  // namespace
