/*
 * Runs the XML reader over small documents and compares the callbacks it makes with the ones
 * expected. The XmlReader fixture makes a fresh service before a test and destroys it afterwards,
 * and its read helpers pass a Recorder as the user pointer. The Recorder logs callbacks as lines
 * and gives each element a handle and a code, which the reader must hand back with that element's
 * later callbacks and its children's starts. So one comparison of logs checks order, depth,
 * parentage and handles together. The later tests cover broken, oversized and over-deep input and
 * files read in pieces.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "testing/support/runtime_fixture.h"
#include "testing/support/temp_dir.h"
#include "toolkit/xml/xml_service.h"

namespace {

// Writes every callback as one line. Each element's node handle points at its
// name and its code is its number in document order, so the lines show which
// element a callback was made for.
struct Recorder {
  // Node handles are pointers into this container. A deque leaves its elements in place when one
  // is added at the back; a vector would move them as it grows and leave the handles dangling.
  std::deque<std::string> names;
  std::vector<std::string> log;
  std::vector<std::string> texts;
  // For comparing addresses only. A later text may be written over the same memory, so the
  // characters themselves are copied into texts.
  std::vector<const char*> text_addresses;

  // A null node prints as "-", so the root, which has no parent, logs "in -/0", and the second
  // element of a document, a font, logs as "font/2".
  static std::string who(void* node, int32_t code) {
    return (node ? *static_cast<std::string*>(node) : std::string("-")) + "/" + std::to_string(code);
  }
  static Recorder* of(void* user) { return static_cast<Recorder*>(user); }

  static int start(void* user, void* parent, int32_t parent_code, int32_t depth, const char* name, void** node,
                   int32_t* code) {
    Recorder* r = of(user);
    // The reader has to clear both out parameters before the call, so values left over from an
    // earlier element would show up here.
    EXPECT_EQ(nullptr, *node);
    EXPECT_EQ(0, *code);
    r->log.push_back("start " + std::string(name) + " d" + std::to_string(depth) + " in " + who(parent, parent_code));
    // The line is written before the element is counted. The code is the size after adding, so the
    // root gets 1 and 0 stays free to mean that there is no element.
    r->names.emplace_back(name);
    *node = &r->names.back();
    *code = static_cast<int32_t>(r->names.size());
    return 0;
  }
  static int start_ex(void* user, void* parent, int32_t parent_code, int32_t depth, const char* name,
                      const char** attrs, int32_t count, void** node, int32_t* code) {
    std::string line = "(" + std::to_string(count) + ")";
    // The list is name, value, name, value and ends at a null name, so the loop steps by two. It
    // doesn't use count, which is logged for comparison: a="1" b="x y" must come with 2, and an
    // element without attributes with 0 and an ended list.
    for (const char** a = attrs; *a; a += 2) line += std::string(" ") + a[0] + "=" + a[1];
    // This has to run before the next statement, because it pushes the line that back() then
    // extends.
    start(user, parent, parent_code, depth, name, node, code);
    of(user)->log.back() += " " + line;
    return 0;
  }
  static int attr(void* user, void* node, int32_t code, int32_t depth, const char* name, const char* value) {
    of(user)->log.push_back("attr " + who(node, code) + " d" + std::to_string(depth) + " " + name + "=" + value);
    return 0;
  }
  static int text(void* user, void* node, int32_t code, int32_t depth, const char* value) {
    Recorder* r = of(user);
    r->log.push_back("text " + who(node, code) + " d" + std::to_string(depth) + " [" + value + "]");
    r->texts.emplace_back(value);
    r->text_addresses.push_back(value);
    return 0;
  }
  static int end(void* user, void* node, int32_t code, int32_t depth, const char* name) {
    of(user)->log.push_back("end " + who(node, code) + " d" + std::to_string(depth) + " " + name);
    return 0;
  }
};

class XmlReader : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    service = create_xml_service();
    ASSERT_NE(nullptr, service);
  }
  void TearDown() override {
    // The service goes before the base fixture is torn down, the reverse of the order in SetUp.
    EXPECT_EQ(0, destroy_xml_service(service));
    RuntimeTest::TearDown();
  }
  int read(const std::string& doc, Recorder& r) {
    // The size travels as an int32_t. The million-level document below takes 7 bytes a level plus
    // the 4 of "deep", 7,000,004 in all, which fits easily.
    return read_xml_buffer(service, doc.data(), static_cast<int32_t>(doc.size()), &r, Recorder::start,
                           Recorder::end, Recorder::attr, Recorder::text);
  }
  int read_file(const std::string& path, Recorder& r) {
    return read_xml_file(service, path.c_str(), static_cast<int32_t>(path.size()), &r, Recorder::start,
                         Recorder::end, Recorder::attr, Recorder::text);
  }
  XML_SERVICE* service = nullptr;
  kxtest::TempDir dir;
};

TEST_F(XmlReader, NestingAttributesAndParentsInDocumentOrder) {
  Recorder r;
  ASSERT_EQ(XML_READ_OK, read("<?xml version=\"1.0\"?>\n"
                              "<res name=\"common\" v=\"1\">\n"
                              "  <font face=\"A &amp; B\" size='12'/>\n"
                              "  <group><item>one</item><item>two</item></group>\n"
                              "</res>",
                              r));
  // Attributes follow the start of their element and come before its children. The line breaks and
  // indents between elements produce no text line, and the self-closed font still gets an end.
  // Both items name group/3 as parent, though item/4 was started in between.
  const std::vector<std::string> want = {
      "start res d0 in -/0",
      "attr res/1 d0 name=common",
      "attr res/1 d0 v=1",
      "start font d1 in res/1",
      "attr font/2 d1 face=A & B",
      "attr font/2 d1 size=12",
      "end font/2 d1 font",
      "start group d1 in res/1",
      "start item d2 in group/3",
      "text item/4 d2 [one]",
      "end item/4 d2 item",
      "start item d2 in group/3",
      "text item/5 d2 [two]",
      "end item/5 d2 item",
      "end group/3 d1 group",
      "end res/1 d0 res",
  };
  EXPECT_EQ(want, r.log);
}

// White space at the ends of a text is cut, while runs inside a line stay as they are. A line
// break on its own leaves nothing behind, so "one\ntwo" becomes "onetwo"; white space cut beside
// it leaves a single space, so "one \n two" becomes "one two".
TEST_F(XmlReader, ElementTextIsTrimmedAndJoined) {
  struct Case {
    std::string doc;
    std::vector<std::string> texts;
  };
  // CDATA follows other rules: it arrives untrimmed and replaces the text around it, so " x "
  // keeps its spaces while "tail" and "lost" vanish, and of two sections the last one wins. Blank
  // and empty elements expect no text callback at all, not one with an empty string.
  const Case cases[] = {
      {"<a>  hello   world  </a>", {"hello   world"}},
      {"<a>one\ntwo</a>", {"onetwo"}},
      {"<a>one \n two</a>", {"one two"}},
      {"<a>\r\n\tone\r\n\ttwo\r\n</a>", {"one two"}},
      {"<a>AT&amp;T</a>", {"AT&T"}},
      // Once trailing white space was cut, every seam with white space gets
      // a space; a reference's seam, without any, never does.
      {"<a>Tom &amp; Jerry&apos;s</a>", {"Tom & Jerry's"}},
      {"<a>one \ntwo\nthree</a>", {"one two three"}},
      {"<a>Episode 1 \n- The Beginning\n(HD)</a>", {"Episode 1 - The Beginning (HD)"}},
      {"<a>one \ntwo&amp;three\nfour</a>", {"one two&three four"}},
      {"<a>x \n\n\ny</a>", {"x y"}},
      // A parent's trailing space does not reach its child's text.
      {"<a>x <b>one\ntwo</b></a>", {"onetwo"}},
      {"<a><b>p </b><c>one\ntwo</c></a>", {"p", "onetwo"}},
      {"<a>x&#233;y</a>", {"x\xC3\xA9y"}},
      // Only elements without children deliver text.
      {"<a>x<c>y</c>z</a>", {"y"}},
      {"<a> <![CDATA[ x ]]> tail</a>", {" x "}},
      {"<a>lost<![CDATA[first]]><![CDATA[ last\n]]></a>", {" last\n"}},
      {"<a><b> \n\t </b><c></c><d/></a>", {}},
      {"<a><b>" + std::string(255, 'y') + "</b></a>", {std::string(255, 'y')}},
      {"<a><b>" + std::string(256, 'y') + "</b></a>", {std::string(256, 'y')}},
  };
  for (const Case& c : cases) {
    // A fresh Recorder for each case starts the element numbers at 1 again and keeps texts from
    // piling up.
    Recorder r;
    EXPECT_EQ(XML_READ_OK, read(c.doc, r)) << c.doc;
    EXPECT_EQ(c.texts, r.texts) << c.doc;
  }
}

TEST_F(XmlReader, WhitespaceOnlyElementsStillStartAndEnd) {
  Recorder r;
  // Only the text callback is skipped for blank content, so code that opens something at start and
  // closes it at end can rely on the pair.
  ASSERT_EQ(XML_READ_OK, read("<a>  </a>", r));
  EXPECT_EQ((std::vector<std::string>{"start a d0 in -/0", "end a/1 d0 a"}), r.log);
}

TEST_F(XmlReader, LongTextsShareOneGrowingBuffer) {
  // Texts pass through the heap buffer once one outgrows the inline one, and
  // a text in many pieces (one per line) arrives whole.
  std::string lines;
  // These lines hold no white space but their breaks, so they join without separators: 2,000
  // pieces make one text of 14,890 characters.
  for (int i = 0; i < 2000; ++i) lines += "line" + std::to_string(i) + "\n";
  Recorder r;
  ASSERT_EQ(XML_READ_OK, read("<a><b>" + std::string(300, 'x') + "</b><c>short</c><d>" + lines + "</d></a>", r));
  // Stops the test here if the count is off, as the indexes below would otherwise run past the
  // end.
  ASSERT_EQ(3u, r.texts.size());
  EXPECT_EQ("short", r.texts[1]);
  // The 300-character text and the 5-character one after it arrive at the same address, so a
  // receiver that wants to keep a text has to copy it during the callback.
  EXPECT_EQ(r.text_addresses[0], r.text_addresses[1]);
  std::string joined;
  for (int i = 0; i < 2000; ++i) joined += "line" + std::to_string(i);
  EXPECT_EQ(joined, r.texts[2]);
}

TEST_F(XmlReader, WithoutStartCallbacksEndsGetNoHandles) {
  Recorder r;
  const std::string doc = "<a><b>t</b></a>";
  ASSERT_EQ(XML_READ_OK, read_xml_buffer(service, doc.data(), static_cast<int32_t>(doc.size()), &r, nullptr,
                                         Recorder::end, Recorder::attr, Recorder::text));
  // Handles come only from a start callback, so without one the others receive null and 0. Depth
  // is counted all the same: b is at 1 and a at 0.
  EXPECT_EQ((std::vector<std::string>{"text -/0 d1 [t]", "end -/0 d1 b", "end -/0 d0 a"}), r.log);
}

TEST_F(XmlReader, BrokenDocumentsAreRefusedAfterTheCallbacksUpToTheFault) {
  struct Case {
    std::string doc;
    std::vector<std::string> log;
  };
  // Callbacks already made are not taken back, so a receiver must cope with starts that never get
  // an end. The second root in "<a/><b/>" is the fault, so a arrives complete first; a repeated
  // attribute is found before its element starts, so nothing is logged. Documents without a root
  // element fail as well.
  const Case cases[] = {
      {"<a><b>x</b><c>", {"start a d0 in -/0", "start b d1 in a/1", "text b/2 d1 [x]", "end b/2 d1 b",
                          "start c d1 in a/1"}},
      {"<a></b>", {"start a d0 in -/0"}},
      {"<a>", {"start a d0 in -/0"}},
      {"", {}},
      {"   ", {}},
      {"plain text", {}},
      {"<a/><b/>", {"start a d0 in -/0", "end a/1 d0 a"}},
      {"<a>&nope;</a>", {"start a d0 in -/0"}},
      {"<a x='1' x='2'/>", {}},
  };
  for (const Case& c : cases) {
    Recorder r;
    EXPECT_EQ(XML_READ_FAILED, read(c.doc, r)) << c.doc;
    EXPECT_EQ(c.log, r.log) << c.doc;
  }
}

TEST_F(XmlReader, AServiceIsReusableAfterABrokenDocument) {
  Recorder broken;
  // Stops with three elements open and a text begun. The next read must show none of that: z has
  // to be at depth 0 without a parent, and its text exactly "ok".
  ASSERT_EQ(XML_READ_FAILED, read("<a><b><c>text ", broken));
  Recorder r;
  ASSERT_EQ(XML_READ_OK, read("<z>ok</z>", r));
  EXPECT_EQ((std::vector<std::string>{"start z d0 in -/0", "text z/1 d0 [ok]", "end z/1 d0 z"}), r.log);
}

TEST_F(XmlReader, HostileDocumentsStayBounded) {
  // Entity expansion bombs are cut off by the parser.
  std::string bomb = "<!DOCTYPE a [<!ENTITY e0 \"xxxxxxxxxxxxxxxx\">";
  // Each level repeats the one below ten times, so e9 stands for 16 * 10^9 characters although its
  // own definition is only 40 long.
  for (int i = 1; i < 10; ++i) {
    std::string prev = "&e" + std::to_string(i - 1) + ";";
    std::string body;
    for (int k = 0; k < 10; ++k) body += prev;
    bomb += "<!ENTITY e" + std::to_string(i) + " \"" + body + "\">";
  }
  bomb += "]><a>&e9;</a>";
  Recorder r;
  EXPECT_EQ(XML_READ_FAILED, read(bomb, r));
  EXPECT_TRUE(r.texts.empty());

  // External entities are never fetched.
  Recorder ext;
  // The result is not checked, only the text: the brackets arrive with nothing between them, so
  // the reference added no content.
  read("<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><a>[&x;]</a>", ext);
  EXPECT_EQ((std::vector<std::string>{"[]"}), ext.texts);

  // Nesting is bounded: 1,024 levels are read, a deeper document fails.
  const auto nested = [](int levels) {
    std::string doc;
    for (int i = 0; i < levels; ++i) doc += "<n>";
    doc += "deep";
    for (int i = 0; i < levels; ++i) doc += "</n>";
    return doc;
  };
  Recorder deepest;
  EXPECT_EQ(XML_READ_OK, read(nested(XML_MAX_DEPTH), deepest));
  EXPECT_EQ((std::vector<std::string>{"deep"}), deepest.texts);
  Recorder too_deep;
  EXPECT_EQ(XML_READ_FAILED, read(nested(XML_MAX_DEPTH + 1), too_deep));
  EXPECT_TRUE(too_deep.texts.empty());
  // The refusal comes at the element that is one too deep, after XML_MAX_DEPTH starts were
  // delivered. The million-level document below ends with the same count, so its extra depth costs
  // no further callbacks.
  EXPECT_EQ(size_t(XML_MAX_DEPTH), too_deep.names.size());
  Recorder huge;
  EXPECT_EQ(XML_READ_FAILED, read(nested(1'000'000), huge));
  EXPECT_EQ(size_t(XML_MAX_DEPTH), huge.names.size());

  // A text beyond the cap fails the read instead of growing without end.
  Recorder big;
  // A text of exactly XML_MAX_TEXT characters is already refused, so the longest accepted one is
  // shorter. The sibling before it has been delivered by then.
  EXPECT_EQ(XML_READ_FAILED, read("<a><b>ok</b><c>" + std::string(XML_MAX_TEXT, 'z') + "</c></a>", big));
  EXPECT_EQ((std::vector<std::string>{"ok"}), big.texts);
}

TEST_F(XmlReader, FilesAreParsedPieceByPieceUpToAShortFinalOne) {
  const std::string frame = "<r><t></t></r>";
  // The frame is 14 characters, so 2,048 - 14 = 2,034 x's fill exactly two pieces. The assertion
  // below pins that size because the case with 2,042 y's counts on it: 6 + 2,042 is 2,048 again.
  const std::string two_pieces = "<r><t>" + std::string(2 * XML_FILE_PIECE - frame.size(), 'x') + "</t></r>";
  ASSERT_EQ(2048u, two_pieces.size());
  struct Case {
    std::string doc;
    int result;
    std::vector<std::string> texts;
  };
  // The last case is 1,510 bytes and lacks only the closing tag of r, so the text of t is
  // delivered before the read fails. A line break after the root is accepted.
  const Case cases[] = {
      // The text crosses the seam between the pieces and arrives whole.
      {two_pieces, XML_READ_OK, {two_pieces.substr(6, two_pieces.size() - frame.size())}},
      // Only the empty piece after two full ones tells that the end is missing.
      {two_pieces.substr(0, 6) + std::string(2042, 'y'), XML_READ_FAILED, {}},
      {"<r><t>short</t></r>\n", XML_READ_OK, {"short"}},
      {"<r><t>" + std::string(1500, 'z') + "</t>", XML_READ_FAILED, {std::string(1500, 'z')}},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("doc.xml");
    ASSERT_TRUE(kxtest::write_file(path, c.doc));
    Recorder r;
    EXPECT_EQ(c.result, read_file(path, r)) << c.doc.size();
    EXPECT_EQ(c.texts, r.texts) << c.doc.size();
  }
}

TEST_F(XmlReader, MissingOrUnreadableFilesAreRefused) {
  // A missing file, a directory and an empty path all fail before the first callback.
  for (const std::string& path : {dir.file("missing.xml"), dir.path(), std::string()}) {
    Recorder r;
    EXPECT_EQ(XML_READ_FAILED, read_file(path, r)) << path;
    EXPECT_TRUE(r.log.empty());
  }
}

TEST_F(XmlReader, ExtendedFileReadHandsAttributesOverInOneCall) {
  const std::string path = dir.file("cfg.xml");
  ASSERT_TRUE(kxtest::write_file(path, "<cfg v=\"2\"><item a=\"1\" b=\"x y\">t</item><empty/></cfg>"));
  Recorder r;
  // The path length is given as 0 and the file is still found, so here the reader goes by the
  // terminated string.
  ASSERT_EQ(XML_READ_OK, read_xml_file_ex(service, path.c_str(), 0, &r, Recorder::start_ex, Recorder::end,
                                          Recorder::text));
  const std::vector<std::string> want = {
      "start cfg d0 in -/0 (1) v=2",
      "start item d1 in cfg/1 (2) a=1 b=x y",
      "text item/2 d1 [t]",
      "end item/2 d1 item",
      "start empty d1 in cfg/1 (0)",
      "end empty/3 d1 empty",
      "end cfg/1 d0 cfg",
  };
  EXPECT_EQ(want, r.log);
}

}  // namespace
