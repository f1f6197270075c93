/*
 * Downloads file ranges over FTP as a state machine with a control connection for commands and a
 * data connection for bytes. A reply to one command picks the next: log-in, FEAT, CWD, TYPE, MDTM,
 * SIZE, PASV, REST, RETR. Received bytes fill buffers borrowed from the owner, and after a
 * finished piece the pipe reads on in the same stream or switches position. Socket and timer
 * callbacks drive the steps, so a close is carried out in stages until no operation is pending.
 * Pools, settings and the lists of live objects sit in the engine record, which the module's init
 * must fill first.
 */
#include "engine/ftp_data_pipe/ftp_data_pipe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/build/ev_codes.h"
#include "engine/connect_manager/engine_hooks.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/socket_proxy/speed_limit.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/clock.h"
#include "runtime/common/mempool.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"
#include "runtime/common/urlcode.h"
#include "runtime/interface/file.h"
#include "runtime/interface/socket.h"

namespace {

ev_ftp_pipe_state& S() { return ev_g().ftp_pipe; }

// As a unit count this means an open end: {0, kAllUnits} stands for the whole file while its size
// is unknown.
constexpr uint32_t kAllUnits = 0xFFFFFFFFu;
constexpr uint64_t kUnknownSize = ~uint64_t{0};
constexpr uint32_t kTimerTag = 203;

ftp_data_pipe* of(data_pipe* p) { return reinterpret_cast<ftp_data_pipe*>(p); }
ftp_data_pipe* of(void* p) { return static_cast<ftp_data_pipe*>(p); }

// The type alone does not decide: the pointer must also be in live_pipes, from which destroy
// removes it. The public pipe calls answer FTP_ERR_NOT_FTP otherwise.
bool is_ftp(data_pipe* p) {
  return p && p->_type == PIPE_TYPE_FTP &&
         std::find(S().live_pipes.begin(), S().live_pipes.end(), static_cast<void*>(p)) != S().live_pipes.end();
}

bool is_ftp_resource(ftp_resource* r) {
  return r && std::find(S().live_resources.begin(), S().live_resources.end(), static_cast<void*>(r)) !=
                  S().live_resources.end();
}

uint64_t unit_pos(uint32_t index) { return get_data_pos_from_index(index); }

int failure_exit(ftp_data_pipe* p, int code);
int send_command(ftp_data_pipe* p, uint32_t cmd);
int process_replies(ftp_data_pipe* p);
int open_pasv(ftp_data_pipe* p);
int close_pasv(ftp_data_pipe* p);
int close_control(ftp_data_pipe* p);
int get_buffer(ftp_data_pipe* p);
int read_data(ftp_data_pipe* p);
int buffer_full(ftp_data_pipe* p);
void drop_ahead(ftp_data_pipe* p);
int range_success(ftp_data_pipe* p);
int destroy(ftp_data_pipe* p);
int after_size(ftp_data_pipe* p);

void speed_add(ftp_data_pipe* p, uint32_t bytes) {
  // The calculator counts in ticks, not milliseconds, and the tick number wraps, so it must be
  // brought up to the present tick before bytes are added.
  update_speed_calculator(&p->_speed, uint32_t(kx_clock_ms() / KX_SPEED_TICK_MS % KX_SPEED_TICK_WRAP));
  add_speed_record(&p->_speed, bytes);
  p->_base._last_activity_time = kx_clock_ms32();
}

// The size found by the resource goes before the owner's. A size of 0 counts as unknown in both
// places, so callers test against kUnknownSize alone.
uint64_t file_size_of(ftp_data_pipe* p) {
  if (p->_res->_size_known && p->_res->_file_size && p->_res->_file_size != kUnknownSize) return p->_res->_file_size;
  const uint64_t owner = pi_get_file_size(&p->_base);
  return owner ? owner : kUnknownSize;
}

uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Bytes of a range from its start: the smaller of the file's rest and its units.
uint64_t range_bytes(const kx_range& r, uint64_t size) {
  // With units of 16384 bytes and a file of 40000, the range {1, 4} starts at 16384 and spans
  // 65536 bytes, but 23616 are left in the file, so 23616 is the result. A start at or past the
  // end gives 0, which also keeps the subtraction from wrapping.
  const uint64_t start = unit_pos(r._index);
  const uint64_t units = uint64_t(r._num) * get_data_unit_size();
  if (size == kUnknownSize) return units;
  return start >= size ? 0 : min_u64(size - start, units);
}

// While the interface is attached the buffer goes back through it. ftp_pipe_close detaches the
// interface before the pipe is gone, so from then on the function table saved by ftp_pipe_create
// is used.
void free_buffer(ftp_data_pipe* p) {
  if (!p->_buffer) return;
  if (p->_base._interface) {
    pi_free_data_buffer(&p->_base, &p->_buffer, p->_buffer_len);
  } else if (p->_buffer_table && p->_buffer_table->free_data_buffer) {
    p->_buffer_table->free_data_buffer(&p->_base, &p->_buffer, p->_buffer_len);
  } else {
    pi_free_data_buffer(&p->_base, &p->_buffer, p->_buffer_len);
  }
  p->_buffer = nullptr;
  p->_buffer_len = p->_data_len = p->_fill_len = 0;
}

// Both timers of a pipe share one handler, which tells them apart by the id stored here. The id
// must therefore stay in the pipe until the timer has fired or been cancelled.
int start_one_shot(ftp_data_pipe* p, uint32_t ms, uint32_t* id) {
  return start_timer(ftp_pipe_handle_timeout, 1, ms, kTimerTag, p, id);
}

// --- resource ------------------------------------------------------------------

bool has_control(const char* text, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters, so names in UTF-8 or a national encoding would be refused.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The percent-decoded form of a URL part must not carry CR, LF or NUL either.
bool decoded_is_safe(const char* text, uint32_t len) {
  if (!text || len == 0) return true;
  // A URL holding %0D%0A passes the check of its raw text, yet decoded it would end the command
  // line and begin a second command. Text that cannot be decoded is refused as well.
  std::string decoded;
  if (kx::url_decode(std::string_view(text, len), false, decoded) < 0) return false;
  return ftp_argument_is_safe(decoded.data(), uint32_t(decoded.size()));
}

bool url_is_acceptable(const kx_url_object& u) {
  if (u.type != KX_URL_FTP || !u.host[0] || !u.path[0] || u.query_flag) return false;
  if (!u.file_name() || u.file_name_length == 0) return false;
  // The URL's own text decides: a path naming a directory or carrying a
  // query is no file of an FTP server.
  const size_t path_len = std::strlen(u.path);
  // The path is not empty here, as the first test has refused an empty one, so the index of its
  // last character is valid.
  if (u.path[path_len - 1] == '/' || std::strchr(u.path, '?')) return false;
  if (!ftp_argument_is_safe(u.user, uint32_t(std::strlen(u.user))) ||
      !ftp_argument_is_safe(u.password, uint32_t(std::strlen(u.password)))) {
    return false;
  }
  if (u.directory() && !decoded_is_safe(u.directory(), uint32_t(u.directory_length))) return false;
  return decoded_is_safe(u.file_name(), u.file_name_length);
}

// --- commands ------------------------------------------------------------------

// The directory argument of CWD, converted when a conversion is due.
int cwd_argument(ftp_data_pipe* p, std::string* out) {
  const kx_url_object& u = p->_res->_url;
  // A file at the top of the URL still needs a CWD, because the 250 that answers it is what leads
  // on to TYPE.
  if (!u.directory() || u.directory_length <= 0) {
    *out = "./";
    return 0;
  }
  std::string dir(u.directory(), size_t(u.directory_length));
  const int32_t step = p->_dir_step;
  // Step 0 means no conversion has been tried yet and FTP_STEP_NONE that none is left; both send
  // the directory as the URL has it. Other steps are set by cwd_refused.
  if (step != 0 && step != FTP_STEP_NONE) {
    char converted[512] = {};
    if (url_convert_format_to_step(dir.data(), int(dir.size()), converted, sizeof converted, step) != 0) {
      return FTP_ERR_NO_FILE_NAME;
    }
    dir = converted;
  }
  // "/pub/" loses its last slash, then its first, and goes out as "pub". "/pub/sub/" becomes
  // "/pub/sub" and keeps the leading slash, since another one follows. A lone "/" stays as it is.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.size() > 1 && dir[0] == '/' && dir.find('/', 1) == std::string::npos) dir.erase(0, 1);
  if (dir.empty()) dir = "/";
  // Checked after the conversion, since that may have produced other bytes than the URL check saw.
  if (!ftp_argument_is_safe(dir.data(), uint32_t(dir.size()))) return FTP_ERR_NO_FILE_NAME;
  *out = dir;
  return 0;
}

// RETR asks with convert set and gets the name in the encoding of the present step. MDTM and SIZE
// ask for the plain name, so a refusal of theirs says nothing about the converted one.
int file_argument(ftp_data_pipe* p, bool convert, std::string* out) {
  const kx_url_object& u = p->_res->_url;
  if (!u.file_name() || u.file_name_length == 0) return FTP_ERR_NO_FILE_NAME;
  std::string name(u.file_name(), u.file_name_length);
  const int32_t step = p->_file_step;
  if (convert && step != 0 && step != FTP_STEP_NONE) {
    char converted[512] = {};
    if (url_convert_format_to_step(name.data(), int(name.size()), converted, sizeof converted, step) != 0) {
      return FTP_ERR_NO_FILE_NAME;
    }
    name = converted;
  }
  if (name.empty() || !ftp_argument_is_safe(name.data(), uint32_t(name.size()))) return FTP_ERR_NO_FILE_NAME;
  *out = name;
  return 0;
}

// The REST step: the head becomes the download range. 1 when the position
// is 0 and nothing is to be sent.
int prepare_range(ftp_data_pipe* p, uint64_t* position) {
  kx_range head{};
  if (dp_get_uncomplete_ranges_head_range(&p->_base, &head) != 0 || head._num == 0) return FTP_ERR_RANGE;
  // One download range covers at most what one buffer is meant to hold. The rest of the head stays
  // in the uncompleted list and is taken up by range_success.
  const kx_range down{head._index, std::min(head._num, p->_units_per_buffer)};
  dp_set_download_range(&p->_base, &down);
  const uint64_t size = file_size_of(p);
  const uint64_t pos = unit_pos(head._index);
  // Ranges may have been asked for before the size was known, so the start is checked against it
  // now. While the size is unknown no position is refused.
  if (size != kUnknownSize && pos > size) return FTP_ERR_REST_BEYOND;
  p->_to_receive = range_bytes(down, size);
  p->_received = 0;
  p->_fill_len = 0;
  // An empty buffer range tells get_buffer that the next buffer is the first of this download
  // range.
  p->_buffer_range = kx_range{0, 0};
  // The range now set up is the new one, so a switch that led here is complete.
  p->_range_changed = 0;
  *position = pos;
  return 0;
}

// Returns 0 with the full line in text, 1 when a REST at position 0 makes a command needless, or
// an error code. For REST it also sets up the download range through prepare_range, so it must run
// once per command sent.
int command_text(ftp_data_pipe* p, uint32_t cmd, std::string* text) {
  const kx_url_object& u = p->_res->_url;
  std::string arg;
  int rc = 0;
  switch (cmd) {
    case FTP_CMD_USER:
      *text = std::string("USER ") + (u.user[0] ? u.user : "anonymous");
      break;
    case FTP_CMD_PASS:
      *text = std::string("PASS ") + (u.password[0] ? u.password : S().anonymous_password);
      break;
    case FTP_CMD_FEAT:
      *text = "FEAT";
      break;
    case FTP_CMD_CWD:
      rc = cwd_argument(p, &arg);
      *text = "CWD " + arg;
      break;
    case FTP_CMD_TYPE:
      *text = "TYPE I";
      break;
    case FTP_CMD_MDTM:
      rc = file_argument(p, false, &arg);
      *text = "MDTM " + arg;
      break;
    case FTP_CMD_SIZE:
      rc = file_argument(p, false, &arg);
      *text = "SIZE " + arg;
      break;
    case FTP_CMD_PASV:
      *text = "PASV";
      break;
    case FTP_CMD_REST: {
      uint64_t pos = 0;
      rc = prepare_range(p, &pos);
      // A transfer starts at byte 0 by itself. Leaving REST out lets servers without it still
      // deliver a file from its start.
      if (rc == 0 && pos == 0) return 1;
      *text = "REST " + std::to_string(pos);
      break;
    }
    case FTP_CMD_RETR:
      rc = file_argument(p, true, &arg);
      *text = "RETR " + arg;
      break;
    case FTP_CMD_ABOR:
      *text = "ABOR";
      break;
    case FTP_CMD_QUIT:
      *text = "QUIT";
      break;
    default:
      return FTP_ERR_UNKNOWN_COMMAND;
  }
  // An argument that could not be built leaves a half-made line in text, so the code has to be
  // looked at before the line is used.
  if (rc != 0) return rc;
  *text += "\r\n";
  return 0;
}

void post_control_read(ftp_data_pipe* p) {
  // One read at a time: a second would write to the same place in the reply buffer.
  // process_replies may therefore ask for a read without knowing whether one is out.
  if (p->_ctrl_reading || p->_ctrl_socket < 0) return;
  // The buffer is full and still holds no complete reply, so no further read could finish it.
  if (p->_reply_len >= FTP_REPLY_BUFFER) {
    failure_exit(p, FTP_ERR_NO_ROOM);
    return;
  }
  p->_ctrl_reading = 1;
  const int rc = socket_proxy_uncomplete_recv(p->_ctrl_socket, p->_reply + p->_reply_len,
                                              FTP_REPLY_BUFFER - p->_reply_len, ftp_pipe_handle_uncomplete_recv, p);
  if (rc != 0) {
    p->_ctrl_reading = 0;
    failure_exit(p, rc);
    return;
  }
  // _ctrl_ops counts operations whose callback is still to come. close_control relies on it to
  // know when the socket and the pipe can go.
  ++p->_ctrl_ops;
}

int send_command(ftp_data_pipe* p, uint32_t cmd) {
  std::string text;
  const int rc = command_text(p, cmd, &text);
  if (rc == 1) {
    // REST at position 0: nothing to send, the data connection opens at once.
    p->_cmd = FTP_CMD_REST;
    // The pipe goes on as if the server had accepted a REST: the data connection is opened, and
    // its connect callback sends RETR.
    p->_ctrl_state = FTP_CTRL_TRANSFER;
    return open_pasv(p);
  }
  if (rc != 0) return failure_exit(p, rc);
  const uint32_t need = uint32_t(text.size());
  // The text is copied to a buffer of the pipe because the send finishes after this call, when the
  // local string is gone. The buffer grows when needed and is kept for later commands; its old
  // content is of no use, as one command is out at a time.
  if (need > p->_cmd_size || !p->_cmd_buf) {
    const uint32_t size = std::max(need, FTP_MIN_COMMAND_BUFFER);
    char* grown = nullptr;
    if (kx_malloc(size, &grown) != 0 || !grown) return failure_exit(p, EV_ERR_NO_MEMORY);
    if (p->_cmd_buf) kx_free(p->_cmd_buf);
    p->_cmd_buf = grown;
    p->_cmd_size = size;
  }
  std::memcpy(p->_cmd_buf, text.data(), need);
  p->_cmd = cmd;
  // While in this state process_replies does nothing, so a reply that comes early stays in the
  // buffer until ftp_pipe_handle_send has run.
  p->_ctrl_state = FTP_CTRL_SENDING;
  const int src = socket_proxy_send(p->_ctrl_socket, p->_cmd_buf, need, ftp_pipe_handle_send, p);
  if (src != 0) return failure_exit(p, src);
  ++p->_ctrl_ops;
  p->_base._last_activity_time = kx_clock_ms32();
  return 0;
}

// --- file size -------------------------------------------------------------------

// Whether the owner's open range is the whole file.
bool download_range_open(ftp_data_pipe* p) {
  return p->_base._download_range._index == 0 && p->_base._download_range._num == kAllUnits;
}

void size_known(ftp_data_pipe* p, uint64_t size) {
  // Replaces what the pipe could fetch so far, such as the open range set at connect, by the units
  // the file really has.
  dp_clear_can_download_ranges_list(&p->_base);
  const kx_range all{0, compute_unit_num(size)};
  dp_add_can_download_ranges(&p->_base, &all);
  // Units asked for before the size was known may lie past the end.
  const kx_range past{all._num, kAllUnits - all._num};
  if (past._num) dp_delete_uncomplete_ranges(&p->_base, &past);
  // An open download range would keep counting past the end, so it is cut to the first piece of
  // the file.
  if (download_range_open(p)) {
    const kx_range cut{0, std::min(all._num, p->_units_per_buffer)};
    dp_set_download_range(&p->_base, &cut);
  }
}

// 0 when the size is settled, 1 while the owner is busy (a retry is due).
int set_file_size(ftp_data_pipe* p, uint64_t size) {
  ftp_resource* r = p->_res;
  // The resource keeps the size even when the owner does not accept it yet, since the retry timer
  // calls again with the value stored here.
  if (size != r->_file_size || !r->_size_known) {
    r->_file_size = size;
    r->_size_known = 1;
  }
  if (size != pi_get_file_size(&p->_base)) {
    // A server other than the origin may not change the size the owner has. With
    // FTP_ERR_FILE_SIZE, failure_exit marks the resource itself failed, not just this pipe.
    if (!r->_origin) return failure_exit(p, FTP_ERR_FILE_SIZE);
    const int rc = pi_set_file_size(&p->_base, size);
    // The owner cannot take the size now. The flag keeps ftp_pipe_change_ranges from sending
    // commands during the wait, and the timer handler repeats the attempt.
    if (rc == DM_ERR_UNRELIABLE_SIZE) {
      p->_wait_size = 1;
      start_one_shot(p, FTP_RETRY_SET_SIZE_MS, &p->_size_timer);
      return 1;
    }
    // The result is then an error code, neither 0 nor 1. Callers recognise failure by the pipe's
    // state.
    if (rc != 0) return failure_exit(p, FTP_ERR_FILE_SIZE);
  }
  size_known(p, size);
  return 0;
}

// --- replies ----------------------------------------------------------------------

bool reply_mentions_rest(const char* text, uint32_t len) {
  // The bound is written as i + 4 <= len because len - 4 would wrap to a huge number for replies
  // shorter than four bytes.
  for (uint32_t i = 0; i + 4 <= len; ++i) {
    if (std::memcmp(text + i, "REST", 4) == 0) return true;
  }
  return false;
}

// Ends the log-in for servers that list their features and also for those that refuse FEAT.
// Without a mention of REST the resource's flag is left alone, as a later 350 may still prove
// support. ABOR is presumed to work until the server says otherwise.
int after_feat(ftp_data_pipe* p, bool rest) {
  p->_base._state = PIPE_STATE_WORKING;
  p->_ctrl_state = FTP_CTRL_READY;
  p->_abor_usable = 1;
  if (rest) {
    p->_res->_support_rest = 1;
    p->_base._range_capable = 1;
  }
  // With nothing to fetch the pipe tells the owner and waits in FTP_CTRL_READY.
  // ftp_pipe_change_ranges sends CWD from that state when ranges arrive.
  if (dp_get_uncomplete_ranges_list_size(&p->_base) == 0) {
    pi_notify_dispatch_data_finish(&p->_base);
    return 0;
  }
  return send_command(p, FTP_CMD_CWD);
}

bool dir_has_encoding(const ftp_resource* r) { return r->_url.directory_encoding != 0; }
bool file_has_encoding(const ftp_resource* r) { return r->_url.file_name_encoding != 0; }

// Tries again in two ways before giving up: first the directory in the next encoding, then a
// directory read from the server's own reply. Both end, the first when no conversion is left and
// the second because it is done once per resource.
int cwd_refused(ftp_data_pipe* p) {
  ftp_resource* r = p->_res;
  const kx_url_object& u = r->_url;
  if (dir_has_encoding(r) && r->_dir_step == 0 && p->_dir_step != FTP_STEP_NONE && u.directory()) {
    int step = p->_dir_step;
    // This conversion finds the next step; its text is dropped, since cwd_argument converts again
    // when the command is built.
    char out[512] = {};
    if (url_convert_format(u.directory(), u.directory_length, out, sizeof out, &step) == 0) {
      p->_dir_step = step;
      return send_command(p, FTP_CMD_CWD);
    }
    p->_dir_step = FTP_STEP_NONE;
  }
  if (!r->_dir_rewritten) {
    const uint32_t len = uint32_t(std::strlen(p->_reply_text));
    const uint32_t scan = std::min<uint32_t>(len, 510);
    int64_t colon = -1;
    // Finds the last colon in the first 510 characters. From "/home/pub: No such file" the text
    // before it gives "/home/pub", which becomes "/home/pub/" and replaces the URL's directory.
    for (uint32_t i = 0; i < scan; ++i) {
      if (p->_reply_text[i] == ':') colon = i;
    }
    // A colon in first place would leave an empty directory, and dir.back() below needs at least
    // one character.
    if (colon > 0) {
      // Set before the new directory is tried, so a second refusal ends in failure instead of
      // another round.
      r->_dir_rewritten = 1;
      std::string dir(p->_reply_text, size_t(colon));
      if (dir.back() != '/') dir += '/';
      if (!ftp_argument_is_safe(dir.data(), uint32_t(dir.size()))) return failure_exit(p, FTP_ERR_NO_FILE_NAME);
      const std::string current = u.directory() ? std::string(u.directory(), size_t(u.directory_length)) : "";
      // The same directory again would be refused again, so in that case the code falls through to
      // the failure.
      if (dir != current) {
        const std::string path = (dir[0] == '/' ? "" : "/") + dir + std::string(u.file_name(), u.file_name_length);
        if (path.size() >= sizeof r->_path) return failure_exit(p, FTP_ERR_CWD);
        std::memcpy(r->_path, path.c_str(), path.size() + 1);
        // The path is changed in a copy: u refers to the resource's URL, which must stay as it was
        // when the new path cannot be used.
        kx_url_object changed = u;
        if (kx_url_object_set_path(&changed, r->_path, int(path.size())) != 0 || !changed.file_name()) {
          return failure_exit(p, FTP_ERR_CWD);
        }
        r->_url = changed;
        // Steps tried on the old path say nothing about the new one, so conversion may start over.
        r->_dir_step = r->_file_step = 0;
        p->_dir_step = p->_file_step = 0;
        return send_command(p, FTP_CMD_CWD);
      }
    }
  }
  p->_dir_step = FTP_STEP_NONE;
  r->_dir_step = FTP_STEP_NONE;
  return failure_exit(p, FTP_ERR_CWD);
}

int retr_refused(ftp_data_pipe* p) {
  ftp_resource* r = p->_res;
  const kx_url_object& u = r->_url;
  if (file_has_encoding(r) && r->_file_step == 0 && p->_file_step != FTP_STEP_NONE) {
    int step = p->_file_step;
    char out[512] = {};
    if (url_convert_format(u.file_name(), int(u.file_name_length), out, sizeof out, &step) == 0) {
      p->_file_step = step;
      // The refused transfer's data connection is given up, and the file is asked for again from
      // PASV with the converted name. Should the close still be pending when the new connection is
      // due, open_pasv puts the opening off.
      close_pasv(p);
      return send_command(p, FTP_CMD_PASV);
    }
  }
  p->_file_step = FTP_STEP_NONE;
  r->_file_step = FTP_STEP_NONE;
  return failure_exit(p, FTP_ERR_RETR);
}

// 227: the data address, then REST (or the data connection at position 0).
int pasv_reply(ftp_data_pipe* p) {
  char host[128] = {};
  uint16_t port = 0;
  const int rc = ftp_parse_pasv(p->_reply_text, uint32_t(std::strlen(p->_reply_text)), host, sizeof host, &port);
  if (rc != 0) return failure_exit(p, rc);
  // Kept in the pipe for reference; open_pasv uses just the port of this reply.
  std::memcpy(p->_data_host, host, sizeof host);
  p->_data_port = port;
  return send_command(p, FTP_CMD_REST);
}

int rest_refused(ftp_data_pipe* p) {
  p->_res->_support_rest = 0;
  p->_base._range_capable = 0;
  kx_range head{};
  if (dp_get_uncomplete_ranges_head_range(&p->_base, &head) != 0 || head._num == 0) {
    return failure_exit(p, FTP_ERR_RANGE);
  }
  // Without REST the server can send from byte 0 and nowhere else, so a head further into the file
  // cannot be served by this pipe.
  if (head._index != 0) return failure_exit(p, FTP_ERR_REST_REFUSED);
  // From byte 0 the pipe can still work, so the range is set up as prepare_range does and the data
  // connection opened without REST.
  const kx_range down{0, std::min(head._num, p->_units_per_buffer)};
  dp_set_download_range(&p->_base, &down);
  p->_to_receive = range_bytes(down, file_size_of(p));
  p->_received = 0;
  p->_buffer_range = kx_range{0, 0};
  p->_range_changed = 0;
  p->_ctrl_state = FTP_CTRL_TRANSFER;
  return open_pasv(p);
}

// A 150 size that a whole-file transfer gives otherwise than SIZE did: the
// file is not what SIZE said, and reading to that size would end it short.
// From a REST position the text may count the bytes left: no sure answer.
bool contradicts_known_size(ftp_data_pipe* p, int parsed, uint64_t size) {
  if (!p->_res->_size_known || parsed != 0 || size == 0 || size == p->_res->_file_size) return false;
  kx_range down{};
  dp_get_download_range(&p->_base, &down);
  return down._index == 0;
}

// 150: the transfer runs; the size may come with it.
int transfer_started(ftp_data_pipe* p) {
  // Reached from a 125 or 150 reply, and again from after_size when the owner has taken a size
  // that this reply brought. Data reads start here and not at the connect, so the byte count is
  // settled before a buffer is asked for.
  uint64_t size = 0;
  const int parsed = ftp_parse_150_size(p->_reply_text, uint32_t(std::strlen(p->_reply_text)), &size);
  if (!p->_res->_size_known || contradicts_known_size(p, parsed, size)) {
    // Neither SIZE nor this reply gave a size, so there is no telling where the file ends.
    if (parsed != 0) return failure_exit(p, parsed);
    p->_size_from_150 = 1;
    const int src = set_file_size(p, size);
    if (p->_base._state == PIPE_STATE_FAILED) return FTP_ERR_FILE_SIZE;
    // From now on a size given by SIZE is overruled by this one, so a later PASV round does not
    // bring the contradicted value back.
    p->_res->_size_from_transfer = 1;
    if (p->_close_requested) return 0;
    // The range's bytes follow the size now known.
    kx_range down{};
    dp_get_download_range(&p->_base, &down);
    // While the size was unknown the count was that of full units. One unit of a 5000-byte file
    // was 16384 bytes and now becomes 5000.
    p->_to_receive = range_bytes(down, size);
    if (src == 1) return 0;  // the data read starts once the owner took the size
  }
  // The server accepted this form of the name, so the resource remembers the step; a pipe that
  // used no conversion leaves the stored one.
  p->_res->_file_step = p->_file_step ? p->_file_step : p->_res->_file_step;
  p->_ctrl_state = FTP_CTRL_TRANSFER;
  p->_data_state = FTP_DATA_RECEIVING;
  p->_transfer_replied = 0;
  // get_buffer may return 0 without a buffer. Then no read is started here, and the buffer timer
  // or buffer_wake starts it later.
  if (!p->_buffer && !p->_wait_buffer) {
    const int rc = get_buffer(p);
    if (rc != 0) return failure_exit(p, rc);
  }
  if (p->_buffer && !p->_data_reading) return read_data(p);
  return 0;
}

// Looks through the replies still in the buffer for a line with this code, without taking them
// out.
bool reply_line_follows(ftp_data_pipe* p, const char* code) {
  for (uint32_t at = 0; at + 3 <= p->_reply_len;) {
    const char* cr = static_cast<const char*>(std::memchr(p->_reply + at, '\r', p->_reply_len - at));
    // A line whose CR is the last byte in the buffer is not complete yet and counts as absent.
    if (!cr || uint32_t(cr - p->_reply) + 1 >= p->_reply_len) return false;
    if (std::memcmp(p->_reply + at, code, 3) == 0) return true;
    at = uint32_t(cr - p->_reply) + 2;
  }
  return false;
}

// Replies that end a transfer (226, 221, 426): the data connection goes, then
// the next range series, the new log-in or the end.
int transfer_over(ftp_data_pipe* p, bool abort_possible) {
  if (p->_data_state == FTP_DATA_RECEIVING && p->_data_connected && !p->_range_changed &&
      p->_received < p->_to_receive) {
    // The server is through before our reads are: the data connection still
    // holds the rest.
    p->_transfer_replied = 1;
    return 0;
  }
  close_pasv(p);
  if (dp_get_uncomplete_ranges_list_size(&p->_base) && (p->_range_changed || p->_data_state != FTP_DATA_RECEIVING)) {
    p->_range_changed = 1;
    // If ABOR works the session is kept and a PASV starts the next transfer. Otherwise the control
    // connection is closed, and finish_close_control logs in anew because ranges are left.
    if (abort_possible) return send_command(p, FTP_CMD_PASV);
    return close_control(p);
  }
  p->_ctrl_state = FTP_CTRL_FINISHED;
  return 0;
}

// A code has meaning only together with _cmd, the command last sent. Where the pair is not
// expected, the case breaks out of the switch and the pipe fails with FTP_ERR_UNEXPECTED_REPLY.
int act_on_reply(ftp_data_pipe* p, uint32_t code, const char* whole, uint32_t whole_len) {
  const uint32_t cmd = p->_cmd;
  switch (code) {
    // Each once per log-in: a server answering so to everything would
    // otherwise be sent PASS (or FEAT) without end.
    case 331:
      if (cmd == FTP_CMD_USER) return send_command(p, FTP_CMD_PASS);
      return failure_exit(p, cmd == FTP_CMD_PASS ? FTP_ERR_LOGIN : FTP_ERR_UNEXPECTED_REPLY);
    case 230:
      // A 230 straight after USER means that no password is wanted, so PASS is left out.
      if (cmd == FTP_CMD_USER || cmd == FTP_CMD_PASS) return send_command(p, FTP_CMD_FEAT);
      break;
    case 211:
      if (cmd == FTP_CMD_FEAT) return after_feat(p, reply_mentions_rest(whole, whole_len));
      break;
    case 250:
      if (cmd == FTP_CMD_CWD) {
        if (p->_dir_step) p->_res->_dir_step = p->_dir_step;
        return send_command(p, FTP_CMD_TYPE);
      }
      break;
    case 200:
      if (cmd == FTP_CMD_TYPE) return send_command(p, FTP_CMD_MDTM);
      break;
    case 213:
      // The date that MDTM returned is not used; the reply just moves the sequence on to SIZE.
      if (cmd == FTP_CMD_MDTM) return send_command(p, FTP_CMD_SIZE);
      if (cmd == FTP_CMD_SIZE) {
        uint64_t size = 0;
        const int rc = ftp_parse_size_reply(p->_reply_text, uint32_t(std::strlen(p->_reply_text)), &size);
        if (rc != 0) return failure_exit(p, rc);
        // A size that a running transfer reported goes before the SIZE answer it contradicted.
        if (p->_res->_size_from_transfer) size = p->_res->_file_size;
        const int src = set_file_size(p, size);
        if (p->_base._state == PIPE_STATE_FAILED) return FTP_ERR_FILE_SIZE;
        if (src == 1) return 0;  // PASV after the retry
        return send_command(p, FTP_CMD_PASV);
      }
      break;
    case 227:
      if (cmd == FTP_CMD_PASV) return pasv_reply(p);
      break;
    case 350:
      if (cmd == FTP_CMD_REST) {
        p->_res->_support_rest = 1;
        p->_base._range_capable = 1;
        p->_ctrl_state = FTP_CTRL_TRANSFER;
        return open_pasv(p);
      }
      break;
    case 125:
    case 150:
      if (cmd == FTP_CMD_RETR) return transfer_started(p);
      break;
    case 225:
    case 226:
      if (cmd == FTP_CMD_ABOR) {
        p->_transfer_open = 0;
        close_pasv(p);
        if (p->_range_changed && dp_get_uncomplete_ranges_list_size(&p->_base)) return send_command(p, FTP_CMD_PASV);
        p->_ctrl_state = FTP_CTRL_FINISHED;
        return 0;
      }
      // Both replies are already in the buffer, so the session ends here without waiting for the
      // 221 to be taken out.
      if (cmd == FTP_CMD_QUIT && reply_line_follows(p, "221")) {
        close_pasv(p);
        if (p->_range_changed) return close_control(p);
        p->_ctrl_state = FTP_CTRL_FINISHED;
        return 0;
      }
      if (cmd == FTP_CMD_QUIT) return 0;  // the 221 follows
      // A late reply of a transfer that is over already goes unheeded.
      if (!p->_transfer_open) return 0;
      // Cleared first, so a second completion reply to the same transfer is ignored.
      p->_transfer_open = 0;
      return transfer_over(p, p->_abor_usable != 0);
    case 221:
      close_pasv(p);
      // The server is ending the session. Ranges still open need a new log-in, which follows once
      // the control connection is closed.
      if (p->_range_changed || dp_get_uncomplete_ranges_list_size(&p->_base)) {
        p->_range_changed = 1;
        return close_control(p);
      }
      p->_ctrl_state = FTP_CTRL_FINISHED;
      return 0;
    case 426:
      // Servers often send a 226 after the 426 of an aborted transfer. With the flag cleared, that
      // 226 goes unheeded while the PASV sent below is being answered.
      p->_transfer_open = 0;
      close_pasv(p);
      if (p->_range_changed && dp_get_uncomplete_ranges_list_size(&p->_base)) {
        if (p->_abor_usable) return send_command(p, FTP_CMD_PASV);
        return close_control(p);
      }
      p->_ctrl_state = FTP_CTRL_FINISHED;
      return 0;
    case 500:  // command unknown: "not supported" where the command is optional
      if (cmd != FTP_CMD_FEAT && cmd != FTP_CMD_MDTM && cmd != FTP_CMD_SIZE && cmd != FTP_CMD_REST &&
          cmd != FTP_CMD_ABOR) {
        break;
      }
      [[fallthrough]];
    case 502:
      if (cmd == FTP_CMD_FEAT) return after_feat(p, false);
      if (cmd == FTP_CMD_MDTM) return send_command(p, FTP_CMD_SIZE);
      // Without SIZE the length has to come from the 150 reply; transfer_started fails the pipe if
      // it is not there either.
      if (cmd == FTP_CMD_SIZE) return send_command(p, FTP_CMD_PASV);
      if (cmd == FTP_CMD_REST) return rest_refused(p);
      if (cmd == FTP_CMD_ABOR) {
        p->_abor_usable = 0;
        // QUIT makes the server drop the transfer where ABOR is unknown. The 221 that answers it
        // leads to a new log-in for the waiting ranges.
        if (p->_range_changed) return send_command(p, FTP_CMD_QUIT);
        p->_ctrl_state = FTP_CTRL_FINISHED;
        return 0;
      }
      return failure_exit(p, FTP_ERR_UNKNOWN_COMMAND);
    case 550:
      if (cmd == FTP_CMD_FEAT) return after_feat(p, false);
      if (cmd == FTP_CMD_CWD) return cwd_refused(p);
      // A refused MDTM or SIZE does not end the pipe, since servers may withhold them for files
      // they still deliver. RETR decides.
      if (cmd == FTP_CMD_MDTM) return send_command(p, FTP_CMD_SIZE);
      if (cmd == FTP_CMD_SIZE) return send_command(p, FTP_CMD_PASV);
      if (cmd == FTP_CMD_RETR) return retr_refused(p);
      if (cmd == FTP_CMD_USER || cmd == FTP_CMD_PASS) return failure_exit(p, FTP_ERR_LOGIN);
      break;
    case 530:
      if (cmd == FTP_CMD_USER || cmd == FTP_CMD_PASS) return failure_exit(p, FTP_ERR_LOGIN);
      break;
    default:
      break;
  }
  return failure_exit(p, FTP_ERR_UNEXPECTED_REPLY);
}

// True when no reply may be acted on now. FTP_CTRL_SENDING is among these states because the next
// reply must be judged by the new command, and ftp_pipe_handle_send resumes the work.
bool ctrl_settled(ftp_data_pipe* p) {
  return p->_ctrl_state == FTP_CTRL_FAILED || p->_ctrl_state == FTP_CTRL_CLOSING ||
         p->_ctrl_state == FTP_CTRL_SENDING || p->_ctrl_socket < 0 || p->_close_requested;
}

// Acts on every complete reply in the buffer, then reads on.
int process_replies(ftp_data_pipe* p) {
  while (!ctrl_settled(p)) {
    ftp_reply_line line{};
    const int rc = ftp_pipe_parse_response(p->_reply, &p->_reply_len, p->_cmd, &line);
    if (rc != 0) break;
    // A longer text is cut to fit, with one byte kept for the terminator that the parsers' strlen
    // needs.
    const uint32_t n = std::min<uint32_t>(line.text_len, sizeof p->_reply_text - 1);
    std::memcpy(p->_reply_text, p->_reply + line.text_at, n);
    p->_reply_text[n] = 0;
    p->_reply_code = line.code;
    // The whole reply (a multi-line FEAT lists its features before its last line).
    std::string whole(p->_reply, line.line_end);
    // The reply leaves the buffer before it is acted on, since the action may empty the buffer by
    // closing the connection or may search the replies behind it.
    std::memmove(p->_reply, p->_reply + line.line_end, p->_reply_len - line.line_end);
    p->_reply_len -= line.line_end;
    p->_reply[p->_reply_len] = 0;
    act_on_reply(p, line.code, whole.data(), uint32_t(whole.size()));
  }
  if (!ctrl_settled(p)) post_control_read(p);
  return 0;
}

// --- data connection ----------------------------------------------------------------

int open_pasv(ftp_data_pipe* p) {
  // The old socket still has an operation out. The flag makes finish_close_pasv open the new
  // connection once that has come back.
  if (p->_data_state == FTP_DATA_CLOSING) {
    p->_open_data_after_close = 1;
    return 0;
  }
  if (p->_data_connected || p->_data_socket >= 0) return failure_exit(p, FTP_ERR_BAD_PASV);
  // Bytes read ahead belong to the former stream position and would corrupt the new range.
  drop_ahead(p);
  // The data connection goes to the control connection's peer, never to
  // another host the reply may name.
  kx_sockaddr peer{};
  int rc = kx_getpeername(p->_ctrl_socket, &peer);
  if (rc != 0) return failure_exit(p, rc);
  // The two bytes of the port change places for the address: 0x0401 is stored as 0x0104. The
  // address itself stays that of the control connection.
  peer.port = uint16_t((p->_data_port >> 8) | (p->_data_port << 8));
  int32_t sock = -1;
  rc = socket_proxy_create(&sock, 1);
  if (rc != 0) return failure_exit(p, rc);
  p->_data_socket = sock;
  p->_data_state = FTP_DATA_CONNECTING;
  rc = socket_proxy_connect(sock, &peer, ftp_pipe_handle_pasv_connect, p);
  if (rc != 0) {
    socket_proxy_close(sock);
    p->_data_socket = -1;
    return failure_exit(p, rc);
  }
  ++p->_data_ops;
  return 0;
}

int finish_close_pasv(ftp_data_pipe* p) {
  if (p->_data_socket >= 0) socket_proxy_close(p->_data_socket);
  p->_data_socket = -1;
  p->_data_connected = 0;
  p->_data_reading = 0;
  drop_ahead(p);
  p->_data_state = p->_base._state == PIPE_STATE_FAILED ? FTP_DATA_FAILED : FTP_DATA_NONE;
  // A requested close goes first, so no new data connection is opened for a pipe on its way out.
  if (p->_close_requested) return ftp_pipe_close(&p->_base);
  if (p->_open_data_after_close && p->_base._state != PIPE_STATE_FAILED) {
    p->_open_data_after_close = 0;
    return open_pasv(p);
  }
  return 0;
}

int close_pasv(ftp_data_pipe* p) {
  if (p->_data_socket < 0) {
    p->_data_connected = 0;
    if (p->_data_state != FTP_DATA_FAILED) p->_data_state = FTP_DATA_NONE;
    return 0;
  }
  if (p->_data_state == FTP_DATA_CLOSING) return 0;
  p->_data_state = FTP_DATA_CLOSING;
  // The pending operation carries the pipe as its user data. The socket is closed, and the pipe
  // perhaps freed, when its callback has brought the count to zero.
  if (p->_data_ops > 0) {
    socket_proxy_cancel(p->_data_socket, KX_DEVICE_TCP);
    return 0;  // the last operation's callback finishes the close
  }
  return finish_close_pasv(p);
}

// --- control connection ------------------------------------------------------------

int do_connect(ftp_data_pipe* p) {
  int32_t sock = -1;
  int rc = socket_proxy_create(&sock, 1);
  if (rc != 0) return failure_exit(p, rc);
  p->_ctrl_socket = sock;
  p->_base._state = PIPE_STATE_CONNECTING;
  p->_ctrl_state = FTP_CTRL_CONNECTING;
  // The host name goes to the proxy unresolved; ftp_pipe_handle_connect hears of lookup and
  // connect failures alike through its result.
  rc = socket_proxy_connect_by_domain(sock, p->_res->_url.host, uint16_t(p->_res->_url.port), ftp_pipe_handle_connect,
                                      p);
  if (rc != 0) {
    socket_proxy_close(sock);
    p->_ctrl_socket = -1;
    return failure_exit(p, rc);
  }
  ++p->_ctrl_ops;
  return 0;
}

int finish_close_control(ftp_data_pipe* p) {
  if (p->_ctrl_socket >= 0) socket_proxy_close(p->_ctrl_socket);
  p->_ctrl_socket = -1;
  p->_connected = 0;
  p->_ctrl_reading = 0;
  // Replies left over from the old session must not be taken for answers to the next log-in.
  p->_reply_len = 0;
  p->_transfer_open = 0;
  if (p->_reply) p->_reply[0] = 0;
  const bool failed = p->_base._state == PIPE_STATE_FAILED;
  p->_ctrl_state = failed ? FTP_CTRL_FAILED : FTP_CTRL_IDLE;
  // ftp_pipe_close works in stages and is called again here for what is left, which may free the
  // pipe. Nothing may touch the pipe after that.
  if (p->_close_requested) return ftp_pipe_close(&p->_base);
  if (!failed && dp_get_uncomplete_ranges_list_size(&p->_base)) {
    // A range switch without ABOR: log in anew.
    p->_base._state = PIPE_STATE_IDLE;
    return ftp_pipe_open(&p->_base);
  }
  return 0;
}

int close_control(ftp_data_pipe* p) {
  // With no socket there is nothing to wait for, yet the last step still has to run: it may reopen
  // the pipe or carry a close further.
  if (p->_ctrl_socket < 0) return finish_close_control(p);
  if (p->_ctrl_state == FTP_CTRL_CLOSING) return FTP_ERR_OPEN_CLOSE;
  p->_ctrl_state = FTP_CTRL_CLOSING;
  if (p->_ctrl_ops > 0) {
    socket_proxy_cancel(p->_ctrl_socket, KX_DEVICE_TCP);
    return 0;
  }
  return finish_close_control(p);
}

// --- data --------------------------------------------------------------------------

int get_buffer(ftp_data_pipe* p) {
  if (p->_wait_buffer) return FTP_ERR_BUFFER_AWAITED;
  const uint64_t left = p->_to_receive - p->_received;
  // This test also covers the subtraction above: when the received bytes reach or pass the wanted
  // ones, the value of left is not used.
  if (p->_to_receive <= p->_received) return FTP_ERR_NOTHING_LEFT;
  const uint64_t per_buffer = uint64_t(p->_units_per_buffer) * get_data_unit_size();
  const uint32_t len = uint32_t(min_u64(left, per_buffer));
  kx_range down{};
  dp_get_download_range(&p->_base, &down);
  // The first buffer of a download range starts at that range's first unit, a later one a full
  // buffer's worth of units after the one before.
  const uint32_t first = p->_buffer_range._num == 0 ? down._index : p->_buffer_range._index + p->_units_per_buffer;
  uint32_t length = len;
  char* buffer = nullptr;
  const int rc = pi_get_data_buffer(&p->_base, &buffer, &length);
  if (rc != 0 || !buffer) {
    // Brings _speed up to date, as the length of the wait depends on it.
    ftp_pipe_get_speed(&p->_base);
    p->_wait_buffer = 1;
    pipe_set_err_get_buffer(&p->_base, 1);
    // A wait that a returned buffer ended early left its timer running: it
    // serves this wait too.
    if (!p->_buffer_timer) start_one_shot(p, ftp_pipe_buffer_wait_ms(p->_base._speed), &p->_buffer_timer);
    return 0;
  }
  p->_wait_buffer = 0;
  pipe_set_err_get_buffer(&p->_base, 0);
  p->_buffer = buffer;
  p->_buffer_len = length;
  // The owner may hand out a buffer of another length than asked for, so filling stops at the
  // smaller of the two.
  p->_fill_len = std::min(len, length);
  p->_data_len = 0;
  p->_buffer_range = kx_range{first, compute_unit_num(p->_fill_len)};
  return 0;
}

// Bytes the data connection has still to bring for the ranges in hand, from
// the next byte it delivers; 0 when that byte lies outside them.
uint64_t stream_left(ftp_data_pipe* p) {
  kx_range head{};
  if (dp_get_uncomplete_ranges_head_range(&p->_base, &head) != 0 || head._num == 0) return 0;
  // With head {4, 2}, a buffer that starts at unit 4 and 1000 bytes in it, the next byte is 66536
  // and the head ends at 98304, so 31768 bytes are left. A file of 90000 bytes lowers that to
  // 23464.
  const uint64_t at = unit_pos(p->_buffer_range._index) + p->_data_len;
  uint64_t end = unit_pos(head._index) + uint64_t(head._num) * get_data_unit_size();
  const uint64_t size = file_size_of(p);
  if (size != kUnknownSize) end = min_u64(end, size);
  if (at < unit_pos(head._index) || at >= end) return 0;
  return end - at;
}

// Bytes read ahead fill the owner's buffer first.
int deal_ahead(ftp_data_pipe* p, uint32_t room) {
  // Reached from read_data, which has made sure that there is a buffer with room. Bytes count as
  // received when they are dealt, not when they were read ahead, so _received matches what the
  // buffers got.
  const uint32_t n = std::min(room, p->_ahead_len - p->_ahead_pos);
  std::memcpy(p->_buffer + p->_data_len, p->_ahead + p->_ahead_pos, n);
  p->_ahead_pos += n;
  p->_data_len += n;
  p->_received += n;
  if (p->_data_len >= p->_fill_len) return buffer_full(p);
  return read_data(p);
}

void drop_ahead(ftp_data_pipe* p) {
  p->_ahead_pos = p->_ahead_len = 0;
  p->_data_eof = 0;
}

int read_data(ftp_data_pipe* p) {
  // Calls that come too early are harmless: without a buffer, or with a read already out, the
  // event being waited for calls again.
  if (!p->_buffer || p->_data_reading || p->_data_socket < 0) return 0;
  const uint32_t room = p->_fill_len - p->_data_len;
  if (room == 0) return failure_exit(p, FTP_ERR_NO_ROOM);
  // Bytes read ahead come earlier in the stream than what the socket still holds, so they must be
  // used up before the next read.
  if (p->_ahead_pos < p->_ahead_len) return deal_ahead(p, room);
  // The server closed after the bytes read ahead. They are used up by now and the ranges still
  // want more.
  if (p->_data_eof) return failure_exit(p, FTP_ERR_EMPTY_READ);
  const uint32_t block = sl_get_p2s_recv_block_size();
  const uint64_t left = stream_left(p);
  int rc = 0;
  // A block larger than the room is worth reading only if the ranges in hand continue beyond this
  // buffer. Otherwise the read is cut to the room, and bytes that belong to no range are not
  // fetched.
  if (block > room && left > room) {
    // The ranges go on past this buffer: take what the connection holds.
    if (!p->_ahead && (kx_malloc(FTP_READ_AHEAD, &p->_ahead) != 0 || !p->_ahead)) {
      p->_ahead = nullptr;
      return failure_exit(p, EV_ERR_NO_MEMORY);
    }
    const uint32_t n = uint32_t(min_u64(std::min(block, FTP_READ_AHEAD), left));
    // 2 marks a read into _ahead and 1 a read into the owner's buffer. ftp_pipe_handle_recv needs
    // this to know where the bytes went.
    p->_data_reading = 2;
    rc = socket_proxy_uncomplete_recv(p->_data_socket, p->_ahead, n, ftp_pipe_handle_recv, p);
  } else {
    p->_data_reading = 1;
    rc = socket_proxy_recv(p->_data_socket, p->_buffer + p->_data_len, std::min(block, room), ftp_pipe_handle_recv, p);
  }
  if (rc != 0) {
    p->_data_reading = 0;
    return failure_exit(p, rc);
  }
  ++p->_data_ops;
  return 0;
}

// Sends ABOR (or QUIT) once a range switch is due and no data read is out.
int switch_range(ftp_data_pipe* p) {
  p->_ctrl_state = FTP_CTRL_RANGE_SWITCH;
  p->_data_state = FTP_DATA_RANGE_SWITCH;
  if (p->_abor_usable) return send_command(p, FTP_CMD_ABOR);
  return send_command(p, FTP_CMD_QUIT);
}

// Takes the finished piece off the work list and finds the next. If it starts where the last one
// ended, the running transfer simply goes on; if not, the transfer is stopped and a new one set
// up; with no ranges left, the owner is asked.
int range_success(ftp_data_pipe* p) {
  kx_range down{};
  dp_get_download_range(&p->_base, &down);
  // The stream position right behind the finished piece. It has to be worked out before the
  // download range is emptied below.
  const uint64_t old_end = unit_pos(down._index) + p->_to_receive;
  dp_delete_uncomplete_ranges(&p->_base, &down);
  const kx_range none{0, 0};
  dp_set_download_range(&p->_base, &none);
  const uint64_t size = file_size_of(p);
  if (dp_get_uncomplete_ranges_list_size(&p->_base) == 0) {
    p->_data_state = FTP_DATA_DONE;
    const bool more_in_file = size == kUnknownSize || old_end < size;
    if (!(p->_close_requested && more_in_file)) pi_notify_dispatch_data_finish(&p->_base);
    // The owner may have closed or failed the pipe from within the notification, so its state is
    // read again before going on.
    if (p->_base._state == PIPE_STATE_FAILED || p->_close_requested) return 0;
    if (more_in_file && !p->_transfer_replied) {
      // The server would send on: stop the transfer.
      p->_range_changed = 0;
      return switch_range(p);
    }
    if (p->_transfer_replied) return transfer_over(p, p->_abor_usable != 0);
    return 0;
  }
  kx_range head{};
  dp_get_uncomplete_ranges_head_range(&p->_base, &head);
  if (size == kUnknownSize || unit_pos(head._index) >= size) return failure_exit(p, FTP_ERR_RANGE);
  const kx_range next{head._index, std::min(head._num, p->_units_per_buffer)};
  dp_set_download_range(&p->_base, &next);
  // After unit 0 the old end is 16384. A next range at unit 1 starts there and continues the
  // stream, while one at unit 5 starts at 81920 and needs a new transfer.
  if (unit_pos(next._index) != old_end) {
    p->_range_changed = 1;
    if (p->_transfer_replied) {
      p->_data_state = FTP_DATA_DONE;
      return transfer_over(p, p->_abor_usable != 0);
    }
    return switch_range(p);
  }
  p->_to_receive = range_bytes(next, size);
  p->_received = 0;
  p->_buffer_range = kx_range{0, 0};
  // This is the last piece of the head range. The owner hears of it before the piece is fetched,
  // so it can supply more ranges while the transfer runs.
  if (head._num <= p->_units_per_buffer) pi_notify_dispatch_data_finish(&p->_base);
  if (p->_base._state == PIPE_STATE_FAILED || p->_close_requested) return 0;
  const int rc = get_buffer(p);
  if (rc != 0) return failure_exit(p, rc);
  return read_data(p);
}

// A filled buffer goes to the owner; then the next one, or the range is done.
int buffer_full(ftp_data_pipe* p) {
  const kx_range range = p->_buffer_range;
  const uint32_t bytes = p->_data_len;
  const int rc = pi_put_data(&p->_base, &range, &p->_buffer, bytes, p->_buffer_len, &p->_res->_base);
  // pi_put_data gets the address of the pointer. If it is still set afterwards, the buffer is the
  // pipe's and has to be given back.
  if (p->_buffer) free_buffer(p);
  p->_buffer = nullptr;
  p->_buffer_len = p->_data_len = p->_fill_len = 0;
  if (rc != 0) return failure_exit(p, rc);
  // Handing over data runs the owner's code, which may have closed or failed this pipe.
  if (p->_base._state == PIPE_STATE_FAILED || p->_close_requested) return 0;
  if (p->_received < p->_to_receive) {
    const int grc = get_buffer(p);
    if (grc != 0) return failure_exit(p, grc);
    return read_data(p);
  }
  return range_success(p);
}

int destroy(ftp_data_pipe* p) {
  if (p->_ctrl_socket >= 0) socket_proxy_close(p->_ctrl_socket);
  if (p->_data_socket >= 0) socket_proxy_close(p->_data_socket);
  free_buffer(p);
  if (p->_reply) kx_free(p->_reply);
  if (p->_cmd_buf) kx_free(p->_cmd_buf);
  if (p->_ahead) kx_free(p->_ahead);
  // ftp_pipe_close may have shut the calculator down already and set the flag; doing it again is
  // avoided.
  if (!p->_speed_stopped) uninit_speed_calculator(&p->_speed);
  uninit_pipe_info(&p->_base);
  // The memory goes back to a pool that may hand it out again, so it is cleared and its pointer
  // taken out of live_pipes before it is freed.
  std::memset(static_cast<void*>(p), 0, sizeof *p);
  S().live_pipes.erase(std::remove(S().live_pipes.begin(), S().live_pipes.end(), static_cast<void*>(p)),
                       S().live_pipes.end());
  mpool_free_slip(S().pipe_pool, p);
  --S().pipes;
  return 0;
}

// Records the first failure and returns the code, so callers can end with it; later failures
// change nothing. Sockets, buffers and timers stay as they are until the pipe is closed through
// ftp_pipe_close.
int failure_exit(ftp_data_pipe* p, int code) {
  if (p->_base._state == PIPE_STATE_FAILED) return code;
  p->_last_error = uint32_t(code);
  ftp_resource* r = p->_res;
  set_resource_err_code(&r->_base, uint32_t(code));
  if (code == FTP_ERR_FILE_SIZE) set_resource_state(&r->_base, RESOURCE_STATE_FAILED);
  if (r->_origin) {
    void* task = dp_get_task_ptr(&p->_base);
    // This failure uses up the origin's last attempt: with 3 retries allowed and 2 errors noted, 2
    // + 1 reaches 3 and the task leaves origin mode.
    if (task && r->_base._error_times + 1 >= r->_base._max_retry_times) hook_pt_set_origin_mode(task, 0);
  }
  p->_base._state = PIPE_STATE_FAILED;
  // A close under way must keep its state, because the pending callback finishes the close only if
  // it finds it.
  if (p->_ctrl_state != FTP_CTRL_CLOSING) p->_ctrl_state = FTP_CTRL_FAILED;
  if (p->_data_state != FTP_DATA_CLOSING) p->_data_state = FTP_DATA_FAILED;
  return code;
}

}  // namespace

// --- module --------------------------------------------------------------------------

int init_ftp_pipe_module() {
  int rc = 0;
  // A pool that exists already is kept, so a second init does not lose objects in use. If either
  // pool cannot be made, both are taken down again.
  if (!S().resource_pool) rc = mpool_create_slab(sizeof(ftp_resource), FTP_RESOURCE_POOL, 0, &S().resource_pool);
  if (rc == 0 && !S().pipe_pool) rc = mpool_create_slab(sizeof(ftp_data_pipe), FTP_PIPE_POOL, 0, &S().pipe_pool);
  if (rc != 0) {
    uninit_ftp_pipe_module();
    return rc;
  }
  int units = 1;
  settings_get_int_item(FTP_RECEIVE_RANGES_SETTING, &units);
  // A setting of 0 or less counts as 1; with no units per buffer, every download range would be
  // empty.
  S().receive_ranges = units > 0 ? uint32_t(units) : 1;
  char password[sizeof S().anonymous_password] = {};
  // The password goes into the PASS line as it is, so one that is empty or could break the line
  // gives way to the default.
  if (settings_get_str_item(FTP_ANONYMOUS_PASSWORD_SETTING, password, int(sizeof password)) == 0 && password[0] &&
      ftp_argument_is_safe(password, uint32_t(std::strlen(password)))) {
    std::memcpy(S().anonymous_password, password, sizeof password);
  } else {
    std::snprintf(S().anonymous_password, sizeof S().anonymous_password, "%s", FTP_DEFAULT_ANONYMOUS_PASSWORD);
  }
  return 0;
}

int uninit_ftp_pipe_module() {
  // Pipes whose close had not completed when the engine stopped (their
  // cancelled operations never came back) go with the pool: their data
  // buffers go back first, as their close would have given them back.
  for (void* live : S().live_pipes) {
    auto* p = static_cast<ftp_data_pipe*>(live);
    free_buffer(p);
    if (p->_reply) kx_free(p->_reply);
    if (p->_cmd_buf) kx_free(p->_cmd_buf);
    if (p->_ahead) kx_free(p->_ahead);
    p->_reply = p->_cmd_buf = p->_ahead = nullptr;
    uninit_pipe_info(&p->_base);
  }
  if (S().pipe_pool) mpool_destory_slab(S().pipe_pool);
  S().pipe_pool = nullptr;
  if (S().resource_pool) mpool_destory_slab(S().resource_pool);
  S().resource_pool = nullptr;
  S().pipes = 0;
  S().live_pipes.clear();
  S().live_resources.clear();
  S().buffer_wake = 0;  // a wake still pending finds no pipe
  return 0;
}

uint32_t ftp_pipe_count() { return S().pipes; }

// The faster the pipe, the sooner it asks again: 100001 bytes per second gives 50 ms, 60000 gives
// 100, 30000 gives 200, and 20000 or less gives 300.
uint32_t ftp_pipe_buffer_wait_ms(uint32_t speed) {
  if (speed > 100000) return 50;
  if (speed > 50000) return 100;
  if (speed <= 20000) return 300;
  return 200;
}

// --- resource ------------------------------------------------------------------------

int ftp_resource_create(const char* url, uint32_t url_len, uint32_t origin, ftp_resource** out) {
  if (!out) return FTP_ERR_BAD_URL;
  *out = nullptr;
  if (!url || url_len == 0 || url_len >= FTP_MAX_URL || has_control(url, url_len)) return FTP_ERR_BAD_URL;
  if (!S().resource_pool) return FTP_ERR_BAD_URL;
  // The cheap type test comes before the full parse, and the pool is not touched until the URL has
  // passed both.
  if (kx_get_url_type(url, int(url_len)) != KX_URL_FTP) return FTP_ERR_BAD_URL;
  kx_url_object u{};
  if (kx_url_to_object(url, int(url_len), &u) != 0 || !url_is_acceptable(u)) return FTP_ERR_BAD_URL;
  ftp_resource* r = nullptr;
  const int rc = mpool_get_slip(S().resource_pool, &r);
  if (rc != 0 || !r) return rc ? rc : EV_ERR_NO_MEMORY;
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  init_resource_info(&r->_base, RESOURCE_TYPE_FTP);
  r->_url = u;
  if (r->_url.port == 0) r->_url.port = FTP_DEFAULT_PORT;
  r->_origin = origin ? 1 : 0;
  if (origin) set_resource_level(&r->_base, FTP_ORIGIN_LEVEL);
  // ftp_resource_destroy accepts only pointers in this list, so a second destroy of the same
  // resource ends in an error.
  S().live_resources.push_back(r);
  *out = r;
  return 0;
}

// Pipes hold a plain pointer to their resource and use it up to their last reply, so they have to
// be gone before it is destroyed. On success the caller's pointer is cleared.
int ftp_resource_destroy(ftp_resource** res) {
  if (!res || !is_ftp_resource(*res)) return FTP_ERR_NO_HOST;
  ftp_resource* r = *res;
  uninit_resource_info(&r->_base);
  S().live_resources.erase(std::remove(S().live_resources.begin(), S().live_resources.end(), static_cast<void*>(r)),
                           S().live_resources.end());
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  mpool_free_slip(S().resource_pool, r);
  *res = nullptr;
  return 0;
}

uint32_t ftp_resource_is_support_range(const ftp_resource* res) { return res ? res->_support_rest : 0; }

// Returns 1 with a usable local file name in buffer, or 0 with an empty one. The name is measured
// twice, as it stands in the URL and after decoding.
int ftp_resource_get_file_name(ftp_resource* res, char* buffer, uint32_t size, int allow_default) {
  if (!res || !buffer || size == 0) return 0;
  std::memset(buffer, 0, size);
  const kx_url_object& u = res->_url;
  if (!u.file_name() || u.file_name_length == 0 || u.file_name_length >= size ||
      u.file_name_length >= uint32_t(KX_URL_FILE_NAME_SIZE)) {
    return 0;
  }
  char work[KX_URL_FILE_NAME_SIZE] = {};
  std::memcpy(work, u.file_name(), u.file_name_length);
  char lowered[KX_URL_FILE_NAME_SIZE] = {};
  // The type test works on a copy, so work keeps the name exactly as the URL has it.
  std::memcpy(lowered, work, sizeof work);
  char ext[16] = {};
  const bool known = kx_is_binary_file(lowered, ext) == 1;
  // Without a known extension the name counts only if the caller allows it.
  if (!known && !allow_default) return 0;
  if (kx_decode_file_name(work, known ? ext : nullptr) != 1) return 0;
  // Decoding can bring out characters the URL had hidden, so the checks for control characters, a
  // leading dot and invalid names come after it.
  if (!work[0] || work[0] == '.' || has_control(work, std::strlen(work)) || kx_is_file_name_valid(work) != 1) return 0;
  if (std::strlen(work) >= size) return 0;
  std::memcpy(buffer, work, std::strlen(work) + 1);
  return 1;
}

// --- pipe calls ----------------------------------------------------------------------

int ftp_pipe_create(pipe_interface* pi, ftp_resource* res, data_pipe** pipe) {
  // The caller's pointer must be null on entry, so a pipe it already holds is not overwritten and
  // lost.
  if (!pipe || *pipe) return FTP_ERR_PIPE_SET;
  if (!res || res->_base._type != RESOURCE_TYPE_FTP) return FTP_ERR_NOT_FTP_RESOURCE;
  if (!pi) return FTP_ERR_NO_INTERFACE;
  if (!res->_url.host[0]) return FTP_ERR_NO_HOST;
  if (!S().pipe_pool) return FTP_ERR_NOT_FTP;
  ftp_data_pipe* p = nullptr;
  const int rc = mpool_get_slip(S().pipe_pool, &p);
  if (rc != 0 || !p) return rc ? rc : EV_ERR_NO_MEMORY;
  std::memset(static_cast<void*>(p), 0, sizeof *p);
  init_pipe_info(&p->_base, PIPE_TYPE_FTP, &res->_base, nullptr);
  p->_base._interface = pi;
  // Kept apart from the interface, since free_buffer still needs a way to return the buffer after
  // a close has detached it.
  p->_buffer_table = pi ? pi->_table : nullptr;
  p->_res = res;
  // 0 can be a valid socket, so the cleared memory does not do: -1 means that there is none.
  p->_ctrl_socket = -1;
  p->_data_socket = -1;
  init_speed_calculator(&p->_speed);
  p->_units_per_buffer = S().receive_ranges;
  ++S().pipes;
  S().live_pipes.push_back(p);
  *pipe = &p->_base;
  return 0;
}

int ftp_pipe_open(data_pipe* pipe) {
  if (!is_ftp(pipe)) return FTP_ERR_NOT_FTP;
  ftp_data_pipe* p = of(pipe);
  if (p->_close_requested) return FTP_ERR_CLOSE_REQUESTED;
  // The working state is allowed besides idle so that a finished or switching session can log in
  // again, provided the old connection is gone.
  const bool base_ok = pipe->_state == PIPE_STATE_IDLE || pipe->_state == PIPE_STATE_WORKING;
  const bool ctrl_ok = p->_ctrl_state == FTP_CTRL_IDLE || p->_ctrl_state == FTP_CTRL_RANGE_SWITCH ||
                       p->_ctrl_state == FTP_CTRL_FINISHED;
  if (!base_ok || !ctrl_ok || p->_connected) return FTP_ERR_OPEN_CLOSE;
  return do_connect(p);
}

// Replaces the whole work list by this one range. What happens next depends on where the pipe
// stands: it may open, start on CWD, reuse its session or simply go on.
int ftp_pipe_change_ranges(data_pipe* pipe, const kx_range* range) {
  if (!is_ftp(pipe)) return FTP_ERR_NOT_FTP;
  ftp_data_pipe* p = of(pipe);
  if (p->_close_requested) return FTP_ERR_CLOSE_REQUESTED;
  if (!range || range->_num == 0) return FTP_ERR_RANGE;
  if (pipe->_state == PIPE_STATE_FAILED) return FTP_ERR_WRONG_STATE;
  // A range that starts past unit 0 is refused until the server is known to support REST, and the
  // old ranges stay in place.
  if (range->_index != 0 && !p->_res->_support_rest) return FTP_ERR_NO_REST;
  dp_clear_uncomplete_ranges_list(pipe);
  if (const int rc = dp_add_uncomplete_ranges(pipe, range)) return failure_exit(p, rc);
  p->_range_changed = 1;
  // When the size or buffer wait ends, the pipe goes on by itself with the list as it is then.
  if (p->_wait_size || p->_wait_buffer) return 0;
  if (pipe->_state == PIPE_STATE_IDLE && p->_ctrl_state == FTP_CTRL_IDLE && p->_ctrl_socket < 0 &&
      p->_data_socket < 0) {
    return ftp_pipe_open(pipe);
  }
  if (pipe->_state == PIPE_STATE_WORKING && p->_ctrl_state == FTP_CTRL_READY) return send_command(p, FTP_CMD_CWD);
  if (p->_connected && (p->_ctrl_state == FTP_CTRL_IDLE || p->_ctrl_state == FTP_CTRL_FINISHED)) {
    // The session has delivered its ranges and is idle. Directory and type are still set on the
    // server, so PASV is enough for the next file position.
    if (p->_abor_usable) return send_command(p, FTP_CMD_PASV);
    return close_control(p);
  }
  // A command or transfer is under way. The current piece is completed, and range_success then
  // finds the new range at the head of the list.
  return 0;
}

int ftp_pipe_get_speed(data_pipe* pipe) {
  if (!is_ftp(pipe)) return FTP_ERR_NOT_FTP;
  ftp_data_pipe* p = of(pipe);
  update_speed_calculator(&p->_speed, uint32_t(kx_clock_ms() / KX_SPEED_TICK_MS % KX_SPEED_TICK_WRAP));
  uint32_t speed = 0;
  calculate_speed(&p->_speed, &speed);
  pipe->_speed = speed;
  if (speed > pipe->_max_speed) pipe->_max_speed = speed;
  return 0;
}

// Works in stages: detach the owner, cancel timers, close the data connection, then the control
// connection, then free the pipe. A stage that has to wait returns, and its callback calls this
// again, so the caller must not use the pipe after its first call.
int ftp_pipe_close(data_pipe* pipe) {
  if (!is_ftp(pipe)) return FTP_ERR_NOT_FTP;
  ftp_data_pipe* p = of(pipe);
  p->_close_requested = 1;
  p->_range_changed = 0;
  // Cleared so that the end of the data close does not open a new connection.
  p->_open_data_after_close = 0;
  if (pi_get_pipe_interface_type(pipe) == PIPE_INTERFACE_TYPE_TASK && pipe->_owner_data) {
    dp_set_pipe_interface(pipe, nullptr);
  }
  // One pending timer per call; its cancellation calls back here.
  for (uint32_t* timer : {&p->_buffer_timer, &p->_size_timer}) {
    if (*timer) {
      // The stored id is cleared before the cancel, so a repeated call passes on to the next timer
      // instead of cancelling this one twice.
      const uint32_t id = *timer;
      *timer = 0;
      cancel_timer(id);
      return 0;
    }
  }
  if (!p->_speed_stopped) {
    uninit_speed_calculator(&p->_speed);
    p->_speed_stopped = 1;
  }
  if (p->_data_socket >= 0) return close_pasv(p);
  if (p->_ctrl_socket >= 0) {
    // The callback of the cancelled operation will finish this close and come back here.
    if (p->_ctrl_state == FTP_CTRL_CLOSING) return FTP_ERR_OPEN_CLOSE;
    return close_control(p);
  }
  return destroy(p);
}

// Frees the pipe at once, without waiting for sockets or timers. It fits only a pipe with none of
// these pending, as their callbacks would still get its pointer; ftp_pipe_close does the waiting.
int ftp_pipe_destroy(data_pipe* pipe) {
  if (!is_ftp(pipe)) return FTP_ERR_NOT_FTP;
  return destroy(of(pipe));
}

// --- callbacks -----------------------------------------------------------------------

int ftp_pipe_handle_connect(int32_t result, uint32_t, void* user_data) {
  ftp_data_pipe* p = of(user_data);
  --p->_ctrl_ops;
  // The connection was given up while it was being made. The last operation to return does the
  // closing that close_control put off.
  if (p->_ctrl_state == FTP_CTRL_CLOSING) {
    if (p->_ctrl_ops == 0) finish_close_control(p);
    return 0;
  }
  if (p->_ctrl_state != FTP_CTRL_CONNECTING) return failure_exit(p, FTP_ERR_WRONG_STATE);
  if (result != 0) return failure_exit(p, result);
  p->_ctrl_state = FTP_CTRL_READING;
  p->_connected = 1;
  p->_connected_at = kx_clock_ms32();
  p->_reply_len = 0;
  if (!p->_reply) {
    // One byte more than reads may fill, so the terminator always has a place. The buffer is kept
    // for later log-ins.
    if (kx_malloc(FTP_REPLY_BUFFER + 1, &p->_reply) != 0 || !p->_reply) return failure_exit(p, EV_ERR_NO_MEMORY);
  }
  p->_reply[0] = 0;
  // Before the size is known the pipe offers the whole open range; size_known later replaces it.
  if (dp_get_can_download_ranges_list_size(&p->_base) == 0) {
    const kx_range all{0, kAllUnits};
    dp_add_can_download_ranges(&p->_base, &all);
  }
  // The greeting is not awaited.
  return send_command(p, FTP_CMD_USER);
}

int ftp_pipe_handle_send(int32_t result, uint32_t, char*, uint32_t, void* user_data) {
  ftp_data_pipe* p = of(user_data);
  --p->_ctrl_ops;
  if (p->_ctrl_state == FTP_CTRL_CLOSING) {
    if (p->_ctrl_ops == 0) finish_close_control(p);
    return 0;
  }
  if (p->_ctrl_state == FTP_CTRL_FAILED) return 0;
  if (p->_ctrl_state != FTP_CTRL_SENDING) return failure_exit(p, FTP_ERR_WRONG_STATE);
  if (result != 0) return failure_exit(p, result);
  p->_ctrl_state = FTP_CTRL_READING;
  // From here on a 226 refers to this transfer. Set when RETR is out, so a late reply to an
  // earlier transfer does not end the new one.
  if (p->_cmd == FTP_CMD_RETR) p->_transfer_open = 1;
  // Replies that came in while the command was being sent are still in the buffer and are handled
  // now.
  return process_replies(p);
}

int ftp_pipe_handle_uncomplete_recv(int32_t result, uint32_t, char*, uint32_t received, void* user_data) {
  ftp_data_pipe* p = of(user_data);
  --p->_ctrl_ops;
  p->_ctrl_reading = 0;
  if (p->_ctrl_state == FTP_CTRL_CLOSING) {
    if (p->_ctrl_ops == 0) finish_close_control(p);
    return 0;
  }
  if (p->_ctrl_state == FTP_CTRL_FAILED || p->_close_requested) return 0;
  // A reply is due in these two states, so a timeout in them is a real failure.
  const bool awaiting = p->_ctrl_state == FTP_CTRL_READING || p->_ctrl_state == FTP_CTRL_SENDING;
  if (result == KX_MSG_TIMEOUT && !awaiting) {
    // No reply is due (a transfer runs, or the pipe waits for ranges): the
    // control connection may stay quiet.
    post_control_read(p);
    return 0;
  }
  if ((result == KX_PEER_CLOSED || (result == 0 && received == 0)) && !received &&
      (p->_ctrl_state == FTP_CTRL_FINISHED || p->_ctrl_state == FTP_CTRL_READY) && p->_data_socket < 0) {
    // The server ended an idle session: log in again for the next ranges.
    p->_base._state = PIPE_STATE_IDLE;
    return close_control(p);
  }
  // A close by the server that still brought bytes is let through: they may hold its last reply.
  if (result != 0 && result != KX_PEER_CLOSED) return failure_exit(p, result);
  if (received == 0) return failure_exit(p, FTP_ERR_EMPTY_READ);
  p->_reply_len += received;
  p->_reply[p->_reply_len] = 0;
  // Adds no bytes, as control traffic is not part of the speed, but it moves the calculator on and
  // renews the activity time.
  speed_add(p, 0);
  if (p->_ctrl_state == FTP_CTRL_SENDING) return 0;  // read on once the command is out
  if (result == KX_PEER_CLOSED) {
    process_replies(p);
    // The last replies may have ended the work or begun a close. In any other state the lost
    // connection is an error.
    if (p->_base._state != PIPE_STATE_FAILED && p->_ctrl_state != FTP_CTRL_FINISHED &&
        p->_ctrl_state != FTP_CTRL_CLOSING) {
      return failure_exit(p, KX_PEER_CLOSED);
    }
    return 0;
  }
  return process_replies(p);
}

int ftp_pipe_handle_pasv_connect(int32_t result, uint32_t, void* user_data) {
  ftp_data_pipe* p = of(user_data);
  --p->_data_ops;
  if (p->_data_state == FTP_DATA_CLOSING) {
    if (p->_data_ops == 0) finish_close_pasv(p);
    return 0;
  }
  if (p->_base._state == PIPE_STATE_FAILED || p->_close_requested) return 0;
  if (p->_data_state != FTP_DATA_CONNECTING) return failure_exit(p, FTP_ERR_WRONG_STATE);
  if (result != 0) return failure_exit(p, result);
  p->_data_connected = 1;
  // RETR must wait for the control connection to be free; a command still being sent here means
  // the steps have got out of order.
  if (p->_ctrl_state == FTP_CTRL_SENDING) return failure_exit(p, FTP_ERR_WRONG_STATE);
  return send_command(p, FTP_CMD_RETR);
}

int ftp_pipe_handle_recv(int32_t result, uint32_t, char*, uint32_t received, void* user_data) {
  ftp_data_pipe* p = of(user_data);
  --p->_data_ops;
  // Read before the flag is cleared, since the flag is the one sign of which buffer the bytes went
  // to.
  const bool ahead = p->_data_reading == 2;
  p->_data_reading = 0;
  if (p->_data_state == FTP_DATA_CLOSING) {
    if (p->_data_ops == 0) finish_close_pasv(p);
    return 0;
  }
  if (p->_base._state == PIPE_STATE_FAILED || p->_close_requested) return 0;
  if (p->_data_state != FTP_DATA_RECEIVING) return failure_exit(p, FTP_ERR_WRONG_STATE);
  if (received) {
    if (ahead) {
      // Read-ahead bytes are only noted here and counted in _received when deal_ahead moves them,
      // while the speed counts them at once.
      p->_ahead_pos = 0;
      p->_ahead_len = received;
    } else {
      p->_data_len += received;
      p->_received += received;
    }
    speed_add(p, received);
  }
  // Bytes that arrive together with the server's close are still used; a close without bytes is a
  // failure.
  if (result != 0 && !(result == KX_PEER_CLOSED && received)) return failure_exit(p, result);
  if (received == 0) return failure_exit(p, FTP_ERR_EMPTY_READ);
  if (ahead) {
    // Bytes past the ranges' end never come: the server's close after the
    // bytes in hand ends the pipe once they are dealt and more are wanted.
    p->_data_eof = result == KX_PEER_CLOSED;
    return read_data(p);
  }
  if (p->_data_len >= p->_fill_len) return buffer_full(p);
  // The server closed before this buffer was full, so the piece can no longer be completed.
  if (result == KX_PEER_CLOSED) return failure_exit(p, FTP_ERR_EMPTY_READ);
  return read_data(p);
}

namespace {

// A buffer came back: pipes waiting for one ask again now. A pipe that still
// finds none waits on, its timer still running.
int buffer_wake(kx_msg_info*, int32_t, int32_t, uint32_t, uint32_t) {
  // Cleared first, so a buffer returned while the pipes below run can schedule the next wake.
  S().buffer_wake = 0;
  std::vector<void*> waiting;
  for (void* live : S().live_pipes) {
    // The waiting pipes are collected beforehand because serving one may close it or others and so
    // change live_pipes during the walk.
    if (of(live)->_wait_buffer) waiting.push_back(live);
  }
  for (void* w : waiting) {
    // An earlier pipe in this round may have caused this one to be freed. The pointer is looked up
    // before it is used.
    if (std::find(S().live_pipes.begin(), S().live_pipes.end(), w) == S().live_pipes.end()) continue;
    ftp_data_pipe* p = of(w);
    if (!p->_wait_buffer || p->_close_requested || p->_base._state == PIPE_STATE_FAILED) continue;
    if (p->_data_state != FTP_DATA_RECEIVING) continue;  // its timer ends the wait
    // get_buffer refuses to run while a wait is marked. It sets the mark again if there is still
    // no buffer.
    p->_wait_buffer = 0;
    if (const int rc = get_buffer(p)) {
      failure_exit(p, rc);
      continue;
    }
    read_data(p);
  }
  return 0;
}

}  // namespace

void ftp_pipe_notify_buffer_released() {
  // One wake serves the waiting pipes together, so none is added while one is pending.
  if (S().buffer_wake || S().live_pipes.empty()) return;
  for (void* live : S().live_pipes) {
    if (!of(live)->_wait_buffer) continue;
    // Timeout 0: called back on the frame's next pass.
    if (start_timer(buffer_wake, 1, 0, kTimerTag, nullptr, &S().buffer_wake) != 0) S().buffer_wake = 0;
    return;
  }
}

int ftp_pipe_handle_timeout(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  ftp_data_pipe* p = of(info->_user_data);
  // An id of 0 means no timer, so it must not match even if the message id were 0.
  const bool buffer_timer = msg_id == p->_buffer_timer && p->_buffer_timer;
  const bool size_timer = msg_id == p->_size_timer && p->_size_timer;
  if (code == KX_MSG_CANCELLED) {
    if (buffer_timer) p->_buffer_timer = 0;
    if (size_timer) p->_size_timer = 0;
    // The cancel came from ftp_pipe_close, which returned to wait for this call and is now taken
    // further.
    if (p->_close_requested) return ftp_pipe_close(&p->_base);
    return 0;
  }
  if (buffer_timer) {
    p->_buffer_timer = 0;
    if (!p->_wait_buffer) return 0;  // a returned buffer ended the wait early
    p->_wait_buffer = 0;
    if (p->_base._state == PIPE_STATE_FAILED) return 0;
    // The data connection left the receiving state during the wait, so there is no stream to fill
    // a buffer from.
    if (p->_data_state != FTP_DATA_RECEIVING) return failure_exit(p, FTP_ERR_TIMER);
    const int rc = get_buffer(p);
    if (rc != 0) return failure_exit(p, rc);
    return read_data(p);
  }
  if (size_timer) {
    p->_size_timer = 0;
    p->_wait_size = 0;
    if (p->_base._state == PIPE_STATE_FAILED) return 0;
    // If the owner is still busy, set_file_size starts the next timer itself and returns 1, and
    // nothing more is due here.
    const int rc = set_file_size(p, p->_res->_file_size);
    if (rc != 0 || p->_base._state == PIPE_STATE_FAILED) return 0;
    return after_size(p);
  }
  // With both connections closing, their own callbacks finish the work, so a stray timer is
  // ignored. In other cases an unknown timer id fails the pipe.
  if (p->_ctrl_state == FTP_CTRL_CLOSING && p->_data_state == FTP_DATA_CLOSING) return 0;
  return failure_exit(p, FTP_ERR_TIMER);
}

namespace {

// The size the owner took at last: the step it held up goes on.
int after_size(ftp_data_pipe* p) {
  // The wait began either at a 150 reply, in which case the open transfer now starts reading, or
  // at a SIZE reply, after which PASV is the next command.
  if (p->_size_from_150 && p->_cmd == FTP_CMD_RETR) {
    kx_range down{};
    dp_get_download_range(&p->_base, &down);
    p->_to_receive = range_bytes(down, p->_res->_file_size);
    return transfer_started(p);
  }
  return send_command(p, FTP_CMD_PASV);
}

}  // namespace
