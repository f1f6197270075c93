/*
 * Splits http, https and ftp URLs into a fixed-size kx_url_object and derives file names,
 * suffixes, hashes and address tests from URL text. Parsing finds the scheme, drops a domain
 * parameter, separates user, host and port, and then hands the path to split_path, which records
 * directory and name as positions within the path and has the suffix worked out last. Those
 * positions are stored plus one, leaving 0 for "none", and they go stale if the path is changed
 * without splitting it again. The file name functions build on a parsed object: they decode the
 * name, append a missing suffix and replace bytes a file name cannot hold.
 */
#include "runtime/common/url.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/common/str.h"
#include "runtime/common/urlcode.h"
#include "runtime/common/utility.h"
#include "runtime/interface/file.h"

namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

struct Scheme {
  sv text;
  int type;
  uint32_t port;
};
constexpr std::array<Scheme, 3> kSchemes = {{{"http://", KX_URL_HTTP, 80},
                                             {"ftp://", KX_URL_FTP, 21},
                                             {"https://", KX_URL_HTTPS, 443}}};

const Scheme* scheme_of(int type) {
  for (const auto& s : kSchemes) {
    if (s.type == type) return &s;
  }
  return nullptr;
}

// Searched in this order; the first found anywhere in the text wins.
constexpr std::array<const char*, 41> kBinarySuffixes = {
    ".exe", ".mp3", ".avi", ".rmvb", ".rm",  ".rar",  ".zip",     ".iso", ".wma", ".wmv", ".msi",
    ".asf", ".mpeg", ".mpga", ".mpg", ".gif", ".wmp", ".torrent", ".jpg", ".bz2", ".bmp", ".ra",
    ".gz",  ".3gp", ".dat",  ".arj",  ".cab", ".pdf", ".jar",     ".bin", ".lzh", ".swf", ".chm",
    ".flv", ".mov", ".mpq",  ".csf",  ".zup", ".doc", ".tar",     ".ipa"};

constexpr size_t kMaxPart = 503;     // directory and file name
constexpr size_t kMaxName = KX_URL_FILE_NAME_SIZE - 1;
constexpr sv kUnknownName = "UNKNOWN_FILE_NAME";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void trim_right(std::string& s) {
  while (!s.empty() && is_blank(s.back())) s.pop_back();
}

// Bytes of a text of at most `length` bytes (a NUL may end it sooner).
size_t bounded_len(const char* text, int length) { return strnlen(text, size_t(std::max(length, 0))); }

// Zeroes the whole field and cuts the value to leave at least one NUL. `value` must not point into
// `field`, which is cleared before the copy.
void copy_field(char* field, size_t field_size, sv value) {
  std::memset(field, 0, field_size);
  if (!value.empty()) std::memcpy(field, value.data(), std::min(value.size(), field_size - 1));
}

std::string decoded(sv text) {
  std::string out;
  kx::url_decode(text, false, out);
  return out;
}

// The tail from the last "." when it is 2 to 15 bytes long, else empty.
sv dot_tail(sv name) {
  const size_t dot = name.rfind('.');
  if (dot == npos) return {};
  const sv tail = name.substr(dot);
  // "a.tar.gz" gives ".gz"; a lone final dot or an overlong tail counts as no suffix.
  return tail.size() >= 2 && tail.size() <= 15 ? tail : sv{};
}

// Writes a file name into its buffer, cut so that a suffix to be appended
// still fits.
void store_name(char* name, std::string text, sv suffix_to_append) {
  // The inner min keeps the subtraction from wrapping when the suffix alone exceeds the buffer.
  // The text gives way to the suffix, not the other way round.
  const size_t room = kMaxName - std::min(suffix_to_append.size(), kMaxName);
  if (text.size() > room) text.resize(room);
  text += suffix_to_append;
  copy_field(name, KX_URL_FILE_NAME_SIZE, text);
}

// Splits the path into directory and file name; `query` is the query mark's
// offset in the path or npos.
int split_path(kx_url_object* o, size_t query, bool ftp) {
  // Writes just the fields it finds, so the caller must have zeroed the path-derived ones.
  const sv path(o->path);
  const size_t limit = query == npos ? path.size() : query;
  // Looks for the last "/" before the query mark, so slashes inside the query do not count.
  // "/a/b.zip?x=/c" has its mark at 8 and the slash at 2, giving directory "/a/" and name "b.zip".
  // The test for 0 keeps limit - 1 from wrapping.
  const size_t slash = limit == 0 ? npos : path.rfind('/', limit - 1);
  const size_t start = slash == npos ? 0 : slash + 1;

  // A file directly under the root gets no directory fields.
  if (slash != npos && slash != 0) {
    const size_t dir_len = slash + 1;
    if (dir_len > kMaxPart) return -1;
    o->directory_at = 1;
    o->directory_length = int32_t(dir_len);
    o->directory_encoding = uint32_t(url_get_encode_mode(path.data(), int(dir_len)));
  }
  // The path ends in "/". For ftp the whole path serves as both directory and name; otherwise
  // there is no name and the suffix is ".html".
  if (start == path.size()) {
    if (ftp) {
      o->directory_at = o->file_name_at = 1;
      o->directory_length = int32_t(path.size());
      o->file_name_length = uint32_t(path.size());
    } else {
      copy_field(o->suffix, sizeof o->suffix, ".html");
    }
    return 0;
  }

  size_t name_at = start;
  size_t name_len;
  if (query == npos) {
    name_len = path.size() - start;
  } else if (query == start) {
    // A path like /dir/?...: the name is a parameter's value, the text
    // before a "_", or all of the query.
    const size_t t_at = path.rfind('?') + 1;
    const sv t = path.substr(t_at);
    const size_t eq = t.rfind('=');
    const size_t us = t.find('_');
    const size_t dot = t.find('.');
    // The last "=" decides: "/d/?id=5&f=a.zip" names "a.zip". With nothing after that "=" the
    // later cases are tried.
    if (eq != npos && eq + 1 < t.size()) {
      name_at = t_at + eq + 1;
      name_len = t.size() - eq - 1;
    } else if (us != npos && us != 0 && dot < us) {
      // Needs a dot before the first "_": "a.zip_77" names "a.zip", while "a_b.zip" falls through
      // to the whole text.
      name_at = t_at;
      name_len = us;
    } else {
      name_at = t_at;
      name_len = t.size();
    }
  } else {
    name_len = query - start;
  }
  if (name_len > kMaxPart) return -1;
  // Reached when nothing follows the query mark, as in "/dir/?".
  if (name_len == 0) {
    copy_field(o->suffix, sizeof o->suffix, ".html");
    return 0;
  }
  // Stored plus one, so a name at offset 0 differs from no name.
  o->file_name_at = int32_t(name_at + 1);
  o->file_name_length = uint32_t(name_len);
  o->file_name_encoding = uint32_t(url_get_encode_mode(path.data() + name_at, int(name_len)));
  return kx_get_file_suffix(o);
}

int parse(const char* url, int length, kx_url_object* o) {
  // A refusal up to the memset below leaves the object untouched; a later one may leave it partly
  // filled, so its contents count only after a return of 0.
  if (!url || !o || length < 9 || length > 511) return -1;
  const char* head = kx_find_url_head(url, length);
  if (!head) return -1;
  std::string s(head, url + bounded_len(url, length));
  std::memset(o, 0, sizeof *o);

  const Scheme* scheme = scheme_of(kx_get_url_type(s.c_str(), int(s.size())));
  // kx_get_url_type accepts a scheme a few bytes into the text, so this makes sure it stands at
  // the very start; the offsets below rely on that.
  if (!scheme || s.compare(0, scheme->text.size(), scheme->text) != 0) return -1;
  o->type = scheme->type;
  o->port = scheme->port;
  const size_t p = scheme->text.size();
  const bool ftp = scheme->type == KX_URL_FTP;

  size_t query = npos;
  // For ftp a "?" is an ordinary path byte and `query` stays npos.
  if (!ftp) {
    const size_t slash = s.find('/', p);
    const size_t q = s.find('?', p);
    // A "?" after the first slash is a normal query mark; one before it must introduce the domain
    // parameter.
    if (q != npos && slash != npos && q > slash) {
      query = q;
    } else if (q != npos) {
      // host?domain=name/path: the name is dropped, the host ends at "?".
      if (s.compare(q, 8, "?domain=") != 0) return -1;
      const size_t q2 = s.find('?', q + 8);
      if (q2 != npos) {
        // A second "?" counts as the query mark when a path comes before it.
        if (slash == npos || slash > q2) return -1;
        query = q2;
      }
      const size_t cut_end = slash == npos ? s.size() : slash;
      s.erase(q, cut_end - q);
      if (query != npos) query -= cut_end - q;
    }
  }

  // User information.
  size_t host_start = p;
  {
    const size_t slash = s.find('/', p);
    const sv auth = sv(s).substr(p, (slash == npos ? s.size() : slash) - p);
    const size_t at = auth.rfind('@');
    sv user, password;
    if (at != npos) {
      const sv info = auth.substr(0, at);
      const size_t colon = info.find(':');
      user = info.substr(0, colon);
      if (colon != npos) password = info.substr(colon + 1);
      host_start = p + at + 1;
    } else if (const size_t colon = auth.find(':'); colon != npos) {
      const size_t last_dot = auth.rfind('.');
      if (last_dot == npos) return -1;
      // Without an "@", a colon before the last dot separates a user from the host, as in
      // "user:h.com". In "h.com:80" the colon comes after the last dot and is left for the port
      // step.
      if (colon < last_dot) {
        user = auth.substr(0, colon);
        host_start = p + colon + 1;
      }
    }
    // Measured before decoding; equality is refused too, as the field needs its NUL.
    if (user.size() >= sizeof o->user || password.size() >= sizeof o->password) return -1;
    if (url_object_decode_ex(std::string(user).c_str(), o->user, sizeof o->user) < 0 ||
        url_object_decode_ex(std::string(password).c_str(), o->password, sizeof o->password) < 0) {
      return -1;
    }
  }

  if (query == npos) {
    if (const size_t embedded = s.find("http://", p); embedded != npos) s.resize(embedded);
  }
  trim_right(s);
  // The cut and the trim may have removed the text up to the host; without this test host_len
  // would wrap.
  if (host_start > s.size()) return -1;

  const size_t slash = s.find('/', host_start);
  const size_t colon = s.find(':', host_start);
  // A colon beyond the first slash belongs to the path.
  const bool has_port = colon != npos && (slash == npos || colon < slash);
  const size_t host_end = has_port ? colon : slash == npos ? s.size() : slash;
  const size_t host_len = host_end - host_start;
  if (host_len < 3 || host_len >= sizeof o->host) return -1;
  copy_field(o->host, sizeof o->host, sv(s).substr(host_start, host_len));
  if (kx_url_check_host(o->host) != 0) return -1;

  if (has_port) {
    uint32_t port = 0;
    for (size_t i = colon + 1; i < (slash == npos ? s.size() : slash); ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      port = port * 10 + uint32_t(s[i] - '0');
      if (port > 65535) return -1;  // also keeps a long digit run from wrapping
    }
    // An empty port or 0 keeps the scheme's default: "h.com:/x" over http stays at 80.
    if (port != 0) o->port = port;
  }

  // No path at all is treated as "/", with the same results split_path gives for a path ending in
  // a slash.
  if (slash == npos) {
    o->path[0] = '/';
    if (ftp) {
      o->directory_at = o->file_name_at = 1;
      o->directory_length = 1;
      o->file_name_length = 1;
    } else {
      copy_field(o->suffix, sizeof o->suffix, ".html");
    }
    return 0;
  }
  copy_field(o->path, sizeof o->path, sv(s).substr(slash));
  o->query_flag = query != npos ? 1 : 0;
  // `query` counts from the start of the URL and split_path expects an offset in the path, hence
  // the subtraction.
  return split_path(o, query == npos ? npos : query - slash, ftp);
}

}  // namespace

int kx_get_url_type(const char* text, int length) {
  if (!text || length < 9) return KX_URL_UNKNOWN;
  const sv first(text, bounded_len(text, 9));
  for (const auto& s : kSchemes) {
    if (first.find(s.text) != npos) return s.type;
  }
  return KX_URL_UNKNOWN;
}

const char* kx_find_url_head(const char* text, int length) {
  if (!text || length < 9) return nullptr;
  const sv s(text, bounded_len(text, std::min(length, 511)));
  if (s.size() < 10) return nullptr;
  // From the scheme on, at least ten bytes must remain. The size test above keeps the subtraction
  // from wrapping.
  const auto usable = [&](size_t at) { return at < s.size() - 9; };
  size_t start = 0;
  while (start < s.size() && is_blank(s[start])) ++start;
  // A text that starts with a scheme is that URL; an embedded one (say in
  // its query) must not replace it.
  for (const auto& scheme : kSchemes) {
    // For an all-blank text `start` equals the size, which compare still accepts.
    if (s.compare(start, scheme.text.size(), scheme.text) == 0) return usable(start) ? text + start : nullptr;
  }
  size_t best = npos;
  // The earliest scheme wins whatever its place in the table; npos is the largest value, so min
  // passes over the schemes not found.
  for (const auto& scheme : kSchemes) best = std::min(best, s.find(scheme.text));
  return best != npos && usable(best) ? text + best : nullptr;
}

int kx_url_to_object(const char* url, int length, kx_url_object* object) { return parse(url, length, object); }

// Replaces the path of a parsed object and leaves type, user, host and port alone. All
// path-derived fields are reset first because split_path fills just some of them. `path` must not
// point into the object's own path, which is cleared before the copy.
int kx_url_object_set_path(kx_url_object* o, const char* path, int length) {
  if (!o || !path || length < 1 || length > 511) return -1;
  const size_t len = bounded_len(path, length);
  if (len == 0) return -1;
  copy_field(o->path, sizeof o->path, sv(path, len));
  o->directory_at = o->file_name_at = 0;
  o->directory_length = 0;
  o->file_name_length = 0;
  o->directory_encoding = o->file_name_encoding = 0;
  o->query_flag = o->binary_flag = 0;
  std::memset(o->suffix, 0, sizeof o->suffix);
  if (len == 1) {
    copy_field(o->suffix, sizeof o->suffix, ".html");
    return 0;
  }
  const sv p(o->path);
  const size_t query = p.find('?');
  o->query_flag = query != npos ? 1 : 0;
  const int r = split_path(o, query, false);
  // A final "/" overrides what split_path found, even when that slash lies in the query, as in
  // "/a?b=/": no name, no flags, suffix ".html".
  if (p.back() == '/') {
    o->file_name_at = 0;
    o->file_name_length = 0;
    o->file_name_encoding = 0;
    o->query_flag = o->binary_flag = 0;
    copy_field(o->suffix, sizeof o->suffix, ".html");
  }
  return r;
}

int kx_url_check_host(const char* host) {
  if (!host) return -1;
  const sv h(host);
  // The dot must be neither the first nor the last byte: "a.b" passes, ".ab" and "ab." fail.
  // Writing i + 1 on the left avoids wrapping on an empty host.
  for (size_t i = 1; i + 1 < h.size(); ++i) {
    if (h[i] == '.') return 0;
  }
  return -1;
}

int kx_string_to_low_case(char* text) {
  if (!text) return -1;
  for (; *text; ++text) {
    if (*text >= 'A' && *text <= 'Z') *text = char(*text + 32);
  }
  return 0;
}

// Lower-cases the caller's text in place, match or not. The suffix may stand anywhere, so
// "a.zip.txt" counts as ".zip", and table order puts ".rmvb" ahead of ".rm".
int kx_is_binary_file(char* text, char* suffix) {
  if (!text) return 0;
  kx_string_to_low_case(text);
  for (const char* s : kBinarySuffixes) {
    if (std::strstr(text, s)) {
      // No NUL is written, so the caller must pass a zeroed buffer.
      if (suffix) std::memcpy(suffix, s, std::strlen(s));
      return 1;
    }
  }
  return 0;
}

int kx_get_file_suffix(kx_url_object* o) {
  if (!o) return -1;
  std::memset(o->suffix, 0, sizeof o->suffix);
  o->binary_flag = 0;
  const char* name = o->file_name();
  if (!name) {
    copy_field(o->suffix, sizeof o->suffix, ".html");
    return 0;
  }
  const std::string plain = decoded(sv(name, o->file_name_length));
  if (o->query_flag) {
    // With a query the whole path is searched, not just the name: "/get?f=a.zip&k=1" has the name
    // "get" yet yields ".zip". A local copy is used because the search changes letter case.
    std::string whole = decoded(o->path);
    o->binary_flag = kx_is_binary_file(whole.data(), o->suffix);
    if (!o->binary_flag) copy_field(o->suffix, sizeof o->suffix, dot_tail(plain));
  } else {
    copy_field(o->suffix, sizeof o->suffix, dot_tail(plain));
    // Searches the suffix field itself, which also lower-cases it: ".ZIP" becomes ".zip" with the
    // flag set, while ".txt" stays with the flag at 0.
    o->binary_flag = o->suffix[0] ? kx_is_binary_file(o->suffix, nullptr) : 0;
  }
  return 0;
}

// Returns 0 when there is no name to work on and 1 after rewriting it in place. The buffer must
// hold KX_URL_FILE_NAME_SIZE bytes.
int kx_decode_file_name(char* name, const char* suffix) {
  if (!name || !name[0]) return 0;
  std::string d = decoded(sv(name, bounded_len(name, kMaxName)));
  if (const size_t slash = d.rfind('/'); slash != npos && d.size() - slash >= 3) d.erase(0, slash);
  if (d.size() > kMaxName) d.resize(kMaxName);
  // Parameters after a semicolon are dropped: "a.zip;v=1" becomes "a.zip".
  if (const size_t semi = d.find(';'); semi != npos) d.resize(semi);
  sv append;
  if (suffix) {
    const size_t dot = d.rfind('.');
    // Letter case does not matter here: with ".zip", "a.ZIP" stays as it is and "a" becomes
    // "a.zip".
    if (dot == npos || dot == 0 || d.size() - dot < 3 || kx_stricmp(d.c_str() + dot, suffix) != 0) append = suffix;
  }
  store_name(name, std::move(d), append);
  return 1;
}

int kx_get_valid_name(char* name, const char* suffix) {
  if (!name) return 0;
  std::string n(name, bounded_len(name, kMaxName));
  std::string sfx(suffix ? suffix : "");
  // The suffix gets the same replacement as the name; otherwise a name already ending in it would
  // no longer match below and would get it twice.
  for (auto* text : {&n, &sfx}) {
    for (char& c : *text) {
      if (!kx_is_file_name_byte_valid(static_cast<unsigned char>(c))) c = '_';
    }
  }
  // Done after the replacement and before the suffix is appended, so the placeholder gets the
  // suffix as well.
  if (n.empty() || n == "." || n == "..") n = kUnknownName;
  sv append;
  if (sfx.size() >= 2) {
    const size_t dot = n.rfind('.');
    if (dot == npos || kx_stricmp(n.c_str() + dot, sfx.c_str()) != 0) append = sfx;
  }
  store_name(name, std::move(n), append);
  return 0;
}

int kx_get_file_name_from_url(const char* url, int length, char* name) {
  // `length` must not reach past the text's NUL.
  if (!url || !name || length < 1 || length > 512 || bounded_len(url, length) < size_t(length)) return -1;
  kx_url_object o;
  if (kx_url_to_object(url, length, &o) != 0) return -1;
  std::memset(name, 0, KX_URL_FILE_NAME_SIZE);
  if (const char* file = o.file_name()) {
    // The name is copied still encoded; the memset before it supplies the NUL.
    std::memcpy(name, file, std::min<size_t>(o.file_name_length, kMaxName));
    // Decoding comes first because it can bring out bytes that are not valid in a file name;
    // kx_get_valid_name then repairs the result.
    if (kx_decode_file_name(name, o.suffix) != 1 || kx_is_file_name_valid(name) != 1) {
      kx_get_valid_name(name, o.suffix);
    }
  } else {
    store_name(name, std::string(o.host) + ".html", {});
  }
  // The host or an odd suffix may still hold what a file name cannot.
  if (kx_is_file_name_valid(name) != 1) kx_get_valid_name(name, nullptr);
  return 0;
}

int kx_is_url_has_user_name(const char* url) {
  kx_url_object o;
  // strnlen stops at 512, so any longer text reaches parse as 512 and is refused by its limit of
  // 511.
  return url && parse(url, int(strnlen(url, 512)), &o) == 0 && o.user[0] ? 1 : 0;
}

int url_object_to_noauth_decode_string(const char* url, char* out, int size) {
  if (!url || !out || size < 512) return -1;
  kx_url_object o;
  if (parse(url, int(strnlen(url, 512)), &o) != 0) return -1;
  const Scheme* scheme = scheme_of(o.type);
  std::string r(scheme->text);
  r += o.host;
  if (o.port != scheme->port) {
    r += ':';
    r += std::to_string(o.port);
  }
  std::string path;
  const int n = kx::url_decode(o.path, true, path);
  r += path;
  trim_right(r);
  if (r.size() > 511) return -1;
  copy_field(out, size_t(size), r);
  if (r == url) return 0;
  // The text may differ even though decoding reported nothing, for example when just the user was
  // dropped, so the result must still be positive.
  return n > 0 ? n : 1;
}

// Reads host, directory, cid, gcid and hexadecimal size as consecutive parts each ended by "/",
// and takes the name from after the last "/". Outputs are written as parts are read, so a failure
// may leave some of them filled.
int kx_parse_mirelo_vod_url(const char* url, int /*length*/, uint8_t* cid, uint8_t* gcid, uint64_t* file_size,
                            char* name) {
  if (!url || !cid || !gcid || !file_size || !name) return -1;
  const sv u(url);
  if (u.compare(0, 7, "http://") != 0) return -1;
  size_t at = 7;
  // The next "/"-ended part of at most `max` bytes.
  const auto next_part = [&](size_t max, sv* part) {
    const size_t slash = u.find('/', at);
    if (slash == npos || slash - at > max) return false;
    *part = u.substr(at, slash - at);
    at = slash + 1;
    return true;
  };
  sv host, dir, cid_text, gcid_text, size_text;
  if (!next_part(127, &host) || !next_part(255, &dir) || !next_part(40, &cid_text)) return -1;
  if (const int r = kx_string_to_cid(std::string(cid_text).c_str(), cid); r != 0) return r;
  if (!next_part(40, &gcid_text)) return -1;
  if (const int r = kx_string_to_cid(std::string(gcid_text).c_str(), gcid); r != 0) return r;
  if (!next_part(40, &size_text)) return -1;
  uint64_t value = 0;
  for (char c : size_text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) break;
    // Any of the top four bits set would be lost by the next shift.
    if (value >> 60) return -1;  // more than 64 bits
    // "1f4" goes 1, 31, 500; the first byte that is not a hex digit ends the number.
    value = value << 4 | uint64_t(kx_hex_2_int(c));
  }
  *file_size = value;
  const sv file = u.substr(u.rfind('/') + 1);
  if (file.empty()) return -1;
  copy_field(name, KX_URL_FILE_NAME_SIZE, file);
  return 0;
}

// Expects a last path part made of a 40-character cid, "_", a decimal size and an extension. `cid`
// may already be written when a later test fails; the size is written just on success.
int kx_get_cid_filesize_from_lan_url(const char* url, uint8_t* cid, uint64_t* file_size) {
  if (!url || !cid || !file_size) return -1;
  const char* slash = std::strrchr(url, '/');
  if (!slash) return -1;
  const sv last(slash + 1);
  const size_t us = last.find('_');
  if (us != 40) return -1;
  if (kx_string_to_cid(std::string(last.substr(0, 40)).c_str(), cid) != 0) return -1;
  const size_t dot = last.find('.', us + 1);
  // `last` runs to the URL's NUL, so its data can be compared as a C string from the dot on.
  if (dot == npos || kx_stricmp(last.data() + dot, ".png") == 0) return -1;
  const sv digits = last.substr(us + 1, dot - us - 1);
  uint64_t value = 0;
  if (kx_str_to_u64(digits.data(), int(digits.size()), &value) != 0) return -1;
  // kx_str_to_u64 wraps; a size past 64 bits fails here instead.
  uint64_t check = 0;
  for (char c : digits) {
    // Tested before multiplying, so `check` itself does not wrap: 18446744073709551615 passes and
    // 18446744073709551616 fails.
    if (check > (UINT64_MAX - uint64_t(c - '0')) / 10) return -1;
    check = check * 10 + uint64_t(c - '0');
  }
  *file_size = value;
  return 0;
}

int kx_get_url_hash_value(const char* text, int length, uint32_t* hash) {
  if (!text || !hash || length < 1 || bounded_len(text, length) < size_t(length)) return -1;
  uint32_t h = 0;
  for (int i = 0; i < length; ++i) {
    // "ab" gives 97 * 16 + 98 = 1650. Bytes from 0x80 up are sign-extended and so subtract.
    h = h * 16 + uint32_t(int32_t(static_cast<signed char>(text[i])));
    // Folds the top four bits into bits 4 to 7 and clears them, which leaves room for the next
    // multiplication by 16.
    if (h >= 0x10000000u) h = (h ^ ((h >> 24) & 0xF0)) & 0x0FFFFFFF;
  }
  *hash = h & 0x7FFFFFFF;
  return 0;
}

int kx_get_url_sum(const char* text, int length, int32_t* sum) {
  if (!text || !sum || length < 1 || bounded_len(text, length) < size_t(length)) return -1;
  // Unsigned, so a long text wraps instead of overflowing; the bytes still
  // count as signed.
  uint32_t s = 0;
  // A byte 0xFF counts as -1, so 'a' followed by 0xFF sums to 96.
  for (int i = 0; i < length; ++i) s += uint32_t(int32_t(static_cast<signed char>(text[i])));
  *sum = int32_t(s);
  return 0;
}

int kx_check_if_in_nat_host(const char* host) {
  uint32_t address;
  // `address` is read just after kx_inet_aton has succeeded; a host it refuses gives 0.
  return host && kx_inet_aton(host, &address) == 0 && kx_is_in_nat(address) ? 1 : 0;
}

int kx_check_if_in_nat_url(const char* url) {
  kx_url_object o;
  // A URL that cannot be parsed also gives 0, so 0 does not prove a public host.
  return url && parse(url, int(strnlen(url, 512)), &o) == 0 ? kx_check_if_in_nat_host(o.host) : 0;
}
