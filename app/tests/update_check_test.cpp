// The version document reader and the decision to prompt.
#include <gtest/gtest.h>

#include <string>

#include "app/update/update_confirm_func.h"
#include "testing/support/runtime_fixture.h"

namespace {

// The fixture adds nothing of its own to the runtime fixture, and each test frees the records it
// reads.
class UpdateCheck : public kxtest::RuntimeTest {};

// Passes the string with its size, so the reader goes by length and not by a terminator. A record
// that comes back belongs to the caller.
update_version_record* read(const std::string& doc) {
  return update_read_version_buffer(doc.data(), static_cast<int32_t>(doc.size()));
}

// Only the version and the rule vary. The inner data element sits under a name the reader has no
// code for, so each parse also passes through unknown markup.
std::string doc(const std::string& this_version, const std::string& value) {
  return "<?xml version=\"1.0\"?><version_control><latest_version>1.1.2.0</latest_version><this_version>" +
         this_version + "</this_version><value>" + value +
         "</value><data/><latest_url>http://store.invalid/app</latest_url><message>新版本</message>"
         "<introduction/><description>d</description><unknown><data>x</data></unknown></version_control>";
}

TEST_F(UpdateCheck, DecisionByVersionAndRule) {
  const struct {
    const char* this_version;
    const char* value;
    bool prompt;
  } cases[] = {
      {"1.1.1.35", "1", true},  {"1.1.1.35", "2", true},  {"1.1.1.35", "3", true},
      {"1.1.1.35", "0", false}, {"1.1.1.35", "4", false}, {"1.1.1.34", "3", false},
      {"1.1.1.350", "1", false}, {"", "1", false},
  };
  for (const auto& c : cases) {
    update_version_record* r = read(doc(c.this_version, c.value));
    ASSERT_NE(nullptr, r) << c.this_version << " " << c.value;
    EXPECT_EQ(c.prompt, update_version_wants_prompt(r)) << c.this_version << " " << c.value;
    update_version_record_free(r);
  }
}

TEST_F(UpdateCheck, TextsAreCopiedWhole) {
  update_version_record* r = read(doc("1.1.1.35", "3"));
  ASSERT_NE(nullptr, r);
  EXPECT_STREQ("1.1.2.0", r->latest_version);
  EXPECT_STREQ("http://store.invalid/app", r->latest_url);
  EXPECT_STREQ("新版本", r->message);
  EXPECT_STREQ("d", r->description);
  // An empty element leaves its text null, not an empty string.
  EXPECT_EQ(nullptr, r->introduction);
  EXPECT_EQ(nullptr, r->owner);
  update_version_record_free(r);
}

TEST_F(UpdateCheck, MalformedOrCutDocumentsGiveNothing) {
  const std::string whole = doc("1.1.1.35", "3");
  // In turn: the closing root tag cut short, markup after the root, a different root, no bytes,
  // and a root that is never closed.
  for (const std::string& bad : {whole.substr(0, whole.size() - 5), whole + "<trailing>", std::string("<other/>"),
                                 std::string(""), std::string("<version_control><value>3</value>")}) {
    EXPECT_EQ(nullptr, read(bad)) << bad;
  }
  EXPECT_EQ(nullptr, update_read_version_file("/nonexistent/version_control.xml"));
}

}  // namespace
