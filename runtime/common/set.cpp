/*
 * Keeps ordered sets and maps in red-black trees whose nodes, and whose map pairs, are blocks from
 * two shared pools. The functions that work on a tree wrap the caller's kx_set in a short-lived
 * Tree holding only pointers to it, so all lasting state sits in the kx_set and its nodes. Maps
 * use the same tree: an element is then a kx_pair, and map_comparator stored as the set's
 * comparator marks the map. The set pool has to exist before an insert, and the map pool too
 * before a map insert.
 */
#include "runtime/common/set.h"

#include <type_traits>
#include <utility>

#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"

// compare_key casts a kx_set pointer back to the kx_map around it, which relies on a first member
// sharing its object's address.
static_assert(std::is_standard_layout_v<kx_map>, "a map's set is its first member");

kx_slab* gp_setslab = nullptr;
kx_slab* gp_mapslab = nullptr;

namespace {

thread_local kx_compare_fn t_key_comparator = nullptr;

// The comparator's address is the type tag, so map_comparator must reach set_init through map_init
// alone: compare_key would read _key_comp behind a plain set.
inline bool is_map(const kx_set* s) { return s->_comp_fun == map_comparator; }

// Compares a search key with a stored element: for a map the key is a raw
// key and the element a pair.
inline int compare_key(const kx_set* s, const void* key, const void* data) {
  if (is_map(s)) {
    auto* m = reinterpret_cast<const kx_map*>(s);
    return m->_key_comp(key, static_cast<const kx_pair*>(data)->_key);
  }
  return s->_comp_fun(key, data);
}

inline const void* key_of(const kx_set* s, const void* element) {
  return is_map(s) ? static_cast<const kx_pair*>(element)->_key : element;
}

// A view over one kx_set. root, leftmost and rightmost return the sentinel's own links by
// reference, so assigning to them edits the set. For the same reason nil_ must not be written as
// if it were a leaf: setting its _parent would replace the root.
class Tree {
 public:
  explicit Tree(kx_set* s) : s_(s), nil_(&s->_set_nil) {}

  t_set_node*& root() { return nil_->_parent; }
  t_set_node*& leftmost() { return nil_->_left; }
  t_set_node*& rightmost() { return nil_->_right; }

  t_set_node* find(const void* key) {
    t_set_node* x = root();
    while (x != nil_) {
      int c = compare_key(s_, key, x->_data);
      if (c == 0) return x;
      x = c < 0 ? x->_left : x->_right;
    }
    return nil_;
  }

  // Walks down to the free place below y, with c keeping the side of the last comparison. An equal
  // key returns before a node is taken, so the tree is unchanged.
  int insert(const void* key, void* element) {
    t_set_node* y = nil_;
    t_set_node* x = root();
    int c = 0;
    while (x != nil_) {
      y = x;
      c = compare_key(s_, key, x->_data);
      if (c == 0) return kx::DUPLICATE_KEY;
      x = c < 0 ? x->_left : x->_right;
    }
    t_set_node* z = nullptr;
    if (int rc = mpool_get_slip(gp_setslab, &z)) return kx::pass_up(rc);
    *z = t_set_node{element, nil_, y, nil_, KX_RB_RED};
    if (y == nil_) {
      root() = z;
      leftmost() = z;
      rightmost() = z;
    } else if (c < 0) {
      y->_left = z;
      if (y == leftmost()) leftmost() = z;
    } else {
      y->_right = z;
      if (y == rightmost()) rightmost() = z;
    }
    insert_fixup(z);
    ++s_->_size;
    return 0;
  }

  // Unlinks z. Its successor's node (not element) takes z's place when z has
  // two children, so every other iterator stays valid.
  void erase(t_set_node* z) {
    // y is the node that leaves its position, x the child that moves up into it, possibly nil_,
    // and x_parent the parent x ends up with.
    t_set_node* y = z;
    t_set_node* x;
    t_set_node* x_parent;
    if (y->_left == nil_) {
      x = y->_right;
    } else if (y->_right == nil_) {
      x = y->_left;
    } else {
      y = y->_right;
      while (y->_left != nil_) y = y->_left;
      x = y->_right;
    }
    if (y != z) {
      z->_left->_parent = y;
      y->_left = z->_left;
      if (y != z->_right) {
        x_parent = y->_parent;
        if (x != nil_) x->_parent = y->_parent;
        y->_parent->_left = x;
        y->_right = z->_right;
        z->_right->_parent = y;
      } else {
        x_parent = y;
      }
      replace_child(z, y);
      y->_parent = z->_parent;
      // y takes z's colour along with its place. z is left with the colour that vanished from y's
      // old position, which the test for erase_fixup needs.
      std::swap(y->_color, z->_color);
      y = z;
    } else {
      x_parent = y->_parent;
      if (x != nil_) x->_parent = y->_parent;
      replace_child(z, x);
      // A node with two children is neither first nor last, so only this branch updates the links.
      // If z was the sole node, its parent is nil_ and both links return to the sentinel.
      if (leftmost() == z) leftmost() = z->_right == nil_ ? z->_parent : minimum(x);
      if (rightmost() == z) rightmost() = z->_left == nil_ ? z->_parent : maximum(x);
    }
    if (y->_color != KX_RB_RED) erase_fixup(x, x_parent);
    --s_->_size;
  }

  // Without a right subtree it climbs until it comes up from a left child; from the last node the
  // climb passes the root and gives nil_.
  t_set_node* next(t_set_node* x) {
    if (x == nil_) return nil_;
    if (x->_right != nil_) return minimum(x->_right);
    t_set_node* y = x->_parent;
    while (y != nil_ && x == y->_right) {
      x = y;
      y = y->_parent;
    }
    return y;
  }

  // Frees blocks without rebalancing or resetting the header links, so make_empty has to follow.
  int clear(t_set_node* x, bool free_pairs) {
    while (x != nil_) {
      t_set_node* left = x->_left;
      t_set_node* right = x->_right;
      if (free_pairs)
        if (int rc = mpool_free_slip(gp_mapslab, x->_data)) return kx::pass_up(rc);
      if (int rc = mpool_free_slip(gp_setslab, x)) return kx::pass_up(rc);
      if (int rc = clear(left, free_pairs)) return rc;
      x = right;  // the right subtree iteratively: depth stays O(log n)
    }
    return 0;
  }

 private:
  t_set_node* minimum(t_set_node* x) {
    while (x->_left != nil_) x = x->_left;
    return x;
  }
  t_set_node* maximum(t_set_node* x) {
    while (x->_right != nil_) x = x->_right;
    return x;
  }
  bool is_red(t_set_node* x) { return x != nil_ && x->_color == KX_RB_RED; }

  // Puts `with` where `old` hangs from its parent (or as the root).
  void replace_child(t_set_node* old, t_set_node* with) {
    // The root is tested first because its parent is the sentinel, whose _left and _right are the
    // first and last node, not child links.
    if (root() == old)
      root() = with;
    else if (old->_parent->_left == old)
      old->_parent->_left = with;
    else
      old->_parent->_right = with;
  }

  void rotate_left(t_set_node* x) {
    t_set_node* y = x->_right;
    x->_right = y->_left;
    if (y->_left != nil_) y->_left->_parent = x;
    y->_parent = x->_parent;
    replace_child(x, y);
    y->_left = x;
    x->_parent = y;
  }

  void rotate_right(t_set_node* x) {
    t_set_node* y = x->_left;
    x->_left = y->_right;
    if (y->_right != nil_) y->_right->_parent = x;
    y->_parent = x->_parent;
    replace_child(x, y);
    y->_right = x;
    x->_parent = y;
  }

  // Repairs a red node under a red parent. Inserting 1, 2, 3 leaves red 3 below red 2, so 2 turns
  // black, 1 red, and a left rotation puts 2 on top. Adding 4 finds 3 and 1 both red: they turn
  // black, and 2 turns red, then black again as the root.
  void insert_fixup(t_set_node* z) {
    while (z != root() && is_red(z->_parent)) {
      t_set_node* xp = z->_parent;
      t_set_node* xpp = xp->_parent;
      if (xp == xpp->_left) {
        t_set_node* y = xpp->_right;
        if (is_red(y)) {
          xp->_color = KX_RB_BLACK;
          y->_color = KX_RB_BLACK;
          xpp->_color = KX_RB_RED;
          z = xpp;
        } else {
          if (z == xp->_right) {
            z = xp;
            rotate_left(z);
            xp = z->_parent;
          }
          xp->_color = KX_RB_BLACK;
          xpp->_color = KX_RB_RED;
          rotate_right(xpp);
        }
      } else {
        t_set_node* y = xpp->_left;
        if (is_red(y)) {
          xp->_color = KX_RB_BLACK;
          y->_color = KX_RB_BLACK;
          xpp->_color = KX_RB_RED;
          z = xpp;
        } else {
          if (z == xp->_left) {
            z = xp;
            rotate_right(z);
            xp = z->_parent;
          }
          xp->_color = KX_RB_BLACK;
          xpp->_color = KX_RB_RED;
          rotate_left(xpp);
        }
      }
    }
    root()->_color = KX_RB_BLACK;
  }

  // x may be the nil leaf; its parent is carried in x_parent so that the
  // sentinel's own links are never written as a leaf's.
  void erase_fixup(t_set_node* x, t_set_node* x_parent) {
    // Paths through x are one black node short. With 2 over 1 and 3, all black, erasing 1 paints 3
    // red and moves x up to 2, the root, where the loop ends because the whole tree is now equally
    // short.
    while (x != root() && !is_red(x)) {
      // x may be nil_, yet this finds the right side: the sibling subtree has the extra black
      // node, so it can't be nil_ too.
      if (x == x_parent->_left) {
        t_set_node* w = x_parent->_right;
        if (is_red(w)) {
          w->_color = KX_RB_BLACK;
          x_parent->_color = KX_RB_RED;
          rotate_left(x_parent);
          w = x_parent->_right;
        }
        if (!is_red(w->_left) && !is_red(w->_right)) {
          w->_color = KX_RB_RED;
          x = x_parent;
          x_parent = x_parent->_parent;
        } else {
          // The final rotation needs w's outer child red; if just the inner one is, a rotation at
          // w brings a red node outside.
          if (!is_red(w->_right)) {
            w->_left->_color = KX_RB_BLACK;
            w->_color = KX_RB_RED;
            rotate_right(w);
            w = x_parent->_right;
          }
          // w takes over the place and colour of x_parent, and x's side gains a black node, so
          // nothing above has to change.
          w->_color = x_parent->_color;
          x_parent->_color = KX_RB_BLACK;
          if (w->_right != nil_) w->_right->_color = KX_RB_BLACK;
          rotate_left(x_parent);
          break;
        }
      } else {
        t_set_node* w = x_parent->_left;
        if (is_red(w)) {
          w->_color = KX_RB_BLACK;
          x_parent->_color = KX_RB_RED;
          rotate_right(x_parent);
          w = x_parent->_left;
        }
        if (!is_red(w->_right) && !is_red(w->_left)) {
          w->_color = KX_RB_RED;
          x = x_parent;
          x_parent = x_parent->_parent;
        } else {
          if (!is_red(w->_left)) {
            w->_right->_color = KX_RB_BLACK;
            w->_color = KX_RB_RED;
            rotate_left(w);
            w = x_parent->_left;
          }
          w->_color = x_parent->_color;
          x_parent->_color = KX_RB_BLACK;
          if (w->_left != nil_) w->_left->_color = KX_RB_BLACK;
          rotate_right(x_parent);
          break;
        }
      }
    }
    if (x != nil_) x->_color = KX_RB_BLACK;
  }

  kx_set* s_;
  t_set_node* nil_;
};

// The sentinel points to itself and the nodes point to it by address, so a kx_set must not be
// copied or moved once set up.
void make_empty(kx_set* s) {
  s->_size = 0;
  s->_set_nil = t_set_node{nullptr, &s->_set_nil, &s->_set_nil, &s->_set_nil, KX_RB_BLACK};
}

}  // namespace

// ---- sets ----

int set_alloctor_init() {
  if (gp_setslab) return 0;
  return kx::pass_up(mpool_create_slab(sizeof(t_set_node), 4096, 0, &gp_setslab));
}

int set_alloctor_uninit() {
  int rc = gp_setslab ? mpool_destory_slab(gp_setslab) : 0;
  gp_setslab = nullptr;
  return rc;
}

kx_set* set_init(kx_set* set, kx_compare_fn comparator) {
  set->_comp_fun = comparator;
  make_empty(set);
  return set;
}

uint32_t set_size(const kx_set* set) { return set ? set->_size : 0; }

int set_insert_node(kx_set* set, void* element) {
  return Tree(set).insert(key_of(set, element), element);
}

int set_find_iterator(kx_set* set, const void* key, t_set_node** node) {
  *node = Tree(set).find(key);
  return 0;
}

int set_find_node(kx_set* set, const void* key, void** element) {
  *element = Tree(set).find(key)->_data;  // the sentinel's data is null
  return 0;
}

int set_erase_node(kx_set* set, const void* key) {
  t_set_node* node = Tree(set).find(key);
  if (node == &set->_set_nil) return kx::KEY_NOT_FOUND;
  return set_erase_iterator(set, node);
}

// The node goes back to the pool, so a loop that erases has to call successor() beforehand.
int set_erase_iterator(kx_set* set, t_set_node* node) {
  if (node == &set->_set_nil) return kx::ERASE_AT_END;
  Tree(set).erase(node);
  return kx::pass_up(mpool_free_slip(gp_setslab, node));
}

uint32_t set_erase_it_without_free(kx_set* set, t_set_node* node) {
  if (node != &set->_set_nil) Tree(set).erase(node);
  return set->_size;
}

int set_clear(kx_set* set) {
  Tree tree(set);
  int rc = tree.clear(tree.root(), is_map(set));
  make_empty(set);
  return rc;
}

t_set_node* successor(kx_set* set, t_set_node* node) { return Tree(set).next(node); }

// ---- maps ----

int map_alloctor_init() {
  if (gp_mapslab) return 0;
  return kx::pass_up(mpool_create_slab(sizeof(kx_pair), 2048, 0, &gp_mapslab));
}

int map_alloctor_uninit() {
  int rc = gp_mapslab ? mpool_destory_slab(gp_mapslab) : 0;
  gp_mapslab = nullptr;
  return rc;
}

// Tree doesn't call this, as compare_key uses _key_comp for maps. A direct call needs an earlier
// map insert, find or erase by key on the same thread to set t_key_comparator.
int map_comparator(const void* a, const void* b) {
  return t_key_comparator(static_cast<const kx_pair*>(a)->_key, static_cast<const kx_pair*>(b)->_key);
}

kx_map* map_init(kx_map* map, kx_compare_fn key_comparator) {
  set_init(&map->_set, map_comparator);
  map->_key_comp = key_comparator;
  return map;
}

uint32_t map_size(const kx_map* map) { return map ? map->_set._size : 0; }

// The pair is copied into a pool block, so the caller's kx_pair may be a temporary, but the key it
// points at must stay valid while the entry exists. A duplicate key leaves the old value in place.
int map_insert_node(kx_map* map, const kx_pair* pair) {
  kx_pair* block = nullptr;
  if (int rc = mpool_get_slip(gp_mapslab, &block)) return kx::pass_up(rc);
  *block = *pair;
  t_key_comparator = map->_key_comp;
  int rc = Tree(&map->_set).insert(block->_key, block);
  if (rc) mpool_free_slip(gp_mapslab, block);
  return rc;
}

// A null *value means a missing key or a stored null; map_find_iterator tells them apart.
int map_find_node(kx_map* map, const void* key, void** value) {
  t_key_comparator = map->_key_comp;
  t_set_node* node = Tree(&map->_set).find(key);
  *value = node == map_end(map) ? nullptr : map_pair(node)->_value;
  return 0;
}

int map_find_iterator(kx_map* map, const void* key, t_set_node** node) {
  t_key_comparator = map->_key_comp;
  *node = Tree(&map->_set).find(key);
  return 0;
}

int map_erase_node(kx_map* map, const void* key) {
  t_key_comparator = map->_key_comp;
  t_set_node* node = Tree(&map->_set).find(key);
  if (node == map_end(map)) return kx::KEY_NOT_FOUND;
  return map_erase_iterator(map, node);
}

int map_erase_iterator(kx_map* map, t_set_node* node) {
  if (node == map_end(map)) return kx::ERASE_AT_END;
  void* pair = node->_data;
  Tree(&map->_set).erase(node);
  if (int rc = mpool_free_slip(gp_setslab, node)) return kx::pass_up(rc);
  return kx::pass_up(mpool_free_slip(gp_mapslab, pair));
}

int map_clear(kx_map* map) { return set_clear(&map->_set); }
