/*
 * Turns a caller's creation parameter into a task record, built in a local copy that is moved to
 * the output only when all steps have succeeded. Torrents go through init_bt and the other types
 * through init_p2sp. Both work out the identifying value first and stop with DT_DUPLICATE if the
 * context's find_task knows it, then settle directory, name, user data and size. Name collisions
 * are tested against the context's name_taken callback and the disk, so the name value has to
 * follow each change of the name. The free-space test goes through one process-wide function
 * pointer that can be swapped.
 */
#include "evm/download_manager/dt_task_param.h"

#include <cstring>
#include <memory>

#include "evm/build_em/em_url_name.h"
#include "evm/download_manager/dt_user_data.h"
#include "evm/em_torrent_parser/em_torrent_parser.h"
#include "runtime/common/url.h"
#include "runtime/common/utility.h"
#include "runtime/interface/file.h"

namespace {

// The runtime's answer (its test source included); it saturates at 4 TB.
uint64_t statvfs_free_kb(const char* path) {
  uint32_t kb = 0;
  // A failed query counts as 0 KB, so dt_check_free_disk then answers DT_DISK_FULL.
  return kx_get_free_disk(path, &kb) == 0 ? kb : 0;
}

uint64_t (*g_free_disk)(const char*) = statvfs_free_kb;

// Adds the slash only when it is missing: "/a" and "/a/" both give "/a/name".
std::string join(const std::string& directory, const std::string& name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

// Must run again after each change of directory or name, because name_taken is asked about this
// value and not about the text.
int set_name_value(dt_store_record* r) {
  return dt_generate_file_name_eigenvalue(r->directory.data(), static_cast<uint32_t>(r->directory.size()),
                                          r->name.data(), static_cast<uint32_t>(r->name.size()),
                                          &r->info.file_name_eigenvalue);
}

// The length may be shorter than the string, and then only that prefix is used, but it may not be
// longer. The text has to be null-terminated for strlen.
bool text_ok(const char* text, uint32_t length, uint32_t max) {
  return text && length >= 1 && length <= max && std::strlen(text) >= length;
}

int set_directory(const evm_create_task_param& p, const dt_param_context& c, bool check_exists,
                  dt_store_record* r) {
  // The default path is tested for length only; check_exists applies just to a directory the
  // caller named.
  if (!p.dir) {
    r->directory = c.download_path;
    return r->directory.size() > 255 ? DT_BAD_DIRECTORY : 0;
  }
  if (!text_ok(p.dir, p.dir_length, 255)) return DT_BAD_DIRECTORY;
  r->directory.assign(p.dir, p.dir_length);
  if (check_exists && !kx_file_exist(r->directory.c_str())) return DT_BAD_DIRECTORY;
  return 0;
}

void set_user_data(const evm_create_task_param& p, dt_store_record* r) {
  // Missing user data is no error: the flag stays clear and the record's item stays empty.
  if (p.user_data_length == 0 || !p.user_data) return;
  r->user_data = dt_make_caller_user_data(p.user_data, p.user_data_length);
  r->info.flags |= DT_FLAG_USER_DATA;
}

int init_p2sp(const evm_create_task_param* p, const dt_param_context& c, dt_store_record* r, uint32_t* existing) {
  uint32_t type = p->type;
  std::string url;
  if (type == DT_TYPE_URL || type == DT_TYPE_ED2K) {
    if (!p->url || p->url_length == 0 || p->url_length > DT_MAX_URL || std::strlen(p->url) < p->url_length)
      return DT_BAD_URL;
    url.assign(p->url, p->url_length);
    // The caller's text is read-only: the replacement lives in the record.
    url.resize(dt_replace_url_bars(url.data(), static_cast<uint32_t>(url.size())));
    // Taken after the bars are replaced, so a link written with "%7C" and the same link written
    // with "|" count as one task.
    int rc = dt_get_url_eigenvalue(url.data(), static_cast<uint32_t>(url.size()), r->info.eigenvalue);
    if (rc != 0) return rc;
  } else if (type == DT_TYPE_VCID || type == DT_TYPE_LAN) {
    // These two types are identified by the cid alone; the URL of a DT_TYPE_LAN task is checked
    // further down.
    if (dt_get_cid_eigenvalue(p->cid, r->info.eigenvalue) != 0) return DT_BAD_EIGENVALUE;
  } else if (type == DT_TYPE_MIRELO) {
    if (dt_get_cid_eigenvalue(p->gcid, r->info.eigenvalue) != 0) return DT_BAD_EIGENVALUE;
  } else if (type == DT_TYPE_FILE) {
    // The value comes from the file itself, so this type needs both directory and name from the
    // caller.
    if (!text_ok(p->dir, p->dir_length, 255) || !text_ok(p->name, p->name_length, DT_MAX_NAME))
      return DT_FILE_MISSING;
    std::string d(p->dir, p->dir_length);
    std::string n(p->name, p->name_length);
    int rc = dt_get_file_eigenvalue(d.c_str(), n.c_str(), r->info.eigenvalue);
    if (rc != 0) return rc;
  } else {
    return DT_BAD_TYPE;
  }
  // Asked before directory and name are looked at, so a duplicate is reported as such even when
  // those are bad.
  if (c.find_task && c.find_task(type, r->info.eigenvalue, existing)) return DT_DUPLICATE;

  // With no_disk set, a directory the caller named need not exist.
  int rc = set_directory(*p, c, p->no_disk == 0, r);
  if (rc != 0) return rc;
  // A name the caller gave is used as it stands or refused with DT_NAME_TAKEN; only derived names
  // get a digit suffix.
  if (p->name) {
    if (!text_ok(p->name, p->name_length, DT_MAX_NAME)) return DT_BAD_NAME;
    r->name.assign(p->name, p->name_length);
    if ((rc = set_name_value(r)) != 0) return rc;
    if (c.name_taken && c.name_taken(r->info.file_name_eigenvalue)) return DT_NAME_TAKEN;
    // For DT_TYPE_FILE the file on disk is the task's own content, so finding it there is no
    // collision.
    if (type != DT_TYPE_FILE && is_file_exist(r->directory, r->name)) return DT_NAME_TAKEN;
    r->info.flags |= DT_FLAG_NAME_FINAL;
  } else {
    std::string name;
    if (type == DT_TYPE_URL || type == DT_TYPE_ED2K || type == DT_TYPE_LAN) {
      // The local url is still empty for DT_TYPE_LAN at this point, so the caller's text is read
      // directly.
      const char* u = type == DT_TYPE_LAN ? p->url : url.c_str();
      uint32_t n = type == DT_TYPE_LAN ? p->url_length : static_cast<uint32_t>(url.size());
      // Names from outside must be safe to join to the directory.
      if (!u || !em_get_file_name_from_url(u, n, &name) || !kx_is_file_name_valid(name.c_str())) return DT_BAD_URL;
    } else if (type == DT_TYPE_VCID || type == DT_TYPE_MIRELO) {
      name.assign(type == DT_TYPE_VCID ? p->cid : p->gcid, 40);
    } else {
      return DT_BAD_NAME;
    }
    r->name = name;
    if ((rc = set_name_value(r)) != 0) return rc;
    if ((rc = correct_file_name_if_exist(r, c)) != 0) return rc;
    r->info.flags &= static_cast<uint16_t>(~DT_FLAG_NAME_FINAL);
  }
  set_user_data(*p, r);

  if (type == DT_TYPE_URL || type == DT_TYPE_ED2K || type == DT_TYPE_LAN) {
    if (type == DT_TYPE_LAN) {
      if (!p->url || p->url_length == 0 || p->url_length > DT_MAX_URL || std::strlen(p->url) < p->url_length)
        return DT_BAD_URL;
      url.assign(p->url, p->url_length);
    }
    r->url = url;
    // The identifying value was taken from the text before this change; only the stored URL is
    // lower-cased.
    em_url_down_case(r->url.data(), static_cast<uint32_t>(r->url.size()));
    // An unusable referrer is dropped without an error, and its flag stays clear.
    if (text_ok(p->referer, p->referer_length, DT_MAX_URL)) {
      r->referrer.assign(p->referer, p->referer_length);
      r->info.flags |= DT_FLAG_REFERRER;
    }
  } else if (type == DT_TYPE_MIRELO) {
    // This type needs both ids: gcid identifies the task, while cid is stored as vcid. The flag
    // makes dt_encode_record append those bytes.
    if (!p->cid || kx_string_to_cid(p->cid, r->vcid) < 0) return DT_BAD_VCID;
    r->info.flags |= DT_FLAG_VCID;
    if (p->file_size == 0) return DT_NO_SIZE;
  }
  uint64_t size = p->file_size;
  if (type == DT_TYPE_URL && size == 0) {
    // A VOD link carries the file's size.
    uint8_t cid[DT_EIGENVALUE_SIZE];
    uint8_t gcid[DT_EIGENVALUE_SIZE];
    char link_name[512] = {};
    uint64_t link_size = 0;
    // A link that does not parse leaves the size at 0, which is accepted for a URL task.
    if (kx_parse_mirelo_vod_url(r->url.c_str(), static_cast<int>(r->url.size()), cid, gcid, &link_size, link_name) ==
        0)
      size = link_size;
  }
  r->info.file_size = size;
  // With size 0 there is nothing to compare, so the space test is skipped, as it is for no_disk
  // tasks.
  if (size != 0 && p->no_disk == 0) return dt_check_free_disk(r->directory.c_str(), size);
  return 0;
}

// Lets each early return in init_bt release the parsed torrent.
struct seed_release {
  void operator()(tp_seed_info* s) const { em_tp_release_seed_info(s); }
};

int init_bt(const evm_create_task_param* p, const dt_param_context& c, dt_store_record* r, uint32_t* existing) {
  if (!text_ok(p->seed_path, p->seed_path_length, 503)) return DT_BAD_SEED_PATH;
  std::string seed_path(p->seed_path, p->seed_path_length);
  tp_seed_info* raw = nullptr;
  int rc = em_tp_get_seed_info(seed_path.c_str(), c.encoding_mode, &raw);
  if (rc != 0) return rc;
  std::unique_ptr<tp_seed_info, seed_release> seed(raw);
  // The info hash identifies the task, so the same torrent opened from two paths is a duplicate.
  std::memcpy(r->info.eigenvalue, seed->info_hash, DT_EIGENVALUE_SIZE);
  if (c.find_task && c.find_task(DT_TYPE_BT, r->info.eigenvalue, existing)) return DT_DUPLICATE;
  if ((rc = set_directory(*p, c, true, r)) != 0) return rc;
  r->name.assign(seed->title, seed->title_length);
  // The title is taken as final, so neither set_name_value nor the digit suffixes are used here.
  r->info.flags |= DT_FLAG_NAME_FINAL | DT_FLAG_NAME_FROM_ENGINE;
  r->info.bt_file_count = seed->file_count;
  set_user_data(*p, r);
  // For a torrent the referrer field carries the path of the seed file.
  r->referrer = seed_path;
  // A null array means the default choice of files; an array with count 0 is an error.
  if (p->file_indexes) {
    if (p->file_index_count == 0) return DT_EMPTY_INDEX_ARRAY;
    rc = dt_check_and_sort_bt_file_index(p->file_indexes, p->file_index_count, seed->file_count, &r->indexes);
  } else {
    rc = dt_get_all_bt_file_index(*seed, &r->indexes);
  }
  if (rc != 0) return rc;
  uint64_t total = 0;
  // Builds sub_files in step with indexes, since dt_get_task_crc_value refuses a torrent whose two
  // lists differ in length. The task's size covers the chosen files only: sizes 10, 20 and 30 with
  // files 0 and 2 chosen give 40.
  for (uint16_t index : r->indexes) {
    dt_bt_sub_file f;
    f.index = index;
    f.file_size = seed->files[index].size;
    total += f.file_size;
    r->sub_files.push_back(f);
  }
  r->info.file_size = total;
  return 0;
}

}  // namespace

void dt_set_free_disk_probe(uint64_t (*probe)(const char*)) { g_free_disk = probe ? probe : statvfs_free_kb; }

uint64_t dt_free_disk_kb(const char* path) { return g_free_disk(path); }

int dt_check_free_disk(const char* directory, uint64_t size) {
  // For 1 GiB this is 1048576 + 102400 = 1150976 KB; the shift drops a partial KB.
  uint64_t need_kb = (size >> 10) + DT_DISK_RESERVE_KB;
  return g_free_disk(directory) < need_kb ? DT_DISK_FULL : 0;
}

void em_url_down_case(char* url, uint32_t length) {
  for (const char* word : {"HTTP", "VELLMAR", "ED2K"}) {
    size_t n = std::strlen(word);
    if (length >= n && std::strncmp(url, word, n) == 0) {
      for (size_t k = 0; k < n; ++k) {
        if (url[k] >= 'A' && url[k] <= 'Z') url[k] = static_cast<char>(url[k] + 32);
      }
      return;
    }
  }
}

bool dt_is_final_file_exist(const std::string& directory, const std::string& name) {
  return kx_file_exist(join(directory, name).c_str()) == 1;
}

bool is_file_exist(const std::string& directory, const std::string& name) {
  return dt_is_final_file_exist(directory, name) || dt_is_final_file_exist(directory, name + ".vd");
}

int correct_file_name_if_exist(dt_store_record* r, const dt_param_context& c) {
  std::string extension;
  bool have_extension = false;
  for (uint32_t i = 0; i < 9; ++i) {
    bool taken = c.name_taken && c.name_taken(r->info.file_name_eigenvalue);
    if (!taken && !is_file_exist(r->directory, r->name)) return 0;
    size_t dot = r->name.rfind('.');
    // The extension includes its dot and has at most 14 characters; a longer tail counts as part
    // of the name. It is found once and kept, so later passes cut at the same place.
    if (!have_extension && dot != std::string::npos && r->name.size() - dot <= 14) {
      extension = r->name.substr(dot);
      have_extension = true;
    }
    if (have_extension) {
      size_t cut = r->name.size() - extension.size();
      // From the second pass on, the character before the extension is the last pass's digit.
      // Dropping it turns "a0.mp4" into "a1.mp4" instead of "a01.mp4".
      if (i > 0 && cut > 0) --cut;
      r->name = r->name.substr(0, cut) + static_cast<char>('0' + i) + extension;
    } else {
      r->name += static_cast<char>('0' + i);
    }
    if (r->name.size() > DT_MAX_NAME) return DT_BAD_NAME;
    int rc = set_name_value(r);
    if (rc != 0) return rc;
  }
  return DT_NAME_TAKEN;
}

int dt_check_and_sort_bt_file_index(const uint32_t* indexes, uint32_t count, uint32_t file_count,
                                    std::vector<uint16_t>* out) {
  out->clear();
  if (count == 0 || file_count == 0 || count > file_count) return DT_BAD_FILE_CHOICE;
  // Marking the choices sorts them and removes duplicates in one go: {5, 2, 2} out of 6 files
  // gives {2, 5}. Entries out of range are dropped without an error.
  std::vector<uint8_t> marked(file_count, 0);
  for (uint32_t k = 0; k < count; ++k) {
    if (indexes[k] < file_count && indexes[k] <= 0xFFFE) marked[indexes[k]] = 1;
  }
  for (uint32_t k = 0; k < file_count && k <= 0xFFFE; ++k) {
    if (marked[k]) out->push_back(static_cast<uint16_t>(k));
  }
  return 0;
}

int dt_get_all_bt_file_index(const tp_seed_info& seed, std::vector<uint16_t>* out) {
  out->clear();
  if (seed.file_count == 0 || !seed.files) return DT_BAD_FILE_CHOICE;
  static const char kPadding[] = "_____padding_file";
  for (uint32_t k = 0; k < seed.file_count && out->size() < 0xFFFF; ++k) {
    const tp_file_info& f = seed.files[k];
    if (f.index >= 0xFFFF) break;
    const char* name = f.name ? f.name : "";
    // Applies only when the caller made no choice: a file of 5120 bytes is left out, one of 5121
    // is kept unless its name starts with the padding prefix.
    if (f.size > 5120 && std::strncmp(name, kPadding, sizeof(kPadding) - 1) != 0)
      out->push_back(static_cast<uint16_t>(f.index));
  }
  return 0;
}

int dt_init_task_info(const evm_create_task_param* param, const dt_param_context& context, dt_store_record* record,
                      uint32_t* existing_id) {
  // On failure *record is untouched, but existing_id may have been written, as find_task receives
  // it directly.
  dt_store_record r;
  int rc = param->type == DT_TYPE_BT ? init_bt(param, context, &r, existing_id)
                                     : init_p2sp(param, context, &r, existing_id);
  if (rc != 0) return rc;
  // Only the type bits are replaced; the name, referrer, vcid and user data flags set by the init
  // functions survive.
  r.info.flags = static_cast<uint16_t>((r.info.flags & ~DT_FLAG_TYPE) | (param->type & DT_FLAG_TYPE) |
                                       DT_FLAG_FULL_INFO | (param->no_disk ? DT_FLAG_NO_DISK : 0));
  *record = std::move(r);
  return 0;
}
