/*
 * Keeps a list of cached files, ordered by last use, in an evm tree at the handle's path, one
 * fixed-size node per entry. The handle holds just the path and capacity; the entries are read
 * from the tree on each call. Child order is age order, with index 0 the oldest, so an entry
 * becomes the newest when its node is deleted and appended again.
 */
#include "app/data/movie_data_fifo.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "app/data/record_bytes.h"
#include "runtime/common/mempool.h"
#include "toolkit/ios_interface/paths.h"

using app_records::Reader;
using app_records::Tree;
using app_records::Writer;

namespace {

// strnlen returns size itself when it meets no zero byte, so a 256-byte field passes with at most
// 255 characters.
bool terminated(const char* s, uint32_t size) { return strnlen(s, size) < size; }

// Name, then path: 256 + 256 = 512 bytes, one node. decode reads in the same order, so the two
// must change together.
void encode(const movie_data_fifo_entry& e, uint8_t* out) {
  Writer w{out};
  w.text(e.name, sizeof e.name);
  w.text(e.path, sizeof e.path);
}

void decode(const uint8_t* in, movie_data_fifo_entry* e) {
  Reader r{in};
  r.text(e->name, sizeof e->name);
  r.text(e->path, sizeof e->path);
}

}  // namespace

int movie_data_fifo_create(movie_data_fifo** handle, const char* file_name) {
  if (!handle || !file_name) return 1624;
  *handle = nullptr;
  const char* tmp = get_temporary_path();
  if (!tmp) return -1;
  movie_data_fifo* h = nullptr;
  if (int rc = kx_malloc(sizeof(movie_data_fifo), &h)) return rc;
  std::memset(h, 0, sizeof *h);
  h->capacity = MOVIE_DATA_FIFO_CAPACITY;
  const int n = std::snprintf(h->path, sizeof h->path, "%s%s", tmp, file_name);
  // snprintf returns the length it needed, so 255 characters fit and 256 or more mean a cut path.
  if (n < 0 || static_cast<size_t>(n) >= sizeof h->path) {
    kx_free(h);
    return 1624;
  }
  *handle = h;
  return 0;
}

int movie_data_fifo_destroy(movie_data_fifo* handle) {
  if (handle) kx_free(handle);
  return 0;
}

int movie_data_fifo_set(movie_data_fifo* h, const movie_data_fifo_entry* entry, uint32_t* evicted,
                        movie_data_fifo_entry* evicted_entry) {
  if (!h || !entry || !evicted || !terminated(entry->name, sizeof entry->name) ||
      !terminated(entry->path, sizeof entry->path))
    return 1624;
  *evicted = 0;
  uint8_t bytes[MOVIE_DATA_FIFO_ENTRY_BYTES];
  Tree tree;
  if (int rc = tree.open(h->path)) return rc;
  std::vector<uint32_t> children;
  if (int rc = tree.children(&children)) return rc;
  if (!children.empty()) {
    for (size_t i = 0; i < children.size(); ++i) {
      movie_data_fifo_entry e{};
      if (int rc = tree.data(children[i], bytes, sizeof bytes)) return rc;
      decode(bytes, &e);
      if (std::strcmp(e.name, entry->name) == 0) {
        if (int rc = evm_delete_node(tree.id(), children[i])) return rc;
        // The vector must lose the node too, or the count below would evict one entry too many.
        children.erase(children.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
    // Room for the new entry: the oldest ones go.
    const uint32_t keep = h->capacity - 1;
    // With capacity 19, keep is 18. A new name on a full list finds 19 children, drops 1 and
    // appends to 19 again; a listed name leaves 18 after its removal and evicts nothing.
    if (children.size() > keep) {
      *evicted = 1;
      if (evicted_entry) {
        if (int rc = tree.data(children[0], bytes, sizeof bytes)) return rc;
        decode(bytes, evicted_entry);
      }
      const size_t drop = children.size() - keep;
      for (size_t i = 0; i < drop; ++i) {
        if (int rc = evm_delete_node(tree.id(), children[i])) return rc;
      }
    }
  }
  encode(*entry, bytes);
  return tree.append(bytes, sizeof bytes);
}

int movie_data_fifo_get(movie_data_fifo* h, const char* name, movie_data_fifo_entry* out) {
  if (!h || !name || !out) return 1624;
  std::memset(out, 0, sizeof *out);
  if (!evm_tree_exist(h->path)) return 0;
  uint8_t bytes[MOVIE_DATA_FIFO_ENTRY_BYTES];
  Tree tree;
  if (int rc = tree.open(h->path)) return rc;
  std::vector<uint32_t> children;
  if (int rc = tree.children(&children)) return rc;
  for (size_t i = children.size(); i-- > 0;) {
    movie_data_fifo_entry e{};
    if (int rc = tree.data(children[i], bytes, sizeof bytes)) return rc;
    decode(bytes, &e);
    if (std::strcmp(e.name, name) != 0) continue;
    *out = e;
    if (i + 1 == children.size()) return 0;  // already the newest: nothing to write
    if (int rc = evm_delete_node(tree.id(), children[i])) return rc;
    // bytes still holds the matched node, since the search stopped there.
    return tree.append(bytes, sizeof bytes);
  }
  return 0;
}
