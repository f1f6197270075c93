/*
 * Builds, searches and tears down the tree of named resources hung on the module's manager. Each
 * RESOURCE and its tree node point at each other: the node's data leads to the resource, and the
 * resource's node leads back. A resource starts detached, gets its object through
 * resourcemanager_set_resource_ex, and enters the tree through resourcemanager_add_resource_child.
 * The manager's total_size follows the sizes of resources reachable from the root, so attaching,
 * detaching and resizing adjust it by the difference. Except for the list of missed look-ups, the
 * state here takes no lock.
 */
#include "toolkit/resource/resource.h"

#include <cstring>
#include <mutex>

#include "runtime/common/mempool.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/font/logfont.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/graphic/pen_brush.h"
#include "toolkit/graphic/texture.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/widget/eui_mtree.h"

namespace {

RESOURCE_MANAGER* manager() { return get_module_resource_manager(); }

RESOURCE* resource_of(const EUI_MTREE_NODE* node) { return static_cast<RESOURCE*>(eui_mtree_get_data(node)); }

// The type alone picks the destructor, so it must describe the object it was stored with. A custom
// object stays with its caller, and a type outside the list is released as a plain memory block.
void destroy_object(void* object, int type) {
  if (!object) return;
  switch (type) {
    case RESOURCE_TYPE_BITMAP: destroy_bitmap(static_cast<KX_BITMAP*>(object)); break;
    case RESOURCE_TYPE_CANVAS: destroy_canvas(static_cast<CANVAS*>(object)); break;
    case RESOURCE_TYPE_FONT: destroy_font(static_cast<ZP_FONT*>(object)); break;
    case RESOURCE_TYPE_LOGFONT: destroy_logfont(static_cast<KX_LOGFONT*>(object)); break;
    case RESOURCE_TYPE_PEN: destroy_pen(static_cast<KX_PEN*>(object)); break;
    case RESOURCE_TYPE_BRUSH: destroy_brush(static_cast<KX_BRUSH*>(object)); break;
    case RESOURCE_TYPE_TEXTURE: destroy_texture(static_cast<TEXTURE*>(object)); break;
    case RESOURCE_TYPE_TEXTENV: destroy_textenv(static_cast<TEXTENV*>(object)); break;
    case RESOURCE_TYPE_CUSTOM: break;
    default: kx_free(object); break;
  }
}

// Destroys the object and the name; answers the former tree node.
EUI_MTREE_NODE* resource_uninit(RESOURCE* r) {
  destroy_object(r->object, r->type);
  r->object = nullptr;
  kx_free(r->name);
  r->name = nullptr;
  EUI_MTREE_NODE* node = r->node;
  r->node = nullptr;
  r->size = 0;
  r->ref_count = 0;
  return node;
}

// Sums in 64 bits over the node and its descendants; a node without a resource counts as 0 but its
// children are still visited.
int64_t get_subtree_resource_size(const EUI_MTREE_NODE* node) {
  if (!node) return 0;
  const RESOURCE* r = resource_of(node);
  int64_t size = r ? r->size : 0;
  for (const EUI_MTREE_NODE* c = eui_mtree_firstsub(node); c; c = eui_mtree_rightsibiling(c))
    size += get_subtree_resource_size(c);
  return size;
}

void add_total(int64_t delta) {
  if (RESOURCE_MANAGER* m = manager()) m->total_size = int32_t(int64_t(m->total_size) + delta);
}

// Frees a whole subtree, children before their parent. It leaves total_size alone, so a subtree
// that is still counted has to be detached first. It does nothing without a manager, which is why
// teardown clears the manager last.
void mtree_destroy(EUI_MTREE_NODE* node) {
  if (!manager() || !node) return;
  for (EUI_MTREE_NODE* c = eui_mtree_firstsub(node); c;) {
    // Read before the child goes, since its node no longer exists after the recursive call.
    EUI_MTREE_NODE* next = eui_mtree_rightsibiling(c);
    mtree_destroy(c);
    c = next;
  }
  if (RESOURCE* r = resource_of(node)) {
    // Reference counts below are not consulted: releasing a parent takes
    // its shared children too, so resource files keep those under shared
    // parents.
    resource_uninit(r);
    kx_free(r);
  }
  eui_mtree_destroy_node(node);
}

// A detached subtree keeps its own nodes, so having a node is not enough: the topmost one must be
// the manager's root.
bool in_tree(const RESOURCE* r) {
  const RESOURCE_MANAGER* m = manager();
  return m && r && r->node && eui_mtree_root(r->node) == m->tree->root;
}

RESOURCE* find_resource_by_list(const char* const* names, int count) {
  RESOURCE_MANAGER* m = manager();
  if (!m) return nullptr;
  // Checked before the walk, so that a null name neither reaches strcmp nor is recorded as a miss.
  for (int i = 0; i < count; ++i)
    if (!names[i]) return nullptr;
  EUI_MTREE_NODE* node = m->tree->root;
  for (int i = 0; i < count; ++i) {
    EUI_MTREE_NODE* found = nullptr;
    for (EUI_MTREE_NODE* c = eui_mtree_firstsub(node); c && !found; c = eui_mtree_rightsibiling(c)) {
      const RESOURCE* r = resource_of(c);
      if (r && r->name && std::strcmp(r->name, names[i]) == 0) found = c;
    }
    if (!found) {
      // The whole requested path is recorded, not just the level that failed: with "a" present but
      // "a/b" missing, a look-up of a, b, c records "a/b/c".
      std::string path;
      for (int k = 0; k < count; ++k) path += (k ? "/" : "") + std::string(names[k]);
      resource_record_miss(path);
      return nullptr;
    }
    node = found;
  }
  return resource_of(node);
}

char* copy_name(const char* name) {
  const size_t n = std::strlen(name);
  char* out = graphic_alloc_zeroed<char>(n + 1);
  if (out) std::memcpy(out, name, n);
  return out;
}

}  // namespace

int resourcemanager_init(int budget) {
  if (manager()) return RESOURCE_MANAGER_EXISTS;
  if (!_module) return RESOURCE_NO_MEMORY;
  eui_mtree_alloctor_init();
  auto* m = graphic_alloc_zeroed<RESOURCE_MANAGER>();
  auto* tree = graphic_alloc_zeroed<EUI_MTREE>();
  RESOURCE* root = resourcemanager_create_resource("*root*");
  // Every allocation failure ends here, before the manager is published, so a failed start leaves
  // nothing behind for manager() to return.
  if (!m || !tree || !root || eui_mtree_init(tree) != 0) {
    if (tree && tree->root) eui_mtree_uninit(tree);
    if (root) kx_free(root->name);
    kx_free(root);
    kx_free(tree);
    kx_free(m);
    return RESOURCE_NO_MEMORY;
  }
  eui_mtree_set_data(tree->root, root);
  root->node = tree->root;
  m->budget = budget;
  m->tree = tree;
  set_module_resource_manager(m);
  return 0;
}

// Releases the root's resource first, then cuts off and frees one child subtree at a time until
// none is left. Shared counts are ignored.
int resourcemanager_uninit() {
  RESOURCE_MANAGER* m = manager();
  if (!m) return 0;
  EUI_MTREE_NODE* root = m->tree->root;
  if (RESOURCE* r = resource_of(root)) {
    resource_uninit(r);
    kx_free(r);
    eui_mtree_set_data(root, nullptr);
  }
  while (EUI_MTREE_NODE* child = eui_mtree_firstsub(root)) {
    // Cutting the child off is what moves the loop on to the next first child.
    eui_mtree_remove(m->tree, child);
    mtree_destroy(child);
  }
  eui_mtree_uninit(m->tree);
  kx_free(m->tree);
  kx_free(m);
  set_module_resource_manager(nullptr);
  return 0;
}

// The new resource is detached and belongs to the caller until it is added to the tree. Null and
// empty names are refused.
RESOURCE* resourcemanager_create_resource(const char* name) {
  if (!name || !*name) return nullptr;
  auto* r = graphic_alloc_zeroed<RESOURCE>();
  if (!r) return nullptr;
  r->name = copy_name(name);
  if (!r->name) {
    kx_free(r);
    return nullptr;
  }
  return r;
}

// Replaces the object and destroys the former one, unless the same pointer is passed again. The
// user count restarts at 0, so a caller that wants to keep it must save and restore it.
int resourcemanager_set_resource_ex(RESOURCE* r, void* object, int type, int size) {
  if (!r) return -1;
  const int old = r->size;
  if (r->object != object) destroy_object(r->object, r->type);
  r->object = object;
  r->type = type;
  r->size = size;
  r->ref_count = 0;
  // Only the difference is booked: going from 100 to 250 bytes adds 150.
  if (in_tree(r)) add_total(int64_t(size) - old);
  return 0;
}

int resourcemanager_add_resource_child(RESOURCE* parent, RESOURCE* child) {
  RESOURCE_MANAGER* m = manager();
  if (!m || !parent || !in_tree(parent)) return -1;
  if (!child) return 0;
  if (child->node) {
    // Walks up from the new parent before anything is detached, so a refused move leaves the tree
    // unchanged. The root's own resource is refused here too, as it is above every parent.
    for (EUI_MTREE_NODE* n = parent->node; n; n = eui_mtree_parent(n))
      if (n == child->node) return -1;  // under itself: a cycle
    // Removal subtracts the subtree if it was counted and the code below adds it back, so a move
    // within the tree leaves the total the same.
    resourcemanager_remove_resource(child);
    eui_mtree_addchild(m->tree, parent->node, child->node);
    add_total(get_subtree_resource_size(child->node));
    return 0;
  }
  EUI_MTREE_NODE* node = eui_mtree_create_node(child);
  if (!node) return -1;
  child->node = node;
  eui_mtree_addchild(m->tree, parent->node, node);
  add_total(child->size);
  return 0;
}

int resourcemanager_remove_resource(RESOURCE* r) {
  RESOURCE_MANAGER* m = manager();
  if (!m) return -1;
  if (!r || !r->node || !eui_mtree_parent(r->node)) return 0;
  // Must be asked before the removal, after which the node no longer leads to the root. The
  // resource keeps its node and children and can be added again.
  const bool counted = in_tree(r);
  eui_mtree_remove(m->tree, r->node);
  if (counted) add_total(-get_subtree_resource_size(r->node));
  return 0;
}

int resourcemanager_destroy_resource(RESOURCE* r) {
  if (!r) return 0;
  // A shared resource goes only with its last user: a count of 2 drops to 1 and it stays, the next
  // call destroys it. An unshared one goes at once, whatever its count.
  if (r->shared) {
    r->ref_count = r->ref_count > 0 ? r->ref_count - 1 : 0;
    if (r->ref_count > 0) return 0;
  }
  if (r->node) {
    if (eui_mtree_parent(r->node)) resourcemanager_remove_resource(r);
    if (manager()) {
      mtree_destroy(r->node);
      return 0;
    }
  }
  resource_uninit(r);
  kx_free(r);
  return 0;
}

namespace {
std::mutex g_miss_lock;
std::vector<std::string> g_misses;
}  // namespace

void resource_record_miss(const std::string& what) {
#ifndef NDEBUG
  std::lock_guard<std::mutex> lock(g_miss_lock);
  // Repeated misses are stored again each time; the limit keeps the list from growing without end.
  if (g_misses.size() < 1000) g_misses.push_back(what);
#else
  (void)what;
#endif
}

std::vector<std::string> resource_missed_lookups() {
  std::lock_guard<std::mutex> lock(g_miss_lock);
  return g_misses;
}

void resource_clear_missed_lookups() {
  std::lock_guard<std::mutex> lock(g_miss_lock);
  g_misses.clear();
}

RESOURCE* get_resource1(const char* a) {
  const char* names[] = {a};
  return find_resource_by_list(names, 1);
}
RESOURCE* get_resource2(const char* a, const char* b) {
  const char* names[] = {a, b};
  return find_resource_by_list(names, 2);
}
RESOURCE* get_resource3(const char* a, const char* b, const char* c) {
  const char* names[] = {a, b, c};
  return find_resource_by_list(names, 3);
}
RESOURCE* get_resource4(const char* a, const char* b, const char* c, const char* d) {
  const char* names[] = {a, b, c, d};
  return find_resource_by_list(names, 4);
}
RESOURCE* get_resource5(const char* a, const char* b, const char* c, const char* d, const char* e) {
  const char* names[] = {a, b, c, d, e};
  return find_resource_by_list(names, 5);
}

// Looks at direct children only and records no miss, so a loader can probe for a name that may not
// exist yet.
RESOURCE* get_child_resource(RESOURCE* parent, const char* name) {
  if (!parent || !name || !in_tree(parent)) return nullptr;
  for (EUI_MTREE_NODE* c = eui_mtree_firstsub(parent->node); c; c = eui_mtree_rightsibiling(c)) {
    RESOURCE* r = resource_of(c);
    if (r && r->name && std::strcmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

void* get_resouece_data(const RESOURCE* r, int* type) {
  if (!r) return nullptr;
  if (type) *type = r->type;
  return r->object;
}

RESOURCE* resourcemanager_root() {
  RESOURCE_MANAGER* m = manager();
  return m ? resource_of(m->tree->root) : nullptr;
}
