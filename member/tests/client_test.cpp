// The account client against the stand-in: logging in and what the account
// information holds, the state rules of the calls, the ping and its timer,
// the avatar, and what never reaches the process's output.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "member/src/member_impl.h"
#include "member/src/member_utility.h"
#include "member/tests/client_fixture.h"
#include "runtime/common/clock.h"
#include "toolkit/event/event.h"
#include "toolkit/window/window.h"

namespace {

using member_test::ClientTest;
using member_test::events;
using member_test::json_field;

using Events = std::vector<std::pair<int, int>>;

// A stand-in that knows alice and scripts the three replies of a login.
std::string script(const std::string& login, const std::string& info = "{}", const std::string& vip = "{}",
                   const std::string& extra = "") {
  // The reply keys are command numbers: 1 for the login, 3 for the user information, 19 for the
  // VIP data. Text in extra lands inside the replies object and must therefore start with a comma.
  return R"({"users": {"alice": "secret"}, "replies": {"1": [)" + login + R"(], "3": [)" + info + R"(], "19": [)" +
         vip + "]" + extra + "}}";
}

// The success event may come only after both follow-up replies, since every field is checked right
// after that one event. Delaying either reply by 0.3 covers both orders.
TEST_F(ClientTest, LoginFillsTheAccountWhicheverReplyComesFirst) {
  struct Case {
    const char* name;
    const char* login;
    const char* info_delay;
    const char* vip_delay;
    const char* user_name;  // GBK as member_info holds it
    const char* session;
  } cases[] = {
      {"vip first", R"({"user_id": 42, "name": "李四", "name_flag": 1, "session": "sess-9"})", "0.3", "0",
       "\xC0\xEE\xCB\xC4", "sess-9"},
      {"user info first", R"({"user_id": 42, "name": "李四", "name_flag": 1, "session": "sess-9"})", "0", "0.3",
       "\xC0\xEE\xCB\xC4", "sess-9"},
      {"no display name", R"({"user_id": 42, "name": "x", "name_flag": 0, "user_number": 123456789012})", "0", "0",
       "123456789012", "sess-1"},
  };
  // The last case has name_flag 0, so the user number stands in for the name, and it gives no
  // session, so the server's default sess-1 is expected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events().clear();
    // With the old servers and logs gone, index 0 means this round's server again.
    servers_.clear();
    logs_.clear();
    serve(script(c.login,
                 std::string(R"({"nickname": "张三", "points": 1234, "level": 7, "extra": 5, "delay": )") +
                     c.info_delay + "}",
                 std::string(R"({"vip_flag": 1, "grade": 3, "delay": )") + c.vip_delay + "}"));
    point_all_at(0);
    init(9);
    login_and_wait();
    ASSERT_EQ(events().front(), std::make_pair(0, 0));
    EXPECT_EQ(is_member_logined(), 1);

    member_info info{};
    ASSERT_EQ(get_member_info(&info), 0);
    EXPECT_EQ(info.user_id, 42u);
    EXPECT_EQ(std::string(info.user_name), c.user_name);
    EXPECT_EQ(std::string(info.nickname), "\xD5\xC5\xC8\xFD");
    // Level 7 maps to title index 6.
    EXPECT_STREQ(info.title, "上校");
    EXPECT_EQ(info.level, 7);
    EXPECT_EQ(info.points, 1234u);
    // Level and points are used separately: the reply's level 7 selects the end of level 8, while
    // the days are worked out from 1234 points, whose next threshold is 1400.
    EXPECT_EQ(info.next_level_points, 4400u);  // the end of level 8
    EXPECT_EQ(info.days_to_next_level, 2u);    // (1400 - 1234) / 100, rounded up
    EXPECT_EQ(info.extra_value, 5u);
    EXPECT_EQ(info.vip_flag, 1u);
    EXPECT_EQ(info.vip_grade, 3);
    EXPECT_EQ(std::string(info.avatar_path), home() + "/");

    // Each command took the next sequence number, and the stand-in found the
    // RSA field and the double digest right.
    const auto lines = logged(0);
    // At least the login, user information and VIP commands must be there.
    ASSERT_GE(lines.size(), 3u);
    const int first = std::stoi(json_field(lines[0], "seq"));
    std::vector<int> seqs;
    for (const auto& line : lines) seqs.push_back(std::stoi(json_field(line, "seq")));
    // Requests in flight together may be logged in either order, so the numbers are sorted before
    // being checked for gaps or repeats.
    std::sort(seqs.begin(), seqs.end());
    for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], first + int(i));
    const auto login = logged(0, 1);
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(json_field(login[0], "rsa_ok"), "1");
    EXPECT_EQ(json_field(login[0], "digest_ok"), "1");
    EXPECT_EQ(json_field(login[0], "peer_id"), member_test::kPeerId);
    EXPECT_EQ(json_field(login[0], "version"), member_test::kVersion);
    EXPECT_EQ(json_field(login[0], "login_type"), "9");
    const auto info_req = logged(0, 3);
    ASSERT_EQ(info_req.size(), 1u);
    // The follow-up command must carry the session that the login reply handed out.
    EXPECT_EQ(json_field(info_req[0], "session_id"), c.session);

    // The same order as TearDown, because the next round initialises the module again.
    kxtest::mini_join();
    settle();
    uninit_member_modular();
  }
}

// The last argument 1 marks the text as the first digest already. Hashing it once more would give
// the wrong second digest, and digest_ok would not be 1.
TEST_F(ClientTest, APasswordAlreadyHashedIsSentAsItIs) {
  serve(script("{}"));
  point_all_at(0);
  init();
  char digest[33];
  encode_password_by_md5("secret", 6, digest);
  ASSERT_EQ(member_login_by_utf8("alice", 5, digest, 1), 0);
  ASSERT_TRUE(wait_event(1));
  EXPECT_EQ(events().front(), std::make_pair(0, 0));
  EXPECT_EQ(json_field(logged(0, 1).at(0), "digest_ok"), "1");
}

// Walks the states in order: 0 before a login, 1 while one is under way, 2 logged in, 3 logged
// out; a failed or ended session gives 4. Only 1 and 2 refuse a new login, and only 2 allows a
// logout or hands out the account information.
TEST_F(ClientTest, CallsAreRefusedOutsideTheirStates) {
  // The late VIP reply keeps the login unfinished for a while after it was sent.
  serve(script("{}", "{}", R"({"delay": 0.3})"));
  point_all_at(0);
  init();
  member_info info{};
  // A marker value: a refused call must leave the caller's record alone, which the check in state
  // 1 confirms.
  info.points = 77;
  EXPECT_EQ(get_member_info(&info), -106);
  EXPECT_EQ(member_logout(), -106);

  ASSERT_EQ(member_login_by_utf8("alice", 5, "secret", 0), 0);
  EXPECT_EQ(member_detail::state(), 1u);
  // An unchanged count shows that the refused second login sent nothing, beyond returning an
  // error.
  const size_t sent = posts().size();
  EXPECT_EQ(member_login_by_utf8("alice", 5, "secret", 0), -106);
  EXPECT_EQ(posts().size(), sent);
  EXPECT_EQ(get_member_info(&info), -106);
  EXPECT_EQ(info.points, 77u);
  EXPECT_EQ(member_logout(), -106);

  ASSERT_TRUE(wait_event(1));
  ASSERT_EQ(member_detail::state(), 2u);
  const size_t sent_in_2 = posts().size();
  EXPECT_EQ(member_login_by_utf8("alice", 5, "secret", 0), -106);
  EXPECT_EQ(posts().size(), sent_in_2);

  // Logging out reports at once, before the server has seen anything.
  events().clear();
  // The loop does not run between this call and the checks, so the event must come from within
  // member_logout itself.
  ASSERT_EQ(member_logout(), 0);
  EXPECT_EQ(events(), (Events{{5, 0}}));
  EXPECT_EQ(member_detail::state(), 3u);
  EXPECT_EQ(is_member_logined(), 0);
  EXPECT_EQ(get_member_info(&info), -106);
  // The logout command still goes out afterwards, with the session and user id of the session just
  // closed.
  ASSERT_TRUE(pump_until([&] { return logged(0, 9).size() == 1; }));
  EXPECT_EQ(json_field(logged(0, 9)[0], "session_id"), "sess-1");
  EXPECT_EQ(json_field(logged(0, 9)[0], "user_id"), "42");

  // State 3 takes a new login.
  events().clear();
  EXPECT_EQ(member_login_by_utf8("alice", 5, "secret", 0), 0);
  ASSERT_TRUE(wait_event(1));
  EXPECT_EQ(events().front(), std::make_pair(0, 0));
}

// A refusal by the server arrives as event 1 with the server's own code, while the login call
// itself returns 0.
TEST_F(ClientTest, AFailedLoginReportsTheServersCodeAndALongNameIsCut) {
  serve(script("{}"));
  point_all_at(0);
  init();
  // 70 characters exceed what the client keeps of a name; 63 reach the server.
  const std::string name(70, 'n');
  ASSERT_EQ(member_login_by_utf8(name.c_str(), uint32_t(name.size()), "secret", 0), 0);
  ASSERT_TRUE(wait_event(1));
  // An unknown user: the stand-in answers 3.
  EXPECT_EQ(events(), (Events{{1, 3}}));
  EXPECT_EQ(member_detail::state(), 4u);
  EXPECT_STREQ(get_member_error_info(3), "帐号或密码错误");
  EXPECT_EQ(json_field(logged(0, 1).at(0), "user_name"), std::string(63, 'n'));

  // State 4 takes a new login.
  events().clear();
  ASSERT_EQ(member_login_by_utf8("alice", 5, "secret", 0), 0);
  ASSERT_TRUE(wait_event(1));
  EXPECT_EQ(events().front(), std::make_pair(0, 0));
}

TEST_F(ClientTest, ErrorTexts) {
  const std::pair<int, const char*> cases[] = {
      {2, "帐号或密码错误"},
      {7, "帐号已锁定"},
      {300, "该帐号已经存在!"},
      {401, "协议解析失败!"},
      {411, "密码格式错误!"},
      {1011, "用户名必须(且只能)由字母和数字组成!"},
      {20012, "用户名必须(且只能)由字母和数字组成!"},
      {20010, "用户名长度必须在6-16以内!"},
      {-108, "网络连接超时,请重新登录"},
      {-107, "帐号在另一地点登录,您将被迫下线!"},
      {-106, "本次操作不允许"},
      {-102, "帐号未登录"},
      {-101, "初始化失败"},
      {-103, "连接服务器失败"},
      {1424, "连接服务器失败"},
  };
  for (const auto& [code, text] : cases) EXPECT_STREQ(get_member_error_info(code), text) << code;
}

// A bad key must stop the login before any request or state change, and the caller learns of it
// from the return value alone.
TEST_F(ClientTest, WithoutAWellFormedKeyNothingIsSent) {
  serve(script("{}"));
  point_all_at(0);
  const std::string good = member_test::test_modulus();
  // Empty, too short and not hexadecimal, one digit short, one digit long, and the right length
  // with a wrong letter.
  for (const std::string& modulus : {std::string(), std::string("XYZ"), good.substr(1), good + "0",
                                     std::string(32, 'G')}) {
    SCOPED_TRACE(modulus);
    set("member.rsa_modulus", modulus);
    init();
    EXPECT_EQ(member_login_by_utf8("alice", 5, "secret", 0), 1624);
    EXPECT_EQ(member_detail::state(), 0u);
  }
  // Runs pending work first, so that a request or event that was merely postponed would be seen.
  settle();
  EXPECT_TRUE(posts().empty());
  EXPECT_TRUE(events().empty());
}

// When the transfer cannot even start, the error is returned and no event follows, so the caller
// never hears of one failure twice.
TEST_F(ClientTest, ARequestThatCannotStartIsTheCallersFailure) {
  serve(script("{}"));
  point_all_at(0);
  init();
  // Read by the replacement post and get; SetUp sets it back for the next test.
  member_test::calls().refuse = true;
  EXPECT_EQ(member_login_by_utf8("alice", 5, "secret", 0), -105);
  EXPECT_EQ(member_detail::state(), 0u);
  settle();
  EXPECT_TRUE(events().empty());
}

TEST_F(ClientTest, UnsetServicesAreNeverContacted) {
  // No host settings: the built-in names are reserved ones that never resolve.
  init();
  ASSERT_EQ(member_login_by_utf8("alice", 5, "secret", 0), 0);
  // Here the transfers do start and fail later, so the call succeeds and the failure comes as an
  // event.
  ASSERT_TRUE(wait_event(1));
  EXPECT_EQ(events(), (Events{{1, -103}}));
  // The main service is tried first and the portal second; the single event comes after both have
  // failed.
  EXPECT_EQ(posts(), (std::vector<std::string>{"http://account.invalid:80", "http://account-portal.invalid:80"}));

  // Empty hosts: the services are not used and no transfer starts at all.
  for (const char* service : {"main", "portal", "vip_main", "vip_portal"})
    set(std::string("member.") + service + "_server_host", "");
  // An empty setting is written over the built-in name, where a missing one would have left it in
  // place.
  events().clear();
  member_test::calls().posts.clear();
  init();
  // Even with no service to ask, the call returns 0 and the failure is reported through the event,
  // unlike a refused transfer.
  ASSERT_EQ(member_login_by_utf8("alice", 5, "secret", 0), 0);
  ASSERT_TRUE(wait_event(1));
  EXPECT_EQ(events(), (Events{{1, -103}}));
  EXPECT_TRUE(posts().empty());
}

// ---- ping ----

class PingTest : public ClientTest {
 protected:
  // A timer event on the hidden window, as the ping timer delivers it.
  void tick() {
    // Posts the event directly, so a test can drive the ping handler without moving the clock;
    // settle lets the handler run before tick returns.
    EVENT* e = create_event(&member_get_wnd()->widget, EVENT_TIMER, event_value(1), nullptr);
    ASSERT_EQ(post_event(e), 0);
    settle();
  }
  // Counts pings the server has logged, so a ping just sent may not show yet.
  size_t pings() { return logged(0, 17).size(); }
};

TEST_F(PingTest, TheFirstPingFollowsTheLoginAndAnAnswerClearsTheCount) {
  serve(script("{}", "{}", "{}", R"(, "17": [{"status": 0}])"));
  point_all_at(0);
  // Login type 0, because type 9 would not ping.
  init(0);
  login_and_wait();
  EXPECT_EQ(events().front(), std::make_pair(0, 0));
  ASSERT_TRUE(pump_until([&] { return pings() == 1; }));
  EXPECT_EQ(json_field(logged(0, 17)[0], "session_id"), "sess-1");
  EXPECT_EQ(json_field(logged(0, 17)[0], "kind"), "4");
  // The count rises when a ping is sent and returns to 0 when its answer has been handled, which
  // takes further turns of the loop.
  ASSERT_TRUE(pump_until([&] { return member_detail::unanswered_pings() == 0; }));
  EXPECT_EQ(member_detail::state(), 2u);

  // The timer on the hidden window sends the next one every five minutes.
  kx_clock_advance(MEMBER_PING_PERIOD_MS);
  loop().wake();
  ASSERT_TRUE(pump_until([&] { return pings() == 2; }));
}

TEST_F(PingTest, ThreeUnansweredTicksLoseTheConnection) {
  // The server logs the ping but gives no answer, so the count can only grow.
  serve(script("{}", "{}", "{}", R"(, "17": [{"drop": true}])"));
  point_all_at(0);
  init(0);
  login_and_wait();
  ASSERT_TRUE(pump_until([&] { return pings() == 1; }));
  // The ping that follows the login is already the first unanswered one; the two ticks below make
  // it 3.
  EXPECT_EQ(member_detail::unanswered_pings(), 1u);
  tick();
  tick();
  EXPECT_EQ(member_detail::unanswered_pings(), 3u);
  // Three unanswered pings alone do not end the session; it takes the next tick to find them.
  for (const auto& e : events()) EXPECT_NE(e.first, 4);
  tick();
  EXPECT_EQ(events().back(), std::make_pair(4, -108));
  EXPECT_EQ(member_detail::state(), 4u);
  EXPECT_EQ(is_member_logined(), 0);
  // The timer is gone with the session.
  kxtest::mini_join();
  const size_t sent = pings();
  // One ping from the login and two from the ticks: the last tick ended the session without
  // sending another.
  EXPECT_EQ(sent, 3u);
  // Three periods pass, so a timer still running would have sent more.
  kx_clock_advance(3 * MEMBER_PING_PERIOD_MS);
  loop().wake();
  settle();
  kxtest::mini_join();
  EXPECT_EQ(pings(), sent);
}

// Status 1 ends the session with the code for a login elsewhere, status 2 with the same event and
// code as a lost connection. Both lead to state 4.
TEST_F(PingTest, TheStatusOfAnAnswerCanEndTheSession) {
  const struct {
    int status;
    std::pair<int, int> event;
  } cases[] = {{1, {3, -107}}, {2, {4, -108}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    events().clear();
    servers_.clear();
    logs_.clear();
    serve(script("{}", "{}", "{}", R"(, "17": [{"status": )" + std::to_string(c.status) + "}]"));
    point_all_at(0);
    init(0);
    login_and_wait();
    // Waits for the state, not an event count, because the login's own event is already in the
    // list.
    ASSERT_TRUE(pump_until([&] { return member_detail::state() == 4; }));
    EXPECT_EQ(events().back(), c.event);
    kxtest::mini_join();
    settle();
    uninit_member_modular();
  }
}

TEST_F(PingTest, LoginType9NeverPings) {
  serve(script("{}"));
  point_all_at(0);
  init(9);
  login_and_wait();
  // The tick shows that the handler ignores the event for this login type; moving the clock below
  // shows that no timer sends a ping either.
  tick();
  kx_clock_advance(2 * MEMBER_PING_PERIOD_MS);
  loop().wake();
  settle();
  kxtest::mini_join();
  settle();
  EXPECT_EQ(pings(), 0u);
  EXPECT_EQ(member_detail::state(), 2u);
}

// ---- avatar ----

TEST_F(ClientTest, TheAvatarReplacesAnOlderPicture) {
  // The user id names the saved file, here 42.jpg, whatever path the picture has on the server.
  serve(script(R"({"user_id": 42, "avatar_url": "http://127.0.0.1:{port}/face/42.jpg"})"));
  point_all_at(0);
  init();
  // An existing file under that name makes the test cover replacement and not just creation.
  ASSERT_TRUE(kxtest::write_file(home() + "/42.jpg", "old picture"));
  login_and_wait();
  // The picture has an event of its own, 2, after the login has already been reported.
  ASSERT_TRUE(wait_event(2));
  EXPECT_EQ(events(), (Events{{0, 0}, {2, 0}}));
  const std::string picture = kxtest::read_file(home() + "/42.jpg");
  ASSERT_GT(picture.size(), 2u);
  // FF D8 are the first two bytes of any JPEG, so the old text cannot pass for the new picture.
  EXPECT_EQ(uint8_t(picture[0]), 0xFF);
  EXPECT_EQ(uint8_t(picture[1]), 0xD8);
  // The temporary file must not remain beside the finished picture.
  EXPECT_FALSE(std::filesystem::exists(home() + "/42.jpg.tmp"));
  member_info info{};
  ASSERT_EQ(get_member_info(&info), 0);
  EXPECT_EQ(std::string(info.avatar_path), home() + "/42.jpg");
  EXPECT_EQ(json_field(logged(0).back(), "path"), "/face/42.jpg");
}

// Other schemes are ignored without failing the login: no transfer is started and no avatar event
// is reported.
TEST_F(ClientTest, TheAvatarComesOnlyFromAnHttpUrl) {
  for (const char* url : {"https://127.0.0.1:{port}/a.jpg", "file:///etc/passwd", "ftp://127.0.0.1/a.jpg"}) {
    SCOPED_TRACE(url);
    events().clear();
    servers_.clear();
    logs_.clear();
    serve(script(std::string(R"({"avatar_url": ")") + url + "\"}"));
    point_all_at(0);
    init();
    login_and_wait();
    EXPECT_EQ(events(), (Events{{0, 0}}));
    EXPECT_TRUE(member_test::calls().gets.empty());
    kxtest::mini_join();
    settle();
    uninit_member_modular();
  }
}

// ---- secrets ----

TEST_F(ClientTest, NoSecretReachesTheProcesssOutput) {
  serve(script("{}", "{}", "{}", R"(, "17": [{"status": 0}])"));
  point_all_at(0);
  const std::string out_path = dir_.file("output.txt");
  // Flushed before the switch, so text buffered earlier does not end up in the captured file.
  fflush(stdout);
  fflush(stderr);
  const int saved_out = dup(1), saved_err = dup(2);
  const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Redirects the descriptors themselves, which also catches output that bypasses the stdio
  // streams.
  dup2(fd, 1);
  dup2(fd, 2);
  close(fd);
  init(0);
  ASSERT_EQ(member_login_by_utf8("alice", 5, "secret", 0), 0);
  // The outcomes of the waits are kept and asserted only after the descriptors are restored, since
  // a fatal assertion here would leave the process's output redirected.
  const bool logged_in = wait_event(1);
  const bool pinged = pump_until([&] { return logged(0, 17).size() == 1; });
  member_logout();
  // A wrong password as well.
  member_login_by_utf8("alice", 5, "wrong-pass", 0);
  // The three events are the successful login, the logout and the failed login.
  const bool failed = wait_event(3);
  kxtest::mini_join();
  settle();
  // Buffered output must reach the file before the descriptors are switched back, or it would
  // escape the search.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  ASSERT_TRUE(logged_in && pinged && failed);

  const std::string output = kxtest::read_file(out_path);
  char first[33], second[33];
  for (const char* password : {"secret", "wrong-pass"}) {
    encode_password_by_md5(password, int(std::strlen(password)), first);
    member_double_md5(second, first, 32);
    // Both digests count as secrets too: the first is accepted in place of the password, and the
    // second is what the RSA field encrypts.
    for (const std::string& s : {std::string(password), std::string(first), std::string(second)}) {
      EXPECT_EQ(output.find(s), std::string::npos) << s;
    }
  }
  // The digest the protocol layer kept for re-sending the login is gone.
  const member_login_record& kept = g_member.login_record;
  EXPECT_EQ(kept.digest_length, 0u);
  // A length of 0 alone would not show that the bytes were cleared, so each one is checked.
  for (char c : kept.password_digest) EXPECT_EQ(c, 0);
  const std::string rsa = json_field(logged(0, 1).at(0), "rsa");
  // Checked before the search, because a missing field would yield a short marker text whose
  // absence proves nothing.
  ASSERT_EQ(rsa.size(), 64u);
  EXPECT_EQ(output.find(rsa), std::string::npos);
}

}  // namespace
