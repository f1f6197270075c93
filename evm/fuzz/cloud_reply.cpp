// Arbitrary bytes as a cloud service reply. The first byte picks the parser
// and the coding: plain text straight to the parser, the raw bytes through
// decryption and gunzip, the bytes coded first so that the parser sees them
// after a real decode, or a listing file decrypted and gunzipped on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "evm/roam_case/rc_protocol.h"
#include "runtime/common/mempool.h"

namespace {

std::string g_dir;

using parser = int (*)(const char*, uint32_t, rc_action*);
const parser kParsers[] = {rc_parse_resp_login_xml,   rc_parse_resp_logout_xml,  rc_parse_resp_account_xml,
                           rc_parse_resp_remove_xml,  rc_parse_resp_move_xml,    rc_parse_resp_copy_xml,
                           rc_parse_resp_makedir_xml, rc_parse_resp_add_xml,     rc_parse_resp_query_xml,
                           rc_parse_resp_stat_xml,    rc_parse_resp_playvod_xml};
const char kCookie[] = "Cookie: sessionid=fuzz";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (ev_os_init("log.conf") != 0) return 1;
  std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  g_dir = base + "/fuzz_evm_cloud_reply_" + std::to_string(::getpid());
  ::mkdir(g_dir.c_str(), 0700);
  std::atexit([] {
    ::unlink((g_dir + "/list.xml").c_str());
    ::unlink((g_dir + "/roam_case_temp.xml").c_str());
    ::rmdir(g_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > RC_RECV_CAPACITY) return 0;
  const uint8_t pick = data[0];
  const char* body = reinterpret_cast<const char*>(data + 1);
  uint32_t length = static_cast<uint32_t>(size - 1);
  rc_action* a = rc_new_action(RC_ACTION_STAT);
  if (!a) return 0;
  strcpy(a->cookie, kCookie);
  const uint32_t mode = (pick >> 4) % 4;
  if (mode == 3) {
    a->type = RC_ACTION_LIST;
    a->gzip = pick & 1;
    a->encrypt = (pick >> 1) & 1;
    std::string path = g_dir + "/list.xml";
    if (FILE* f = fopen(path.c_str(), "wb")) {
      fwrite(body, 1, length, f);
      fclose(f);
      rc_parse_resp_list_xml_file(path.c_str(), g_dir.c_str(), a);
    }
    rc_free_action(a);
    return 0;
  }
  parser parse = kParsers[(pick & 15) % 11];
  if (mode == 2) {
    // Coded here, so the parser sees the text after a real decode.
    if (length > RC_BODY_CAPACITY - 16) {
      rc_free_action(a);
      return 0;
    }
    memcpy(a->body, body, length);
    a->body_length = length;
    a->gzip = 1;
    a->encrypt = 1;
    if (rc_code_request(a) == 0) parse(a->body, a->body_length, a);
  } else {
    a->gzip = a->encrypt = mode == 1;
    parse(body, length, a);
  }
  rc_free_action(a);
  return 0;
}
