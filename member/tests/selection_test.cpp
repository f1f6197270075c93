// Which server the account client asks: the main host, then the portal's
// list entry by entry, then the main host again; the VIP list the same way on
// failed transfers; and replies that end the login.
#include <string>
#include <vector>

#include "member/src/member_impl.h"
#include "member/tests/client_fixture.h"
#include "testing/support/free_port.h"

namespace {

using member_test::ClientTest;
using member_test::events;
using member_test::json_field;

using Events = std::vector<std::pair<int, int>>;

std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port); }
std::string entry(int port) { return R"(["127.0.0.1", )" + std::to_string(port) + "]"; }
constexpr const char* kSelf = R"(["127.0.0.1", "{port}"])";

class SelectionTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // Picked anew for each test. A connection to it fails at once, which is how these tests make a
    // server unreachable without waiting for a timeout.
    closed_ = kxtest::free_tcp_port();
  }
  // Takes the inside of the "replies" object: command numbers as keys, each with a list of replies
  // given in turn. The last one repeats, so a lone {"result": 6} for command 1 answers the second
  // login the same way.
  std::string replies(const std::string& r) { return R"({"users": {"alice": "secret"}, "replies": {)" + r + "}}"; }
  int closed_ = 0;  // nothing listens there
};

TEST_F(SelectionTest, AnotherServerNamedOrUnreachableWalksThePortalListThenStartsOver) {
  const struct {
    const char* name;
    const char* login;
    bool main_unreachable;
  } cases[] = {
      {"result 6", R"({"result": 6})", false},
      {"result 8", R"({"result": 8})", false},
      {"transfer failed", R"({"result": 6})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events().clear();
    member_test::calls().posts.clear();
    servers_.clear();
    logs_.clear();
    serve(replies(std::string(R"("1": [)") + c.login + R"(], "23": [{"servers": [)" + entry(closed_) + ", " + kSelf +
                  "]}]"));
    point_all_at(0);
    const std::string main = c.main_unreachable ? url(closed_) : url(port());
    if (c.main_unreachable) set("member.main_server_port", std::to_string(closed_));
    init();

    ASSERT_EQ(member_login_by_utf8("alice", 5, "secret", 0), 0);
    ASSERT_TRUE(wait_event(1));
    EXPECT_EQ(events(), (Events{{1, -103}}));
    EXPECT_EQ(posts(), (std::vector<std::string>{main, url(port()), url(closed_), url(port())}));
    const auto portal = logged(0, 23);
    ASSERT_EQ(portal.size(), 1u);
    EXPECT_EQ(json_field(portal[0], "service"), "3");
    EXPECT_EQ(json_field(portal[0], "host"), "127.0.0.1");
    // An address and port of zero are what this request carries in its first entry.
    EXPECT_EQ(json_field(portal[0], "entry0_address"), "0.0.0.0");
    EXPECT_EQ(json_field(portal[0], "entry0_port"), "0");

    // The next login starts at the main host again.
    ASSERT_EQ(member_login_by_utf8("alice", 5, "secret", 0), 0);
    // The count runs on from the first login, since events are not cleared between the two;
    // waiting for 1 would return at once.
    ASSERT_TRUE(wait_event(2));
    const auto sent = posts();
    // Guards the indexing below. The first login made four posts, numbered 0 to 3, so the second
    // begins at 4 with main and goes to the portal at 5.
    ASSERT_GE(sent.size(), 6u);
    EXPECT_EQ(sent[4], main);
    EXPECT_EQ(sent[5], url(port()));

    kxtest::mini_join();
    settle();
    // The next case calls init() again, so the client is shut down here, after its transfers are
    // joined and the loop has settled.
    uninit_member_modular();
  }
}

// Here the login itself succeeds and the user info reply (command 3) is what says 6. The client
// must then ask the portal and send the login again to the new server, not just repeat the user
// info request.
TEST_F(SelectionTest, AUserInfoReplyNamingAnotherServerLogsInAgainThere) {
  serve(replies(R"("3": [{"result": 6}, {}], "23": [{"servers": [)" + std::string(kSelf) + "]}]"));
  point_all_at(0);
  init();
  ASSERT_EQ(member_login_by_utf8("alice", 5, "secret", 0), 0);
  ASSERT_TRUE(wait_event(1));
  EXPECT_EQ(events().front(), std::make_pair(0, 0));
  EXPECT_EQ(logged(0, 23).size(), 1u);
  EXPECT_EQ(logged(0, 1).size(), 2u);
  // Index 0 is the main host and portal entries follow from 1, so one entry gives a count of 2 and
  // an index of 1.
  EXPECT_EQ(g_member.server_index, 1u);
  EXPECT_EQ(g_member.server_count, 2u);
}

TEST_F(SelectionTest, APortalOfTwentyEntriesFillsSixteen) {
  // A port of its own, so that a request to an entry past the sixteenth can be told from one to
  // the closed entries.
  const int beyond = kxtest::free_tcp_port();
  std::string list;
  for (int i = 1; i <= 20; ++i) {
    if (i > 1) list += ", ";
    list += i < 16 ? entry(closed_) : i == 16 ? std::string(kSelf) : entry(beyond);
  }
  serve(replies(R"("1": [{"result": 6}, {}], "23": [{"servers": [)" + list + "]}]"));
  point_all_at(0);
  init();
  ASSERT_EQ(member_login_by_utf8("alice", 5, "secret", 0), 0);
  ASSERT_TRUE(wait_event(1));
  EXPECT_EQ(events().front(), std::make_pair(0, 0));
  // The main host plus sixteen entries makes 17, and the last of them has index 16.
  EXPECT_EQ(g_member.server_count, 17u);
  EXPECT_EQ(g_member.server_index, 16u);
  const auto sent = posts();
  int to_closed = 0;
  for (const auto& u : sent) {
    EXPECT_NE(u, url(beyond));
    to_closed += u == url(closed_);
  }
  EXPECT_EQ(to_closed, 15);
}

TEST_F(SelectionTest, RepliesThatEndTheLogin) {
  const struct {
    // More than a label: the check at the end of the loop looks for "portal" in it, so a case that
    // is meant to reach the portal needs that word in its name.
    const char* name;
    std::string replies;
    // Expected second half of the event {1, code}. A refused address gives 1924, a cut or
    // over-long reply 1424, and no server left to try -103; a server's own result, such as 5,
    // comes through unchanged.
    int code;
    bool portal_unreachable;
  } cases[] = {
      {"bad portal address", R"("1": [{"result": 6}], "23": [{"servers": [["1.2.3.300", 80]]}])", 1924, false},
      {"short portal reply", R"("1": [{"result": 6}], "23": [{"servers": [["127.0.0.1", 1]], "truncate": 1}])", 1424,
       false},
      {"empty portal list", R"("1": [{"result": 6}], "23": [{"servers": []}])", -103, false},
      {"portal unreachable", R"("1": [{"result": 6}])", -103, true},
      {"short login reply", R"("1": [{"truncate": 3}])", 1424, false},
      {"over-long user name", R"("1": [{"name": {"len": 65}}])", 1424, false},
      {"over-long nickname", R"("3": [{"nickname": {"len": 65}}])", 1424, false},
      {"user info refused", R"("3": [{"result": 5}])", 5, false},
      {"VIP result 6", R"("19": [{"result": 6}])", 6, false},
      {"short VIP reply", R"("19": [{"truncate": 2}])", 1424, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events().clear();
    servers_.clear();
    logs_.clear();
    serve(replies(c.replies));
    point_all_at(0);
    if (c.portal_unreachable) set("member.portal_server_port", std::to_string(closed_));
    init();
    ASSERT_EQ(member_login_by_utf8("alice", 5, "secret", 0), 0);
    ASSERT_TRUE(wait_event(1));
    // Comparing the whole list also proves that the failure is reported once, with no success
    // before it.
    EXPECT_EQ(events(), (Events{{1, c.code}}));
    EXPECT_EQ(member_detail::state(), 4u);
    // Requests still under way get to finish before the log is read, so a late portal request
    // would be seen.
    kxtest::mini_join();
    settle();
    // A VIP result is no reason to look for another VIP server.
    EXPECT_TRUE(logged(0, 23).empty() || std::string(c.name).find("portal") != std::string::npos);
    uninit_member_modular();
  }
}

// The VIP main host is closed in both cases, so the client asks the portal with service 4 in place
// of 3. What the list holds then decides between success and -103.
TEST_F(SelectionTest, AFailedVipTransferWalksTheVipList) {
  const struct {
    const char* name;
    std::string list;
    std::pair<int, int> event;
  } cases[] = {
      {"second entry answers", entry(closed_) + ", " + kSelf, {0, 0}},
      {"list used up", entry(closed_), {1, -103}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events().clear();
    member_test::calls().posts.clear();
    // Cleared together with the posts, because the two lists are matched by index further down.
    member_test::calls().timeouts.clear();
    servers_.clear();
    logs_.clear();
    serve(replies(R"("23": [{"servers": [)" + c.list + "]}]"));
    point_all_at(0);
    set("member.vip_main_server_port", std::to_string(closed_));
    init();
    ASSERT_EQ(member_login_by_utf8("alice", 5, "secret", 0), 0);
    ASSERT_TRUE(wait_event(1));
    EXPECT_EQ(events().front(), c.event);
    const auto portal = logged(0, 23);
    ASSERT_EQ(portal.size(), 1u);
    EXPECT_EQ(json_field(portal[0], "service"), "4");
    // The VIP login went to the VIP host, then to the list's entries in turn.
    // VIP logins wait 8 seconds, everything else 30.
    const auto sent = posts();
    const auto waits = member_test::calls().timeouts;
    // waits[i] belongs to sent[i], so unequal lengths would make the loop below meaningless.
    ASSERT_EQ(sent.size(), waits.size());
    int to_closed = 0, short_waits = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      short_waits += waits[i] == 8;
      // Of all the hosts in this test, just the VIP main host and the first list entry use the
      // closed port, so such a post has to be a VIP login.
      if (sent[i] != url(closed_)) continue;
      ++to_closed;
      EXPECT_EQ(waits[i], 8u);
    }
    // One try at the VIP main host and one at the first entry. When the second entry answers, its
    // post makes the third 8-second wait.
    EXPECT_EQ(to_closed, 2);
    // The answering entry is the stand-in; every other request waits 30.
    EXPECT_EQ(short_waits, c.event.first == 0 ? 3 : 2);
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(waits[i] == 8 || waits[i] == 30);
    EXPECT_EQ(logged(0, 19).size(), c.event.first == 0 ? 1u : 0u);
    kxtest::mini_join();
    settle();
    uninit_member_modular();
  }
}

}  // namespace
