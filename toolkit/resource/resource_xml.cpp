// Resource files: XML that names the drawing objects of a screen, loaded into
// the resource tree. Image names are joined onto the resource directory.
#include <cstring>
#include <string>

#include "runtime/common/mempool.h"
#include "runtime/common/utility.h"
#include "runtime/interface/file.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/font/logfont.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/graphic/image_loader.h"
#include "toolkit/graphic/pen_brush.h"
#include "toolkit/graphic/texture.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/xml/xml_service.h"

namespace {

// The start callback hands these codes out; they come back as parent_code for nested elements and
// as code at the end tag. An unknown element gets 0.
enum : int32_t { kResources = 1, kRes = 2, kEntity = 3, kAttribute = 4 };
constexpr int kRoom = 512;      // after the resource directory: rootpath and one name
constexpr int kMaxName = 255;   // bytes of a "filename"
// Slots 0 to 8, enough for the largest grid style, "9grid".
constexpr int kPieces = 9;

// The entity being read; one per process, as loads run one at a time on
// the UI thread.
struct ResourceEntity {
  int32_t type;
  // 0 for "single", which is also the value when the attribute is absent, 1 for "multiple", 2 for
  // another word.
  int32_t mode;
  int32_t grid_style;
  char* filename;  // waiting
  // Owned names by slot; they move here from filename once their position is known.
  char* pieces[kPieces];
  // The slot whose file name is still to come, or -1 for none. Zero-filling leaves 0, a real slot,
  // so reading type "texture" sets it to -1.
  int32_t pending_pos;
  uint32_t color;
  uint32_t bgcolor;
  int32_t align;
  int32_t line_style;
  int32_t line_space;
  int32_t weight;
  int32_t width;
  int32_t height;
  int32_t zoom_mode;
};
ResourceEntity g_entity{};

// Frees the owned strings before the struct is overwritten, as their pointers would otherwise be
// lost. Runs before a load, at each entity's end and after the load.
void clear_entity() {
  kx_free(g_entity.filename);
  for (char*& p : g_entity.pieces) kx_free(p);
  g_entity = ResourceEntity{};
}

struct LoadContext {
  char* dir;       // resource directory, "/", then room for kRoom bytes
  int32_t length;  // of the current prefix
  int32_t base;    // of the resource directory alone
  bool refused;    // a rootpath that could not be honoured
};

char* copy_text(const char* s) {
  const size_t n = std::strlen(s);
  char* out = graphic_alloc_zeroed<char>(n + 1);
  if (out) std::memcpy(out, s, n);
  return out;
}

// A name that stays inside the directory it is joined to: not absolute, no
// ".." component.
bool inside(const char* name) {
  // Compares whole components: "a/../b" is refused, while "a..b/c" passes because its first
  // component is longer than two bytes.
  if (name[0] == '/') return false;
  for (const char* p = name; *p;) {
    const char* end = std::strchr(p, '/');
    const size_t n = end ? size_t(end - p) : std::strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return false;
    if (!end) break;
    p = end + 1;
  }
  return true;
}

// The image directory followed by the name; empty when the name is too long,
// leaves the directory, or does not fit the room.
std::string get_file_path(const LoadContext* ctx, const char* name) {
  if (!name || ctx->refused) return {};
  const size_t n = std::strlen(name);
  if (n == 0 || n > kMaxName || !inside(name)) return {};
  // The part of the prefix beyond the resource directory shares the room with the name: a rootpath
  // of 4 bytes and a name of 255 use 259 of the 512.
  if (ctx->length - ctx->base + int64_t(n) > kRoom) return {};
  return std::string(ctx->dir, size_t(ctx->length)) + name;
}

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// For a texture with a slot waiting, the name goes straight into it. Otherwise it waits in
// filename, replacing an earlier one, until a position arrives or the entity is cleared.
void take_filename(const char* value) {
  char* name = copy_text(value);
  if (!name) return;
  if (g_entity.type == RESOURCE_TYPE_TEXTURE && g_entity.pending_pos >= 0) {
    kx_free(g_entity.pieces[g_entity.pending_pos]);
    g_entity.pieces[g_entity.pending_pos] = name;
    g_entity.pending_pos = -1;
    return;
  }
  kx_free(g_entity.filename);
  g_entity.filename = name;
}

// Pairs a texture's file names with slots in either order: a name already waiting moves into the
// slot, or else the slot is remembered for the next name. Since the type is tested first, "type"
// has to come before "pos".
void take_pos(const char* value) {
  if (g_entity.type != RESOURCE_TYPE_TEXTURE) return;
  // Exactly one digit from 0 to 8; "12" fails on its second character, and an empty value fails
  // before that character is read.
  const bool valid = value[0] >= '0' && value[0] <= '8' && value[1] == 0;
  if (valid) {
    const int pos = value[0] - '0';
    if (g_entity.filename) {
      kx_free(g_entity.pieces[pos]);
      g_entity.pieces[pos] = g_entity.filename;
      g_entity.filename = nullptr;
      g_entity.pending_pos = -1;
    } else {
      g_entity.pending_pos = pos;
    }
    return;
  }
  // A position that is not valid still uses up the waiting name, so the name can't be paired with
  // a later position.
  if (!g_entity.filename) return;
  if (g_entity.pending_pos >= 0) {
    kx_free(g_entity.pieces[g_entity.pending_pos]);
    g_entity.pieces[g_entity.pending_pos] = g_entity.filename;
    g_entity.pending_pos = -1;
  } else {
    kx_free(g_entity.filename);
  }
  g_entity.filename = nullptr;
}

// Stores one attribute in the shared entity, where values gather until the end tag builds the
// object. Unknown names are ignored, and a repeated scalar attribute overwrites the earlier value.
void read_entity_attribute(const char* name, const char* value) {
  ResourceEntity& e = g_entity;
  if (is(name, "type")) {
    static const struct {
      const char* word;
      int32_t type;
    } kTypes[] = {{"bitmap", 1}, {"canvas", 2}, {"font", 3}, {"logfont", 4}, {"pen", 5},
                  {"brush", 6},  {"texture", 7}, {"textenv", 9}, {"custom", 10}};
    for (const auto& t : kTypes)
      if (is(value, t.word)) {
        e.type = t.type;
        if (t.type == RESOURCE_TYPE_TEXTURE) e.pending_pos = -1;
      }
  } else if (is(name, "filename")) {
    take_filename(value);
  } else if (is(name, "mode")) {
    e.mode = is(value, "single") ? 0 : is(value, "multiple") ? 1 : 2;
  } else if (is(name, "style") || is(name, "hatch_style")) {
    static const struct {
      const char* word;
      int32_t style;
      bool grid;
    } kStyles[] = {{"3grid_h", 1, true}, {"3grid_v", 2, true}, {"5grid_h", 3, true}, {"5grid_v", 4, true},
                   {"9grid", 5, true},   {"solid", 257, false}, {"dash", 258, false}};
    for (const auto& s : kStyles) {
      // Grid styles count only under "style", while line styles are taken from both names:
      // hatch_style "dash" sets line_style, but hatch_style "9grid" changes nothing.
      if (!is(value, s.word) || (s.grid && !is(name, "style"))) continue;
      (s.grid ? e.grid_style : e.line_style) = s.style;
    }
  } else if (is(name, "pos")) {
    take_pos(value);
  } else if (is(name, "height")) {
    e.height = kx_atoi(value);
  } else if (is(name, "width")) {
    e.width = kx_atoi(value);
  } else if (is(name, "weight")) {
    e.weight = kx_atoi(value);
  } else if (is(name, "color")) {
    e.color = kx_hexstr_2_int(value, int(std::strlen(value)));
  } else if (is(name, "bgcolor")) {
    e.bgcolor = kx_hexstr_2_int(value, int(std::strlen(value)));
  } else if (is(name, "align")) {
    // A word that is not one of the three is read as a number, so "2" means the same as "right".
    e.align = is(value, "left") ? 0 : is(value, "center") ? 1 : is(value, "right") ? 2 : kx_atoi(value);
  } else if (is(name, "linespace")) {
    e.line_space = kx_atoi(value);
  } else if (is(name, "zoom_mode")) {
    // Another word leaves the mode as it was. With mode 0 a picture keeps its loaded size even
    // when width and height are given.
    if (is(value, "stretch")) e.zoom_mode = 1;
    if (is(value, "spread")) e.zoom_mode = 2;
  }
}

// The target size of a picture of w x h, or false to leave it as loaded
// (also for a side larger than any picture the loaders take).
bool target_size(int w, int h, int* tw, int* th) {
  const ResourceEntity& e = g_entity;
  // The sum is taken in 64 bits so that two large values can't overflow. A side that is not
  // positive keeps the picture's own length: width 100 alone turns 40 x 30 into 100 x 30, without
  // keeping the proportions.
  if (int64_t(e.width) + e.height < 1 || (e.width == w && e.height == h)) return false;
  if (e.width > KX_IMAGE_MAX_SIDE || e.height > KX_IMAGE_MAX_SIDE) return false;
  *tw = e.width > 0 ? e.width : w;
  *th = e.height > 0 ? e.height : h;
  return true;
}

// Bytes per row times rows, multiplied in 64 bits and capped at INT32_MAX because a resource's
// size is 32 bits.
int32_t pixel_bytes(const KX_BITMAP* b) {
  const int64_t n = int64_t(get_bitmap_mem_pitch(b)) * get_bitmap_height(b);
  return n > INT32_MAX ? INT32_MAX : int32_t(n);
}

// Loads the picture and, when a target size applies, replaces it by a resized one. A failed resize
// gives null, not the picture at its loaded size; only a failed load is recorded as a miss.
void* make_bitmap(const LoadContext* ctx, int32_t* size) {
  const std::string path = get_file_path(ctx, g_entity.filename);
  if (path.empty()) return nullptr;
  KX_BITMAP* b = load_bitmap(path.c_str(), 0);
  if (!b) {
    resource_record_miss("image:" + path);
    return nullptr;
  }
  int w = 0, h = 0;
  if (target_size(b->width, b->height, &w, &h)) {
    if (g_entity.zoom_mode == 1) {
      KX_BITMAP* s = stretch_bitmap(b, w, h);
      destroy_bitmap(b);
      b = s;
    } else if (g_entity.zoom_mode == 2) {
      const KX_SIZE wh{w, h};
      // Spreading paints onto a temporary canvas of the target size, then copies the result into a
      // bitmap with the source's depth and color type.
      CANVAS* c = create_custom_canvas(&wh, get_canvas_depth(nullptr), 3);
      KX_BITMAP* out = c ? create_bitmap(w, h, get_bitmap_depth(b)) : nullptr;
      if (out) {
        out->color_type = b->color_type;
        blend_fill_bitmap_to_canvas(c, b, nullptr, nullptr, 255, 7);
        copy_bitmap(out, c->bitmap, nullptr, nullptr);
      }
      destroy_canvas(c);
      destroy_bitmap(b);
      b = out;
    }
  }
  if (b) *size = pixel_bytes(b);
  return b;
}

void* make_canvas(const LoadContext* ctx, int32_t* size) {
  const std::string path = get_file_path(ctx, g_entity.filename);
  if (path.empty()) return nullptr;
  CANVAS* c = create_canvas_from_file(path.c_str(), 0, 3);
  if (!c || !c->bitmap) {
    resource_record_miss("image:" + path);
    destroy_canvas(c);
    return nullptr;
  }
  int w = 0, h = 0;
  if (target_size(c->bitmap->width, c->bitmap->height, &w, &h)) {
    CANVAS* out = nullptr;
    if (g_entity.zoom_mode == 1) {
      out = stretch_canvas(c, w, h);
    } else if (g_entity.zoom_mode == 2) {
      const KX_SIZE wh{w, h};
      out = create_custom_canvas(&wh, get_canvas_depth(c), 3);
      if (out) blend_fill_canvas(out, c, nullptr, nullptr, 255, 7);
    }
    // In the other modes out is still null and the loaded canvas must stay, so the swap happens
    // only where a resize was tried.
    if (g_entity.zoom_mode == 1 || g_entity.zoom_mode == 2) {
      destroy_canvas(c);
      c = out;
    }
  }
  if (!c || !c->bitmap) {
    destroy_canvas(c);
    return nullptr;
  }
  *size = pixel_bytes(c->bitmap);
  return c;
}

// Single mode reads just slot 0, so its file name needs pos "0"; a name without a position stays
// in filename and is not used. The other modes start with an empty grid and fill it slot by slot.
void* make_texture(const LoadContext* ctx, int32_t* size) {
  TEXTURE* t = nullptr;
  if (g_entity.mode == 0) {
    const std::string path = get_file_path(ctx, g_entity.pieces[0]);
    if (path.empty()) return nullptr;
    t = create_texture(path.c_str(), g_entity.grid_style);
  } else {
    t = create_texture_ex(g_entity.grid_style);
    const int style = g_entity.grid_style;
    // Styles 1 and 2 have three pieces, 3 and 4 five, 5 nine. For "5grid_v", style 4, slots 0 to 4
    // are loaded and a name in slot 7 is ignored.
    const int pieces = style == 1 || style == 2 ? 3 : style == 3 || style == 4 ? 5 : style == 5 ? 9 : 0;
    for (int i = 0; t && i < pieces; ++i) {
      const std::string path = get_file_path(ctx, g_entity.pieces[i]);
      // A slot without a usable path is passed over, and the texture is still returned.
      if (!path.empty()) texture_add_grid_from_file(t, path.c_str(), i);
    }
  }
  if (t) {
    const int64_t n = get_texture_size(t);
    *size = n > INT32_MAX ? INT32_MAX : int32_t(n);
  }
  return t;
}

// Builds the object that the collected attributes describe and hands it to the caller, or null for
// an unknown type or a failure. Only bitmaps, canvases and textures report a size; the rest count
// as 0 bytes.
void* make_object(const LoadContext* ctx, int32_t* size) {
  const ResourceEntity& e = g_entity;
  *size = 0;
  switch (e.type) {
    case RESOURCE_TYPE_BITMAP: return make_bitmap(ctx, size);
    case RESOURCE_TYPE_CANVAS: return make_canvas(ctx, size);
    case RESOURCE_TYPE_FONT: {
      // Width serves as a yes-or-no flag here, as it does for a logfont; a textenv takes the same
      // argument from weight. The logfont is only needed to create the font and is destroyed
      // afterwards.
      KX_LOGFONT* lf = create_logfont(e.height, e.width != 0, "");
      ZP_FONT* font = lf ? create_font(lf) : nullptr;
      destroy_logfont(lf);
      return font;
    }
    case RESOURCE_TYPE_LOGFONT: return create_logfont(e.height, e.width != 0, "");
    case RESOURCE_TYPE_PEN: return create_pen(e.color, e.width, e.line_style);
    case RESOURCE_TYPE_BRUSH: return create_brush(e.color, e.line_style, nullptr);
    case RESOURCE_TYPE_TEXTURE: return make_texture(ctx, size);
    case RESOURCE_TYPE_TEXTENV: {
      // Forces the top byte to FF whatever the file says: 80123456 becomes FF123456.
      const uint32_t text = (e.color & 0xFFFFFF) | 0xFF000000u, back = (e.bgcolor & 0xFFFFFF) | 0xFF000000u;
      TEXTENV* env = nullptr;
      // Without a positive height no logfont is made and null is passed in its place.
      if (e.height >= 1) {
        KX_LOGFONT* lf = create_logfont(e.height, e.weight != 0, "");
        if (lf) env = create_textenv_ex(lf, text, back, 0, e.align);
        destroy_logfont(lf);
      } else {
        env = create_textenv(nullptr, text, back, 0, e.align);
      }
      if (env && e.line_space >= 1) set_textenv_linespace(env, e.line_space);
      return env;
    }
    default: return nullptr;
  }
}

// The array holds names and values in turn, count pairs in all. If a name occurs twice, the last
// value wins.
const char* attribute(const char** attrs, int32_t count, const char* name) {
  const char* found = nullptr;
  for (int32_t i = 0; i < count; ++i)
    if (is(attrs[2 * i], name)) found = attrs[2 * i + 1];
  return found;
}

// Turns an opening tag into the node that nested elements receive as their parent. An element that
// can't be used leaves the node null, which makes the elements below it be skipped too, while the
// 0 returned each time lets reading go on.
int element_start_proc(void* user_data, void* parent_node, int32_t parent_code, int32_t, const char* name,
                       const char** attrs, int32_t count, void** node, int32_t* code) {
  auto* ctx = static_cast<LoadContext*>(user_data);
  *node = nullptr;
  *code = 0;
  if (is(name, "resources")) {
    // The rootpath is honoured only as the first attribute and when not empty.
    if (count > 0 && is(attrs[0], "rootpath") && attrs[1][0]) {
      const char* root = attrs[1];
      const size_t n = std::strlen(root);
      // Refused, never cut: a directory other than the one named would be read.
      if (!inside(root) || ctx->length - ctx->base + int64_t(n) + 1 > kRoom) {
        // From here on get_file_path gives no path, so no picture is loaded, but pens, brushes and
        // fonts still are. The load then ends with an error.
        ctx->refused = true;
      } else {
        std::memcpy(ctx->dir + ctx->length, root, n);
        ctx->length += int32_t(n);
        // The slash was counted in the room test above, and the buffer has one more byte for the
        // terminator.
        if (ctx->dir[ctx->length - 1] != '/') ctx->dir[ctx->length++] = '/';
        ctx->dir[ctx->length] = 0;
      }
    }
    *node = resourcemanager_root();
    *code = kResources;
  } else if (is(name, "res")) {
    *code = kRes;
    auto* parent = static_cast<RESOURCE*>(parent_node);
    const char* id = attribute(attrs, count, "id");
    const char* mode = attribute(attrs, count, "loadmode");
    if (!parent || (parent_code != kResources && parent_code != kRes) || !id) return 0;
    // An existing child of that name is reused, so several files can add to the same branch and
    // loading a file again makes no duplicates.
    RESOURCE* r = get_child_resource(parent, id);
    if (!r) {
      r = resourcemanager_create_resource(id);
      if (!r) return 0;
      if (resourcemanager_add_resource_child(parent, r) != 0) {
        resourcemanager_destroy_resource(r);
        return 0;
      }
    }
    // Below a shared parent everything is shared, whatever its loadmode. Each load that names a
    // shared resource adds one user: after two loads the count is 2, and two calls to destroy are
    // needed to release it.
    if (parent->shared) {
      r->shared = 1;
      ++r->ref_count;
    } else {
      r->shared = mode && is(mode, "share") ? 1 : 0;
      if (r->shared) ++r->ref_count;
    }
    *node = r;
  } else if (is(name, "entity") || is(name, "attribute")) {
    *code = is(name, "entity") ? kEntity : kAttribute;
    if (!parent_node || parent_code == 0) return 0;
    // An "attribute" element writes into the same entity as the "entity" around it, and passes the
    // resource on as its own node.
    for (int32_t i = 0; i < count; ++i) read_entity_attribute(attrs[2 * i], attrs[2 * i + 1]);
    *node = parent_node;
  }
  return 0;
}

int element_end_proc(void* user_data, void* node, int32_t code, int32_t, const char*) {
  if (code != kEntity) return 0;
  auto* ctx = static_cast<LoadContext*>(user_data);
  auto* r = static_cast<RESOURCE*>(node);
  // A shared resource that already has an object keeps it, so pointers held by earlier users stay
  // valid. An unshared one is replaced, but only once the new object exists.
  if (r && (!r->object || !r->shared)) {
    int32_t size = 0;
    if (void* object = make_object(ctx, &size)) {
      // The users counted by this and earlier loads stay counted.
      const int32_t users = r->ref_count;
      resourcemanager_set_resource_ex(r, object, g_entity.type, size);
      r->ref_count = users;
    }
  }
  // Runs even when nothing was built, so that one entity's attributes don't carry over into the
  // next.
  clear_entity();
  return 0;
}

int element_value_proc(void*, void*, int32_t, int32_t, const char*) { return 0; }

}  // namespace

int load_resource_from_xmlfile(const char* path) {
  if (!path) return 1;
  if (!kx_file_exist(path)) {
    resource_record_miss(std::string("file:") + path);
    return 1;
  }
  const char* res_dir = get_resource_path();
  if (!res_dir || !resourcemanager_root()) return 1;
  LoadContext ctx{};
  const size_t n = std::strlen(res_dir);
  // Room for the directory, a slash it may lack, kRoom bytes and the terminator.
  ctx.dir = graphic_alloc_zeroed<char>(n + 1 + kRoom + 1);
  if (!ctx.dir) return 1;
  std::memcpy(ctx.dir, res_dir, n);
  ctx.length = int32_t(n);
  if (n == 0 || ctx.dir[n - 1] != '/') ctx.dir[ctx.length++] = '/';
  // Taken after the slash, so the directory's own length is not charged against kRoom.
  ctx.base = ctx.length;
  clear_entity();
  XML_SERVICE* reader = create_xml_service();
  int rc = 1;
  if (reader) {
    rc = read_xml_file_ex(reader, path, int32_t(std::strlen(path)), &ctx, element_start_proc, element_end_proc,
                          element_value_proc) == XML_READ_OK
             ? 0
             : 2;
    destroy_xml_service(reader);
  }
  // A read that stops inside an entity never reaches its end tag; the names collected so far are
  // freed here.
  clear_entity();
  kx_free(ctx.dir);
  // A refused rootpath turns an otherwise successful read into 2. Other failures keep their own
  // code.
  return rc == 0 && ctx.refused ? 2 : rc;
}
