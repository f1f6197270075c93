// The cloud client's protocol (templates, body coding against openssl and the
// stand-in's Python coder, the reply parsers), its file references and its
// upload table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "evm/roam_case/rc_file_mgr.h"
#include "evm/roam_case/rc_protocol.h"
#include "evm/roam_case/roam_case.h"
#include "evm/scheduler/scheduler.h"
#include "runtime/common/clock.h"
#include "runtime/common/utility.h"
#include "testing/support/command.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/temp_dir.h"

namespace {

// The trailing space lets py() append the coder's arguments straight to this prefix.
const std::string kCoder = std::string("/usr/bin/python3 ") + KX_SOURCE_ROOT + "/testing/servers/cloud_service.py ";
// The text after "sessionid=" is the key text, here "abc". The Python coder is given the same
// "abc" as its argument, so both sides derive one key. Changing the cookie means changing those
// arguments and the expected key and cipher text below.
const char kCookie[] = "Cookie: sessionid=abc";

// Owns one rc_action for the length of a test and frees it on the way out, also when an ASSERT
// returns early. With coded true the action compresses and encrypts with kCookie; with false the
// body stays plain text that can be compared as a string.
struct ActionPtr {
  rc_action* a;
  explicit ActionPtr(uint32_t type, bool coded = true) : a(rc_new_action(type)) {
    if (coded) {
      a->gzip = a->encrypt = 1;
      strcpy(a->cookie, kCookie);
    }
  }
  ~ActionPtr() { rc_free_action(a); }
  rc_action* operator->() { return a; }
};

// The braces zero the struct, so fields not set here are empty. User 42, session "s1" and the
// device string turn up word for word in the requests that TemplatesAreByteExact expects.
rc_base base() {
  rc_base b{};
  b.user_id = 42;
  strcpy(b.session_id, "s1");
  strcpy(b.device, "Apple Roamcase 1.0");
  return b;
}

std::string hex(const char* data, uint32_t n) {
  return kxtest::to_hex(reinterpret_cast<const unsigned char*>(data), n);
}

// Runs the Python coder over `input` through files in `dir`.
std::string py(const kxtest::TempDir& dir, const std::string& args, const std::string& input) {
  // The data goes through files because the coded bytes are binary. Both file names are reused, so
  // a second call in the same directory overwrites the first one's files; the result is returned
  // as a string and is not affected. The coder's exit status is not looked at here, so a failed
  // run shows up in the caller's checks.
  kxtest::write_file(dir.file("py_in"), input);
  kxtest::run_command(kCoder + args + " < " + dir.file("py_in") + " > " + dir.file("py_out"));
  return kxtest::read_file(dir.file("py_out"));
}

class CloudProtocol : public kxtest::RuntimeTest {};

// Requests and the replies made by doc() both begin with this declaration, CR LF included. It is
// 40 bytes long, which the truncated reply in ParserResults counts on.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

TEST_F(CloudProtocol, TemplatesAreByteExact) {
  rc_base b = base();
  ActionPtr logout(RC_ACTION_LOGOUT, false), account(RC_ACTION_ACCOUNT, false), query(RC_ACTION_QUERY, false);
  ASSERT_EQ(rc_build_req_logout(&b, logout.a), 0);
  ASSERT_EQ(rc_build_req_account(&b, account.a), 0);
  // One character to escape in each field: the ampersand in the path must come out as &amp; and
  // the quote in the transaction id as &quot;, since both end up inside attribute values.
  strcpy(query->remote_path, "/a&b.txt");
  strcpy(query->query.transaction_id, "t\"9");
  ASSERT_EQ(rc_build_req_query(&b, query.a), 0);
  // Stops right after the opening quote of the type attribute, so the expected strings below go on
  // with the type's name and its closing quote.
  const std::string head = kDecl + "<Roamcase version=\"1.0\" device=\"Apple Roamcase 1.0\">\r\n\t\t<Command type=\"";
  // Built from body_length and not from a terminator, so a length that is one too long or too
  // short fails the comparison too.
  EXPECT_EQ(std::string(logout->body, logout->body_length),
            head + "logout_req\">\r\n\t\t<Request userid=\"42\" sessionid=\"s1\" />\r\n\t\t</Command>\r\n\t\t"
                   "</Roamcase>\r\n");
  EXPECT_EQ(std::string(account->body, account->body_length),
            head + "account_req\">\r\n\t\t<Request userid=\"42\" sessionid=\"s1\" />\r\n\t\t</Command>\r\n\t\t"
                   "</Roamcase>\r\n");
  EXPECT_EQ(std::string(query->body, query->body_length),
            head + "query_req\">\r\n\t\t<Request userid=\"42\" sessionid=\"s1\" transaction_id=\"t&quot;9\">\r\n\t\t"
                   "<node path=\"/a&amp;b.txt\" />\r\n\t\t</Request>\r\n\t\t</Command>\r\n\t\t</Roamcase>\r\n");
}

TEST_F(CloudProtocol, EscapingAndItsLimit) {
  // The replacement is made in place, so the buffer needs room for the longer text: these 9
  // characters become 29.
  char text[512] = "<a & 'b'>";
  ASSERT_EQ(rc_xml_entity_ref_replace(text), 0);
  EXPECT_STREQ(text, "&lt;a &amp; &apos;b&apos;&gt;");
  // 505 bytes and a quote: the escaped text would be 510 bytes, one short of the limit.
  std::string path(505, 'p');
  // 504 plain bytes and one quote. The quote grows from 1 byte to 6, so the result is 504 + 6 =
  // 510.
  path[3] = '"';
  strcpy(text, path.c_str());
  EXPECT_EQ(rc_xml_entity_ref_replace(text), 0);
  // Now 505 plain bytes and the quote give 505 + 6 = 511, the first length that is refused. This
  // time the path goes through the query builder, which must pass the failure on as RC_ERR_ESCAPE
  // and not send a cut path.
  path += "q";  // 506 bytes
  rc_base b = base();
  ActionPtr query(RC_ACTION_QUERY, false);
  strcpy(query->remote_path, path.c_str());
  EXPECT_EQ(rc_build_req_query(&b, query.a), RC_ERR_ESCAPE);
}

TEST_F(CloudProtocol, KeyAndBlocksAgreeWithOpenssl) {
  char buf[64] = "hello";
  // The length is read and written: 5 goes in, and after padding to a whole AES block 16 comes
  // out, which is the 32 hex digits expected below.
  uint32_t n = 5;
  ASSERT_EQ(rc_encrypt_buffer(kCookie, buf, &n, sizeof buf), 0);
  EXPECT_EQ(hex(buf, n), "c88409a2edcad1c85bbb054e6eeb83cc");
  uint8_t key[16];
  ASSERT_EQ(rc_key_from_cookie(kCookie, key), 0);
  // This is the MD5 digest of "abc", so the key comes from the cookie's value alone, without the
  // "Cookie: sessionid=" in front.
  EXPECT_EQ(kxtest::to_hex(key, 16), "900150983cd24fb0d6963f7d28e17f72");
  // 32 bytes: a full block of padding, as openssl adds it.
  std::string plain(32, 'z');
  memcpy(buf, plain.data(), 32);
  n = 32;
  ASSERT_EQ(rc_encrypt_buffer(kCookie, buf, &n, sizeof buf), 0);
  ASSERT_EQ(n, 48u);
  // The -K option takes the raw key in hex, so openssl derives nothing itself. The od and tr steps
  // turn its output into one run of lower-case digits, the form hex() gives.
  std::string tool = kxtest::run_command("printf '" + plain + "' | openssl enc -aes-128-ecb -K " +
                                         kxtest::to_hex(key, 16) + " | od -An -tx1 -v | tr -d ' \\n'");
  EXPECT_EQ(hex(buf, n), tool);
  // Still uses the n of 48 left by the encryption. Decryption takes the padding off and sets n
  // back to 32.
  ASSERT_EQ(rc_decrypt_buffer(kCookie, buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), plain);
  // No key text.
  n = 5;
  EXPECT_EQ(rc_encrypt_buffer("Cookie: sessionid=", buf, &n, sizeof buf), RC_ERR_ENCRYPT);
}

TEST_F(CloudProtocol, EncryptedBodyLimit) {
  static char body[RC_BODY_CAPACITY];
  // Both lengths would pad to 16384 bytes, 16368 + 16 and 16369 + 15, yet the second is refused.
  // The limit therefore depends on the input length with room for a whole extra block, not on the
  // padded size.
  for (uint32_t length : {16368u, 16369u}) {
    uint32_t n = length;
    int r = rc_encrypt_buffer(kCookie, body, &n, sizeof body);
    EXPECT_EQ(r, length == 16368u ? 0 : RC_ERR_ENCRYPT) << length;
  }
}

TEST_F(CloudProtocol, RequestsDecodeWithThePythonCoder) {
  kxtest::TempDir dir;
  rc_base b = base();
  ActionPtr account(RC_ACTION_ACCOUNT);
  // With a coded action the builder compresses and encrypts the body itself, so what it leaves is
  // already in the form that would be sent.
  ASSERT_EQ(rc_build_req_account(&b, account.a), 0);
  std::string coded(account->body, account->body_length);
  std::string plain = py(dir, "decode abc", coded);
  EXPECT_NE(plain.find("<Command type=\"account_req\">"), std::string::npos) << plain;
  // Already-short text does not shrink under gzip.
  ActionPtr tiny(RC_ACTION_LOGOUT);
  strcpy(tiny->body, "x");
  tiny->body_length = 1;
  // One byte cannot shrink: a gzip header and trailer alone take 18 bytes. The coder reports this
  // as an error and does not fall back to sending the text uncompressed.
  EXPECT_EQ(rc_code_request(tiny.a), RC_ERR_GZIP);
}

// Builds a reply around `inner`, which starts inside the open Response tag. It must therefore
// supply the attributes, then the closing ">", then any child elements; a bare ">" means neither
// attributes nor children. status_attr needs its own leading space, and an empty one leaves the
// status out.
std::string doc(const std::string& type, const std::string& status_attr, const std::string& inner) {
  return kDecl + "<Roamcase version=\"1.0\"><Command type=\"" + type + "\"" + status_attr +
         " message=\"m\"><Response " + inner + "</Response></Command></Roamcase>";
}

TEST_F(CloudProtocol, AccountSizesInKb) {
  kxtest::TempDir dir;
  // Sizes arrive in bytes and are kept in whole KB, rounded down: 5000 gives 4 and 1025 gives 1. A
  // size above zero but below 1 KB counts as 1, so 1000 gives 1 while 0 stays 0. Used space above
  // the total is passed on as it is, as in the last row.
  struct Case {
    const char* total;
    const char* used;
    uint32_t total_kb, used_kb;
  } cases[] = {{"1000", "0", 1, 0}, {"5000", "1024", 4, 1}, {"1025", "1025", 1, 1}, {"2048", "4096", 2, 4}};
  for (const Case& c : cases) {
    std::string d = doc("account_resp", " status=\"200\"",
                        std::string("cookie=\"k\" total_space=\"") + c.total + "\" used_space=\"" + c.used +
                            "\" ref_page=\"r\" is_vip=\"true\"><vip level=\"2\" is_year=\"true\" expire=\"x\" />");
    std::string coded = py(dir, "encode abc", d);
    ActionPtr a(RC_ACTION_ACCOUNT);
    ASSERT_EQ(rc_parse_resp_account_xml(coded.data(), static_cast<uint32_t>(coded.size()), a.a), 0);
    EXPECT_EQ(a->result, 0u) << c.total;
    EXPECT_EQ(a->account.total_kb, c.total_kb) << c.total;
    EXPECT_EQ(a->account.used_kb, c.used_kb) << c.used;
    EXPECT_EQ(a->account.vip_level, 2u);
    EXPECT_EQ(a->account.is_year, 1u);
    // The action's receive buffer keeps the decoded document, so its length is that of the plain
    // text and not of the coded reply.
    EXPECT_EQ(std::string(a->recv, a->recv_length), d);
  }
}

// Plain documents (no coding) through each parser and the result they leave.
TEST_F(CloudProtocol, ParserResults) {
  using parser = int (*)(const char*, uint32_t, rc_action*);
  const std::string ok = " status=\"200\"";
  // 40 hex digits for a 20-byte id. The query rows use "12" instead, which is refused once the
  // node's status is 4 but not looked at while it is 1.
  const std::string gcid = "00112233445566778899AABBCCDDEEFF00112233";
  // Each parser must return 0 for every row, since these replies could all be read. What is wrong
  // with the reply, or the status the service sent, lands in the action's result instead. The
  // truncated row keeps 80 bytes: 40 of declaration, 24 of the Roamcase tag and 16 more, which end
  // inside Command's type attribute, so the status is never reached.
  struct Case {
    const char* what;
    parser parse;
    std::string text;
    uint32_t result;
  } cases[] = {
      {"login", rc_parse_resp_login_xml, doc("login_resp", ok, "sessionid=\"abc\">"), 0},
      {"login without id", rc_parse_resp_login_xml, doc("login_resp", ok, ">"), RC_ERR_EMPTY_ATTR},
      {"logout", rc_parse_resp_logout_xml, doc("logout_resp", ok, ">"), 0},
      {"no status", rc_parse_resp_logout_xml, doc("logout_resp", "", ">"), RC_ERR_NO_STATUS},
      {"no status, commit", rc_parse_resp_remove_xml, doc("commit_resp", "", "><action path=\"/a\" status=\"0\" />"),
       RC_ERR_NO_STATUS},
      {"other root", rc_parse_resp_logout_xml, "<Other><Command type=\"logout_resp\" status=\"200\"/></Other>",
       RC_ERR_BAD_REPLY},
      {"other type", rc_parse_resp_logout_xml, doc("account_resp", ok, ">"), RC_ERR_BAD_REPLY},
      {"status 500", rc_parse_resp_logout_xml, doc("logout_resp", " status=\"500\"", ">"), 500},
      {"truncated", rc_parse_resp_logout_xml, doc("logout_resp", ok, ">").substr(0, 80), RC_ERR_NO_STATUS},
      {"account, empty cookie", rc_parse_resp_account_xml,
       doc("account_resp", ok, "cookie=\"\" total_space=\"5\" used_space=\"0\" ref_page=\"r\" is_vip=\"no\">"),
       RC_ERR_EMPTY_ATTR},
      {"too deep", rc_parse_resp_logout_xml, doc("logout_resp", ok, "><node/>"), 3},
      {"remove, 404", rc_parse_resp_remove_xml, doc("commit_resp", ok, "><action path=\"/a\" status=\"404\" />"), 404},
      {"add", rc_parse_resp_add_xml,
       doc("commit_resp", ok,
           "><action path=\"/n\" status=\"0\" need_upload=\"true\" nodeid=\"7\" transaction_id=\"t1\" url=\"u\" />"),
       0},
      {"add, no node id", rc_parse_resp_add_xml,
       doc("commit_resp", ok, "><action path=\"/n\" status=\"0\" need_upload=\"true\" nodeid=\"\" />"),
       RC_ERR_EMPTY_ATTR},
      {"query done, bad gcid", rc_parse_resp_query_xml,
       doc("query_resp", ok, "><node path=\"/a\" status=\"4\" progress=\"10000\" speed=\"0\" gcid=\"12\" />"),
       RC_ERR_EMPTY_ATTR},
      {"query running, no cid read", rc_parse_resp_query_xml,
       doc("query_resp", ok, "><node path=\"/a\" status=\"1\" progress=\"50\" speed=\"9\" gcid=\"12\" />"), 0},
      {"stat", rc_parse_resp_stat_xml,
       doc("stat_resp", ok,
           "><node path=\"/a\" status=\"0\" type=\"1\" revision=\"3\" gcid=\"" + gcid + "\" cid=\"" + gcid +
               "\" size=\"10\" last_modified=\"2020\"><props application_type=\"9\"/></node>"),
       0},
      {"playvod", rc_parse_resp_playvod_xml,
       doc("playvod_resp", ok,
           "><node path=\"/v\" status=\"0\" gcid=\"" + gcid + "\" cid=\"" + gcid +
               "\" size=\"5\" vod_url=\"http://v\" video_time=\"60\" remain_time=\"0\" trans_state=\"1\" "
               "bit_rate=\"8\" fram_rate=\"25\" />"),
       0},
      {"playvod failed", rc_parse_resp_playvod_xml, doc("playvod_resp", ok, "><node path=\"/v\" status=\"7\" />"), 7},
  };
  for (const Case& c : cases) {
    // All rows use a stat action, so the results come from the parser called and the reply's own
    // type, not from the type of the action.
    ActionPtr a(RC_ACTION_STAT, false);
    ASSERT_EQ(c.parse(c.text.data(), static_cast<uint32_t>(c.text.size()), a.a), 0) << c.what;
    EXPECT_EQ(a->result, c.result) << c.what;
    // The parsed fields are compared for rows that succeeded. The stat parser below needs no such
    // condition, as its one row succeeds; its kind 9 comes from the props child element, not from
    // an attribute of the node.
    if (c.parse == rc_parse_resp_login_xml && c.result == 0) {
      EXPECT_STREQ(a->login_session_id, "abc");
    }
    if (c.parse == rc_parse_resp_add_xml && c.result == 0) {
      EXPECT_EQ(a->add.need_upload, 1u);
      EXPECT_STREQ(a->add.transaction_id, "t1");
    }
    if (c.parse == rc_parse_resp_stat_xml) {
      EXPECT_EQ(a->stat.file_kind, 9u);
    }
    if (c.parse == rc_parse_resp_playvod_xml && c.result == 0) {
      EXPECT_STREQ(a->playvod.url, "http://v");
      EXPECT_EQ(a->playvod.frame_rate, 25u);
    }
  }
}

TEST_F(CloudProtocol, DecodingFailures) {
  kxtest::TempDir dir;
  std::string d = doc("logout_resp", " status=\"200\"", ">");
  // The key is right here and the padding wrong, so the failure belongs to the decryption step.
  std::string bad_pad = py(dir, "encode abc --pad 0", d);
  ActionPtr a(RC_ACTION_LOGOUT);
  EXPECT_EQ(rc_parse_resp_logout_xml(bad_pad.data(), static_cast<uint32_t>(bad_pad.size()), a.a), RC_ERR_DECRYPT);
  std::string other_key = py(dir, "encode abd", d);
  ActionPtr b(RC_ACTION_LOGOUT);
  int r = rc_parse_resp_logout_xml(other_key.data(), static_cast<uint32_t>(other_key.size()), b.a);
  // Under a wrong key the last block decrypts to noise. Mostly its padding is invalid, but now and
  // then it looks valid, and then the noise fails as gzip text. Either code is therefore right.
  EXPECT_TRUE(r == RC_ERR_DECRYPT || r == RC_ERR_GUNZIP) << r;
  // 20 bytes are not a whole number of 16-byte blocks.
  std::string odd = py(dir, "encode abc", d).substr(0, 20);
  ActionPtr c(RC_ACTION_LOGOUT);
  EXPECT_EQ(rc_parse_resp_logout_xml(odd.data(), static_cast<uint32_t>(odd.size()), c.a), RC_ERR_DECRYPT);
  // Gzip text that unpacks past the receive buffer.
  std::string big = d + std::string(40000, ' ');
  std::string coded = py(dir, "encode abc", big);
  ActionPtr e(RC_ACTION_LOGOUT);
  EXPECT_EQ(rc_parse_resp_logout_xml(coded.data(), static_cast<uint32_t>(coded.size()), e.a), RC_ERR_GUNZIP);
}

TEST_F(CloudProtocol, ListFileFillsOnlyAnnouncedItems) {
  kxtest::TempDir dir;
  // The "%" stands where the name goes and is replaced once for each node.
  std::string node = "<node name=\"%\" type=\"1\" revision=\"1\" size=\"12\" last_modified=\"5\" icon=\"MP4\" "
                     "has_thumbnail=\"false\" dcid=\"d\" num_files=\"0\" num_dirs=\"0\" />";
  std::string nodes;
  for (const char* name : {"a", "b", "c"}) {
    std::string n = node;
    n.replace(n.find('%'), 1, name);
    nodes += n;
  }
  // Announces two nodes but carries three. The item array follows num_nodes, so the third node
  // must be passed over and not written behind the array's end, while total_nodes is reported as
  // sent.
  std::string d = doc("list_resp", " status=\"200\"", "num_nodes=\"2\" total_nodes=\"3\" dcid=\"top\">" + nodes);
  kxtest::write_file(dir.file("list.xml"), py(dir, "encode abc", d));
  ActionPtr a(RC_ACTION_LIST);
  ASSERT_EQ(rc_parse_resp_list_xml_file(dir.file("list.xml").c_str(), dir.path().c_str(), a.a), 0);
  EXPECT_EQ(a->result, 0u);
  // The list file is replaced by its decoded text, so the coded form is gone after a successful
  // parse.
  EXPECT_EQ(kxtest::read_file(dir.file("list.xml")), d);
  ASSERT_EQ(a->list.item_count, 2u);
  EXPECT_EQ(a->list.total_count, 3u);
  EXPECT_STREQ(a->list.dcid, "top");
  EXPECT_STREQ(a->list.items[1].name, "b");
  EXPECT_EQ(a->list.items[1].file_kind, 4u);
  EXPECT_EQ(a->list.items[0].is_dir, 0u);
  EXPECT_EQ(a->list.items[0].size, 12u);
  struct stat st;
  // The directory passed to the parser is where its temporary file goes; it must be gone after
  // success as well as after the failures below.
  EXPECT_NE(::stat(dir.file("roam_case_temp.xml").c_str(), &st), 0);

  // Bad padding and a damaged gzip stream leave no temporary file.
  kxtest::write_file(dir.file("bad.xml"), py(dir, "encode abc --pad 0", d));
  ActionPtr b(RC_ACTION_LIST);
  EXPECT_EQ(rc_parse_resp_list_xml_file(dir.file("bad.xml").c_str(), dir.path().c_str(), b.a), RC_ERR_DECRYPT);
  // Without the gzip step the file decrypts correctly and fails on unpacking. The file parser
  // reports that with a code of its own, unlike the in-memory parsers' RC_ERR_GUNZIP.
  kxtest::write_file(dir.file("bad.xml"), py(dir, "encode abc --no-gzip", d));
  ActionPtr c(RC_ACTION_LIST);
  EXPECT_EQ(rc_parse_resp_list_xml_file(dir.file("bad.xml").c_str(), dir.path().c_str(), c.a), RC_ERR_GUNZIP_FILE);
  EXPECT_NE(::stat(dir.file("roam_case_temp.xml").c_str(), &st), 0);
}

TEST_F(CloudProtocol, FileKinds) {
  // The icon name is matched without regard to case. A name that is not known, or an empty one,
  // gives kind 0 and no error.
  EXPECT_EQ(rc_get_file_props_from_icon("TXT"), 1u);
  EXPECT_EQ(rc_get_file_props_from_icon("tiff"), 2u);
  EXPECT_EQ(rc_get_file_props_from_icon("aac"), 3u);
  EXPECT_EQ(rc_get_file_props_from_icon("F4v"), 4u);
  EXPECT_EQ(rc_get_file_props_from_icon("doc"), 0u);
  EXPECT_EQ(rc_get_file_props_from_icon(""), 0u);
}

// ---- references ----

class CloudRefs : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    kxtest::RuntimeTest::SetUp();
    // Points the module at the temporary directory before any test starts it, because the
    // reference file and the list directory are made below the system path.
    em_set_system_path(dir.path().c_str());
  }
  void TearDown() override {
    // The map outlives a test unless it is cleared, and its entries would show up in the next
    // test's counts.
    rc_clear_file_map();
    em_set_system_path("");
    kxtest::RuntimeTest::TearDown();
  }
  std::string ref() const { return dir.file("roam_case_file_ref.txt"); }
  kxtest::TempDir dir;
};

// The two ids differ in their first byte alone, 0x01 against 0xF1, so that byte decides their
// order in the saved file.
const char kG1[] = "0102030405060708090A0B0C0D0E0F1011121314";
const char kG2[] = "F102030405060708090A0B0C0D0E0F1011121314";

TEST_F(CloudRefs, StartWithoutFilesAndStop) {
  ASSERT_EQ(init_roamcase_module(), 0);
  struct stat st;
  EXPECT_EQ(::stat(dir.file("roam_case_list_xml_file").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(rc_file_map_size(), 0u);
  EXPECT_EQ(uninit_roamcase_module(), 0);
  // With nothing in the map, stopping writes no reference file at all, not even the system_path
  // line.
  EXPECT_NE(::stat(ref().c_str(), &st), 0);
}

TEST_F(CloudRefs, LoadDropsMissingFilesAndStopRewrites) {
  kxtest::write_file(dir.file("have"), "x");
  // The stored system_path differs from the current one, and one of the two files does not exist.
  // Loading keeps the entry whose file is there, and stopping writes the current path over the old
  // one.
  kxtest::write_file(ref(), "system_path=/old\n" + std::string(kG1) + ";" + dir.file("have") + "\n" + kG2 + ";" +
                                dir.file("gone") + "\n");
  ASSERT_EQ(init_roamcase_module(), 0);
  EXPECT_EQ(rc_file_map_size(), 1u);
  uint8_t g1[20];
  kx_string_to_cid(kG1, g1);
  ASSERT_NE(rc_get_file_from_map(g1), nullptr);
  EXPECT_EQ(std::string(rc_get_file_from_map(g1)), dir.file("have"));
  EXPECT_EQ(uninit_roamcase_module(), 0);
  EXPECT_EQ(kxtest::read_file(ref()), "system_path=" + dir.path() + "\n" + kG1 + ";" + dir.file("have") + "\n");
}

TEST_F(CloudRefs, ShortGcidEndsLoading) {
  kxtest::write_file(dir.file("f1"), "x");
  kxtest::write_file(dir.file("f2"), "x");
  std::string lower = kG2;
  for (char& ch : lower) ch = static_cast<char>(tolower(ch));
  // The first line has a lower-case id and is accepted. The second has 39 digits and ends the
  // reading, so the third is not loaded although it is valid. The text also has no system_path
  // line, which does not stop the load.
  const std::string text = lower + ";" + dir.file("f1") + "\n" + std::string(kG1).substr(1) + ";" + dir.file("f2") +
                           "\n" + kG1 + ";" + dir.file("f2") + "\n";
  kxtest::write_file(ref(), text);
  ASSERT_EQ(init_rc_file_mgr(), 0);
  EXPECT_EQ(rc_file_map_size(), 1u);
  // The unread lines survive the next save in the kept copy.
  ASSERT_EQ(rc_save_ref_to_file(), 0);
  EXPECT_EQ(kxtest::read_file(ref() + ".old"), text);
}

TEST_F(CloudRefs, AddKeepsPresentEntryAndSavesInOrder) {
  ASSERT_EQ(init_rc_file_mgr(), 0);
  uint8_t g1[20], g2[20];
  kx_string_to_cid(kG1, g1);
  kx_string_to_cid(kG2, g2);
  // The file is saved by the add itself, without waiting for the module to stop.
  ASSERT_EQ(rc_add_file_to_map(g1, "/p1"), 0);
  ASSERT_EQ(rc_add_file_to_map(g2, "/p2"), 0);
  // 0xF1 is negative as a signed byte, so it sorts first.
  std::string expected = "system_path=" + dir.path() + "\n" + kG2 + ";/p2\n" + kG1 + ";/p1\n";
  EXPECT_EQ(kxtest::read_file(ref()), expected);
  // The marker shows whether the next add writes: adding an id that is already in the map returns
  // 0 but changes neither the path nor the file.
  kxtest::write_file(ref(), "marker");
  EXPECT_EQ(rc_add_file_to_map(g1, "/other"), 0);
  EXPECT_EQ(kxtest::read_file(ref()), "marker");
  EXPECT_STREQ(rc_get_file_from_map(g1), "/p1");
  struct stat st;
  EXPECT_NE(::stat((ref() + ".tmp").c_str(), &st), 0);
}

// ---- upload tasks ----

class CloudUploads : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    kxtest::RuntimeTest::SetUp();
    // The clock is set by hand before the table is reset, so times taken from then on are on the
    // manual clock. TearDown goes the other way round and empties the table before the real clock
    // returns.
    kx_clock_use_manual(1000000);
    init_rc_upload_task();
  }
  void TearDown() override {
    init_rc_upload_task();
    kx_clock_use_system();
    kxtest::RuntimeTest::TearDown();
  }
};

TEST_F(CloudUploads, SpeedOncePerSecondAndFailureBelowTotal) {
  uint32_t id = rc_test_add_upload_task(100, 0);
  ASSERT_EQ(rc_test_add_upload_piece(id, 11, 1000000), 0);
  ASSERT_EQ(rc_test_add_upload_piece(id, 12, 1000000), 0);
  kx_clock_advance(1000);
  // The pieces' speeds of 500 and 1000 add up to the task's 1500.
  rc_test_set_upload_piece(id, 11, 500, 0, 0);
  rc_test_set_upload_piece(id, 12, 1000, 0, 0);
  rc_up_task_dispatcher();
  rc_upload_task_info info{};
  ASSERT_EQ(rc_get_upload_task_info(id, &info), 0);
  EXPECT_EQ(info.speed, 1500u);
  EXPECT_EQ(info.pieces, 2u);
  // 999 ms later nothing changes, unless asked to.
  kx_clock_advance(999);
  // Both pieces have now ended, the second with error 77, but the dispatcher last looked 999 ms
  // ago. The task must still show state 1 with two pieces.
  rc_test_set_upload_piece(id, 11, 500, 1, 0);
  rc_test_set_upload_piece(id, 12, 1000, 1, 77);
  rc_up_task_dispatcher();
  ASSERT_EQ(rc_get_upload_task_info(id, &info), 0);
  EXPECT_EQ(info.state, 1u);
  EXPECT_EQ(info.pieces, 2u);
  // Asks for a look without waiting for the full second. With 60 of 100 sent and no piece left
  // running, the task fails and takes over the piece's error 77.
  rc_test_set_uploaded(id, 60, 1);
  rc_up_task_dispatcher();
  ASSERT_EQ(rc_get_upload_task_info(id, &info), 0);
  EXPECT_EQ(info.state, 4u);
  EXPECT_EQ(info.error_code, 77u);
  EXPECT_EQ(info.pieces, 0u);
  EXPECT_EQ(rc_destroy_upload_task(id), 0);
  EXPECT_EQ(rc_get_upload_task_info(id, &info), RC_ERR_NO_UPLOAD_TASK);
  EXPECT_EQ(rc_destroy_upload_task(id), RC_ERR_NO_UPLOAD_TASK);
}

TEST_F(CloudUploads, DoneWhenAllSent) {
  uint32_t id = rc_test_add_upload_task(10, 0);
  rc_test_add_upload_piece(id, 5, 1000000);
  // The piece ends with error 3, but all 10 of 10 bytes are sent. The total decides: the task is
  // done and the piece's error is not carried over.
  rc_test_set_upload_piece(id, 5, 10, 1, 3);
  rc_test_set_uploaded(id, 10, 0);
  kx_clock_advance(1000);
  rc_up_task_dispatcher();
  rc_upload_task_info info{};
  ASSERT_EQ(rc_get_upload_task_info(id, &info), 0);
  EXPECT_EQ(info.state, 3u);
  EXPECT_EQ(info.error_code, 0u);
}

TEST(CloudUploadOrder, TaskIdsWrap) {
  EXPECT_LT(rc_task_id_comp(1, 2), 0);
  // The top bit does not count: 0x80000005 compares equal to 5, and 0x80000007 is greater than 6
  // as 7 would be.
  EXPECT_EQ(rc_task_id_comp(0x80000005u, 5), 0);
  EXPECT_GT(rc_task_id_comp(0x80000007u, 6), 0);
}

}  // namespace
