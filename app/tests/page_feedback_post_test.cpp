// The feedback form: the request text and its body, the reply document, and
// the commit end to end through the task manager's small transfers on the
// real engine to the catalogue stand-in's "/accordServer", which decodes and
// logs each body and answers as scripted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/core/app_work.h"
#include "app/pages/page_rightsinfo_feedback.h"
#include "engine/task_manager/task_manager.h"
#include "evm/build_em/ev_task_manager.h"
#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/scheduler/scheduler.h"
#include "platform/device.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/tests/delegate_fixture.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/edit.h"

namespace {

const char kTildeBody[] = "c=cmVxdWVzdD11c2VycmVwb3J0JiYmZGVzYz1%2Bfn4mdHlwZT00MDAw";

// Folds a request and its refusal into one string, so a table can compare either. The length
// starts at -1 so that a build that forgets to set it fails the check, and the reported length
// must leave out the terminator.
std::string request_of(const feedback_request_fields& f) {
  char out[1024];
  int n = -1;
  if (feedback_build_request(&f, out, sizeof out, &n) != 0) return "refused";
  EXPECT_EQ(static_cast<int>(std::strlen(out)), n);
  return out;
}

// Each text is cut to the size of its record field. The 1024-byte limit test relies on the
// description field holding at least 988 bytes, otherwise the oversized request would be shortened
// here and not refused.
feedback_request_fields fields(const char* qq, const char* mail, const std::string& desc, int type) {
  feedback_request_fields f{};
  std::snprintf(f.qq, sizeof f.qq, "%s", qq);
  std::snprintf(f.mail, sizeof f.mail, "%s", mail);
  std::snprintf(f.desc, sizeof f.desc, "%s", desc.c_str());
  f.type = type;
  return f;
}

// An "&" goes before each section whether or not the section writes anything. With no QQ number
// and no mail address the three separators meet as "&&&" before "desc", and a negative type goes
// out as 0.
TEST(FeedbackRequest, SectionsInOrderEmptyValuesLeaveTheirAmpersand) {
  const struct {
    feedback_request_fields f;
    const char* want;
  } cases[] = {
      {fields("", "", "~~~", 4000), "request=userreport&&&desc=~~~&type=4000"},
      {fields("12345", "a@b.c", "好", 4001), "request=userreport&qq=12345&mail=a@b.c&desc=好&type=4001"},
      {fields("", "m@x", "d", 4003), "request=userreport&&mail=m@x&desc=d&type=4003"},
      {fields("7", "", "d", -1), "request=userreport&qq=7&&desc=d&type=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, request_of(c.f));
  // What fits exactly in 1024 bytes, and one byte more.
  const std::string head = "request=userreport&&&desc=";
  const std::string tail = "&type=4000";
  // The fixed parts take 26 + 10 bytes, so the description gets 1023 - 36 = 987. With the
  // terminator that fills the 1024-byte buffer, and one more "y" has to be refused as a whole, not
  // cut.
  const std::string desc(1023 - head.size() - tail.size(), 'y');
  EXPECT_EQ(head + desc + tail, request_of(fields("", "", desc, 4000)));
  EXPECT_EQ("refused", request_of(fields("", "", desc + "y", 4000)));
}

TEST(FeedbackRequest, InsertSectionWritesNothingForAnEmptyValueAndRefusesWhatDoesNotFit) {
  char buf[16];
  // The filler makes stray writes visible: after a section that fits exactly, buf[6] must still be
  // a dot, so the section adds no terminator of its own.
  std::memset(buf, '.', sizeof buf);
  char* cursor = buf;
  int remaining = 6;
  EXPECT_EQ(0, ui_insert_section_to_request(&cursor, &remaining, "qq", 2, "", 0));
  EXPECT_EQ(buf, cursor);
  EXPECT_EQ(6, remaining);
  // A refusal must leave both the cursor and the remaining count alone. The next call depends on
  // that, as it writes "qq=123" from the start of the buffer with all 6 bytes still free.
  EXPECT_EQ(1424, ui_insert_section_to_request(&cursor, &remaining, "qq", 2, "1234", 4));  // 7 > 6
  EXPECT_EQ(buf, cursor);
  EXPECT_EQ(0, ui_insert_section_to_request(&cursor, &remaining, "qq", 2, "123", 3));  // exactly 6
  EXPECT_EQ(0, remaining);
  EXPECT_EQ("qq=123", std::string(buf, cursor));
  EXPECT_EQ('.', buf[6]);
}

TEST(FeedbackRequest, BodyIsBase64WithPlusAndAmpersandEscaped) {
  const std::string req = "request=userreport&&&desc=~~~&type=4000";
  char* body = nullptr;
  int n = 0;
  // The body comes back in malloc'd memory that the caller frees, and its length leaves out the
  // terminator.
  ASSERT_EQ(0, feedback_build_body(req.data(), static_cast<int>(req.size()), &body, &n));
  EXPECT_STREQ(kTildeBody, body);
  EXPECT_EQ(static_cast<int>(std::strlen(kTildeBody)), n);
  std::free(body);
  // A long text full of "+" in its base64 still makes a body, and only the
  // escapes stand for "+".
  const std::string many = "desc=" + std::string(1000, '~');
  ASSERT_EQ(0, feedback_build_body(many.data(), static_cast<int>(many.size()), &body, &n));
  const std::string b = body;
  std::free(body);
  EXPECT_EQ(std::string::npos, b.find('+'));
  EXPECT_EQ(std::string::npos, b.find('&'));
  EXPECT_NE(std::string::npos, b.find("%2B"));
  EXPECT_GT(b.size(), 1024u);
}

using FeedbackReply = kxtest::RuntimeTest;  // the reader keeps its stacks in the runtime's pools

// Element names match without regard to case, while the root's name and the attribute names don't
// matter. Numbers are read from their leading digits, so "12abc" gives 12, and a value too large
// for 32 bits stops at INT32_MAX. The response text keeps 63 bytes.
TEST_F(FeedbackReply, DocumentTable) {
  const std::string long_respno(100, 'r');
  const struct {
    std::string doc;
    int32_t result;
    std::string response;
  } cases[] = {
      {R"(<MemberRegisterReturnValue><Result value="1"/><Respno value="ok"/></MemberRegisterReturnValue>)", 1, "ok"},
      {R"(<memberregisterreturnvalue><result value="1"/><RESPNO value="x"/></memberregisterreturnvalue>)", 1, "x"},
      {R"(<MemberRegisterReturnValue><Result value="0"/></MemberRegisterReturnValue>)", 0, ""},
      {R"(<MemberRegisterReturnValue><Respno value="ok"/></MemberRegisterReturnValue>)", 0, "ok"},
      {R"(<R><Result a="2" b="7"/><Result c="-3"/></R>)", -3, ""},   // every attribute, the last wins
      {R"(<R><Result value="12abc"/></R>)", 12, ""},
      {R"(<R><Result value="abc"/></R>)", 0, ""},
      {R"(<R><Result value="99999999999"/></R>)", INT32_MAX, ""},
      {R"(<R><Result>1</Result></R>)", 0, ""},                      // texts are ignored
      {"<R><Respno value=\"" + long_respno + "\"/></R>", 0, long_respno.substr(0, 63)},
      {"", 0, ""},
      {R"(<R><Result value="1"/><)", 1, ""},                        // malformed: what came before stands
      {"not xml at all", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // A fresh, zeroed reply for each document, so a result of 0 or an empty response can't be left
    // over from the case before.
    feedback_reply r{};
    // The return value is 0 even for malformed or empty documents; a caller has to judge by the
    // result field. Only the null reply below gives -1.
    EXPECT_EQ(0, parse_customer_request_callback(&r, c.doc.data(), static_cast<int32_t>(c.doc.size())));
    EXPECT_EQ(c.result, r.result);
    EXPECT_EQ(c.response, r.response);
  }
  EXPECT_EQ(-1, parse_customer_request_callback(nullptr, "<R/>", 4));
}

// ---- the commit end to end ----

std::vector<std::string>* g_messages = nullptr;

// The entries are matched to the struct's members by position, so a member added or moved there
// has to be added or moved here too. The page sees a null user, and the one stub with an effect is
// the last, which records each message shown.
const page_rightsinfo_feedback_calls kCalls = {
    [] { return static_cast<user_state*>(nullptr); },
    [](user_state*, int (*)(user_state*, void*), void*) { return 0; },
    [](user_state*) { return 0; },
    [](user_state*, WIDGET*, const char*) { return -1; },
    [](user_state*) { return 0; },
    [](user_state*) { return 0; },
    [](user_state*) { return ""; },
    [](user_state*) { return 0; },
    [](user_state*) { return 0; },
    [](const char* text) { g_messages->emplace_back(text); },
};

// Runs the form against a real engine and a local server. The page shows its messages through
// kCalls, the test moves the clock and the loops by hand in pump_until, and the server's log shows
// what was really sent.
class FeedbackPost : public kxtest::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    // Saved before anything is changed, because TearDown puts this configuration back even when
    // SetUp stopped halfway.
    saved_ = plat::Device::shared().config();
    plat::Config c = saved_;
    ASSERT_TRUE(c.set("KX_DOCUMENTS_DIR", docs_.path()));
    // The temporary documents directory has to be in place before launch() and
    // init_resource_path(), so that the paths set up from here on are worked out with it.
    plat::Device::shared().configure(c);
    launch();
    ASSERT_TRUE(launched_);
    settle();
    ASSERT_EQ(0, init_resource_path());
    settings_initialize();
    kx_uninit_network();
    iev_register_table(iev_engine_table());
    tm_use_peer_ports(0, 0);
    const std::string h = get_home_path();
    ASSERT_EQ(0, evm_init(h.c_str(), uint32_t(h.size())));
    ASSERT_EQ(0, evm_init_network(7));
    // Commits need the engine's network, so no test body starts before its state reads 2. The
    // state is read through em_call and not directly.
    ASSERT_TRUE(pump_until([] { return em_call([] { return em_network_state(); }) == 2; }));
    g_messages = &messages_;
    page_rightsinfo_feedback_set_calls(&kCalls);
    owner_ = window();
    // Set last. An ASSERT that fails above returns from SetUp and leaves this false, and TearDown
    // then skips undoing steps that may never have run.
    ready_ = true;
  }
  void TearDown() override {
    if (ready_) {
      // Closes whatever the test left open from the inside out: the form, then its page, then the
      // window that owns them, and only then the engine. The handlers are called with null
      // arguments, as they find the form and the page without the event.
      if (pkzp_page_rightsinfo_feedback4)
        ui_on_main_wnd_vellmar_rights_wnd_head_return_child_btn4_click(nullptr, 0, nullptr, nullptr);
      if (pkzp_page_rightsinfo_feedback)
        ui_on_main_wnd_vellmar_rights_wnd_head_return_btn_click(nullptr, 0, nullptr, nullptr);
      if (owner_) destroy_window(owner_);
      evm_uninit();
      iev_register_table(nullptr);
      // Lets the main loop deliver what the engine's shutdown has queued, so the check below
      // counts only work that was really left behind.
      for (int i = 0; i < 10; ++i) loop().run_once(0);
      EXPECT_EQ(0, app_work_outstanding());
      kx_uninit_network();
      settings_uninitialize();
      uninit_resource_path();
      page_rightsinfo_feedback_set_calls(nullptr);
      g_messages = nullptr;
      standin_.stop();
    }
    plat::Device::shared().configure(saved_);
    DelegateTest::TearDown();
  }

  // The stand-in answering the posts in turn with the script's kinds.
  void serve(const std::string& script) {
    std::string error;
    ASSERT_TRUE(standin_.start("catalogue/catalogue.py",
                               {"--root", dir_.path(), "--feedback", script, "--log", dir_.file("log")}, &error))
        << error;
    const std::string base = "http://127.0.0.1:" + std::to_string(standin_.port());
    ASSERT_EQ(0, evm_settings_set_str_item("ui.server.feedback", base.c_str()));
  }

  // Two clocks are at work: the real one limits the wait, while the manual one moves step_ms a
  // round and drives the engine's time-outs. At the default 100 ms a twenty-second time-out is 200
  // rounds away, which leaves a normal reply time to arrive. The condition is tested first, so one
  // that already holds moves no clock.
  bool pump_until(const std::function<bool()>& done, int step_ms = 100) {
    const auto end = std::chrono::steady_clock::now() + kxtest::kBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      kx_clock_advance(step_ms);
      em_call([] { return em_run_expiry_pass(); });
      loop().run_once(5);
    }
    return true;
  }

  // Goes through the page's own button 24, so the form is opened the way a user opens it. form()
  // may be used only after this, as it follows the global form pointer without a check.
  void open_form() {
    page_rightsinfo_feedback* p = nullptr;
    ASSERT_EQ(0, page_rightsinfo_feedback_create(&p));
    ASSERT_EQ(0, page_rightsinfo_feedback_init(p, owner_));
    settle();
    click(get_sub_widget_by_id(&pkzp_page_rightsinfo_feedback->window->widget, 24));
    ASSERT_NE(nullptr, pkzp_page_rightsinfo_feedback4);
  }
  WIDGET* form() { return pkzp_page_rightsinfo_feedback4->form; }
  void click(WIDGET* w) {
    ASSERT_NE(nullptr, w);
    send_event(create_event(w, EVENT_LCLICK, nullptr, nullptr));
    settle();
  }
  // All three fields are written every time, so leaving out the QQ number or the mail address
  // clears what an earlier call typed.
  void type(const std::string& desc, const std::string& qq = "", const std::string& mail = "") {
    edit_set_content(get_sub_widget_by_id(form(), 27), desc.c_str());
    edit_set_content(get_sub_widget_by_id(form(), 28), qq.c_str());
    edit_set_content(get_sub_widget_by_id(form(), 29), mail.c_str());
  }
  // Commits and waits for the message (and the post's end).
  std::string commit() {
    const size_t before = messages_.size();
    click(get_sub_widget_by_id(form(), 24));
    EXPECT_TRUE(pump_until([&] { return messages_.size() > before && app_work_outstanding() == 0; }));
    return messages_.size() > before ? messages_.back() : "none";
  }
  // The stand-in's log: each post's body and its decoded request.
  std::vector<std::pair<std::string, std::string>> posts() {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(dir_.file("log"));
    for (std::string line; std::getline(in, line);) {
      auto field = [&](const std::string& key) {
        const std::string k = "\"" + key + "\": ";
        size_t at = line.find(k);
        if (at == std::string::npos) return std::string("?");
        at += k.size();
        if (line.compare(at, 4, "null") == 0) return std::string("null");
        const size_t end = line.find('"', at + 1);
        return line.substr(at + 1, end - at - 1);
      };
      out.emplace_back(field("body"), field("request"));
    }
    return out;
  }

  kxtest::TempDir docs_;
  kxtest::TempDir dir_;
  kxtest::StandIn standin_;
  plat::Config saved_;
  WINDOW* owner_ = nullptr;
  std::vector<std::string> messages_;
  bool ready_ = false;
};

TEST_F(FeedbackPost, UntouchedTypeSendsTheCheckedBoxAndTheExactBody) {
  serve(R"(["ok"])");
  open_form();
  type("~~~");
  EXPECT_EQ(kFeedbackThanksText, commit());
  const auto p = posts();
  ASSERT_EQ(1u, p.size());
  EXPECT_EQ(kTildeBody, p[0].first);
  EXPECT_EQ("request=userreport&&&desc=~~~&type=4000", p[0].second);
}

TEST_F(FeedbackPost, ChosenTypeAndContactFieldsAreSentQqCutToFifteenBytes) {
  serve(R"(["ok"])");
  open_form();
  // The type boxes use the type value as their widget id, so clicking 4001 is what puts type=4001
  // in the request.
  click(get_sub_widget_by_id(form(), 4001));
  // 16 bytes of QQ number: the record keeps 15.
  type("改善一下", "1234567890123456", "a@b.c");
  EXPECT_EQ(kFeedbackThanksText, commit());
  const auto p = posts();
  ASSERT_EQ(1u, p.size());
  EXPECT_EQ("request=userreport&qq=123456789012345&mail=a@b.c&desc=改善一下&type=4001", p[0].second);
}

TEST_F(FeedbackPost, BlankDescriptionIsRefusedALoneCharacterIsSent) {
  serve(R"(["ok"])");
  open_form();
  // Nothing, one space and several spaces are all refused within the click itself, with no
  // pumping. That no work is outstanding afterwards, and that the log ends with a single post,
  // shows that none of them was sent.
  for (const char* blank : {"", " ", "     "}) {
    type(blank);
    click(get_sub_widget_by_id(form(), 24));
    ASSERT_FALSE(messages_.empty());
    EXPECT_EQ(kFeedbackEmptyText, messages_.back());
  }
  EXPECT_EQ(0, app_work_outstanding());
  type("x");
  EXPECT_EQ(kFeedbackThanksText, commit());
  const auto p = posts();
  ASSERT_EQ(1u, p.size());
  EXPECT_EQ("request=userreport&&&desc=x&type=4000", p[0].second);
}

TEST_F(FeedbackPost, ALongDescriptionFullOfPlusSignsArrivesWhole) {
  serve(R"(["ok"])");
  open_form();
  // The request is 26 + 1000 + 10 = 1036 bytes, more than request_of's buffer could take, so this
  // also covers the room the form itself allows.
  const std::string desc(1000, '~');
  type(desc);
  EXPECT_EQ(kFeedbackThanksText, commit());
  const auto p = posts();
  ASSERT_EQ(1u, p.size());
  EXPECT_EQ("request=userreport&&&desc=" + desc + "&type=4000", p[0].second);
}

TEST_F(FeedbackPost, EachReplyShowsItsText) {
  const struct {
    const char* kind;
    const char* text;
  } cases[] = {
      {"ok", kFeedbackThanksText},      {"fail", kFeedbackFailedText},      {"lower", kFeedbackThanksText},
      {"no-result", kFeedbackFailedText}, {"malformed", kFeedbackFailedText}, {"empty", kFeedbackFailedText},
      {"500", kFeedbackFailedText},
  };
  std::string script = "[";
  // The script is just "[" on the first round, so a size above 1 means that a kind is already
  // there and a comma is due.
  for (const auto& c : cases) script += std::string(script.size() > 1 ? "," : "") + "\"" + c.kind + "\"";
  serve(script + "]");
  open_form();
  // Typed once for all the commits: the form stays open and keeps its text after a success as well
  // as after a failure.
  type("d");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.text, commit());
  }
  // One post for each commit. A failed reply such as "500" must not be retried, which would also
  // use up the next kind in the script.
  EXPECT_EQ(std::size(cases), posts().size());
}

TEST_F(FeedbackPost, AReplyAfterTheFormClosedIsShownOnce) {
  serve(R"(["ok"])");
  open_form();
  type("bye");
  click(get_sub_widget_by_id(form(), 24));
  // Closed before the reply: form and page.
  click(get_sub_widget_by_id(get_sub_widget_by_id(form(), 11), 1));
  // With the form and its page both gone, the reply has to find its way to the message without
  // touching either.
  ui_on_main_wnd_vellmar_rights_wnd_head_return_btn_click(nullptr, 0, nullptr, nullptr);
  ASSERT_EQ(nullptr, pkzp_page_rightsinfo_feedback4);
  EXPECT_TRUE(pump_until([&] { return !messages_.empty() && app_work_outstanding() == 0; }));
  // A second message would come from a later turn of the loop, so the loop gets twenty more before
  // the list is compared as a whole.
  for (int i = 0; i < 20; ++i) loop().run_once(1);
  EXPECT_EQ(std::vector<std::string>{kFeedbackThanksText}, messages_);
}

TEST_F(FeedbackPost, AReplyPastTwentySecondsFails) {
  serve(R"(["late"])");
  open_form();
  type("slow");
  click(get_sub_widget_by_id(form(), 24));
  // The manual clock moves a second a step: the time-out comes long before
  // the stand-in's answer.
  EXPECT_TRUE(pump_until([&] { return !messages_.empty() && app_work_outstanding() == 0; }, 1000));
  EXPECT_EQ(std::vector<std::string>{kFeedbackFailedText}, messages_);
}

TEST_F(FeedbackPost, NoServiceAddressShowsTheFailureAndSendsNothing) {
  serve(R"(["ok"])");
  ASSERT_EQ(0, evm_settings_set_str_item("ui.server.feedback", ""));
  open_form();
  type("nowhere");
  click(get_sub_widget_by_id(form(), 24));
  // The failure is already there when click() returns, with no pumping and no work started.
  EXPECT_EQ(std::vector<std::string>{kFeedbackFailedText}, messages_);
  EXPECT_EQ(0, app_work_outstanding());
  EXPECT_TRUE(posts().empty());
}

}  // namespace
