/*
 * Manages the record of one HTTP download source: its URL, referer, cookies, redirect target and
 * the file name to save under. init_http_resource_module must create the pool before
 * http_resource_create can take a record from it, and http_resource_destroy gives the record back,
 * so the pool has to outlive its records. The setters store copies that the record owns, and the
 * getters lend pointers to them. http_resource_get_file_name draws on what the setters gathered,
 * the server's name and the redirect, before it falls back to the original URL.
 */
#include "engine/http_data_pipe/http_resource.h"

#include <cstring>
#include <string>

#include "engine/http_data_pipe/http_protocol.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/common/mempool.h"
#include "runtime/interface/file.h"

namespace {

ev_http_resource_state& S() { return ev_g().http_resource; }

// Works by length, so a zero byte inside the text is found too and counts as a control.
bool has_control(const char* text, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A kx_malloc'd copy with a terminating zero.
char* copy_text(const char* text, size_t len) {
  char* out = nullptr;
  if (kx_malloc(uint32_t(len + 1), &out) != 0 || !out) return nullptr;
  std::memcpy(out, text, len);
  out[len] = 0;
  return out;
}

// Leaves null behind, so freeing again is harmless and a failed copy afterwards leaves no dangling
// pointer.
void free_text(char** text) {
  if (*text) kx_free(*text);
  *text = nullptr;
}

// Decodes a candidate in a file-name buffer and checks it.
bool decode_candidate(const char* name, size_t len, const char* suffix, char* out, uint32_t size) {
  // A length below the buffer size keeps at least one zero of work behind the copied name.
  if (!name || len == 0 || len >= KX_URL_FILE_NAME_SIZE) return false;
  char work[KX_URL_FILE_NAME_SIZE] = {};
  std::memcpy(work, name, len);
  if (kx_decode_file_name(work, suffix) != 1) return false;
  // Checked after decoding, because decoding can produce characters that the raw name did not
  // show. out is written only when every check has passed, so a failed candidate leaves it as it
  // was for the next one.
  if (!http_is_safe_file_name(work) || std::strlen(work) >= size) return false;
  std::memcpy(out, work, std::strlen(work) + 1);
  return true;
}

}  // namespace

bool http_is_safe_file_name(const char* name) {
  // A leading dot refuses hidden names as well.
  if (!name || !name[0] || name[0] == '.') return false;  // also "." and ".."
  if (has_control(name, std::strlen(name))) return false;
  return kx_is_file_name_valid(name) == 1;
}

// Calling it again while the pool exists does nothing and succeeds.
int init_http_resource_module() {
  if (S().resource_pool) return 0;
  return mpool_create_slab(sizeof(http_resource), HTTP_RESOURCE_POOL, 0, &S().resource_pool);
}

int uninit_http_resource_module() {
  if (S().resource_pool) mpool_destory_slab(S().resource_pool);
  S().resource_pool = nullptr;
  return 0;
}

// url and referer are taken by length and need no final zero. *out is null on each failure once
// out itself is given.
int http_resource_create(const char* url, uint32_t url_len, const char* referer, uint32_t referer_len, uint32_t origin,
                         http_resource** out) {
  if (!out) return HTTP_ERR_BAD_URL;
  *out = nullptr;
  if (!url || url_len >= HTTP_MAX_URL || has_control(url, url_len)) return HTTP_ERR_BAD_URL;
  if (referer && has_control(referer, referer_len)) return HTTP_ERR_BAD_URL;
  if (!S().resource_pool) return HTTP_ERR_BAD_URL;
  http_resource* res = nullptr;
  const int rc = mpool_get_slip(S().resource_pool, &res);
  if (rc != 0 || !res) return rc ? rc : EV_ERR_NO_MEMORY;
  // Clearing comes before any field is set, so http_resource_destroy can tell from null which
  // texts were never allocated.
  std::memset(static_cast<void*>(res), 0, sizeof *res);
  // Only plain http: an https URL is never spoken to without TLS.
  if (kx_url_to_object(url, int(url_len), &res->_url) != 0 || res->_url.type != KX_URL_HTTP ||
      kx_get_url_type(url, int(url_len)) != KX_URL_HTTP || !res->_url.host[0]) {
    // Nothing but the slip is held at this point, so returning it is the whole cleanup.
    mpool_free_slip(S().resource_pool, res);
    return HTTP_ERR_BAD_URL;
  }
  // The referer is optional: one that is too long or does not parse is left out and the resource
  // is still created. A control byte in it, however, has already failed the call above.
  if (referer && referer_len > 0 && referer_len < HTTP_MAX_URL) {
    kx_url_object ref{};
    if (kx_url_to_object(referer, int(referer_len), &ref) == 0) res->_referer = copy_text(referer, referer_len);
  }
  init_resource_info(&res->_base, RESOURCE_TYPE_HTTP);
  res->_support_range = 1;
  res->_reusable = 1;
  res->_origin = origin;
  if (origin) set_resource_level(&res->_base, HTTP_ORIGIN_LEVEL);
  *out = res;
  return 0;
}

// Accepts null and an already cleared pointer. The texts go first, and the slip is returned last
// because the pool may hand it out again.
int http_resource_destroy(http_resource** res) {
  if (!res || !*res) return 0;
  http_resource* r = *res;
  if (r->_redirect_url) kx_free(r->_redirect_url);
  free_text(&r->_cookies);
  free_text(&r->_referer);
  free_text(&r->_server_file_name);
  uninit_resource_info(&r->_base);
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  mpool_free_slip(S().resource_pool, r);
  *res = nullptr;
  return 0;
}

kx_url_object* http_resource_get_url_object(http_resource* res) { return res->_url.host[0] ? &res->_url : nullptr; }
kx_url_object* http_resource_get_redirect_url_object(http_resource* res) { return res->_redirect_url; }
const char* http_resource_get_ref_url(const http_resource* res) { return res->_referer; }
const char* http_resource_get_cookies(const http_resource* res) { return res->_cookies; }
uint64_t http_resource_get_post_content_len(const http_resource* res) { return res->_post_content_len; }
uint32_t http_resource_get_gzip(const http_resource* res) { return res->_accept_gzip; }
uint32_t http_resource_get_send_gzip(const http_resource* res) { return res->_send_gzip; }
uint32_t http_resource_is_support_range(const http_resource* res) { return res->_support_range; }

// Replaces the stored text; null or empty input just clears it. The old text is freed before the
// new one is read, so text must not point into it.
int http_resource_set_cookies(http_resource* res, const char* text, uint32_t len) {
  free_text(&res->_cookies);
  res->_cookies_len = 0;
  if (!text || len == 0) return 0;
  std::string cookies(text, len);
  // Text without a final LF gets CR LF, the ending http_create_request demands of extra lines:
  // "Cookie: a=1" is stored as 13 bytes.
  if (cookies.back() != '\n') cookies += "\r\n";
  res->_cookies = copy_text(cookies.data(), cookies.size());
  if (!res->_cookies) return EV_ERR_NO_MEMORY;
  res->_cookies_len = uint32_t(cookies.size());
  return 0;
}

int http_resource_set_post_content_len(http_resource* res, uint64_t len) {
  res->_post_content_len = len;
  // A non-zero length turns the request into a POST; setting 0 later does not turn it back.
  if (len != 0) res->_post = 1;
  return 0;
}

int http_resource_set_gzip(http_resource* res, uint32_t flag) {
  res->_accept_gzip = flag;
  return 0;
}

int http_resource_set_send_gzip(http_resource* res, uint32_t flag) {
  res->_send_gzip = flag;
  return 0;
}

int http_resource_set_server_return_file_name(http_resource* res, const char* text, uint32_t len) {
  free_text(&res->_server_file_name);
  if (!text || len == 0) return 0;
  // A longer name is cut to the limit rather than refused.
  if (len > HTTP_SERVER_FILE_NAME_MAX) len = HTTP_SERVER_FILE_NAME_MAX;
  res->_server_file_name = copy_text(text, len);
  return res->_server_file_name ? 0 : EV_ERR_NO_MEMORY;
}

int http_resource_set_last_modified(http_resource*, const char*, uint32_t) { return 0; }

// Gives the directory of a URL that has a query, or null without one. The result lies in a buffer
// shared by all resources and is overwritten by the next call, so copy it before calling again.
const char* http_resource_get_dynamic_path(http_resource* res) {
  if (!res->_url.query_flag) return nullptr;
  std::string path(res->_url.path);
  // The query goes first so that a slash inside it is not taken for a directory: "/a/b.php?u=x/y"
  // gives "/a/".
  path = path.substr(0, path.find('?'));
  path = path.substr(0, path.rfind('/') + 1);
  if (path.size() >= sizeof S().dynamic_path) return nullptr;
  std::memcpy(S().dynamic_path, path.c_str(), path.size() + 1);
  return S().dynamic_path;
}

// Accepts a full URL or a path and resolves a path against the original URL, not against an
// earlier redirect. The result is built in a local object, so a failure leaves the previous
// redirect in place.
int http_resource_set_redirect_url(http_resource* res, const char* location, uint32_t len) {
  if (!location || len == 0 || len >= HTTP_MAX_URL) return HTTP_ERR_BAD_LOCATION;
  kx_url_object target{};
  const bool absolute = kx_get_url_type(location, int(len)) != KX_URL_UNKNOWN;
  if (!(absolute && kx_url_to_object(location, int(len), &target) == 0)) {
    const std::string loc(location, len);
    const size_t slash = loc.find('/');
    if (loc.find("://") != std::string::npos || slash == std::string::npos || slash >= len) {
      return HTTP_ERR_BAD_LOCATION;
    }
    std::string path;
    if (slash == 0) {
      path = loc;
    } else if (loc.substr(0, slash).find(':') == std::string::npos) {
      // For "next/x.html" and an original "/a/b.php?q=1" the path becomes "/a/next/x.html";
      // without a query it becomes "/next/x.html".
      const char* dynamic = http_resource_get_dynamic_path(res);
      path = std::string(dynamic ? dynamic : "/") + loc;
    } else {
      // A colon before the first slash marks a leading part that is no directory; it is dropped
      // and the original host is kept.
      path = loc.substr(slash);
    }
    target = res->_url;
    const int rc = kx_url_object_set_path(&target, path.data(), int(path.size()));
    if (rc != 0) return rc;
  }
  // The block is allocated once and reused by later redirects until the resource is destroyed.
  if (!res->_redirect_url) {
    const int rc = kx_malloc(uint32_t(sizeof(kx_url_object)), &res->_redirect_url);
    if (rc != 0) return rc;
  }
  *res->_redirect_url = target;
  return 0;
}

// Tries the candidates in order and returns 1 at the first that passes decode_candidate. On 0 a
// given buffer holds an empty string.
int http_resource_get_file_name(http_resource* res, char* buffer, uint32_t size, int allow_default) {
  if (!buffer || size == 0) return 0;
  std::memset(buffer, 0, size);
  const kx_url_object& url = res->_url;
  // 1. The server's name, when it names a binary file.
  if (res->_server_file_name) {
    // A copy is handed over because the call takes writable text; the stored name must stay intact
    // for decoding.
    std::string lowered(res->_server_file_name);
    char ext[16] = {};
    if (kx_is_binary_file(lowered.data(), ext) == 1 &&
        decode_candidate(res->_server_file_name, std::strlen(res->_server_file_name), ext, buffer, size)) {
      return 1;
    }
  }
  // 2. The redirect target's name, when only the first URL had a query.
  const kx_url_object* target = res->_redirect_url;
  if (target && target->file_name() && target->file_name_length > 0 && !target->query_flag && url.query_flag &&
      decode_candidate(target->file_name(), target->file_name_length, target->suffix, buffer, size)) {
    return 1;
  }
  // 3. The URL's own name.
  if (url.file_name() && url.file_name_length > 0 &&
      decode_candidate(url.file_name(), url.file_name_length, url.suffix, buffer, size)) {
    return 1;
  }
  // The names below are weaker guesses, so a caller that did not ask for a default gets 0 instead.
  if (!allow_default) return 0;
  // 4. Defaults, without a suffix.
  if (res->_server_file_name &&
      decode_candidate(res->_server_file_name, std::strlen(res->_server_file_name), nullptr, buffer, size)) {
    return 1;
  }
  if (url.file_name() && url.file_name_length > 0 &&
      decode_candidate(url.file_name(), url.file_name_length, nullptr, buffer, size)) {
    return 1;
  }
  // Last resort when no name could be used: host "example.com" gives "example.com.html".
  const std::string host_page = std::string(url.host) + ".html";
  return decode_candidate(host_page.data(), host_page.size(), nullptr, buffer, size) ? 1 : 0;
}
