#pragma once
// The FTP data pipe: downloads ranges of one FTP resource's file. It logs in
// on a control connection, finds the directory, the file and its size, and
// reads each range over a passive-mode data connection into its owner's data
// buffers, exactly as the HTTP pipe hands them over. Both connections go
// through the socket proxy and the speed limiter. The data connection always
// goes to the control connection's peer, whatever host the 227 reply names.
//
// Engine thread only.
#include <cstdint>

#include "engine/build/ev_codes.h"
#include "engine/data_pipe/data_pipe.h"
#include "runtime/asyn_frame/msg.h"
#include "runtime/common/speed_calculator.h"
#include "runtime/common/url.h"

constexpr uint32_t FTP_RESOURCE_POOL = 32;
constexpr uint32_t FTP_PIPE_POOL = 32;
constexpr uint32_t FTP_MAX_URL = 512;
constexpr uint32_t FTP_REPLY_BUFFER = 4096;
constexpr uint32_t FTP_MIN_COMMAND_BUFFER = 64;
constexpr uint32_t FTP_DEFAULT_PORT = 21;
constexpr uint32_t FTP_ORIGIN_LEVEL = 255;
constexpr uint32_t FTP_RETRY_SET_SIZE_MS = 1000;
constexpr const char* FTP_RECEIVE_RANGES_SETTING = "ftp_data_pipe.receive_ranges_number";
constexpr const char* FTP_ANONYMOUS_PASSWORD_SETTING = "ftp_data_pipe.anonymous_password";
constexpr const char* FTP_DEFAULT_ANONYMOUS_PASSWORD = "anonymous@example.com";

enum : uint32_t {
  FTP_CMD_USER = 1,
  FTP_CMD_PASS = 2,
  FTP_CMD_FEAT = 3,
  FTP_CMD_CWD = 4,
  FTP_CMD_TYPE = 5,
  FTP_CMD_MDTM = 6,
  FTP_CMD_SIZE = 7,
  FTP_CMD_PASV = 8,
  FTP_CMD_REST = 9,
  FTP_CMD_RETR = 10,
  FTP_CMD_ABOR = 11,
  FTP_CMD_QUIT = 12,
};

enum : int32_t {
  FTP_CTRL_FAILED = -1,
  FTP_CTRL_IDLE = 0,
  FTP_CTRL_CONNECTING = 2,
  FTP_CTRL_READY = 3,
  FTP_CTRL_SENDING = 4,
  FTP_CTRL_READING = 5,
  FTP_CTRL_RANGE_SWITCH = 6,
  FTP_CTRL_TRANSFER = 7,
  FTP_CTRL_FINISHED = 8,
  FTP_CTRL_CLOSING = 9,
};

enum : int32_t {
  FTP_DATA_FAILED = -1,
  FTP_DATA_NONE = 0,
  FTP_DATA_CONNECTING = 2,
  FTP_DATA_RECEIVING = 5,
  FTP_DATA_RANGE_SWITCH = 6,
  FTP_DATA_DONE = 8,
  FTP_DATA_CLOSING = 9,
};

constexpr int32_t FTP_STEP_NONE = 9;  // no conversion of the name works

struct ftp_resource {
  resource _base;
  kx_url_object _url;
  int32_t _dir_step;   // remembered conversion step of the directory (0 none)
  int32_t _file_step;  // and of the file name
  uint64_t _file_size;
  uint32_t _size_known;
  uint32_t _origin;
  uint32_t _support_rest;
  uint32_t _dir_rewritten;
  // A transfer's 150 gave the size: the server's SIZE answers are not taken
  // again (they may be short, and another log-in would shrink the file).
  uint32_t _size_from_transfer;
  char _path[512];  // a directory the server named
};

// The most a data read takes at once when the ranges in hand go past the
// owner's buffer: one system call brings several units instead of one.
constexpr uint32_t FTP_READ_AHEAD = 128 * 1024;

struct ftp_data_pipe {
  data_pipe _base;
  uint32_t _abor_usable;
  ftp_resource* _res;
  // control replies
  char* _reply;  // FTP_REPLY_BUFFER usable bytes and a zero
  uint32_t _reply_len;
  uint32_t _reply_code;
  char _reply_text[512];
  // the owner's data buffer
  char* _buffer;
  uint32_t _buffer_len;
  uint32_t _data_len;
  uint32_t _fill_len;
  kx_range _buffer_range;
  uint64_t _to_receive;
  uint64_t _received;
  // data connection
  int32_t _data_socket;
  int32_t _data_state;
  uint8_t _data_connected;
  char _data_host[128];
  uint16_t _data_port;
  // control connection
  int32_t _ctrl_state;
  int32_t _ctrl_socket;
  uint8_t _connected;
  uint32_t _cmd;
  char* _cmd_buf;
  uint32_t _cmd_size;
  uint32_t _last_error;
  uint8_t _close_requested;
  uint8_t _range_changed;
  uint8_t _wait_buffer;
  uint8_t _wait_size;
  int32_t _dir_step;  // conversion steps in use
  int32_t _file_step;
  uint8_t _convert_next;  // the next RETR uses the next file name conversion
  uint32_t _buffer_timer;
  uint32_t _size_timer;
  kx_speed_calculator _speed;
  uint32_t _units_per_buffer;
  // Bookkeeping of the two connections' operations.
  uint8_t _ctrl_reading;
  uint8_t _data_reading;
  uint8_t _transfer_replied;  // the 226 of the running transfer came before its data
  uint8_t _open_data_after_close;
  uint8_t _transfer_open;
  // Socket operations posted and not yet called back, per connection: a
  // connection is closed only once its count is 0, so that no completion
  // already on its way can reach a freed pipe.
  uint32_t _ctrl_ops;
  uint32_t _data_ops;  // RETR went out and its transfer's last reply is still due
  uint8_t _size_from_150;
  uint8_t _speed_stopped;
  // Bytes of the data connection read past the owner's buffer, for the next
  // buffers: [_ahead_pos, _ahead_len) of _ahead (FTP_READ_AHEAD bytes, taken
  // at the first such read). _data_eof: the server closed after them.
  char* _ahead;
  uint32_t _ahead_pos;
  uint32_t _ahead_len;
  uint8_t _data_eof;
  uint32_t _connected_at;
  // The owner's function table (not its interface, which may go first),
  // for handing back a buffer after the pipe detached at close.
  const pipe_function_table* _buffer_table;
};

// One reply line found by the parser.
struct ftp_reply_line {
  uint32_t code;
  uint32_t text_at;   // offset of the text after the code (and its blank)
  uint32_t text_len;
  uint32_t line_end;  // offset just past the line's CR LF
};

int init_ftp_pipe_module();
int uninit_ftp_pipe_module();

int ftp_resource_create(const char* url, uint32_t url_len, uint32_t origin, ftp_resource** out);
int ftp_resource_destroy(ftp_resource** res);
uint32_t ftp_resource_is_support_range(const ftp_resource* res);
// 1 when a valid file name was written into the zeroed buffer, else 0.
int ftp_resource_get_file_name(ftp_resource* res, char* buffer, uint32_t size, int allow_default);

int ftp_pipe_create(pipe_interface* pi, ftp_resource* res, data_pipe** pipe);
int ftp_pipe_open(data_pipe* pipe);
// A new range {first unit, unit count} from the dispatcher.
int ftp_pipe_change_ranges(data_pipe* pipe, const kx_range* range);
int ftp_pipe_get_speed(data_pipe* pipe);
int ftp_pipe_close(data_pipe* pipe);
int ftp_pipe_destroy(data_pipe* pipe);

int ftp_pipe_handle_connect(int32_t result, uint32_t pending, void* user_data);
int ftp_pipe_handle_send(int32_t result, uint32_t pending, char* buffer, uint32_t sent, void* user_data);
int ftp_pipe_handle_uncomplete_recv(int32_t result, uint32_t pending, char* buffer, uint32_t received,
                                    void* user_data);
int ftp_pipe_handle_pasv_connect(int32_t result, uint32_t pending, void* user_data);
int ftp_pipe_handle_recv(int32_t result, uint32_t pending, char* buffer, uint32_t received, void* user_data);
int ftp_pipe_handle_timeout(kx_msg_info* info, int32_t code, int32_t remaining, uint32_t elapsed, uint32_t msg_id);

// The reply parser over the complete lines of buf[0, *len): greeting (220)
// lines are cut from the buffer; 0 and the deciding line, or 10266 when no
// line decides yet.
int ftp_pipe_parse_response(char* buf, uint32_t* len, uint32_t current_cmd, ftp_reply_line* out);
// "(h1,h2,h3,h4,p1,p2)" of a 227 text: the host text and the port; 10268 or 10269.
int ftp_parse_pasv(const char* text, uint32_t len, char* host, uint32_t host_size, uint16_t* port);
// A 213 SIZE text: decimal digits only once blanks are dropped; 10267.
int ftp_parse_size_reply(const char* text, uint32_t len, uint64_t* size);
// The size in a 150 text: the number after the last '(' up to the next blank; 10271.
int ftp_parse_150_size(const char* text, uint32_t len, uint64_t* size);
// Whether an argument may go into a command: no CR, LF or NUL.
bool ftp_argument_is_safe(const char* text, uint32_t len);

// How long a pipe waits before asking its owner for a buffer again.
uint32_t ftp_pipe_buffer_wait_ms(uint32_t speed);
// A data buffer went back to the pool: pipes waiting for one ask again on the
// frame's next pass instead of at the end of their wait. Only takes note.
void ftp_pipe_notify_buffer_released();
// The number of pipes in use (tests).
uint32_t ftp_pipe_count();
