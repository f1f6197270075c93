// The account protocol: our commands byte for byte and as the stand-in's
// codec reads them, and the stand-in's replies (well-formed and not) as our
// parsers read them.
#include "member/src/member_protocal_impl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "member/src/member_utility.h"
#include "member/tests/stand_in.h"
#include "runtime/common/bytebuffer.h"
#include "runtime/common/utility.h"
#include "testing/support/temp_dir.h"

namespace {

// Eight characters, which is the 08 00 00 00 in front of the text in the byte strings below.
constexpr const char* kVersion = "1.1.1.35";

// Turns "64 00" into {0x64, 0x00}. Spaces may stand between bytes but not inside one: each byte
// needs both its digits, as two characters are taken at a time.
std::vector<uint8_t> hex_bytes(const char* hex) {
  std::vector<uint8_t> out;
  for (const char* p = hex; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// Gives the buffer the same unsigned type as hex_bytes, so that the two vectors compare directly
// and gtest prints both on a mismatch.
std::vector<uint8_t> as_bytes(const char* buffer, int32_t length) {
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(buffer),
                              reinterpret_cast<const uint8_t*>(buffer) + length);
}

// The session is copied without a terminator and its length is kept beside it; the rest of the key
// stays zero. An empty text gives length 0, which the builders refuse. The text must fit the
// field, as nothing here cuts it.
member_session_key key_of(uint64_t user_id, const char* session) {
  member_session_key key{};
  key.user_id = user_id;
  std::memcpy(key.session_id, session, std::strlen(session));
  key.session_id_length = uint32_t(std::strlen(session));
  return key;
}

// Follows the same rule as key_of: text without a terminator, and a length that counts.
member_host host_of(const char* text) {
  member_host h{};
  std::memcpy(h.text, text, std::strlen(text));
  h.length = uint32_t(std::strlen(text));
  return h;
}

// A login object as the account client fills it: the first digest of
// "secret" and the test key.
member_protocal_obj login_object(const char* user = "alice") {
  // Starts from zero and fills what the login builder needs, so that a test can spoil one field
  // and know which one caused the refusal. An empty user gives a name length of 0.
  member_protocal_obj obj{};
  member_login_record& rec = obj.login_record;
  rec.user_name_length = uint32_t(std::strlen(user));
  std::memcpy(rec.user_name, user, rec.user_name_length);
  rec.login_type = 9;
  // Leaves 32 hex characters and a terminator; digest_length counts the 32.
  encode_password_by_md5("secret", 6, rec.password_digest);
  rec.digest_length = 32;
  std::memcpy(rec.peer_id, "0123456789ABCDEF", 16);
  rec.peer_id_length = 16;
  const std::string modulus = member_test::test_modulus();
  EXPECT_EQ(modulus.size(), 32u);
  std::snprintf(obj.rsa_modulus, sizeof obj.rsa_modulus, "%s", modulus.c_str());
  return obj;
}

TEST(MemberWire, WorkedCommandsByteForByte) {
  // The sequence number is shared by the whole process. Setting it fixes bytes 4 to 7, so the
  // three commands carry 1, 2 and 3 whichever tests ran before.
  member_detail::set_seq_for_test(1);
  static char buf[MEMBER_BUFFER_SIZE];
  int32_t len = 0;

  const member_session_key key = key_of(42, "abc");
  // The ping in order: magic 100, sequence, length, six zero bytes, command 17, the 8-byte user id
  // 42, the session as length and text, a byte 04, and the version as length and text. That is 48
  // bytes in all, so the length field holds 48 - 12 = 36, or 0x24.
  ASSERT_EQ(member_build_cmd_ping(&key, kVersion, buf, sizeof buf, &len), 0);
  EXPECT_EQ(as_bytes(buf, len),
            hex_bytes("64 00 00 00 01 00 00 00 24 00 00 00 00 00 00 00 00 00 11 00 2A 00 00 00 00 00 00 00 03 00 "
                      "00 00 61 62 63 04 08 00 00 00 31 2E 31 2E 31 2E 33 35"));

  const member_host host = host_of("acct.test");
  const member_server_addr entry0{};
  ASSERT_EQ(member_build_cmd_query_portal(&host, &entry0, MEMBER_PORTAL_ACCOUNT, kVersion, buf, sizeof buf, &len), 0);
  EXPECT_EQ(as_bytes(buf, len),
            hex_bytes("64 00 00 00 02 00 00 00 33 00 00 00 00 00 00 00 00 00 17 00 04 08 00 00 00 31 2E 31 2E 31 "
                      "2E 33 35 09 00 00 00 61 63 63 74 2E 74 65 73 74 07 00 00 00 30 2E 30 2E 30 2E 30 00 00 03 "
                      "00 00 00"));

  // This command carries a user id and no session: 41 bytes, so the length field is 29, or 0x1D.
  ASSERT_EQ(member_build_cmd_login_vip(42, kVersion, buf, sizeof buf, &len), 0);
  EXPECT_EQ(as_bytes(buf, len),
            hex_bytes("64 00 00 00 03 00 00 00 1D 00 00 00 00 00 00 00 00 00 13 00 2A 00 00 00 00 00 00 00 04 08 "
                      "00 00 00 31 2E 31 2E 31 2E 33 35"));
}

TEST(MemberWire, SequenceRunsAcrossCommandsAndFailuresTakeNone) {
  static char buf[MEMBER_BUFFER_SIZE];
  int32_t len = 0;
  const member_session_key key = key_of(7, "s");
  const member_session_key empty_session = key_of(7, "");
  const member_protocal_obj obj = login_object();
  const member_host host = host_of("vip.test");
  const member_server_addr entry0{};

  // Read rather than set, so the test holds from whatever number the earlier tests left.
  const uint32_t first = member_detail::peek_seq();
  std::vector<int32_t> seqs;
  // Checks the command that was just built in buf, so it has to be called before the next build
  // overwrites it. The ASSERT leaves the lambda alone, and a failed build then adds no number to
  // seqs.
  auto take = [&](int rc) {
    ASSERT_EQ(rc, 0);
    int32_t seq = 0;
    // Copied out, because a char buffer need not be aligned for a direct int32_t read.
    std::memcpy(&seq, buf + 4, 4);
    seqs.push_back(seq);
    // The length field counts every byte after offset 12.
    int32_t field = 0;
    std::memcpy(&field, buf + 8, 4);
    EXPECT_EQ(field, len - 12);
  };
  take(member_build_cmd_login(&obj, kVersion, buf, sizeof buf, &len));
  // An empty text field cannot be written; the failure takes no number.
  EXPECT_EQ(member_build_cmd_ping(&empty_session, kVersion, buf, sizeof buf, &len), 1624);
  // The same refusal for the other text field: here the session is good and the version is empty.
  EXPECT_EQ(member_build_cmd_ping(&key, "", buf, sizeof buf, &len), 1624);
  take(member_build_cmd_query_user_info(&key, kVersion, buf, sizeof buf, &len));
  take(member_build_cmd_login_vip(7, kVersion, buf, sizeof buf, &len));
  take(member_build_cmd_query_portal(&host, &entry0, MEMBER_PORTAL_VIP, kVersion, buf, sizeof buf, &len));
  take(member_build_cmd_logout(&key, kVersion, buf, sizeof buf, &len));
  take(member_build_cmd_ping(&key, kVersion, buf, sizeof buf, &len));
  // Six commands succeed around the two failures, so the numbers must run from first to first + 5
  // without a gap.
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(uint32_t(seqs[i]), first + i);
}

// Separates two refusals: 1424 when a later field runs out of room, and 1624 when the header has
// no room or a field's own value cannot be written.
TEST(MemberWire, BuffersTooSmallAndFieldsTooWide) {
  char small[40];
  int32_t len = 0;
  const member_session_key key = key_of(7, "session");
  // This ping needs 52 bytes. At 30 the 20-byte header and the user id fit, but not the session
  // length after them; at 10 not even the header fits.
  EXPECT_EQ(member_build_cmd_ping(&key, kVersion, small, 30, &len), 1424);
  EXPECT_EQ(member_build_cmd_ping(&key, kVersion, small, 10, &len), 1624);
  // The login needs room for its 64- and 32-character password fields.
  static char buf[MEMBER_BUFFER_SIZE];
  member_protocal_obj obj = login_object();
  // The header takes 20 bytes, "alice" with its length 9, and the two password fields 96. That is
  // 125 before their own length prefixes, so 120 cannot hold it.
  EXPECT_EQ(member_build_cmd_login(&obj, kVersion, buf, 120, &len), 1424);
  // The length is what gets refused, as the text itself is still "alice".
  obj.login_record.user_name_length = 64;
  EXPECT_EQ(member_build_cmd_login(&obj, kVersion, buf, sizeof buf, &len), 1624);
  // Each case below starts from a fresh object, so the fault of the case before cannot be what is
  // refused.
  obj = login_object("");
  EXPECT_EQ(member_build_cmd_login(&obj, kVersion, buf, sizeof buf, &len), 1624);
  obj = login_object();
  // With no modulus the password field cannot be made, and the login is refused instead of going
  // out without it.
  obj.rsa_modulus[0] = '\0';
  EXPECT_EQ(member_build_cmd_login(&obj, kVersion, buf, sizeof buf, &len), 1624);
}

TEST(MemberWire, StandInReadsOurCommands) {
  static char buf[MEMBER_BUFFER_SIZE];
  int32_t len = 0;

  // Two logins of one password: the stand-in decrypts both RSA fields to the
  // second digest it expects for the user.
  const member_protocal_obj obj = login_object();
  std::string rsa_fields[2];
  // Taken by reference, so that the assignment at the end of the loop stores each run's field for
  // the comparison after it.
  for (std::string& rsa : rsa_fields) {
    ASSERT_EQ(member_build_cmd_login(&obj, kVersion, buf, sizeof buf, &len), 0);
    const std::string d = member_test::decode_request(std::vector<char>(buf, buf + len), R"({"alice": "secret"})");
    EXPECT_EQ(member_test::field(d, "magic"), "100");
    EXPECT_EQ(member_test::field(d, "length_ok"), "1");
    EXPECT_EQ(member_test::field(d, "command"), "1");
    EXPECT_EQ(member_test::field(d, "user_name"), "alice");
    EXPECT_EQ(member_test::field(d, "reserved"), "0");
    EXPECT_EQ(member_test::field(d, "login_type"), "9");
    EXPECT_EQ(member_test::field(d, "version"), kVersion);
    EXPECT_EQ(member_test::field(d, "peer_id"), "0123456789ABCDEF");
    EXPECT_EQ(member_test::field(d, "digest"), "7022cd14c42ff272619d6beacdc9ffde");
    EXPECT_EQ(member_test::field(d, "rsa_form_ok"), "1");
    EXPECT_EQ(member_test::field(d, "rsa_ok"), "1");
    EXPECT_EQ(member_test::field(d, "digest_ok"), "1");
    EXPECT_EQ(member_test::field(d, "trailing"), "0");
    rsa = member_test::field(d, "rsa");
  }
  // The same object and password must still give two different fields, so the encryption has to
  // mix in something new each time. A login that repeated its bytes would fail here.
  EXPECT_NE(rsa_fields[0], rsa_fields[1]);

  // All eight bytes of the id differ, so a cut to 32 bits, swapped halves or a wrong byte order
  // would each show.
  const member_session_key key = key_of(0x1122334455667788ULL, "sid-42");
  ASSERT_EQ(member_build_cmd_query_user_info(&key, kVersion, buf, sizeof buf, &len), 0);
  std::string d = member_test::decode_request(std::vector<char>(buf, buf + len));
  EXPECT_EQ(member_test::field(d, "command"), "3");
  EXPECT_EQ(member_test::field(d, "user_id"), std::to_string(0x1122334455667788ULL));
  EXPECT_EQ(member_test::field(d, "session_id"), "sid-42");
  EXPECT_EQ(member_test::field(d, "kind"), "4");
  EXPECT_EQ(member_test::field(d, "length_ok"), "1");
  // Nothing may be left after the last field; extra bytes would mean that writer and reader
  // disagree on the layout.
  EXPECT_EQ(member_test::field(d, "trailing"), "0");

  const member_host host = host_of("vip.example.test");
  member_server_addr entry0{};
  ASSERT_EQ(member_build_cmd_query_portal(&host, &entry0, MEMBER_PORTAL_VIP, kVersion, buf, sizeof buf, &len), 0);
  d = member_test::decode_request(std::vector<char>(buf, buf + len));
  EXPECT_EQ(member_test::field(d, "command"), "23");
  EXPECT_EQ(member_test::field(d, "host"), "vip.example.test");
  EXPECT_EQ(member_test::field(d, "entry0_address"), "0.0.0.0");
  EXPECT_EQ(member_test::field(d, "entry0_port"), "0");
  // The VIP portal is service 4; the account portal in the byte test is 3.
  EXPECT_EQ(member_test::field(d, "service"), "4");
  EXPECT_EQ(member_test::field(d, "trailing"), "0");
}

TEST(MemberWire, WrongPasswordIsCaughtByTheStandIn) {
  static char buf[MEMBER_BUFFER_SIZE];
  int32_t len = 0;
  const member_protocal_obj obj = login_object();
  ASSERT_EQ(member_build_cmd_login(&obj, kVersion, buf, sizeof buf, &len), 0);
  const std::string d = member_test::decode_request(std::vector<char>(buf, buf + len), R"({"alice": "other"})");
  // Decryption succeeds while the content does not match, which tells a wrong password from a
  // wrong key or a damaged field.
  EXPECT_EQ(member_test::field(d, "rsa_ok"), "1");
  EXPECT_EQ(member_test::field(d, "digest_ok"), "0");
}

// ---- replies ----

std::vector<char> reply(int command, const std::string& spec) {
  std::vector<char> r = member_test::encode_reply(command, spec);
  EXPECT_FALSE(r.empty()) << spec;
  return r;
}

// The replies of one command for many specs, from one run of the stand-in.
template <class Cases>
std::vector<std::vector<char>> replies(int command, const Cases& cases) {
  // The replies come back in the order of the cases, so index i serves both.
  std::vector<std::pair<int, std::string>> specs;
  for (const auto& c : cases) specs.emplace_back(command, c.spec);
  std::vector<std::vector<char>> r = member_test::encode_replies(specs);
  EXPECT_EQ(r.size(), specs.size());
  // Keeps the callers' indexing within bounds if the run gave fewer replies; the missing ones are
  // then empty and the count check above has already failed.
  r.resize(specs.size());
  return r;
}

TEST(MemberReplies, LoginReply) {
  // rc is what the parser returns, and result is the server's own code inside the reply. A refusal
  // such as 6 is still a well-formed reply, so rc stays 0. With a failing rc the result is not
  // looked at, and -1 fills the place. The pairs 64/65 and 128/129 sit on either side of the text
  // limits.
  struct Case {
    std::string spec;
    int rc;
    int result;
  } cases[] = {
      {R"({"user_id": 4242, "name": "张三", "user_number": 987654321, "name_flag": 1, "session": "S1",
           "skipped_hex": "0a0b0c", "avatar_url": "http://127.0.0.1:1/a.jpg"})",
       0, 0},
      {R"({"result": 6})", 0, 6},
      {R"({"result": 8})", 0, 8},
      {R"({"result": 3})", 0, 3},
      {R"({"truncate": 1})", 1424, -1},
      {R"({"raw_hex": "6400000001000000"})", 1424, -1},
      {R"({"name": {"len": 65}})", 1424, -1},
      {R"({"name": {"len": 64}})", 0, 0},
      {R"({"session": {"len": 65}})", 1424, -1},
      {R"({"avatar_url": {"len": 129}})", 1424, -1},
      {R"({"avatar_url": {"len": 128}})", 0, 0},
      {R"({"skip_count": 4000000})", 1424, -1},
      {R"({"skip_count": -1})", 1424, -1},
  };
  const auto encoded = replies(MEMBER_CMD_LOGIN, cases);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::vector<char>& r = encoded[i];
    member_session s{};
    // A visible filling, so that a parser which writes some fields and then fails shows up in the
    // comparison with the copy taken next.
    std::memset(s.user_name, 'q', sizeof s.user_name);
    const member_session before = s;
    // 0xEE is none of the expected codes, so a parser that leaves result unset fails.
    uint8_t result = 0xEE;
    EXPECT_EQ(member_parse_login_resp(r.data(), int32_t(r.size()), &s, &result), c.rc) << c.spec;
    if (c.rc != 0) {
      EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0) << "a failed parse changed the session: " << c.spec;
      continue;
    }
    EXPECT_EQ(result, c.result) << c.spec;
  }

  // The first reply fills every field. It is parsed again into a zeroed session to look at the
  // values, which the loop does not do.
  const std::vector<char>& r = encoded[0];
  member_session s{};
  uint8_t result = 1;
  ASSERT_EQ(member_parse_login_resp(r.data(), int32_t(r.size()), &s, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(s.user_id, 4242u);
  // The length counts bytes, not characters: in UTF-8 each of these two takes three.
  EXPECT_EQ(std::string(s.user_name, s.user_name_length), "张三");
  EXPECT_EQ(s.user_number, 987654321u);
  EXPECT_EQ(s.name_flag, 1);
  EXPECT_EQ(std::string(s.session_id, s.session_id_length), "S1");
  EXPECT_EQ(std::string(s.avatar_url, s.avatar_url_length), "http://127.0.0.1:1/a.jpg");
}

TEST(MemberReplies, UserInfoAndVipReplies) {
  // The checks below pick replies by position: 0 to 4 are user info and 5 to 10 are VIP, so a new
  // spec in the middle shifts them.
  const std::vector<std::pair<int, std::string>> specs = {
      {MEMBER_CMD_USER_INFO,
       R"({"nickname": "Nick", "points": 1234, "level": 7, "extra": -5, "t1": "a", "t2": "bb", "t3": "ccc", "t4": "dddd"})"},
      {MEMBER_CMD_USER_INFO, R"({"result": 6})"},
      {MEMBER_CMD_USER_INFO, R"({"t2": {"len": 33}})"},
      {MEMBER_CMD_USER_INFO, R"({"nickname": {"len": 65}})"},
      {MEMBER_CMD_USER_INFO, R"({"truncate": 4})"},
      {MEMBER_CMD_LOGIN_VIP, R"({"vip_flag": 1, "grade": 5, "t1": "x", "t2": "y"})"},
      {MEMBER_CMD_LOGIN_VIP, R"({"result": 6})"},
      {MEMBER_CMD_LOGIN_VIP, R"({"result": 300})"},
      {MEMBER_CMD_LOGIN_VIP, R"({"result": -2})"},
      {MEMBER_CMD_LOGIN_VIP, R"({"t2": {"len": 33}})"},
      {MEMBER_CMD_LOGIN_VIP, R"({"truncate": 1})"},
  };
  const std::vector<std::vector<char>> r = member_test::encode_replies(specs);
  // An ASSERT, because the fixed indexes below would run past the end of a shorter list.
  ASSERT_EQ(r.size(), specs.size());

  member_session s{};
  uint8_t result = 1;
  ASSERT_EQ(member_parse_user_info_resp(r[0].data(), int32_t(r[0].size()), &s, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(std::string(s.nickname, s.nickname_length), "Nick");
  EXPECT_EQ(s.points, 1234);
  EXPECT_EQ(s.level, 7);
  // Signed: -5 has to come back as -5.
  EXPECT_EQ(s.extra_value, -5);
  EXPECT_EQ(std::string(s.info_text3.text, s.info_text3.length), "ccc");
  EXPECT_EQ(std::string(s.info_text4.text, s.info_text4.length), "dddd");
  // The parse succeeds and the refusal is in result, so a caller has to look at both.
  ASSERT_EQ(member_parse_user_info_resp(r[1].data(), int32_t(r[1].size()), &s, &result), 0);
  EXPECT_EQ(result, 6);
  // A text of 33, a nickname of 65 and a reply cut by four bytes: each is refused as a whole.
  for (size_t i : {2, 3, 4})
    EXPECT_EQ(member_parse_user_info_resp(r[i].data(), int32_t(r[i].size()), &s, &result), 1424) << specs[i].second;

  // The VIP result is 16 bits wide.
  int16_t vresult = 1;
  ASSERT_EQ(member_parse_login_vip_resp(r[5].data(), int32_t(r[5].size()), &s, &vresult), 0);
  EXPECT_EQ(vresult, 0);
  EXPECT_EQ(s.vip_flag, 1);
  EXPECT_EQ(s.vip_grade, 5);
  // 300 and -2 show the width. Through 8 unsigned bits they would come back as 44 and 254.
  const int16_t codes[] = {6, 300, -2};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(member_parse_login_vip_resp(r[6 + i].data(), int32_t(r[6 + i].size()), &s, &vresult), 0);
    EXPECT_EQ(vresult, codes[i]);
  }
  for (size_t i : {9, 10})
    EXPECT_EQ(member_parse_login_vip_resp(r[i].data(), int32_t(r[i].size()), &s, &vresult), 1424) << specs[i].second;
}

TEST(MemberReplies, PingReplies) {
  const std::vector<std::pair<int, std::string>> specs = {
      {MEMBER_CMD_PING, R"({"status": 0})"},        {MEMBER_CMD_PING, R"({"status": 1})"},
      {MEMBER_CMD_PING, R"({"status": 2})"},        {MEMBER_CMD_PING, R"({"result": 5})"},
      {MEMBER_CMD_PING, R"({"text": {"len": 32}})"}, {MEMBER_CMD_PING, R"({"text": {"len": 33}})"},
      {MEMBER_CMD_PING, R"({"truncate": 1})"},
  };
  const std::vector<std::vector<char>> r = member_test::encode_replies(specs);
  ASSERT_EQ(r.size(), specs.size());
  // The status also serves as the index, since the first three specs carry 0, 1 and 2 in that
  // order.
  for (uint8_t status : {0, 1, 2}) {
    member_ping_reply p{};
    ASSERT_EQ(member_parse_ping_resp(r[status].data(), int32_t(r[status].size()), &p), 0);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.status, status);
  }
  member_ping_reply p{};
  ASSERT_EQ(member_parse_ping_resp(r[3].data(), int32_t(r[3].size()), &p), 0);
  EXPECT_EQ(p.result, 5);
  // 32 characters are the most that the ping's text may have; the next reply has 33 and is
  // refused.
  EXPECT_EQ(member_parse_ping_resp(r[4].data(), int32_t(r[4].size()), &p), 0);
  EXPECT_EQ(member_parse_ping_resp(r[5].data(), int32_t(r[5].size()), &p), 1424);
  EXPECT_EQ(member_parse_ping_resp(r[6].data(), int32_t(r[6].size()), &p), 1424);
}

TEST(MemberReplies, PortalLists) {
  auto servers = [](int n, const char* bad = nullptr) {
    std::string s = R"({"servers": [)";
    for (int i = 0; i < n; ++i) {
      if (i) s += ",";
      s += "[\"" + (bad && i == n - 1 ? std::string(bad) : "10.0.0." + std::to_string(i + 1)) + "\", " +
           std::to_string(8000 + i) + "]";
    }
    return s + "]}";
  };
  // 20 servers are accepted but cut to 16. A text that is no usable address gives 1924, while one
  // of 33 characters is too long to be read at all and gives 1424. So does a count that the reply
  // cannot fill: 5 with one entry present, -1, or two billion.
  struct Case {
    std::string spec;
    int rc;
    uint32_t count;
  } cases[] = {
      {servers(3), 0, 3},
      {servers(20), 0, 16},
      {servers(0), 0, 0},
      {servers(3, "255.255.255.255"), 1924, 0},
      {servers(3, "host.test"), 1924, 0},
      {servers(3, "1.2.3.4.5"), 1924, 0},
      {servers(2, "123456789012345678901234567890123"), 1424, 0},
      {R"({"servers": [["10.0.0.1", 80]], "n": 5})", 1424, 0},
      {R"({"servers": [], "n": -1})", 1424, 0},
      {R"({"servers": [], "n": 2000000000})", 1424, 0},
  };
  const auto encoded = replies(MEMBER_CMD_PORTAL, cases);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::vector<char>& r = encoded[i];
    member_server_addr list[MEMBER_SERVER_LIST_SIZE];
    // Marks every entry, so that the checks can tell an entry the parser wrote from one it left
    // alone.
    for (auto& e : list) e = {0xDEADBEEF, 1};
    uint32_t count = 99;
    EXPECT_EQ(member_parse_portal_resp(r.data(), int32_t(r.size()), list, &count), c.rc) << c.spec;
    if (c.rc != 0) {
      EXPECT_EQ(count, 99u);
      // Holds even where the first two servers were good and the third was not: the list is taken
      // whole or not at all.
      for (auto& e : list) EXPECT_EQ(e.ip, 0xDEADBEEF) << "a failed parse changed the list";
      continue;
    }
    EXPECT_EQ(count, c.count) << c.spec;
    EXPECT_EQ(list[0].ip, 0xDEADBEEF) << "entry 0 stands for the host";
    // Server i of the reply lands in list[1 + i], one place on, because entry 0 is kept for the
    // host. The expected address goes through kx_inet_aton so that both sides have the same byte
    // order.
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t want = 0;
      ASSERT_EQ(kx_inet_aton(("10.0.0." + std::to_string(i + 1)).c_str(), &want), 0);
      EXPECT_EQ(list[1 + i].ip, want);
      EXPECT_EQ(list[1 + i].port, 8000 + i);
    }
    // With 16 servers the last one is in entry 16, and there is no marked entry to rely on after
    // it.
    if (count < 16) {
      EXPECT_EQ(list[1 + count].ip, 0xDEADBEEF);
    }
  }
  // The truncated 3-entry reply.
  std::vector<char> r = reply(MEMBER_CMD_PORTAL, servers(3));
  // One byte less than a reply that parses, so the last field is short and the parser must notice
  // it there.
  r.pop_back();
  member_server_addr list[MEMBER_SERVER_LIST_SIZE]{};
  uint32_t count = 0;
  EXPECT_EQ(member_parse_portal_resp(r.data(), int32_t(r.size()), list, &count), 1424);
}

TEST(MemberReplies, ShortHeaders) {
  // Every parser refuses a reply that ends inside the header or before the
  // result.
  for (int32_t n : {0, 5, 17, 18, 19, 20}) {
    // The memory behind r is 32 bytes long whatever n is, so a parser has to go by the length it
    // is given. At 20 the header and command are whole and the result is just missing.
    std::vector<char> r(32, 0);
    member_session s{};
    uint8_t result = 0;
    int16_t vresult = 0;
    member_ping_reply p{};
    member_server_addr list[MEMBER_SERVER_LIST_SIZE]{};
    uint32_t count = 0;
    EXPECT_EQ(member_parse_login_resp(r.data(), n, &s, &result), 1424) << n;
    EXPECT_EQ(member_parse_user_info_resp(r.data(), n, &s, &result), 1424) << n;
    EXPECT_EQ(member_parse_ping_resp(r.data(), n, &p), 1424) << n;
    EXPECT_EQ(member_parse_login_vip_resp(r.data(), n, &s, &vresult), 1424) << n;
    EXPECT_EQ(member_parse_portal_resp(r.data(), n, list, &count), 1424) << n;
  }
}

TEST(MemberStandIn, ServesScriptedRepliesAndTheAvatar) {
  kxtest::TempDir dir;
  const std::string script = dir.file("script.json");
  const std::string log = dir.file("log.jsonl");
  // The script has no reply for command 1, so the logins below are decided by the user table.
  ASSERT_TRUE(kxtest::write_file(script, R"({"users": {"alice": "secret"},
      "replies": {"17": [{"status": 1}, {"drop": true}, {"status": 2, "delay": 0.05}]}})"));
  member_test::StandIn server(script, log);
  ASSERT_GT(server.port(), 0);

  static char buf[MEMBER_BUFFER_SIZE];
  int32_t len = 0;
  int status = 0;

  // The login is checked against the user table: the right password logs in.
  member_protocal_obj obj = login_object();
  ASSERT_EQ(member_build_cmd_login(&obj, kVersion, buf, sizeof buf, &len), 0);
  std::string body = member_test::http_exchange(server.port(), "POST", "/", std::vector<char>(buf, buf + len), &status);
  EXPECT_EQ(status, 200);
  member_session s{};
  uint8_t result = 0xEE;
  ASSERT_EQ(member_parse_login_resp(body.data(), int32_t(body.size()), &s, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(s.user_id, 42u);

  // An unknown user does not.
  obj = login_object("mallory");
  ASSERT_EQ(member_build_cmd_login(&obj, kVersion, buf, sizeof buf, &len), 0);
  body = member_test::http_exchange(server.port(), "POST", "/", std::vector<char>(buf, buf + len), &status);
  // The parse returns 0 for a refused login too; the refusal is the 3 in result.
  ASSERT_EQ(member_parse_login_resp(body.data(), int32_t(body.size()), &s, &result), 0);
  EXPECT_EQ(result, 3);

  // Scripted pings in turn: status 1, a dropped connection, then status 2.
  const member_session_key key = key_of(42, "sess-1");
  member_ping_reply p{};
  ASSERT_EQ(member_build_cmd_ping(&key, kVersion, buf, sizeof buf, &len), 0);
  body = member_test::http_exchange(server.port(), "POST", "/", std::vector<char>(buf, buf + len), &status);
  ASSERT_EQ(member_parse_ping_resp(body.data(), int32_t(body.size()), &p), 0);
  EXPECT_EQ(p.status, 1);
  body = member_test::http_exchange(server.port(), "POST", "/", std::vector<char>(buf, buf + len), &status);
  // A status of 0 means that no HTTP answer came back. The body is not parsed for this one.
  EXPECT_EQ(status, 0);
  body = member_test::http_exchange(server.port(), "POST", "/", std::vector<char>(buf, buf + len), &status);
  ASSERT_EQ(member_parse_ping_resp(body.data(), int32_t(body.size()), &p), 0);
  EXPECT_EQ(p.status, 2);

  body = member_test::http_exchange(server.port(), "GET", "/avatar/42.jpg", {}, &status);
  EXPECT_EQ(status, 200);
  // Checked first, since the bytes are indexed below. FF D8 is how a JPEG begins.
  ASSERT_GT(body.size(), 4u);
  EXPECT_EQ(uint8_t(body[0]), 0xFF);
  EXPECT_EQ(uint8_t(body[1]), 0xD8);

  const std::string logged = kxtest::read_file(log);
  EXPECT_NE(logged.find("\"rsa_ok\": 1"), std::string::npos) << logged;
  // Comes from the login of the unknown user, as the first login matched its digest.
  EXPECT_NE(logged.find("\"digest_ok\": 0"), std::string::npos);
  EXPECT_NE(logged.find("\"path\": \"/avatar/42.jpg\""), std::string::npos);
}

TEST(MemberRuntimeContract, CallsTheAccountClientRelyOn) {
  // A cursor read that does not fit is 1424 and moves nothing.
  char bytes[3] = {1, 2, 3};
  char* cursor = bytes;
  int32_t remaining = 3;
  uint32_t v32 = 7;
  uint64_t v64 = 7;
  EXPECT_EQ(kx_get_int32_from_lt(&cursor, &remaining, &v32), 1424);
  EXPECT_EQ(kx_get_int64_from_lt(&cursor, &remaining, &v64), 1424);
  char dest[8];
  EXPECT_EQ(kx_get_bytes(&cursor, &remaining, dest, 4), 1424);
  // The parsers can return on a failed read without undoing anything, because the cursor, the
  // count and the target are as they were.
  EXPECT_EQ(cursor, bytes);
  EXPECT_EQ(remaining, 3);
  EXPECT_EQ(v32, 7u);
  EXPECT_EQ(v64, 7u);
  // Writing zero bytes is refused.
  char out[8];
  char* w = out;
  int32_t room = 8;
  // This is why an empty session, version or user name makes a command fail with 1624.
  EXPECT_EQ(kx_set_bytes(&w, &room, "x", 0), 1624);
  EXPECT_EQ(w, out);
  // The broadcast address does not parse.
  uint32_t addr = 0;
  // The portal parser gives the same 1924 for a server list with this address in it.
  EXPECT_EQ(kx_inet_aton("255.255.255.255", &addr), 1924);
  EXPECT_EQ(kx_inet_aton("10.1.2.3", &addr), 0);
  // str2hex writes upper case; the digest folds it to lower case.
  const uint8_t b[2] = {0xAB, 0x0F};
  // The zeroed fifth byte ends the string: str2hex is given room for the four digits alone.
  char hex[5] = {};
  str2hex(b, 2, hex, 4);
  EXPECT_STREQ(hex, "AB0F");
  char digest[33];
  encode_password_by_md5("secret", 6, digest);
  // Finds no character outside lower-case hex. Upper-case digits would change the text of the
  // digest that goes into the login.
  EXPECT_EQ(std::string(digest).find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
