#pragma once
// The engine's result codes, by module, with the values callers and peers
// see. 0 is success throughout; -1 is the general failure.
#include <cstdint>

// Shared by every module: memory or a record could not be had.
constexpr int EV_ERR_NO_MEMORY = 1025;

// The engine's API.
constexpr int EV_NO_TASK = 4107;
constexpr int EV_INVALID_ARGUMENT = 4112;
constexpr int EV_BAD_URL = 4200;
constexpr int EV_BAD_PATH = 4201;
constexpr int EV_BAD_NAME = 4202;
constexpr int EV_BAD_CID = 4205;
constexpr int EV_NOT_SUPPORTED = 2058;
constexpr int EV_STARTED_ALREADY = 3672;
// Engine critical errors the task manager reacts to.
constexpr int EV_NETWORK_DOWN = 1726;
constexpr int EV_NETWORK_FAILED = 1727;
constexpr int EV_NETWORK_RESET = 1728;

// Task manager.
constexpr int TM_NOT_P2SP = 4096;
constexpr int TM_STARTED_ALREADY = 4097;
constexpr int TM_TASK_LIMIT = 4103;
constexpr int TM_NO_SUCH_TASK = 4107;
constexpr int TM_TASK_NOT_STOPPED = 4109;
constexpr int TM_TASK_NOT_STARTED = 4110;
constexpr int TM_NO_TASKS = 4113;
constexpr int TM_BUFFER_SMALL = 4115;
constexpr int TM_NOT_ALLOWED = 4116;
constexpr int TM_TASK_STARTED = 4117;
constexpr int TM_IN_PROGRESS = 4119;

// Download tasks.
constexpr int PT_ERR_NO_CFG = 4199;
constexpr int PT_ERR_BAD_URL = 4200;
constexpr int PT_ERR_BAD_PATH = 4201;
constexpr int PT_ERR_BAD_NAME = 4202;
constexpr int PT_ERR_BAD_CID = 4205;
constexpr int PT_ERR_BAD_STATE = 4208;
constexpr int PT_ERR_NOT_RUNNING = 4210;
constexpr int PT_ERR_BUFFER_SMALL = 4215;
constexpr int PT_ERR_DUPLICATE = 4216;
constexpr int PT_ERR_NOTHING_TO_QUERY = 4218;
constexpr int PT_ERR_CID_DIFFERS = 4219;
constexpr int PT_ERR_STARTED = 4220;
constexpr int PT_ERR_FILE_EXISTS = 4222;
constexpr int PT_DELETE_PENDING = 4120;
constexpr int PT_ERR_URL_DECODE = 4221;

// Data manager.
constexpr int DM_ERR_SIZE_ZERO = 6153;
constexpr int DM_ERR_NO_NAME = 6157;
constexpr int DM_ERR_NOTHING_TO_RESUME = 6159;
constexpr int DM_ERR_UNRELIABLE_SIZE = 6160;
constexpr int DM_ERR_SIZE_REFUSED = 6161;

// Data buffers.
constexpr int DM_ERR_BUFFER_SIZE = 6145;   // outside the size classes
constexpr int DM_ERR_BUFFER_LIMIT = 6146;  // the pool is at its allocation limit
constexpr int DM_ERR_NO_MEMORY = 1025;

// File records and checks.
constexpr int FI_ERR_BLOCK_NUMBER = 6147;  // block number not below the block count
constexpr int FI_ERR_DATA_MISSING = 6148;
constexpr int FI_ERR_BLOCK_MISMATCH = 6149;
constexpr int FI_ERR_UNKNOWN_NODE = 6151;
constexpr int FI_ERR_TOO_LONG = 6152;  // text or path too long
constexpr int FI_ERR_NO_DIRECTORY = 6155;
constexpr int FI_ERR_NO_FILE_NAME = 6156;
constexpr int FI_ERR_CREATE_REFUSED = 6158;
constexpr int FI_ERR_CID_MEMORY = 6194;
constexpr int FI_ERR_CID_READ = 6195;
constexpr int FI_ERR_WRITE_WAITS = 6165;  // the data file is still being created: callers treat it as success
constexpr int FI_ERR_BAD_RECORD = 6159;   // a config record that cannot be used

// File manager.
constexpr int FM_ERR_INVALID_ARGUMENT = 1624;
constexpr int FM_ERR_BLOCK_INDEX = 6244;  // the block index does not match the file
constexpr int FM_ERR_SHORT_TRANSFER = 6245;
constexpr int FM_ERR_REFUSED = 6246;  // closing, or a block without a slot
constexpr int FM_ERR_WRITE_CANCELLED = 6247;
constexpr int FM_ERR_READ_CANCELLED = 6248;
constexpr int FM_ERR_CLOSED_WHILE_OPENING = 6251;

// Engine hooks.
constexpr int ENGINE_HOOK_NO_MEMORY = 1025;

// Socket proxy.
constexpr int SP_ERR_NO_RECORD = 12289;
constexpr int SP_ERR_BAD_ARGUMENT = 12290;

// HTTP pipes.
constexpr int HTTP_ERR_UNEXPECTED = 9217;
constexpr int HTTP_ERR_PIPE_SET = 9218;
constexpr int HTTP_ERR_NOT_HTTP = 9219;
constexpr int HTTP_ERR_NO_RESOURCE = 9220;
constexpr int HTTP_ERR_NOT_HTTP_RESOURCE = 9221;
constexpr int HTTP_ERR_CLOSE_REQUESTED = 9225;
constexpr int HTTP_ERR_WRONG_STATE = 9226;
constexpr int HTTP_ERR_OPEN_CLOSE = 9227;
constexpr int HTTP_ERR_RANGE = 9228;
constexpr int HTTP_ERR_NO_BUFFER = 9238;
constexpr int HTTP_ERR_TOO_MUCH = 9239;
constexpr int HTTP_ERR_EMPTY_READ = 9241;
constexpr int HTTP_ERR_SIZE_RETRY = 9242;
constexpr int HTTP_ERR_HTML = 9244;
constexpr int HTTP_ERR_PROXY_AUTH = 9245;
constexpr int HTTP_ERR_RANGE_NOT_SATISFIABLE = 9246;
constexpr int HTTP_ERR_IGNORES_RANGES = 9250;
constexpr int HTTP_ERR_TO_FTP = 9252;
constexpr int HTTP_ERR_SERVER_BUSY = 9262;

// HTTP protocol.
constexpr int HTTP_ERR_BAD_URL = 9223;
constexpr int HTTP_ERR_HEADER_INCOMPLETE = 9229;
constexpr int HTTP_ERR_BAD_STATUS_LINE = 9230;
constexpr int HTTP_ERR_STATUS_ZERO = 9231;
constexpr int HTTP_ERR_BAD_LOCATION = 9237;
constexpr int HTTP_ERR_BAD_SIZE = 9247;
constexpr int HTTP_ERR_PATH_TOO_LONG = 9249;
constexpr int HTTP_ERR_BAD_EXTRA_HEADER = 1624;

// HTTP chunked bodies.
constexpr int HTTP_ERR_BAD_CHUNK = 9251;
constexpr int HTTP_ERR_CHUNK_OVERFLOW = 9247;

// FTP pipes.
enum : int {
  FTP_ERR_NO_ROOM = 10241,
  FTP_ERR_PIPE_SET = 10242,
  FTP_ERR_NOT_FTP = 10243,
  FTP_ERR_NO_INTERFACE = 10244,
  FTP_ERR_NOT_FTP_RESOURCE = 10245,
  FTP_ERR_NO_HOST = 10246,
  FTP_ERR_BAD_URL = 10247,
  FTP_ERR_CLOSE_REQUESTED = 10248,
  FTP_ERR_WRONG_STATE = 10249,
  FTP_ERR_OPEN_CLOSE = 10250,
  FTP_ERR_RANGE = 10251,
  FTP_ERR_NOTHING_LEFT = 10252,
  FTP_ERR_BUFFER_AWAITED = 10253,
  FTP_ERR_CWD = 10255,
  FTP_ERR_REST_REFUSED = 10256,
  FTP_ERR_EMPTY_READ = 10258,
  FTP_ERR_TIMER = 10259,
  FTP_ERR_RETR = 10260,
  FTP_ERR_LOGIN = 10261,
  FTP_ERR_REST_BEYOND = 10262,
  FTP_ERR_NO_FILE_NAME = 10263,
  FTP_ERR_UNKNOWN_COMMAND = 10264,
  FTP_ERR_UNEXPECTED_REPLY = 10265,
  FTP_ERR_REPLY_INCOMPLETE = 10266,
  FTP_ERR_SIZE_NOT_NUMBER = 10267,
  FTP_ERR_BAD_PASV = 10268,
  FTP_ERR_PASV_TOO_LONG = 10269,
  FTP_ERR_FILE_SIZE = 10271,
  FTP_ERR_NO_REST = 10273,
};

// Peer commands.
constexpr int P2P_ERR_MALFORMED_CMD = 11276;
constexpr int P2P_ERR_HANDSHAKE_REFUSED = 11269;
constexpr int P2P_ERR_HANDSHAKE_BUSY = 11271;  // result 106
constexpr int P2P_ERR_REQUEST_REFUSED = 11270;
constexpr int P2P_ERR_PEER_ENDS = 11272;  // type 112

// Transfer layer commands.
constexpr int PTL_ERR_OLD_VERSION = 17708;
constexpr int PTL_ERR_UNKNOWN_TYPE = 17808;
constexpr int PTL_ERR_MALFORMED_TAIL = 11276;

// Transfer layer devices.
constexpr int PTL_ERR_CONNECT_FAILED = 11279;
constexpr int PTL_ERR_TCP_CONNECT_FAILED = 17608;
constexpr int PTL_ERR_CLOSE_PENDING = 11267;

// SN lookups.
constexpr int PTL_ERR_PEER_NOT_FOUND = 18008;

// UDT devices.
constexpr int UDT_ERR_RESET = 17408;
constexpr int UDT_ERR_SILENT = 17508;

// Hub queries.
constexpr int RES_QUERY_ERR_MALFORMED = 8193;     // bad length field, missing last field, bad answer
constexpr int RES_QUERY_ERR_CDN_ARGUMENT = 8194;  // CDN-manager query without callback or gcid
constexpr int RES_QUERY_ERR_CDN_FAILED = 8195;    // CDN-manager command failed after its retries
constexpr int RES_QUERY_ERR_TOO_LONG = 8196;      // answer announced above 1 MiB
constexpr int RES_QUERY_ERR_HUNG = 8197;          // command current for more than 50 s

// Reporter.
constexpr int REPORTER_ERR_STAT_LEN = 16385;    // 3009 built with a wrong length
constexpr int REPORTER_ERR_FAIL_LEN = 16386;    // 3011
constexpr int REPORTER_ERR_INSERT_LEN = 16387;  // 2005
constexpr int REPORTER_ERR_DEVICE = 16389;      // bad device type
constexpr int REPORTER_ERR_ANSWER_ID = 16390;   // an answer id that is not accepted
constexpr int REPORTER_ERR_HTTP = 16391;        // bad or oversized HTTP answer
constexpr int REPORTER_ERR_NO_CID = 16402;
constexpr int REPORTER_ERR_NO_ORIGIN_URL = 16403;
constexpr int REPORTER_ERR_NO_GCID = 16404;
constexpr int REPORTER_ERR_NO_NAME = 16405;
constexpr int REPORTER_ERR_NO_BCID = 16406;
constexpr int REPORTER_ERR_NOT_P2SP = 16410;
constexpr int REPORTER_ERR_COMMON_LEN = 16411;

// User-action file.
constexpr int UAC_ERR_FULL = 2298;
constexpr int UAC_ERR_MALFORMED = 1927;

// Index parsers.
constexpr int IP_ERR_UNKNOWN_KIND = 102;
constexpr int IP_ERR_NOT_ASF = -1;
constexpr int IP_ERR_NO_PROP = -2;
constexpr int IP_ERR_SHORT = -4;
constexpr int IP_ERR_FLV_BODY_NOT_HELD = 18547;

// VOD data manager.
constexpr int VDM_ERR_ZERO_LENGTH = 18532;
constexpr int VDM_ERR_NOT_BUFFERED = 18533;
constexpr int VDM_ERR_SAME_CALL = 18534;
constexpr int VDM_ERR_SUPERSEDED = 18535;
constexpr int VDM_ERR_BLOCK_TIME = 18536;
constexpr int VDM_ERR_NOT_P2SP = 18537;
constexpr int VDM_ERR_TASK_GONE = 18540;
constexpr int VDM_ERR_INDEX_KNOWN = 18541;
constexpr int VDM_ERR_NO_VDM = 18545;
constexpr int VDM_ERR_MORE_HEAD = 18547;
constexpr int VDM_ERR_BITRATE_UNKNOWN = 18548;
constexpr int VDM_ERR_BAD_RANGE = 4112;  // a read at or past the file end, or crossing it

// VOD buffer pool.
constexpr int VDM_ERR_ARENA_ALLOCATED = 18543;  // the arena already exists
constexpr int VDM_ERR_ARENA_TOO_SMALL = 18544;  // under 2 MiB
constexpr int VDM_ERR_BUFFER_SIZE = 6145;       // outside the size classes
constexpr int VDM_ERR_BUFFER_LIMIT = 6146;      // allocated bytes reached max alloc
constexpr int VDM_ERR_NO_MEMORY = 1025;
