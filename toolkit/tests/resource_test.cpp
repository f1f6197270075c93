/*
 * Checks the resource tree against real files: the fixture starts the process-wide manager and
 * points the resource path at a temporary directory, and the tests then build nodes by hand or
 * write pictures and XML there and load them. Lookups by path fetch the nodes back, and typed
 * reads compare the objects made with what the XML asked for. Three books must agree throughout:
 * the tree itself, the users counted on shared nodes, and the manager's total of attached bytes.
 * Tests that shut the manager down start it again before they end, so that teardown finds one.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "runtime/common/mempool.h"
#include "runtime/interface/file.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/font/logfont.h"
#include "toolkit/graphic/font/zp_font.h"
#include "toolkit/graphic/font/zp_graphic.h"
#include "toolkit/graphic/font/zp_textenv.h"
#include "toolkit/graphic/pen_brush.h"
#include "toolkit/graphic/texture.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/tests/font_fixture.h"
#include "toolkit/tests/image_fixtures.h"
#include "toolkit/widget/eui_mtree.h"

namespace {

// A bitmap of w x h (pitch w * 4) for the tree's sizes.
KX_BITMAP* pixels(int w, int h) { return create_bitmap(w, h, 32); }

// The manager on a module record, with the font service for the objects
// that need fonts, and a resource directory of the test's own.
class Resources : public kxtest::FontTest {
 protected:
  // The order matters: the device settings must be in place before init_resource_path, which works
  // out the directory from them, and the manager comes last, on top of the module record and the
  // font service. A failed ASSERT here skips the test body, but gtest still runs TearDown.
  void SetUp() override {
    FontTest::SetUp();
    ASSERT_EQ(0, start());
    plat::Config c = plat::Device::shared().config();
    ASSERT_TRUE(c.set("KX_SCREEN", "320x480@1"));
    ASSERT_TRUE(c.set("KX_BUNDLE_DIR", bundle_.path()));
    ASSERT_TRUE(c.set("KX_DOCUMENTS_DIR", docs_.path()));
    plat::Device::shared().configure(c);
    ASSERT_EQ(0, init_resource_path());
    images_ = bundle_.path() + "/Resource/";
    ASSERT_EQ(0, kx_mkdir((images_ + "sub").c_str()));
    ASSERT_EQ(0, eui_mtree_alloctor_init());
    ASSERT_EQ(0, resourcemanager_init(0x100000));
  }
  // Undoes SetUp backwards. The manager goes first because its tree may still hold fonts and text
  // environments, which have to be destroyed while the font service is running.
  void TearDown() override {
    resourcemanager_uninit();
    uninit_resource_path();
    FontTest::TearDown();
  }
  // Fetched anew at each call, so it stays right after a test shuts the manager down and starts
  // another.
  RESOURCE_MANAGER* m() { return get_module_resource_manager(); }
  // Attaches the node before giving it an object, so the size reaches the manager's total through
  // the set call and not through the attach. The tree then owns the bitmap, and callers must not
  // free it.
  RESOURCE* child(RESOURCE* parent, const char* name, KX_BITMAP* b = nullptr) {
    RESOURCE* r = resourcemanager_create_resource(name);
    EXPECT_EQ(0, resourcemanager_add_resource_child(parent, r));
    if (b) resourcemanager_set_resource_ex(r, b, RESOURCE_TYPE_BITMAP, b->pitch * b->height);
    return r;
  }
  // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before the path is returned. An existing file of that name is overwritten, and a folder in the
  // name must already exist.
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = images_ + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Each call rewrites the same res.xml. The path string lives until the end of the full
  // expression, so its c_str() stays valid during the load.
  int load(const std::string& xml) { return load_resource_from_xmlfile(file("res.xml", xml).c_str()); }
  // A 24-bit BMP of w x h, every pixel (B, G, R) = (1, 2, 3).
  std::string bmp(int w, int h) {
    // BMP rows are padded to a multiple of 4 bytes: w = 2 gives 6, rounded up to 8; w = 3 gives 9,
    // rounded up to 12; w = 8 gives 24 and needs no padding.
    const int row = (w * 3 + 3) / 4 * 4;
    std::string rows(size_t(row * h), '\0');
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) rows.replace(size_t(y * row + x * 3), 3, "\x01\x02\x03");
    return kxtest::make_bmp(w, h, 24, rows);
  }
  // All colour bytes are 9, a dark grey, so these pictures hold no magenta that could pass for a
  // marker column.
  std::string png(int w, int h) {
    kxtest::PngSpec p{w, h, PNG_COLOR_TYPE_RGB, 8, std::vector<uint8_t>(size_t(w * h * 3), 9)};
    return kxtest::make_png(p);
  }
  template <class T>
  T* object(RESOURCE* r, int want_type) {
    // Starts at -1 so that a read which leaves the type untouched, as it does for a null resource,
    // fails the check below. The cast is unchecked, which makes that comparison the guard for T;
    // callers still test the pointer for null.
    int type = -1;
    void* o = get_resouece_data(r, &type);
    EXPECT_EQ(want_type, type);
    return static_cast<T*>(o);
  }

  kxtest::TempDir bundle_, docs_;
  // Ends in a slash, so file names are appended directly.
  std::string images_;
};

TEST_F(Resources, PathsOfNamesFromTheRoot) {
  RESOURCE* root = resourcemanager_root();
  ASSERT_NE(nullptr, root);
  EXPECT_STREQ("*root*", root->name);
  // A second start is refused and changes nothing: the budget stays at 0x100000 and does not
  // become 5.
  EXPECT_EQ(RESOURCE_MANAGER_EXISTS, resourcemanager_init(5));
  EXPECT_EQ(0x100000, m()->budget);
  RESOURCE* a = child(root, "a");
  RESOURCE* b = child(a, "b");
  RESOURCE* c = child(b, "c");
  RESOURCE* d = child(c, "d");
  RESOURCE* e = child(d, "e");
  // A second "b", directly under the root, so a lookup of a/b has to follow the parents and cannot
  // settle for any node of that name.
  child(root, "b");
  RESOURCE* second_b = child(a, "b");  // the first match wins
  EXPECT_EQ(a, get_resource1("a"));
  EXPECT_EQ(b, get_resource2("a", "b"));
  EXPECT_NE(second_b, get_resource2("a", "b"));
  EXPECT_EQ(nullptr, get_resource2("b", "a"));
  EXPECT_EQ(c, get_resource3("a", "b", "c"));
  EXPECT_EQ(d, get_resource4("a", "b", "c", "d"));
  EXPECT_EQ(e, get_resource5("a", "b", "c", "d", "e"));
  // A null name in the middle gives null for the whole path.
  EXPECT_EQ(nullptr, get_resource5("a", "b", nullptr, "d", "e"));
  EXPECT_EQ(nullptr, get_resource1("A"));  // exact case
  EXPECT_EQ(nullptr, get_resource1(nullptr));
  EXPECT_EQ(b, get_child_resource(a, "b"));
  EXPECT_EQ(nullptr, get_child_resource(a, nullptr));
  EXPECT_EQ(nullptr, resourcemanager_create_resource(""));
  EXPECT_EQ(nullptr, resourcemanager_create_resource(nullptr));
  // Outside the tree: no lookups, no children.
  RESOURCE* loose = resourcemanager_create_resource("loose");
  EXPECT_EQ(nullptr, get_child_resource(loose, "x"));
  EXPECT_EQ(-1, resourcemanager_add_resource_child(loose, a));
  // Adding a null child counts as success and does nothing, whereas a parent outside the tree is
  // refused with -1.
  EXPECT_EQ(0, resourcemanager_add_resource_child(a, nullptr));
  // e is a descendant of a, so this link would close a ring, and a walk down the tree would not
  // end.
  EXPECT_EQ(-1, resourcemanager_add_resource_child(e, a));  // under itself
  // The node was never attached, so shutting the manager down would not reach it; the test has to
  // release it.
  resourcemanager_destroy_resource(loose);
  int type = 42;
  EXPECT_EQ(nullptr, get_resouece_data(nullptr, &type));
  // Without a resource the out parameter is not written, so callers must set it beforehand if they
  // mean to read it.
  EXPECT_EQ(42, type);
}

TEST_F(Resources, SizesCountsAndSubtrees) {
  RESOURCE* root = resourcemanager_root();
  RESOURCE* a = child(root, "a", pixels(4, 4));
  child(a, "b", pixels(2, 2));
  // A pixel takes 4 bytes: 4 x 4 x 4 = 64 for a and 2 x 2 x 4 = 16 for b.
  EXPECT_EQ(64 + 16, m()->total_size);
  // A new object replaces the old; the total moves by the difference.
  resourcemanager_set_resource_ex(a, pixels(1, 1), RESOURCE_TYPE_BITMAP, 4);
  // From 80, the old 64 goes and the new 4 comes in, leaving 20.
  EXPECT_EQ(4 + 16, m()->total_size);
  RESOURCE* loose = resourcemanager_create_resource("loose");
  resourcemanager_set_resource_ex(loose, pixels(3, 3), RESOURCE_TYPE_BITMAP, 36);
  // The 36 bytes of a node outside the tree do not count until it is attached.
  EXPECT_EQ(4 + 16, m()->total_size);
  // A detached subtree takes its size along and brings it back.
  resourcemanager_remove_resource(a);
  EXPECT_EQ(0, m()->total_size);
  EXPECT_EQ(nullptr, get_resource1("a"));
  EXPECT_EQ(0, resourcemanager_add_resource_child(root, a));
  EXPECT_EQ(20, m()->total_size);
  EXPECT_EQ(0, resourcemanager_add_resource_child(a, loose));
  // Attaching adds the 36 held back so far: 20 + 36 = 56.
  EXPECT_EQ(56, m()->total_size);

  // Shared: one user fewer per release, the whole subtree with the last.
  a->shared = 1;
  // Stands for two users. The first release lowers the count to 1 and leaves the subtree in place;
  // the second destroys a together with b and loose, so none of those pointers may be used
  // afterwards.
  a->ref_count = 2;
  EXPECT_EQ(0, resourcemanager_destroy_resource(a));
  EXPECT_EQ(a, get_resource1("a"));
  EXPECT_NE(nullptr, get_resource2("a", "b"));
  EXPECT_EQ(0, resourcemanager_destroy_resource(a));
  EXPECT_EQ(nullptr, get_resource1("a"));
  EXPECT_EQ(0, m()->total_size);
  // A shared count already at 0 goes with one release.
  RESOURCE* s = child(root, "s");
  s->shared = 1;
  resourcemanager_destroy_resource(s);
  EXPECT_EQ(nullptr, get_resource1("s"));
  // Unshared: at once, shared children included; a custom object stays the caller's.
  RESOURCE* u = child(root, "u");
  RESOURCE* kept = child(u, "kept");
  kept->shared = 1;
  // Five users on a child do not hold back the destruction of its unshared parent.
  kept->ref_count = 5;
  // Lives on the stack, so the manager must drop the pointer without freeing it. The node sits two
  // levels below the one destroyed, which takes the rule through the recursion.
  int custom = 7;
  RESOURCE* mine = child(kept, "mine");
  resourcemanager_set_resource_ex(mine, &custom, RESOURCE_TYPE_CUSTOM, 0);
  resourcemanager_destroy_resource(u);
  EXPECT_EQ(nullptr, get_resource1("u"));
  EXPECT_EQ(7, custom);
  EXPECT_EQ(0, resourcemanager_destroy_resource(nullptr));

  // Plain memory, and every kind left for the shut-down to destroy.
  void* block = nullptr;
  // Type 0 marks a raw block, which the manager releases itself; the test keeps no claim on it.
  ASSERT_EQ(0, kx_malloc(16, &block));
  resourcemanager_set_resource_ex(child(root, "mem"), block, 0, 0);
  resourcemanager_set_resource_ex(child(root, "pen"), create_pen(0xFF000000, 1, 257), RESOURCE_TYPE_PEN, 0);
  resourcemanager_set_resource_ex(child(root, "brush"), create_brush(0xFF000000, 257, nullptr), RESOURCE_TYPE_BRUSH,
                                  0);
  resourcemanager_set_resource_ex(child(root, "lf"), create_logfont(12, 0, ""), RESOURCE_TYPE_LOGFONT, 0);
  // The nodes added above are still attached, so this call has to pick the right way to destroy
  // each type.
  EXPECT_EQ(0, resourcemanager_uninit());
  EXPECT_EQ(nullptr, get_module_resource_manager());
  EXPECT_EQ(nullptr, get_resource1("mem"));
  // Removing null is an error, while destroying null, tested above, succeeds.
  EXPECT_EQ(-1, resourcemanager_remove_resource(nullptr));
  // Leaves a running manager for TearDown and shows that a budget of 0 is accepted.
  EXPECT_EQ(0, resourcemanager_init(0));
}

TEST_F(Resources, FileBuildsEveryKindOfObject) {
  file("pic.bmp", bmp(8, 4));
  file("sub/pic.bmp", bmp(2, 2));
  file("pic.png", png(6, 6));
  // Widths run from 2 to 10, so a piece's width tells which file it came from.
  for (int i = 0; i < 9; ++i) file("p" + std::to_string(i) + ".png", png(2 + i, 3));
  // Marker columns 2 and 5 of opaque magenta cut a single image in three.
  kxtest::PngSpec marked{8, 3, PNG_COLOR_TYPE_RGB, 8, std::vector<uint8_t>(8 * 3 * 3, 9)};
  for (int y = 0; y < 3; ++y)
    for (int x : {2, 5}) {
      // Three bytes per pixel, eight pixels per row: y = 1, x = 2 starts at byte (8 + 2) * 3 = 30.
      uint8_t* p = &marked.rows[size_t((y * 8 + x) * 3)];
      p[0] = 255, p[1] = 0, p[2] = 255;
    }
  file("marked.png", kxtest::make_png(marked));
  // Entries that yield no object stand among good ones, so the 0 returned by the load, and the
  // objects found after them, show that one failed entity does not stop the rest. In the
  // nine-piece texture, position and file name may share an attribute element or come in two
  // successive ones, in either order.
  const std::string xml = R"(<?xml version="1.0"?>
<resources>
  <res id="wnd">
    <res id="bmp"><entity type="bitmap" filename="pic.bmp"/></res>
    <res id="stretched"><entity type="bitmap" filename="pic.bmp" width="16" zoom_mode="stretch"/></res>
    <res id="spread"><entity type="bitmap" filename="pic.bmp" width="10" height="6" zoom_mode="spread"/></res>
    <res id="huge"><entity type="bitmap" filename="pic.bmp" width="228507938" zoom_mode="spread"/></res>
    <res id="huge_canvas"><entity type="canvas" filename="pic.png" height="16385" zoom_mode="stretch"/></res>
    <res id="png_bitmap"><entity type="bitmap" filename="pic.png"/></res>
    <res id="canvas"><entity type="canvas" filename="pic.png" height="12" zoom_mode="stretch"/></res>
    <res id="canvas_spread"><entity type="canvas" filename="pic.png" width="9" height="9" zoom_mode="spread"/></res>
    <res id="font"><entity type="font" height="20" width="1" face="Ignored"/></res>
    <res id="logfont"><entity type="logfont" height="14" weight="1"/></res>
    <res id="pen"><entity type="pen" color="0x80112233" width="3" style="dash"/></res>
    <res id="brush"><entity type="brush" color="445566" hatch_style="solid"/></res>
    <res id="env"><entity type="textenv" color="FF0000" bgcolor="00FF00" height="16" weight="1" align="center" linespace="4"/></res>
    <res id="env_nofont"><entity type="textenv" color="123456" align="7"/></res>
    <res id="nine"><entity type="texture" mode="multiple" style="9grid">
      <attribute pos="0" filename="p0.png"/><attribute filename="p1.png" pos="1"/>
      <attribute pos="2"/><attribute filename="p2.png"/>
      <attribute filename="p3.png"/><attribute pos="3"/>
      <attribute pos="4" filename="p4.png"/><attribute pos="5" filename="p5.png"/>
      <attribute pos="6" filename="p6.png"/><attribute pos="7" filename="p7.png"/>
      <attribute pos="8" filename="p8.png"/>
    </entity></res>
    <res id="three"><entity type="texture" mode="multiple" style="3grid_h">
      <attribute pos="0" filename="p0.png"/><attribute pos="1" filename="p1.png"/>
      <attribute pos="2" filename="p2.png"/><attribute pos="3" filename="p3.png"/>
    </entity></res>
    <res id="single"><entity type="texture" mode="single" style="3grid_h" pos="0" filename="marked.png"/></res>
    <res id="no_pos"><entity type="texture" mode="single" filename="p4.png"/></res>
    <res id="custom"><entity type="custom"/></res>
    <res id="missing"><entity type="bitmap" filename="nothing.bmp"/></res>
    <unknown><res id="hidden"/></unknown>
    <res><entity type="pen"/></res>
  </res>
</resources>)";
  ASSERT_EQ(0, load(xml));
  auto* b = object<KX_BITMAP>(get_resource2("wnd", "bmp"), RESOURCE_TYPE_BITMAP);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(8, b->width);
  EXPECT_EQ(b->pitch * 4, get_resource2("wnd", "bmp")->size);
  // The file stores blue, green, red as 1, 2, 3, which reads back as 0x030201 with the alpha set
  // to opaque.
  EXPECT_EQ(0xFF030201u, get_bitmap_pixel(b, 0, 0));
  auto* st = object<KX_BITMAP>(get_resource2("wnd", "stretched"), RESOURCE_TYPE_BITMAP);
  ASSERT_NE(nullptr, st);
  EXPECT_EQ(16, st->width);  // only the width given: the image's own height
  EXPECT_EQ(4, st->height);
  auto* sp = object<KX_BITMAP>(get_resource2("wnd", "spread"), RESOURCE_TYPE_BITMAP);
  ASSERT_NE(nullptr, sp);
  EXPECT_EQ(10, sp->width);
  EXPECT_EQ(6, sp->height);
  // Column 9, row 5 lies outside the 8 x 4 source, so its colour can only come from a repeated
  // tile. The mask leaves alpha out of the comparison.
  EXPECT_EQ(0xFF030201u & 0xFFFFFF, get_bitmap_pixel(sp, 9, 5) & 0xFFFFFF);  // tiled over the area
  // A side larger than any picture the loaders take leaves the picture as loaded.
  auto* huge = object<KX_BITMAP>(get_resource2("wnd", "huge"), RESOURCE_TYPE_BITMAP);
  ASSERT_NE(nullptr, huge);
  EXPECT_EQ(8, huge->width);
  auto* huge_canvas = object<CANVAS>(get_resource2("wnd", "huge_canvas"), RESOURCE_TYPE_CANVAS);
  ASSERT_NE(nullptr, huge_canvas);
  EXPECT_EQ(6, huge_canvas->bitmap->height);
  // Bitmap entities read BMP only.
  EXPECT_EQ(nullptr, get_resouece_data(get_resource2("wnd", "png_bitmap"), nullptr));
  auto* cv = object<CANVAS>(get_resource2("wnd", "canvas"), RESOURCE_TYPE_CANVAS);
  ASSERT_NE(nullptr, cv);
  EXPECT_EQ(6, cv->bitmap->width);
  EXPECT_EQ(12, cv->bitmap->height);
  auto* cs = object<CANVAS>(get_resource2("wnd", "canvas_spread"), RESOURCE_TYPE_CANVAS);
  ASSERT_NE(nullptr, cs);
  EXPECT_EQ(9, cs->bitmap->width);
  EXPECT_EQ(cs->bitmap->pitch * 9, get_resource2("wnd", "canvas_spread")->size);
  auto* font = object<ZP_FONT>(get_resource2("wnd", "font"), RESOURCE_TYPE_FONT);
  ASSERT_NE(nullptr, font);
  EXPECT_EQ(20, font->logfont.height);
  // The entity has no weight attribute: its width of 1 is what makes the font bold.
  EXPECT_EQ(KX_FONT_WEIGHT_BOLD, font->logfont.weight);
  auto* lf = object<KX_LOGFONT>(get_resource2("wnd", "logfont"), RESOURCE_TYPE_LOGFONT);
  ASSERT_NE(nullptr, lf);
  EXPECT_EQ(14, lf->height);
  EXPECT_NE(KX_FONT_WEIGHT_BOLD, lf->weight);  // "weight" is for text environments only
  auto* pen = object<KX_PEN>(get_resource2("wnd", "pen"), RESOURCE_TYPE_PEN);
  ASSERT_NE(nullptr, pen);
  // Eight digits carry their own alpha. The brush below gets six and ends up with alpha 0, unlike
  // the text colours, which are made opaque.
  EXPECT_EQ(0x80112233u, get_pen_color(pen));
  EXPECT_EQ(3, get_pen_width(pen));
  EXPECT_EQ(258, get_pen_style(pen));
  auto* brush = object<KX_BRUSH>(get_resource2("wnd", "brush"), RESOURCE_TYPE_BRUSH);
  ASSERT_NE(nullptr, brush);
  EXPECT_EQ(0x445566u, get_brush_color(brush));
  auto* env = object<TEXTENV>(get_resource2("wnd", "env"), RESOURCE_TYPE_TEXTENV);
  ASSERT_NE(nullptr, env);
  EXPECT_EQ(0xFFFF0000u, env->text_color);  // alpha forced
  EXPECT_EQ(0xFF00FF00u, env->bkn_color);
  EXPECT_EQ(0, env->bkn_mode);
  EXPECT_EQ(4, env->line_gap);
  // The word "center" becomes 1 in the low four bits; further down a plain number, 7, is taken as
  // it stands. The mask drops the other alignment bits.
  EXPECT_EQ(1, ZP_GetTextAlignment(env) & 0x0F);
  ASSERT_NE(nullptr, env->font);
  EXPECT_EQ(16, env->font->logfont.height);
  EXPECT_EQ(KX_FONT_WEIGHT_BOLD, env->font->logfont.weight);
  auto* bare = object<TEXTENV>(get_resource2("wnd", "env_nofont"), RESOURCE_TYPE_TEXTENV);
  // With no height given, the text environment is still created.
  ASSERT_NE(nullptr, bare);
  EXPECT_EQ(0xFF123456u, bare->text_color);
  EXPECT_EQ(7, ZP_GetTextAlignment(bare) & 0x0F);
  // Pieces paired in either order; 3-grid uses pieces 0 to 2 only.
  auto* nine = object<TEXTURE>(get_resource2("wnd", "nine"), RESOURCE_TYPE_TEXTURE);
  ASSERT_NE(nullptr, nine);
  for (int i = 0; i < 9; ++i) {
    ASSERT_NE(nullptr, nine->pieces[i]) << i;
    // Piece 2 must be 4 wide and piece 3 must be 5, though their names and positions arrive in
    // separate elements.
    EXPECT_EQ(2 + i, nine->pieces[i]->width) << i;
  }
  EXPECT_EQ(get_texture_size(nine), get_resource2("wnd", "nine")->size);
  auto* three = object<TEXTURE>(get_resource2("wnd", "three"), RESOURCE_TYPE_TEXTURE);
  ASSERT_NE(nullptr, three);
  EXPECT_EQ(nullptr, three->pieces[3]);
  EXPECT_NE(nullptr, three->pieces[2]);
  auto* single = object<TEXTURE>(get_resource2("wnd", "single"), RESOURCE_TYPE_TEXTURE);
  ASSERT_NE(nullptr, single);
  ASSERT_NE(nullptr, single->pieces[0]);
  // Piece 0 keeps the full 8 columns, markers included.
  EXPECT_EQ(8, single->pieces[0]->width);
  EXPECT_EQ(nullptr, get_resouece_data(get_resource2("wnd", "no_pos"), nullptr));
  EXPECT_EQ(nullptr, get_resouece_data(get_resource2("wnd", "custom"), nullptr));
  // The node exists even when its picture cannot be read, so callers must check the object as well
  // as the resource.
  EXPECT_NE(nullptr, get_resource2("wnd", "missing"));
  EXPECT_EQ(nullptr, get_resouece_data(get_resource2("wnd", "missing"), nullptr));
  // An unknown tag hides what is inside it: the nested node turns up neither at the root nor under
  // wnd.
  EXPECT_EQ(nullptr, get_resource1("hidden"));
  EXPECT_EQ(nullptr, get_resource2("wnd", "hidden"));
  // The list leaves out pens, brushes, fonts and text environments, so the equality also shows
  // that these count as 0 bytes.
  int64_t total = 0;
  for (const char* id :
       {"bmp", "stretched", "spread", "huge", "huge_canvas", "canvas", "canvas_spread", "nine", "three", "single"})
    total += get_resource2("wnd", id)->size;
  EXPECT_EQ(total, m()->total_size);
}

TEST_F(Resources, ReloadingSharesOrReplaces) {
  file("pic.bmp", bmp(2, 2));
  const std::string xml = R"(<resources>
  <res id="shared" loadmode="share">
    <entity type="bitmap" filename="pic.bmp"/>
    <entity type="pen" color="1"/>
    <res id="inner"><entity type="pen" color="2"/></res>
  </res>
  <res id="plain">
    <entity type="bitmap" filename="pic.bmp"/>
    <entity type="pen" color="3"/>
  </res>
</resources>)";
  // The same document is loaded twice. The first pass leaves one user on each shared node, and the
  // second must find those nodes and only raise their counts.
  ASSERT_EQ(0, load(xml));
  RESOURCE* shared = get_resource1("shared");
  RESOURCE* plain = get_resource1("plain");
  ASSERT_TRUE(shared && plain);
  void* shared_object = get_resouece_data(shared, nullptr);
  EXPECT_EQ(RESOURCE_TYPE_BITMAP, shared->type);  // later entities create nothing
  EXPECT_EQ(RESOURCE_TYPE_PEN, plain->type);       // the second replaces the first
  EXPECT_EQ(1, shared->ref_count);
  // The inner node has no loadmode of its own; it takes sharing from its parent, and its count
  // moves along with the parent's.
  EXPECT_EQ(1, get_resource2("shared", "inner")->shared);
  EXPECT_EQ(1, get_resource2("shared", "inner")->ref_count);
  void* plain_object = get_resouece_data(plain, nullptr);
  ASSERT_EQ(0, load(xml));
  EXPECT_EQ(shared, get_resource1("shared"));
  EXPECT_EQ(shared_object, get_resouece_data(shared, nullptr));
  EXPECT_EQ(2, shared->ref_count);
  EXPECT_EQ(2, get_resource2("shared", "inner")->ref_count);
  // Just the shared 2 x 2 bitmap, 2 x 2 x 4 = 16. It is counted once despite two loads, and pens
  // add nothing.
  EXPECT_EQ(16, m()->total_size);
  // Read through the pointer from before the reload, so the plain node itself must outlive it.
  // Unshared nodes do not count users.
  EXPECT_EQ(0, plain->ref_count);
  EXPECT_NE(nullptr, get_resouece_data(plain, nullptr));
  (void)plain_object;
  // Two users: two releases.
  resourcemanager_destroy_resource(shared);
  EXPECT_EQ(shared_object, get_resouece_data(get_resource1("shared"), nullptr));
  resourcemanager_destroy_resource(shared);
  EXPECT_EQ(nullptr, get_resource1("shared"));
  EXPECT_EQ(0, m()->total_size);  // the plain resource's pen replaced its bitmap
}

TEST_F(Resources, PathsStayInsideTheResourceDirectory) {
  file("pic.bmp", bmp(2, 2));
  file("sub/pic.bmp", bmp(3, 3));
  // One load per case. The width shows which picture was read, 2 for the one in the resource
  // directory and 3 for the one in sub. A refused root path fails the whole load with 2, while a
  // refused file name leaves the result at 0 and just yields no object. The "../Resource" and
  // absolute cases lead to files that exist, so a missing object there means refusal and not a
  // failed open.
  struct Case {
    std::string root_attrs;
    std::string filename;
    int result;
    int width;  // 0: no object
  } cases[] = {
      {"", "pic.bmp", 0, 2},
      {R"(rootpath="sub")", "pic.bmp", 0, 3},
      {R"(rootpath="sub/")", "pic.bmp", 0, 3},
      {R"(id="x" rootpath="sub")", "pic.bmp", 0, 2},  // not the first attribute: ignored
      {R"(rootpath="")", "pic.bmp", 0, 2},
      {"", "sub/pic.bmp", 0, 3},
      {"", "../Resource/pic.bmp", 0, 0},
      {"", images_ + "pic.bmp", 0, 0},
      {R"(rootpath="../Resource")", "pic.bmp", 2, 0},
      {R"(rootpath="/tmp")", "pic.bmp", 2, 0},
      {"rootpath=\"" + std::string(300, 'd') + "\"", std::string(250, 'f'), 0, 0},  // the pair overflows
      {"rootpath=\"" + std::string(600, 'd') + "\"", "pic.bmp", 2, 0},
      {"", std::string(256, 'f'), 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh tree per case, so that a node "r" left by an earlier one cannot pass for this one's
    // result.
    resourcemanager_uninit();
    ASSERT_EQ(0, resourcemanager_init(0));
    EXPECT_EQ(c.result, load("<resources " + c.root_attrs + "><res id=\"r\"><entity type=\"bitmap\" filename=\"" +
                             c.filename + "\"/></res></resources>"))
        << c.root_attrs << " " << c.filename;
    // If the load failed there may be no "r"; the null then passes through the read and counts as
    // width 0.
    auto* b = static_cast<KX_BITMAP*>(get_resouece_data(get_resource1("r"), nullptr));
    EXPECT_EQ(c.width, b ? b->width : 0) << c.root_attrs << " " << c.filename;
  }
}

TEST_F(Resources, FailuresKeepWhatWasLoaded) {
  EXPECT_NE(0, load_resource_from_xmlfile((images_ + "missing.xml").c_str()));
  EXPECT_NE(0, load_resource_from_xmlfile(nullptr));
  // Malformed: what came before the error stays.
  EXPECT_NE(0, load(R"(<resources><res id="a"><entity type="pen" color="1"/></res><res id="b"><entity </resources>)"));
  EXPECT_NE(nullptr, get_resouece_data(get_resource1("a"), nullptr));
  // No manager: nothing is made.
  resourcemanager_uninit();
  EXPECT_NE(0, load(R"(<resources><res id="c"/></resources>)"));
  // Starting a manager afterwards shows that the failed load left nothing behind to appear later.
  ASSERT_EQ(0, resourcemanager_init(0));
  EXPECT_EQ(nullptr, get_resource1("c"));
  // No resource directory (a screen size without one): nothing is loaded.
  const std::string xml = file("later.xml", R"(<resources><res id="d"/></resources>)");
  plat::Config c = plat::Device::shared().config();
  ASSERT_TRUE(c.set("KX_SCREEN", "800x600@1"));
  // The device is shared by the whole process, so this screen size outlives the test; SetUp puts
  // 320x480 back for the next one.
  plat::Device::shared().configure(c);
  // Returns 0 even though no directory fits the screen, so success here does not promise a path;
  // callers have to check get_resource_path for null.
  ASSERT_EQ(0, init_resource_path());
  ASSERT_EQ(nullptr, get_resource_path());
  EXPECT_NE(0, load_resource_from_xmlfile(xml.c_str()));
  EXPECT_EQ(nullptr, get_resource1("d"));
}

}  // namespace
