/*
 * Builds the XML requests and reads the XML replies of the cloud service. A request is printed
 * into the action's body from a template, then packed with gzip and encrypted with AES as the
 * action's flags ask, under a key derived from its cookie. A reply takes the reverse path, in
 * memory or, for list replies, through files, and then goes through an XML reader whose callbacks
 * store attributes in the action. Cookie and flags must therefore be set before either direction.
 * Failures to unpack are returned, while failures inside the document end up in action->result.
 */
#include "evm/roam_case/rc_protocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/common/aes.h"
#include "runtime/common/format.h"
#include "runtime/common/md5.h"
#include "runtime/common/mempool.h"
#include "runtime/common/str.h"
#include "runtime/common/utility.h"
#include "runtime/gz/gzip.h"
#include "runtime/interface/file.h"
#include "toolkit/xml/xml_service.h"

namespace {

const char kXmlDecl[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

// Placeholders are filled in order: declaration, device, user id, session id, and for a query the
// transaction id and path. build passes its arguments by position, so a changed template needs the
// same change there.
const char kLogoutTemplate[] =
    "%s<Roamcase version=\"1.0\" device=\"%s\">\r\n\t\t<Command type=\"logout_req\">\r\n\t\t<Request userid=\"%llu\" "
    "sessionid=\"%s\" />\r\n\t\t</Command>\r\n\t\t</Roamcase>\r\n";
const char kAccountTemplate[] =
    "%s<Roamcase version=\"1.0\" device=\"%s\">\r\n\t\t<Command type=\"account_req\">\r\n\t\t<Request userid=\"%llu\" "
    "sessionid=\"%s\" />\r\n\t\t</Command>\r\n\t\t</Roamcase>\r\n";
const char kQueryTemplate[] =
    "%s<Roamcase version=\"1.0\" device=\"%s\">\r\n\t\t<Command type=\"query_req\">\r\n\t\t<Request userid=\"%llu\" "
    "sessionid=\"%s\" transaction_id=\"%s\">\r\n\t\t<node path=\"%s\" />\r\n\t\t</Request>\r\n\t\t</Command>\r\n\t\t"
    "</Roamcase>\r\n";

void copy_text(char* out, size_t capacity, const char* text) {
  size_t n = strnlen(text, capacity - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

// An attribute value of the base record or the caller, escaped for a
// double-quoted attribute (64-byte fields: the escaped text fits in 512).
void escaped(const char* text, size_t limit, char out[512]) {
  // At most limit bytes are taken before escaping: 63 double quotes grow to 63 * 6 = 378
  // characters, under the 510 the replacement allows. If the replacement still fails, as when
  // memory runs out, the value is sent empty.
  copy_text(out, limit + 1, text);
  if (rc_xml_entity_ref_replace(out) != 0) out[0] = '\0';
}

// Prints one of the templates into the body; the remaining placeholders are
// the escaped transaction id and path of a query.
int build(const char* tmpl, const rc_base* base, rc_action* action, const char* txn, const char* path) {
  char device[512], session[512], tid[512];
  escaped(base->device, 63, device);
  escaped(base->session_id, 63, session);
  escaped(txn ? txn : "", 63, tid);
  int n = txn ? snprintf(action->body, RC_BODY_CAPACITY, tmpl, kXmlDecl, device,
                         static_cast<unsigned long long>(base->user_id), session, tid, path)
              : snprintf(action->body, RC_BODY_CAPACITY, tmpl, kXmlDecl, device,
                         static_cast<unsigned long long>(base->user_id), session);
  // snprintf returns the length it wanted, so a value at or above the capacity means the body was
  // cut and must not be sent.
  if (n < 0 || static_cast<uint32_t>(n) >= RC_BODY_CAPACITY) return RC_ERR_ENCRYPT;
  action->body_capacity = RC_BODY_CAPACITY;
  action->body_length = static_cast<uint32_t>(n);
  return rc_code_request(action);
}

}  // namespace

rc_action* rc_new_action(uint32_t type) {
  rc_action* action = nullptr;
  if (kx_malloc(sizeof(rc_action), &action) != 0 || !action) return nullptr;
  // The memory is raw and is set to zero instead of constructed, so rc_action has to stay plain
  // data. The zero result also matters to the parser, which reads nothing into an action whose
  // result is already set.
  memset(action, 0, sizeof(*action));
  action->type = type;
  action->body_capacity = RC_BODY_CAPACITY;
  action->recv_size = RC_RECV_CAPACITY;
  // 0 is a valid descriptor, so "no file" is marked by -1.
  action->list.list_fd = -1;
  action->thumbnail.fd = -1;
  return action;
}

void rc_free_action(rc_action* action) {
  if (!action) return;
  // The item array is a separate block made by the list parser and owned by the action. Neither
  // descriptor is closed here.
  if (action->list.items) kx_free(action->list.items);
  kx_free(action);
}

// Works in place: text must be a buffer of 512 bytes, since the result can be longer than the
// input, as a&b grows from 3 to 7 characters. The new text is made in a work buffer and copied
// back only when complete, so on failure text is unchanged.
int rc_xml_entity_ref_replace(char* text) {
  char* work = nullptr;
  if (kx_malloc(512, &work) != 0 || !work) return RC_ERR_ESCAPE;
  size_t out = 0;
  int result = 0;
  for (const char* p = text; *p; ++p) {
    const char* rep = nullptr;
    switch (*p) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&apos;"; break;
      default: break;
    }
    size_t n = rep ? strlen(rep) : 1;
    if (out + n >= 511) {
      result = RC_ERR_ESCAPE;
      break;
    }
    if (rep) memcpy(work + out, rep, n);
    else work[out] = *p;
    out += n;
  }
  if (result == 0) {
    memcpy(text, work, out);
    text[out] = '\0';
  }
  kx_free(work);
  return result;
}

int rc_build_req_logout(const rc_base* base, rc_action* action) {
  return build(kLogoutTemplate, base, action, nullptr, nullptr);
}

int rc_build_req_account(const rc_base* base, rc_action* action) {
  return build(kAccountTemplate, base, action, nullptr, nullptr);
}

int rc_build_req_query(const rc_base* base, rc_action* action) {
  char path[512];
  // Escaped in a copy so that action->remote_path keeps the plain path; a path that grows past 510
  // characters fails here before anything is printed.
  copy_text(path, sizeof(path), action->remote_path);
  int r = rc_xml_entity_ref_replace(path);
  if (r != 0) return r;
  return build(kQueryTemplate, base, action, action->query.transaction_id, path);
}

// The key is the MD5 of everything after "sessionid=" to the end of the string, so any text
// following the id changes the key. A null cookie, a missing name or an empty id gives -1 and
// leaves key unset.
int rc_key_from_cookie(const char* cookie, uint8_t key[16]) {
  const char* at = cookie ? strstr(cookie, "sessionid=") : nullptr;
  if (!at || !at[10]) return -1;
  md5_ctx ctx;
  md5_initialize(&ctx);
  md5_update(&ctx, at + 10, static_cast<uint32_t>(strlen(at + 10)));
  md5_finish(&ctx, key);
  return 0;
}

int rc_encode_buffer(char* buffer, uint32_t* length, uint32_t capacity) {
  uint32_t size = *length + 18;
  uint8_t* out = nullptr;
  if (kx_malloc(size, &out) != 0 || !out) return RC_ERR_GZIP;
  uint32_t packed = 0;
  int r = kx_gz_encode_buffer(reinterpret_cast<const uint8_t*>(buffer), *length, out, size, &packed);
  // Packing must make the body strictly shorter: 200 bytes that pack to 200 are an error, not a
  // reason to go on unpacked. The buffer and length change only on success.
  if (r != 0 || packed >= *length || packed > capacity) {
    kx_free(out);
    return RC_ERR_GZIP;
  }
  memcpy(buffer, out, packed);
  *length = packed;
  kx_free(out);
  return 0;
}

int rc_encrypt_buffer(const char* cookie, char* buffer, uint32_t* length, uint32_t capacity) {
  uint8_t key[16];
  if (rc_key_from_cookie(cookie, key) != 0) return RC_ERR_ENCRYPT;
  // The padding adds 1 to 16 bytes, so 16 spare bytes cover the worst case before anything is
  // written.
  if (*length + 16 > capacity || *length + 16 > RC_BODY_CAPACITY) return RC_ERR_ENCRYPT;
  // The padding is never empty, because the reader takes the last byte as its length: 30 bytes get
  // 2 bytes of value 2 and become 32, while 32 bytes get 16 of value 16 and become 48.
  uint32_t pad = 16 - *length % 16;
  uint32_t total = *length + pad;
  memset(buffer + *length, static_cast<int>(pad), pad);
  aes_ctx ctx;
  if (aes_init(&ctx, 16, key) != 0) return RC_ERR_ENCRYPT;
  uint8_t* data = reinterpret_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < total; i += 16) {
    // Each block is encrypted by itself, without chaining, through a local copy so that input and
    // output do not overlap; rc_decrypt_buffer mirrors this.
    uint8_t block[16];
    if (aes_cipher(&ctx, data + i, block) != 16) return RC_ERR_ENCRYPT;
    memcpy(data + i, block, 16);
  }
  *length = total;
  return 0;
}

int rc_decrypt_buffer(const char* cookie, char* buffer, uint32_t* length) {
  uint8_t key[16];
  if (rc_key_from_cookie(cookie, key) != 0) return RC_ERR_DECRYPT;
  if (*length == 0 || *length % 16 != 0 || *length > 32752) return RC_ERR_DECRYPT;
  aes_ctx ctx;
  if (aes_init(&ctx, 16, key) != 0) return RC_ERR_DECRYPT;
  uint8_t* data = reinterpret_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < *length; i += 16) {
    uint8_t block[16];
    if (aes_invcipher(&ctx, data + i, block) != 16) return RC_ERR_DECRYPT;
    memcpy(data + i, block, 16);
  }
  // The last byte tells how much to drop: 48 bytes ending in 5 leave 43. The buffer was decrypted
  // in place, so after an error here it can't be handed in a second time.
  uint32_t pad = data[*length - 1];
  if (pad < 1 || pad > 16) return RC_ERR_DECRYPT;
  *length -= pad;
  return 0;
}

int rc_decode_buffer(char* buffer, uint32_t* length, uint32_t capacity) {
  if (*length == 0) return RC_ERR_GUNZIP;
  uint32_t cap = *length * 2;
  uint8_t* out = nullptr;
  if (kx_malloc(cap, &out) != 0 || !out) return RC_ERR_GUNZIP;
  uint32_t unpacked = 0;
  int r = kx_gz_decode_buffer(reinterpret_cast<const uint8_t*>(buffer), *length, &out, &cap, &unpacked,
                              RC_RECV_CAPACITY - 1);
  // A result no longer than its packed form is refused, which mirrors rc_encode_buffer, where
  // packing has to shrink the data. The buffer and length are still untouched at this point.
  if (r != 0 || unpacked <= *length || unpacked >= RC_RECV_CAPACITY || unpacked >= capacity) {
    kx_free(out);
    return RC_ERR_GUNZIP;
  }
  memcpy(buffer, out, unpacked);
  *length = unpacked;
  kx_free(out);
  return 0;
}

int rc_code_request(rc_action* action) {
  // Gzip goes first: encrypted data hardly compresses, and rc_encode_buffer fails when the data
  // doesn't shrink. Each step changes the body in place, so if encryption fails after packing, the
  // body must be built again before a retry.
  if (action->gzip) {
    int r = rc_encode_buffer(action->body, &action->body_length, action->body_capacity);
    if (r != 0) return r;
  }
  if (action->encrypt) return rc_encrypt_buffer(action->cookie, action->body, &action->body_length,
                                                action->body_capacity);
  return 0;
}

uint32_t rc_get_file_props_from_icon(const char* icon) {
  static const struct {
    const char* name;
    uint32_t kind;
  } kinds[] = {{"txt", 1},  {"jpg", 2},  {"bmp", 2},  {"png", 2},  {"gif", 2},  {"tiff", 2},  {"raw", 2},
               {"mp3", 3},  {"wav", 3},  {"wma", 3},  {"aiff", 3}, {"midi", 3}, {"amr", 3},   {"vqf", 3},
               {"asf", 3},  {"aac", 3},  {"avi", 4},  {"rm", 4},   {"rmvb", 4}, {"mpg", 4},   {"mpeg", 4},
               {"flv", 4},  {"3gp", 4},  {"mp4", 4},  {"swf", 4},  {"mkv", 4},  {"mov", 4},   {"f4v", 4}};
  // The whole icon name has to match an entry, as "jpg" gives 2 and "mkv" gives 4. 0 stands for
  // null, empty or unknown.
  if (!icon || !*icon) return 0;
  for (const auto& k : kinds)
    if (kx_stricmp(icon, k.name) == 0) return k.kind;
  return 0;
}

// ---- reply parsing ----

namespace {

// Indexes kReplies, so both must keep the same order.
enum reply_kind { R_LOGIN, R_LOGOUT, R_ACCOUNT, R_LIST, R_COMMIT, R_ADD, R_QUERY, R_STAT, R_PLAYVOD };

// What node_start decides about an element; the reader hands the code back for its attributes,
// children and end. No child of an ignored element is recognised.
enum element_code : int32_t { E_IGNORED = 0, E_ROOT, E_COMMAND, E_RESPONSE, E_ITEM, E_PROPS };

struct reply_spec {
  const char* command;
  const char* item;  // element at depth 3, or nullptr
  int32_t deepest;   // deepest element the reply has
};

// The commit entry appears twice because R_COMMIT and R_ADD share the command name and differ only
// in the attributes read by commit_attr.
const reply_spec kReplies[] = {
    {"login_resp", nullptr, 2}, {"logout_resp", nullptr, 2}, {"account_resp", "vip", 3},
    {"list_resp", "node", 4},   {"commit_resp", "action", 3}, {"commit_resp", "action", 3},
    {"query_resp", "node", 3},  {"stat_resp", "node", 4},    {"playvod_resp", "node", 3},
};

struct parse_ctx {
  rc_action* action;
  reply_kind kind;
  // Per-element scratch of the open item.
  char sessionid[64];
  uint64_t total_bytes, used_bytes;
  uint32_t has_total;
  int32_t item_status;  // status of a query/playvod node
  // The query's gcid, cid and thumbnail are read only when its status is 4.
  char query_gcid[64], query_cid[64];
};

bool failed(const parse_ctx* c) { return c->action->result != 0; }
// The first error wins, and once it is set the callbacks skip the rest of the document.
void fail(parse_ctx* c, uint32_t code) {
  if (c->action->result == 0) c->action->result = code;
}

// "required": an empty value fails the parse.
bool need(parse_ctx* c, const char* value) {
  if (value && *value) return true;
  fail(c, RC_ERR_EMPTY_ATTR);
  return false;
}

uint64_t to_u64(const char* value) {
  uint64_t v = 0;
  if (kx_str_to_u64(value, static_cast<int>(strlen(value)), &v) != 0) return 0;
  return v;
}

// A total does not round down to 0: 1 byte gives 1 and 3000 bytes give 2. Zero bytes give 1 too,
// which is why node_end tests the byte count and not total_kb.
uint32_t kb_total(uint64_t bytes) { return bytes < 1025 ? 1 : static_cast<uint32_t>(bytes / 1024); }
uint32_t kb_used(uint64_t bytes) {
  if (bytes == 0) return 0;
  return bytes <= 1024 ? 1 : static_cast<uint32_t>(bytes / 1024);
}

rc_list_item* current_item(parse_ctx* c) {
  rc_action* a = c->action;
  // nodes_seen is the index of the open node. Nodes past the announced count, or any node when no
  // count came, have no slot and their attributes are dropped.
  if (!a->list.items || a->list.nodes_seen >= a->list.item_count) return nullptr;
  return &a->list.items[a->list.nodes_seen];
}

int node_start(void* user, void*, int32_t parent_code, int32_t depth, const char* name, void** node,
               int32_t* code) {
  auto* c = static_cast<parse_ctx*>(user);
  *node = nullptr;
  *code = E_IGNORED;
  if (failed(c)) return 0;
  const reply_spec& spec = kReplies[c->kind];
  if (depth == 0) {
    if (strcmp(name, "Roamcase") != 0) fail(c, RC_ERR_BAD_REPLY);
    else *code = E_ROOT;
    return 0;
  }
  if (depth > spec.deepest) {
    // The depth itself becomes the error code: an element at depth 3 in a login reply gives 3. An
    // unknown element at an allowed depth below the root is only ignored.
    fail(c, static_cast<uint32_t>(depth));
    return 0;
  }
  if (depth == 1 && parent_code == E_ROOT && strcmp(name, "Command") == 0) *code = E_COMMAND;
  else if (depth == 2 && parent_code == E_COMMAND && strcmp(name, "Response") == 0) *code = E_RESPONSE;
  else if (depth == 3 && parent_code == E_RESPONSE && spec.item && strcmp(name, spec.item) == 0) {
    *code = E_ITEM;
    c->item_status = 0;
    c->query_gcid[0] = c->query_cid[0] = '\0';
  } else if (depth == 4 && parent_code == E_ITEM && strcmp(name, "props") == 0) {
    *code = E_PROPS;
  }
  return 0;
}

void command_attr(parse_ctx* c, const char* name, const char* value) {
  rc_action* a = c->action;
  if (strcmp(name, "type") == 0) {
    if (strcmp(value, kReplies[c->kind].command) != 0) fail(c, RC_ERR_BAD_REPLY);
  } else if (strcmp(name, "status") == 0) {
    a->status = static_cast<uint32_t>(kx_atoi(value));
    a->status_seen = 1;
    if (a->status != 200) fail(c, a->status);
  }
}

void response_attr(parse_ctx* c, const char* name, const char* value) {
  rc_action* a = c->action;
  switch (c->kind) {
    case R_LOGIN:
      if (strcmp(name, "sessionid") == 0 && need(c, value)) copy_text(c->sessionid, 64, value);
      break;
    case R_ACCOUNT:
      if (strcmp(name, "cookie") == 0) {
        if (need(c, value)) copy_text(a->account.cookie, 512, value);
      } else if (strcmp(name, "total_space") == 0) {
        if (need(c, value)) {
          c->total_bytes = to_u64(value);
          c->has_total = 1;
          a->account.total_kb = kb_total(c->total_bytes);
        }
      } else if (strcmp(name, "used_space") == 0) {
        if (need(c, value)) a->account.used_kb = kb_used(to_u64(value));
      } else if (strcmp(name, "ref_page") == 0) {
        if (need(c, value)) copy_text(a->account.ref_page, 512, value);
      } else if (strcmp(name, "is_vip") == 0) {
        if (need(c, value)) a->account.is_vip = strcmp(value, "true") == 0;
      }
      break;
    case R_LIST:
      if (strcmp(name, "num_nodes") == 0) {
        int n = kx_atoi(value);
        // The array is made once, from an attribute of Response, and so before the first node
        // inside it is opened. It is zeroed so that attributes a node lacks read as 0 or empty.
        if (n > 0 && !a->list.items) {
          // A count the buffer could never hold is cut to what a reply can list.
          uint32_t count = static_cast<uint32_t>(n) > 65536 ? 65536 : static_cast<uint32_t>(n);
          rc_list_item* items = nullptr;
          if (kx_malloc(count * sizeof(rc_list_item), &items) != 0 || !items) {
            fail(c, RC_ERR_EMPTY_ATTR);
            return;
          }
          memset(items, 0, count * sizeof(rc_list_item));
          a->list.items = items;
          a->list.item_count = count;
        }
      } else if (strcmp(name, "total_nodes") == 0) {
        a->list.total_count = static_cast<uint32_t>(kx_atoi(value));
      } else if (strcmp(name, "dcid") == 0) {
        if (need(c, value)) copy_text(a->list.dcid, 64, value);
      }
      break;
    default:
      break;
  }
}

bool read_cid(parse_ctx* c, const char* value, uint8_t* out, bool bad_fails) {
  uint8_t cid[20];
  // A valid value is exactly 40 hex digits for 20 bytes. It is converted into a local array first,
  // so out keeps its old content when the value is bad; bad_fails decides whether that also fails
  // the reply.
  if (strlen(value) != 40 || kx_string_to_cid(value, cid) < 0) {
    if (bad_fails) fail(c, RC_ERR_EMPTY_ATTR);
    return false;
  }
  memcpy(out, cid, 20);
  return true;
}

void list_node_attr(parse_ctx* c, const char* name, const char* value) {
  rc_list_item* it = current_item(c);
  if (!it) return;
  if (strcmp(name, "name") == 0) {
    if (need(c, value)) copy_text(it->name, 256, value);
  } else if (strcmp(name, "type") == 0) {
    // "1" is a file; any other non-empty type counts as a directory.
    if (need(c, value)) it->is_dir = strcmp(value, "1") != 0;
  } else if (strcmp(name, "revision") == 0) {
    if (need(c, value)) it->revision = static_cast<uint32_t>(kx_atoi(value));
  } else if (strcmp(name, "gcid") == 0) {
    // An empty or malformed GCID or CID is tolerated in a list and leaves the zeros of the new
    // item, while stat_attr refuses a malformed one.
    if (*value) read_cid(c, value, it->gcid, false);
  } else if (strcmp(name, "cid") == 0) {
    if (*value) read_cid(c, value, it->cid, false);
  } else if (strcmp(name, "size") == 0) {
    if (need(c, value)) it->size = to_u64(value);
  } else if (strcmp(name, "last_modified") == 0) {
    if (need(c, value)) it->last_modified = static_cast<uint32_t>(kx_atoi(value));
  } else if (strcmp(name, "section") == 0) {
    if (*value) copy_text(it->section, 32, value);
  } else if (strcmp(name, "url") == 0) {
    if (*value) copy_text(it->url, 512, value);
  } else if (strcmp(name, "icon") == 0) {
    it->file_kind = rc_get_file_props_from_icon(value);
  } else if (strcmp(name, "has_thumbnail") == 0) {
    it->has_thumbnail = strcmp(value, "false") != 0;
  } else if (strcmp(name, "thumbnail_url") == 0) {
    // Stored only when has_thumbnail was handled earlier for the same node, as attributes are
    // taken one at a time in the order they arrive.
    if (it->has_thumbnail && need(c, value)) copy_text(it->thumbnail_url, 256, value);
  } else if (strcmp(name, "dcid") == 0) {
    if (need(c, value)) copy_text(it->dcid, 64, value);
  } else if (strcmp(name, "num_files") == 0) {
    if (need(c, value)) it->num_files = static_cast<uint32_t>(kx_atoi(value));
  } else if (strcmp(name, "num_dirs") == 0) {
    if (need(c, value)) it->num_dirs = static_cast<uint32_t>(kx_atoi(value));
  }
}

void commit_attr(parse_ctx* c, const char* name, const char* value) {
  rc_action* a = c->action;
  if (strcmp(name, "path") == 0) {
    if (need(c, value)) copy_text(a->remote_path, 512, value);
  } else if (strcmp(name, "status") == 0) {
    a->status = static_cast<uint32_t>(kx_atoi(value));
    // Here 0 is success, unlike the command's 200, and it overwrites that 200 in a->status, so
    // after a good reply with a node status a->status is 0.
    if (a->status != 0) fail(c, a->status);
  } else if (c->kind == R_ADD) {
    if (strcmp(name, "need_upload") == 0) {
      if (need(c, value)) a->add.need_upload = strcmp(value, "false") != 0;
    } else if (strcmp(name, "nodeid") == 0) {
      if (need(c, value)) copy_text(a->add.server_node_id, 64, value);
    } else if (strcmp(name, "transaction_id") == 0) {
      if (need(c, value)) copy_text(a->add.transaction_id, 64, value);
    } else if (strcmp(name, "url") == 0) {
      copy_text(a->add.url, 512, value);
    }
  }
}

void query_attr(parse_ctx* c, const char* name, const char* value) {
  auto& q = c->action->query;
  if (strcmp(name, "path") == 0) {
    need(c, value);
  } else if (strcmp(name, "status") == 0) {
    // Has to come before the facts below: they are read only once the state is 4, and any that
    // arrive earlier are passed over.
    q.upload_state = static_cast<uint32_t>(kx_atoi(value));
  } else if (strcmp(name, "progress") == 0) {
    if (need(c, value)) q.progress = static_cast<uint32_t>(kx_atoi(value));
  } else if (strcmp(name, "speed") == 0) {
    if (need(c, value)) q.speed = static_cast<uint32_t>(kx_atoi(value));
  } else if (q.upload_state == 4) {
    // The node's facts, sent once the upload is done.
    if (strcmp(name, "gcid") == 0) read_cid(c, value, q.gcid, true);
    else if (strcmp(name, "cid") == 0) read_cid(c, value, q.cid, true);
    else if (strcmp(name, "size") == 0) {
      if (need(c, value)) q.size = to_u64(value);
    } else if (strcmp(name, "revision") == 0) {
      if (need(c, value)) q.revision = static_cast<uint32_t>(kx_atoi(value));
    } else if (strcmp(name, "url") == 0) copy_text(q.url, 512, value);
    else if (strcmp(name, "section") == 0) copy_text(q.section, 32, value);
    else if (strcmp(name, "thumbnail_url") == 0) {
      if (*value) copy_text(q.thumbnail_url, 256, value);
    }
  }
}

void stat_attr(parse_ctx* c, const char* name, const char* value) {
  // type has to arrive before the attributes that depend on it; until then an action fresh from
  // rc_new_action has is_dir 0 and the rules for files apply.
  rc_stat_facts& s = c->action->stat;
  if (strcmp(name, "path") == 0) {
    need(c, value);
  } else if (strcmp(name, "status") == 0) {
    int v = kx_atoi(value);
    if (v != 0) fail(c, static_cast<uint32_t>(v));
  } else if (strcmp(name, "type") == 0) {
    if (need(c, value)) s.is_dir = strcmp(value, "1") != 0;
  } else if (strcmp(name, "revision") == 0) {
    if (need(c, value)) s.revision = static_cast<uint32_t>(kx_atoi(value));
  } else if (strcmp(name, "gcid") == 0) {
    read_cid(c, value, s.gcid, true);
  } else if (strcmp(name, "cid") == 0) {
    // A directory may have an empty CID, a file may not; one that is given must be valid for both.
    if (s.is_dir ? *value != '\0' : need(c, value)) read_cid(c, value, s.cid, true);
  } else if (strcmp(name, "size") == 0) {
    if (need(c, value)) s.size = to_u64(value);
  } else if (strcmp(name, "last_modified") == 0) {
    if (!s.is_dir) need(c, value);
    s.last_modified = 0;
  } else if (strcmp(name, "url") == 0) {
    copy_text(s.url, 512, value);
  } else if (strcmp(name, "icon") == 0) {
    s.file_kind = rc_get_file_props_from_icon(value);
  } else if (strcmp(name, "has_thumbnail") == 0) {
    s.has_thumbnail = strcmp(value, "false") != 0;
  } else if (strcmp(name, "thumbnail_url") == 0) {
    if (s.has_thumbnail && need(c, value)) copy_text(s.thumbnail_url, 256, value);
  } else if (strcmp(name, "dcid") == 0) {
    if (s.is_dir ? need(c, value) : true) copy_text(s.dcid, 64, value);
  } else if (strcmp(name, "num_files") == 0) {
    if (!s.is_dir || need(c, value)) s.num_files = static_cast<uint32_t>(kx_atoi(value));
  } else if (strcmp(name, "num_dirs") == 0) {
    if (!s.is_dir || need(c, value)) s.num_dirs = static_cast<uint32_t>(kx_atoi(value));
  }
}

void playvod_attr(parse_ctx* c, const char* name, const char* value) {
  auto& p = c->action->playvod;
  if (strcmp(name, "path") == 0) {
    need(c, value);
  } else if (strcmp(name, "status") == 0) {
    if (need(c, value)) {
      c->item_status = kx_atoi(value);
      c->action->status = static_cast<uint32_t>(c->item_status);
      if (c->item_status != 0) fail(c, static_cast<uint32_t>(c->item_status));
    }
  } else if (strcmp(name, "gcid") == 0) {
    read_cid(c, value, p.gcid, c->item_status == 0);
  } else if (strcmp(name, "cid") == 0) {
    read_cid(c, value, p.cid, c->item_status == 0);
  } else if (strcmp(name, "size") == 0) {
    if (c->item_status != 0 || need(c, value)) p.size = to_u64(value);
  } else if (strcmp(name, "vod_url") == 0) {
    if (need(c, value)) copy_text(p.url, 512, value);
  } else if (strcmp(name, "video_time") == 0) {
    if (need(c, value)) p.video_time = static_cast<uint32_t>(kx_atoi(value));
  } else if (strcmp(name, "remain_time") == 0) {
    if (need(c, value)) p.remain_time = static_cast<uint32_t>(kx_atoi(value));
  } else if (strcmp(name, "trans_state") == 0) {
    if (need(c, value)) p.trans_state = static_cast<uint32_t>(kx_atoi(value));
  } else if (strcmp(name, "bit_rate") == 0) {
    p.bit_rate = static_cast<uint32_t>(kx_atoi(value));
  } else if (strcmp(name, "fram_rate") == 0) {
    p.frame_rate = static_cast<uint32_t>(kx_atoi(value));
  }
}

void vip_attr(parse_ctx* c, const char* name, const char* value) {
  auto& acc = c->action->account;
  if (strcmp(name, "level") == 0) {
    if (need(c, value)) acc.vip_level = static_cast<uint32_t>(kx_atoi(value));
  } else if (strcmp(name, "is_year") == 0) {
    if (need(c, value)) acc.is_year = strcmp(value, "true") == 0;
  } else if (strcmp(name, "expire") == 0) {
    if (need(c, value)) copy_text(acc.expire, 32, value);
  }
}

int attr(void* user, void*, int32_t code, int32_t, const char* name, const char* value) {
  auto* c = static_cast<parse_ctx*>(user);
  // The callbacks return 0 and report errors only through the action's result, which makes the
  // later calls do nothing.
  if (failed(c) || !value) return 0;
  switch (code) {
    case E_COMMAND: command_attr(c, name, value); break;
    case E_RESPONSE: response_attr(c, name, value); break;
    case E_ITEM:
      switch (c->kind) {
        case R_ACCOUNT: vip_attr(c, name, value); break;
        case R_LIST: list_node_attr(c, name, value); break;
        case R_COMMIT:
        case R_ADD: commit_attr(c, name, value); break;
        case R_QUERY: query_attr(c, name, value); break;
        case R_STAT: stat_attr(c, name, value); break;
        case R_PLAYVOD: playvod_attr(c, name, value); break;
        default: break;
      }
      break;
    case E_PROPS:
      // The props element is a child of the node, so its value comes after the node's icon
      // attribute and replaces the kind taken from it.
      if (strcmp(name, "application_type") != 0) break;
      if (c->kind == R_LIST) {
        if (rc_list_item* it = current_item(c); it && need(c, value))
          it->file_kind = static_cast<uint32_t>(kx_atoi(value));
      } else if (c->kind == R_STAT) {
        c->action->stat.file_kind = static_cast<uint32_t>(kx_atoi(value));
      }
      break;
    default: break;
  }
  return 0;
}

int node_end(void* user, void*, int32_t code, int32_t, const char*) {
  auto* c = static_cast<parse_ctx*>(user);
  if (failed(c)) return 0;
  rc_action* a = c->action;
  if (code == E_ITEM && c->kind == R_LIST) {
    a->list.nodes_seen++;
  } else if (code == E_RESPONSE) {
    if (c->kind == R_LOGIN) {
      // Tested at the end of Response because an attribute that never came triggers no callback.
      if (!c->sessionid[0]) fail(c, RC_ERR_EMPTY_ATTR);
      else copy_text(a->login_session_id, 64, c->sessionid);
    } else if (c->kind == R_ACCOUNT) {
      if (!a->account.cookie[0] || !c->has_total || c->total_bytes == 0) fail(c, RC_ERR_EMPTY_ATTR);
    }
  } else if (code == E_COMMAND) {
    // A command that ended without a status is no success, whatever it held.
    if (!a->status_seen) fail(c, RC_ERR_NO_STATUS);
  }
  return 0;
}

// The data taken from these replies is all in attributes, so element text is ignored.
int no_text(void*, void*, int32_t, int32_t, const char*) { return 0; }

// Reads the plain document; a document the reader gave up on is no reply.
void read_document(rc_action* action, reply_kind kind, const char* path, const char* data, uint32_t length) {
  parse_ctx c{};
  c.action = action;
  c.kind = kind;
  // Only status_seen and the list position are reset. action->result must be 0 on entry: with an
  // old error left in it, the callbacks return at once and nothing is read.
  action->status_seen = 0;
  if (kind == R_LIST) action->list.nodes_seen = 0;
  XML_SERVICE* service = create_xml_service();
  if (!service) {
    fail(&c, RC_ERR_NO_STATUS);
    return;
  }
  int r = path ? read_xml_file(service, path, 0, &c, node_start, node_end, attr, no_text)
               : read_xml_buffer(service, data, static_cast<int32_t>(length), &c, node_start, node_end, attr,
                                 no_text);
  destroy_xml_service(service);
  if (r != XML_READ_OK) fail(&c, RC_ERR_NO_STATUS);
  else if (!action->status_seen) fail(&c, RC_ERR_NO_STATUS);
  // Cuts the count to what arrived, also after an error: 10 announced and 7 closed leave 7, and
  // the unused slots stay allocated with the array.
  if (kind == R_LIST && action->list.nodes_seen < action->list.item_count)
    action->list.item_count = action->list.nodes_seen;
}

int parse_buffer(const char* recv, uint32_t length, rc_action* action, reply_kind kind) {
  if (length > RC_RECV_CAPACITY) return RC_ERR_GUNZIP;
  if (recv != action->recv) memmove(action->recv, recv, length);
  uint32_t n = length;
  // Undoes rc_code_request in the opposite order: decrypt, then unpack.
  if (action->encrypt) {
    int r = rc_decrypt_buffer(action->cookie, action->recv, &n);
    if (r != 0) return r;
  }
  if (action->gzip) {
    int r = rc_decode_buffer(action->recv, &n, RC_RECV_CAPACITY);
    if (r != 0) return r;
  }
  action->recv_length = n;
  read_document(action, kind, nullptr, action->recv, n);
  // 0 only says that the document was reached; whether the reply was good is in action->result,
  // which callers must check too.
  return 0;
}

}  // namespace

int rc_parse_resp_login_xml(const char* r, uint32_t n, rc_action* a) { return parse_buffer(r, n, a, R_LOGIN); }
int rc_parse_resp_logout_xml(const char* r, uint32_t n, rc_action* a) { return parse_buffer(r, n, a, R_LOGOUT); }
int rc_parse_resp_account_xml(const char* r, uint32_t n, rc_action* a) { return parse_buffer(r, n, a, R_ACCOUNT); }
// Remove, move, copy and makedir get the same commit reply, so one reader serves all four.
int rc_parse_resp_remove_xml(const char* r, uint32_t n, rc_action* a) { return parse_buffer(r, n, a, R_COMMIT); }
int rc_parse_resp_move_xml(const char* r, uint32_t n, rc_action* a) { return parse_buffer(r, n, a, R_COMMIT); }
int rc_parse_resp_copy_xml(const char* r, uint32_t n, rc_action* a) { return parse_buffer(r, n, a, R_COMMIT); }
int rc_parse_resp_makedir_xml(const char* r, uint32_t n, rc_action* a) { return parse_buffer(r, n, a, R_COMMIT); }
int rc_parse_resp_add_xml(const char* r, uint32_t n, rc_action* a) { return parse_buffer(r, n, a, R_ADD); }
int rc_parse_resp_query_xml(const char* r, uint32_t n, rc_action* a) { return parse_buffer(r, n, a, R_QUERY); }
int rc_parse_resp_stat_xml(const char* r, uint32_t n, rc_action* a) { return parse_buffer(r, n, a, R_STAT); }
int rc_parse_resp_playvod_xml(const char* r, uint32_t n, rc_action* a) { return parse_buffer(r, n, a, R_PLAYVOD); }

namespace {

// Replaces `path` by `temp_path` once the temporary file is whole.
int replace_file(const char* path, const char* temp_path) {
  // rename works only within one file system, so temp_path must be on the same one as path.
  // Readers of path find either the old file or the new one, not a mix.
  return ::rename(temp_path, path) == 0 ? 0 : -1;
}

}  // namespace

// Decrypts block by block into temp_path and renames it over path at the end; after an error path
// is unchanged and the temporary file is deleted. Unlike rc_decrypt_buffer it sets no upper limit
// on the size.
int rc_decrypt_file(const char* cookie, const char* path, const char* temp_path) {
  uint8_t key[16];
  if (rc_key_from_cookie(cookie, key) != 0) return RC_ERR_DECRYPT;
  FILE* in = nullptr;
  if (kx_fopen(path, "rb", &in) != 0 || !in) return RC_ERR_DECRYPT;
  FILE* out = nullptr;
  if (kx_fopen(temp_path, "wb", &out) != 0 || !out) {
    kx_fclose(in);
    return RC_ERR_DECRYPT;
  }
  aes_ctx ctx;
  aes_init(&ctx, 16, key);
  int result = 0;
  uint8_t block[16], plain[16], held[16];
  bool have = false;
  uint64_t total = 0;
  for (;;) {
    size_t got = fread(block, 1, 16, in);
    if (got == 0) break;
    total += got;
    if (got != 16) {
      result = RC_ERR_DECRYPT;
      break;
    }
    // The last block is held back until its padding is checked.
    if (have && fwrite(held, 1, 16, out) != 16) {
      result = RC_ERR_DECRYPT;
      break;
    }
    aes_invcipher(&ctx, block, plain);
    memcpy(held, plain, 16);
    have = true;
  }
  if (result == 0 && (ferror(in) || total == 0)) result = RC_ERR_DECRYPT;
  if (result == 0) {
    // A file of 48 bytes has 32 written by now; with a last byte of 5, 11 more follow and 43
    // remain. A full block of padding adds nothing.
    uint32_t pad = held[15];
    if (pad < 1 || pad > 16) result = RC_ERR_DECRYPT;
    else if (pad < 16 && fwrite(held, 1, 16 - pad, out) != 16 - pad) result = RC_ERR_DECRYPT;
  }
  kx_fclose(in);
  // Flushed before the result is judged, so that a full disk is noticed while path still holds the
  // original.
  if (fflush(out) != 0) result = RC_ERR_DECRYPT;
  kx_fclose(out);
  if (result == 0 && replace_file(path, temp_path) != 0) result = RC_ERR_DECRYPT;
  if (result != 0) kx_delete_file(temp_path);
  return result;
}

int rc_uncompress_file(const char* path, const char* temp_path) {
  // The rename runs only after a successful unpacking, so on failure path still holds the packed
  // data.
  if (kx_gz_uncompress_file(path, temp_path, RC_LIST_FILE_MAX) != 0 || replace_file(path, temp_path) != 0) {
    kx_delete_file(temp_path);
    return RC_ERR_GUNZIP_FILE;
  }
  return 0;
}

int rc_parse_resp_list_xml_file(const char* path, const char* temp_dir, rc_action* action) {
  char temp_path[1024];
  // The name is fixed, so two calls with the same temp_dir must not run at once. Both steps can
  // use it in turn, because the first renames its file away.
  kx_snprintf(temp_path, sizeof(temp_path), "%s/%s", temp_dir, "roam_case_temp.xml");
  // Each step replaces the file at path, so after a success the file is plain XML, and a second
  // call with the same flags would take that XML for coded data.
  if (action->encrypt) {
    int r = rc_decrypt_file(action->cookie, path, temp_path);
    if (r != 0) return r;
  }
  if (action->gzip) {
    int r = rc_uncompress_file(path, temp_path);
    if (r != 0) return r;
  }
  read_document(action, R_LIST, path, nullptr, 0);
  return 0;
}
