/*
 * Gives local files and network streams one handle type, with each call choosing the stdio or the
 * netdownload path by is_network. io_open creates a handle and lists it by URL, and io_close
 * unlists and frees it. A mutex-guarded state holds that list, the user callbacks, the initial
 * path and the one registered movie-info record. io_pack_user_data_to_url registers a record and
 * writes a URL with its token, which io_open later trades back for the record. Events from the
 * stream layer pass through relays that turn a stream into its handle.
 */
#include "player/ura/ura_io/io_proxy.h"

#include <sys/stat.h>

#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>

#include "player/ura/ura_base/ura_base.h"
#include "toolkit/ios_interface/paths.h"

namespace {

// Filled by position, so the order must match ura_netdownload_ops; neighbours with equal
// signatures, such as file size and read position, could be swapped without a compile error.
constexpr ura_netdownload_ops kRealOps{
    netdownload_init,
    netdownload_open,
    netdownload_open_with_user_data,
    netdownload_close,
    netdownload_read,
    netdownload_seek,
    netdownload_get_file_size,
    netdownload_get_file_read_pos,
    netdownload_havedownloaded_file_offset,
    netdownload_get_movie_bitrate,
    netdownload_get_rate,
    netdownload_get_buffered_percents,
    netdownload_io_interrupt_all,
    netdownload_io_interrupt_read,
    netdownload_io_resume_read,
    netdownload_do_block,
    netdownload_report_user_data,
    netdownload_is_download_finished,
    netdownload_get_default_path,
    netdownload_set_download_interrupted_callback,
    netdownload_set_transloading_callback,
};

std::atomic<const ura_netdownload_ops*> g_net{&kRealOps};

const ura_netdownload_ops& net() { return *g_net.load(std::memory_order_acquire); }

// The marker host of movie-info pseudo URLs: a reserved name no server uses.
constexpr char kPseudoPrefix[] = "http://ura-movie-info.invalid/";
// Token, then the letter l, the record length and the original text. parse_pseudo reads this same
// shape, so the two must change together.
constexpr char kPseudoFormat[] = "http://ura-movie-info.invalid/%" PRIu64 "l/%d/%s";

// Does not own the handle; io_close erases the node and deletes the handle. For a movie-info URL
// with text, url holds that text, not the pseudo URL.
struct OpenNode {
  ura_io_handle* handle;
  std::string url;
};

struct IoState {
  std::mutex mu;  // guards everything below
  std::list<OpenNode> open;
  std::string init_path;
  io_transloading_callback transloading = nullptr;
  void* transloading_user = nullptr;
  io_download_interrupted_callback interrupted = nullptr;
  void* interrupted_user = nullptr;
  // The one record the pseudo URL may name, and its token.
  uint64_t token = 0;
  // Borrowed from the caller of io_pack_user_data_to_url and not copied.
  ura_movie_info* record = nullptr;
};

IoState& io() {
  static IoState s;
  return s;
}

// Incremented before use, so the first token issued is 1.
std::atomic<uint64_t> g_next_token{0};

// The handle whose stream is `stream`, or null.
ura_io_handle* handle_of_stream(ura_net_download* stream) {
  IoState& s = io();
  std::lock_guard<std::mutex> lock(s.mu);
  for (const OpenNode& n : s.open) {
    if (n.handle->stream == stream) return n.handle;
  }
  // A stream is listed only after io_open has finished with it and is unlisted before io_close
  // closes it, so callbacks must accept a null handle for events outside that span.
  return nullptr;
}

void transloading_relay(ura_net_download* stream, int marker, void*) {
  IoState& s = io();
  io_transloading_callback cb;
  void* user;
  {
    // Only the callback and its user pointer are copied under the lock. handle_of_stream takes the
    // same non-recursive mutex, so calling it from this block would deadlock, as would a user
    // callback that calls back into functions such as get_io_handle.
    std::lock_guard<std::mutex> lock(s.mu);
    cb = s.transloading;
    user = s.transloading_user;
  }
  if (cb) cb(handle_of_stream(stream), marker, user);
}

void interrupted_relay(ura_net_download* stream, void*) {
  IoState& s = io();
  io_download_interrupted_callback cb;
  void* user;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    cb = s.interrupted;
    user = s.interrupted_user;
  }
  if (cb) cb(handle_of_stream(stream), user);
}

// Resolved directory with a trailing '/', or empty when it does not exist.
std::string resolved_dir(const char* dir) {
  if (!dir || !*dir) return {};
  char buf[PATH_MAX];
  if (!realpath(dir, buf)) return {};
  std::string r(buf);
  // The slash makes a later prefix test stop at a directory boundary.
  if (r.empty() || r.back() != '/') r += '/';
  return r;
}

// Parses "<token>l/<length>/<text>" after the prefix. False when malformed.
bool parse_pseudo(const char* p, uint64_t* token, const char** text) {
  if (*p < '0' || *p > '9') return false;
  uint64_t t = 0;
  while (*p >= '0' && *p <= '9') {
    const uint64_t d = static_cast<uint64_t>(*p - '0');
    // Rejects a digit that would overflow 64 bits. With t at 1844674407370955161 a 5 is still
    // accepted and gives UINT64_MAX, while a 6 lowers the limit to 1844674407370955160 and fails.
    if (t > (UINT64_MAX - d) / 10) return false;
    t = t * 10 + d;
    ++p;
  }
  if (*p++ != 'l' || *p++ != '/') return false;
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') ++p;
  if (*p++ != '/') return false;
  *token = t;
  *text = p;
  return true;
}

}  // namespace

// The table is used in place, not copied or filled in, so it must outlive its use and supply each
// function that will be called.
void io_set_netdownload_ops_for_test(const ura_netdownload_ops* ops) {
  g_net.store(ops ? ops : &kRealOps, std::memory_order_release);
}

int io_init(const char* path) {
  {
    IoState& s = io();
    std::lock_guard<std::mutex> lock(s.mu);
    s.init_path = path ? path : "";
  }
  // The relay is installed before init runs, so an interruption reported during init already has a
  // receiver.
  net().set_download_interrupted_callback(interrupted_relay, nullptr);
  return net().init(path);
}

bool io_is_movie_info_url(const char* url) {
  return url && std::strncmp(url, kPseudoPrefix, sizeof kPseudoPrefix - 1) == 0;
}

bool io_is_local_path_allowed(const char* path) {
  if (!path || !*path) return false;
  char buf[PATH_MAX];
  // Resolving first removes ".." and symbolic links, so the prefix test below compares real
  // locations. It also fails for a file that does not exist.
  if (!realpath(path, buf)) return false;
  const std::string file(buf);
  std::string dirs[3];
  dirs[0] = resolved_dir(io_get_default_path());
  dirs[1] = resolved_dir(get_temporary_path());
  // No separator is added, so the home path has to end in a slash itself.
  if (const char* home = get_home_path()) dirs[2] = resolved_dir((std::string(home) + "VDWifi/").c_str());
  for (const std::string& d : dirs) {
    // With directory "/v/dl/", "/v/dl/a.mp4" passes and "/v/dl2/a.mp4" does not. Empty entries are
    // skipped, since an empty prefix would match any path.
    if (!d.empty() && file.size() > d.size() && file.compare(0, d.size(), d) == 0) return true;
  }
  return false;
}

ura_io_handle* io_open(const char* url) {
  if (!url || !*url) return nullptr;
  auto* h = new ura_io_handle{};
  char name[1024];
  // A private copy, because the movie-info branch overwrites it with the embedded text. It holds
  // at most 1023 characters.
  std::snprintf(name, sizeof name, "%s", url);
  // "://" anywhere in the name selects the network path; the rest is treated as a local file and
  // must pass the directory check.
  if (!std::strstr(name, "://")) {
    h->is_network = false;
    if (io_is_local_path_allowed(name)) h->file = std::fopen(name, "rb");
    if (!h->file) {
      delete h;
      return nullptr;
    }
  } else {
    h->is_network = true;
    if (io_is_movie_info_url(name)) {
      uint64_t token = 0;
      const char* text = nullptr;
      ura_movie_info* record = nullptr;
      if (parse_pseudo(name + sizeof kPseudoPrefix - 1, &token, &text)) {
        IoState& s = io();
        std::lock_guard<std::mutex> lock(s.mu);
        // The record test comes first because the token starts at 0, which a URL could name before
        // anything is registered. A match does not clear the record, so the same URL can be opened
        // again until another record is packed.
        if (s.record && token == s.token) record = s.record;
      }
      if (!record) {
        delete h;
        return nullptr;
      }
      // Source and destination overlap in the same buffer, hence memmove; the added 1 carries the
      // terminating zero. With empty text the pseudo URL itself stays as the name.
      if (*text) std::memmove(name, text, std::strlen(text) + 1);
      h->stream = net().open_with_user_data(name, record);
    } else {
      h->stream = net().open(name);
    }
    if (!h->stream) {
      delete h;
      return nullptr;
    }
  }
  IoState& s = io();
  std::lock_guard<std::mutex> lock(s.mu);
  // Listed last, so failed opens leave no node to undo.
  s.open.push_back(OpenNode{h, name});
  return h;
}

void io_close(ura_io_handle* handle) {
  if (!handle) return;
  {
    // Unlisted before the stream is closed, so lookups from here on cannot return a handle about
    // to be deleted. The lock is released before calling into the stream layer.
    IoState& s = io();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto it = s.open.begin(); it != s.open.end(); ++it) {
      if (it->handle == handle) {
        s.open.erase(it);
        break;
      }
    }
  }
  if (handle->is_network) {
    if (handle->stream) net().close(handle->stream);
  } else if (handle->file) {
    std::fclose(handle->file);
  }
  delete handle;
}

int io_read(void* buffer, int length, ura_io_handle* handle) {
  if (!handle || !buffer || length <= 0) return 0;
  if (!handle->is_network) {
    // A short count is returned as it is, and 0 stands for both end of file and a read error.
    return static_cast<int>(std::fread(buffer, 1, static_cast<size_t>(length), handle->file));
  }
  auto* dst = static_cast<uint8_t*>(buffer);
  int total = 0;
  bool waited = false;
  int result;
  for (;;) {
    // In and out: the room left goes in, and on -3 the bytes delivered so far come back.
    int n = length - total;
    result = net().read(dst + total, &n, handle->stream);
    // -3 means the stream has to wait for more data; other results end the loop. For a read of
    // 1000, -3 with 300 bytes and then a result of 700 returns 1000.
    if (result != -3) break;
    total += n > 0 ? n : 0;
    if (total >= length) {
      result = 0;
      break;
    }
    if (!waited) {
      // Set once per call, so blocked_start fires a single time however many rounds the wait
      // takes, and blocked_end below is paired with it.
      waited = true;
      if (handle->blocked_start) handle->blocked_start(handle, handle->blocked_start_user);
    }
    ura_sleep(100000);
  }
  if (waited && handle->blocked_end) handle->blocked_end(handle, handle->blocked_end_user);
  if (result > 0) return total + result;
  // Bytes already taken from the stream are handed on even when the rest of
  // the read was interrupted; they cannot be read again.
  if (total > 0) return total;
  // Nothing was delivered, so the end (0) or the interruption code reaches the caller. After a
  // partial read, that code is dropped in favour of the byte count.
  return result;
}

int64_t io_seek(int64_t offset, ura_io_handle* handle) {
  if (!handle) return -1;
  if (handle->is_network) return net().seek(offset, handle->stream);
  // Negative offsets are refused only for local files here; the network branch passes them on to
  // the stream layer.
  if (offset < 0 || ura_fseek(handle->file, offset, SEEK_SET) != 0) return -1;
  return ura_ftell(handle->file);
}

namespace {
// Asks the file system, so the read position is left untouched. A failed fstat gives 0, the same
// as an empty file.
int64_t local_size(FILE* f) {
  struct stat st{};
  if (fstat(fileno(f), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}
}  // namespace

int64_t io_get_length(ura_io_handle* handle) {
  if (!handle) return 0;
  return handle->is_network ? net().get_file_size(handle->stream) : local_size(handle->file);
}

int64_t io_get_havedownloaded_file_offset(ura_io_handle* handle) {
  if (!handle) return 0;
  // A local file counts as wholly downloaded, so its full size is the answer.
  return handle->is_network ? net().havedownloaded_file_offset(handle->stream) : local_size(handle->file);
}

int64_t io_get_file_read_pos(ura_io_handle* handle) {
  if (!handle) return 0;
  return handle->is_network ? net().get_file_read_pos(handle->stream) : ura_ftell(handle->file);
}

uint32_t io_get_movie_bitrate(ura_io_handle* handle) {
  // 0 covers a null handle and a local file alike.
  return handle && handle->is_network ? net().get_movie_bitrate(handle->stream) : 0;
}

int io_get_rate(ura_io_handle* handle) {
  if (!handle) return 0;
  return handle->is_network ? net().get_rate(handle->stream) : 0x4000;
}

int io_get_buffered_percents(ura_io_handle* handle) {
  if (!handle) return 0;
  return handle->is_network ? net().get_buffered_percents(handle->stream) : 100;
}

void io_interrupt_all(ura_io_handle* handle) {
  if (handle && handle->is_network) net().interrupt_all(handle->stream);
}
void io_interrupt_read(ura_io_handle* handle) {
  if (handle && handle->is_network) net().interrupt_read(handle->stream);
}
void io_resume_read(ura_io_handle* handle) {
  if (handle && handle->is_network) net().resume_read(handle->stream);
}
void io_do_block(ura_io_handle* handle, int target) {
  if (handle && handle->is_network) net().do_block(handle->stream, target);
}

int io_report_user_data(ura_io_handle* handle, const void* data, int length) {
  if (!handle) return 0;
  // Local files have no stream to report to, so the call counts as a success.
  if (!handle->is_network) return 1;
  return net().report_user_data(handle->stream, data, length) ? 1 : 0;
}

int io_is_download_finished(ura_io_handle* handle) {
  if (!handle) return 0;
  if (!handle->is_network) return 1;
  return net().is_download_finished(handle->stream) ? 1 : 0;
}

const char* io_get_default_path() {
  // The stream layer's path wins, and it is asked before the lock is taken.
  if (const char* p = net().get_default_path()) return p;
  IoState& s = io();
  std::lock_guard<std::mutex> lock(s.mu);
  // The string lives until the next io_init, which runs only while no media is open.
  return s.init_path.empty() ? nullptr : s.init_path.c_str();
}

ura_io_handle* get_io_handle(const char* url) {
  if (!url) return nullptr;
  IoState& s = io();
  std::lock_guard<std::mutex> lock(s.mu);
  for (const OpenNode& n : s.open) {
    // Compares the whole string; when a URL is open more than once, the handle opened first is
    // returned.
    if (n.url == url) return n.handle;
  }
  return nullptr;
}

void set_io_blocked_start_func(ura_io_handle* handle, ura_io_blocked_callback callback, void* user) {
  if (!handle) return;
  // Stored without a lock and read by io_read on the reading thread, so set it before reads begin.
  handle->blocked_start = callback;
  handle->blocked_start_user = user;
}

void set_io_blocked_end_func(ura_io_handle* handle, ura_io_blocked_callback callback, void* user) {
  if (!handle) return;
  handle->blocked_end = callback;
  handle->blocked_end_user = user;
}

void io_set_transloading_callback(io_transloading_callback callback, void* user) {
  {
    IoState& s = io();
    std::lock_guard<std::mutex> lock(s.mu);
    s.transloading = callback;
    s.transloading_user = user;
  }
  // The stream layer gets the relay, not the user's callback, because it knows streams and not
  // handles. A null callback leaves the relay installed, where it does nothing.
  net().set_transloading_callback(transloading_relay, nullptr);
}

void io_set_download_interrupted_callback(io_download_interrupted_callback callback, void* user) {
  {
    IoState& s = io();
    std::lock_guard<std::mutex> lock(s.mu);
    s.interrupted = callback;
    s.interrupted_user = user;
  }
  net().set_download_interrupted_callback(interrupted_relay, nullptr);
}

int io_pack_user_data_to_url(char* buffer, int buffer_size, ura_movie_info* record, int record_length) {
  if (!buffer || buffer_size <= 0 || !record || record_length < static_cast<int>(sizeof(ura_movie_info))) return 0;
  const size_t current = strnlen(buffer, static_cast<size_t>(buffer_size));
  // Refuses text that is not terminated within the buffer, then asks for room for the text, the
  // format and 64 more. That margin covers up to 20 token digits and 10 length digits.
  if (current >= static_cast<size_t>(buffer_size) ||
      static_cast<size_t>(buffer_size) < current + std::strlen(kPseudoFormat) + 64) {
    return 0;
  }
  // Copied out because the snprintf below writes into the buffer that holds this text.
  const std::string text(buffer, current);
  const uint64_t token = ++g_next_token;
  {
    IoState& s = io();
    std::lock_guard<std::mutex> lock(s.mu);
    // Replaces the previous registration, so URLs packed earlier stop opening. The caller must
    // keep the record alive while its URL may still be opened.
    s.token = token;
    s.record = record;
  }
  std::snprintf(buffer, static_cast<size_t>(buffer_size), kPseudoFormat, token, record_length, text.c_str());
  return 1;
}
