/*
 * Keeps, for each cached file, the Last-Modified text and the time it was fetched, so that a later
 * request can ask whether the file has changed. The public calls check the name, turn it into two
 * paths below the home path, then read, write or destroy a small record tree beside the file. A
 * tree serves one record, held in its first child.
 */
#include "app/data/last_modify.h"

#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "app/data/record_bytes.h"
#include "runtime/interface/file.h"
#include "toolkit/ios_interface/paths.h"

using app_records::Reader;
using app_records::Tree;
using app_records::Writer;

namespace {

bool terminated(const char* s, uint32_t size) { return strnlen(s, size) < size; }

// Home path + name (+ ".modify.dat"); false without a home path.
bool paths_of(const char* name, std::string* file, std::string* record) {
  const char* home = get_home_path();
  if (!home) return false;
  *file = std::string(home) + name;
  *record = *file + ".modify.dat";
  return true;
}

// 256 bytes of name, 64 of value and 8 of time make up the 328 stored bytes; decode must read them
// back in the same order.
void encode(const last_modify_record& r, uint8_t* out) {
  Writer w{out};
  w.text(r.name, LAST_MODIFY_NAME_SIZE);
  w.text(r.last_modify, LAST_MODIFY_VALUE_SIZE);
  w.u64(r.fetch_time);
}

void decode(const uint8_t* in, last_modify_record* r) {
  Reader rd{in};
  rd.text(r->name, LAST_MODIFY_NAME_SIZE);
  rd.text(r->last_modify, LAST_MODIFY_VALUE_SIZE);
  r->fetch_time = rd.u64();
}

}  // namespace

uint64_t last_modify_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec > 0 ? static_cast<uint64_t>(ts.tv_sec) : 0;
}

int last_modify_get_modify_time(const char* name, last_modify_record* out) {
  if (!name || !out || !terminated(name, LAST_MODIFY_NAME_SIZE)) return 1624;
  std::string file, record_path;
  if (!paths_of(name, &file, &record_path)) return -1;
  // A record whose cached file is gone counts as missing: a caller that sent its date could be
  // told the file is unchanged and then have nothing to read.
  if (!kx_file_exist(file.c_str()) || !evm_tree_exist(record_path.c_str())) return -1;
  Tree tree;
  if (int rc = tree.open(record_path.c_str())) return rc;
  std::vector<uint32_t> children;
  if (int rc = tree.children(&children)) return rc;
  last_modify_record r{};
  // A tree without a node still succeeds and gives the name with an empty date and a fetch time of
  // 0.
  if (children.empty()) {
    std::memcpy(r.name, name, std::strlen(name) + 1);
  } else {
    uint8_t bytes[LAST_MODIFY_RECORD_BYTES];
    const int rc = tree.data(children[0], bytes, sizeof bytes);
    if (rc != 0) return rc;
    decode(bytes, &r);
  }
  *out = r;
  return 0;
}

int last_modify_set_modify_time(const last_modify_record* record) {
  if (!record || !record->name[0] || !terminated(record->name, LAST_MODIFY_NAME_SIZE) ||
      !terminated(record->last_modify, LAST_MODIFY_VALUE_SIZE))
    return 1624;
  std::string file, record_path;
  if (!paths_of(record->name, &file, &record_path)) return -1;
  Tree tree;
  if (int rc = tree.open(record_path.c_str())) return rc;
  last_modify_record r = *record;
  if (r.fetch_time == 0) r.fetch_time = last_modify_now();
  uint8_t bytes[LAST_MODIFY_RECORD_BYTES];
  encode(r, bytes);
  std::vector<uint32_t> children;
  if (int rc = tree.children(&children)) return rc;
  // Overwriting the first child keeps a second save from appending a node that the reader, which
  // takes children[0], would not see.
  if (!children.empty()) return evm_set_node_data(tree.id(), children[0], bytes, sizeof bytes);
  return tree.append(bytes, sizeof bytes);
}

int last_modify_delete_modify_time(const char* name) {
  if (!name || !terminated(name, LAST_MODIFY_NAME_SIZE)) return 1624;
  std::string file, record_path;
  if (!paths_of(name, &file, &record_path)) return -1;
  return evm_destroy_tree(record_path.c_str());
}
