// The FTP data pipe: its readers of server text, its resource, and whole
// downloads against pyftpdlib and the scripted stand-in, with the fake owner
// taking the buffers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "engine/ftp_data_pipe/ftp_data_pipe.h"
#include "engine/tests/engine_fixture.h"
#include "engine/tests/fake_owner.h"
#include "runtime/common/range.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"

namespace enginetest {
namespace {

// --- readers of server text ------------------------------------------------------

struct ReplyCase {
  const char* name;
  std::string buffer;
  uint32_t command;
  int rc;
  uint32_t code;
  std::string text;
  std::string left;  // the buffer after the parse (greetings cut)
};

TEST(FtpReply, TheFirstCompleteDecidingLineWins) {
  const ReplyCase cases[] = {
      {"code alone", "331\r\n", FTP_CMD_USER, 0, 331, "", "331\r\n"},
      {"greeting cut", "220 hello\r\n331 Password\r\n", FTP_CMD_USER, 0, 331, "Password", "331 Password\r\n"},
      {"multi-line greeting", "220-a\r\n220 b\r\n", FTP_CMD_USER, FTP_ERR_REPLY_INCOMPLETE, 0, "", "220-a\r\n"},
      {"incomplete line", "331 Pass", FTP_CMD_USER, FTP_ERR_REPLY_INCOMPLETE, 0, "", "331 Pass"},
      {"split CR LF", "331 Pass\r", FTP_CMD_USER, FTP_ERR_REPLY_INCOMPLETE, 0, "", "331 Pass\r"},
      {"451 skipped", "451 oops\r\n331 go\r\n", FTP_CMD_USER, 0, 331, "go", "451 oops\r\n331 go\r\n"},
      {"multi-line FEAT", "211-Features:\r\n REST STREAM\r\n211 End\r\n", FTP_CMD_FEAT, 0, 211, "End", ""},
      {"short and non-digit lines", "ab\r\nxyz ok\r\n250 ok\r\n", FTP_CMD_CWD, 0, 250, "ok", ""},
      {"226 before 227 under PASV", "226 done\r\n227 Entering (1,2,3,4,5,6)\r\n", FTP_CMD_PASV, 0, 227,
       "Entering (1,2,3,4,5,6)", ""},
      {"226 alone under PASV", "226 done\r\n", FTP_CMD_PASV, 0, 226, "done", ""},
      {"226 before 227 under RETR", "226 done\r\n227 x\r\n", FTP_CMD_RETR, 0, 226, "done", ""},
      {"empty", "", FTP_CMD_USER, FTP_ERR_REPLY_INCOMPLETE, 0, "", ""},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buf(c.buffer.begin(), c.buffer.end());
    buf.push_back(0);
    uint32_t len = uint32_t(c.buffer.size());
    ftp_reply_line line{};
    EXPECT_EQ(c.rc, ftp_pipe_parse_response(buf.data(), &len, c.command, &line));
    if (c.rc == 0) {
      EXPECT_EQ(c.code, line.code);
      EXPECT_EQ(c.text, std::string(buf.data() + line.text_at, line.text_len));
      EXPECT_LE(line.line_end, len);
      if (!c.left.empty()) {
        EXPECT_EQ(c.left, std::string(buf.data(), len));
      }
    } else {
      EXPECT_EQ(c.left, std::string(buf.data(), len));
    }
  }
}

TEST(FtpReply, PasvGivesTheHostTextAndThePort) {
  struct Case {
    std::string text;
    int rc;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {"Entering Passive Mode (192,168,1,2,19,137).", 0, "192.168.1.2", 5001},
      {"=(127,0,0,1,0,21)", 0, "127.0.0.1", 21},
      {"Entering Passive Mode.", FTP_ERR_BAD_PASV, "", 0},
      {"(1,2,3,4,5)", FTP_ERR_BAD_PASV, "", 0},
      {"(1,2,3,4,5,6,7)", FTP_ERR_BAD_PASV, "", 0},
      {"(1,2,3,4,5,6", FTP_ERR_BAD_PASV, "", 0},
      {"(1,2,3,4,x,6)", FTP_ERR_BAD_PASV, "", 0},
      {"(1,2,3,4,256,6)", FTP_ERR_BAD_PASV, "", 0},
      {"(1,,3,4,5,6)", FTP_ERR_BAD_PASV, "", 0},
      {"(" + std::string(130, '1') + ",2,3,4,5,6)", FTP_ERR_PASV_TOO_LONG, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char host[128] = {};
    uint16_t port = 0;
    EXPECT_EQ(c.rc, ftp_parse_pasv(c.text.data(), uint32_t(c.text.size()), host, sizeof host, &port));
    if (c.rc == 0) {
      EXPECT_EQ(c.host, host);
      EXPECT_EQ(c.port, port);
    }
  }
}

TEST(FtpReply, SizesAreDigitsWithoutOverflow) {
  struct Case {
    std::string text;
    int rc;
    uint64_t size;
  };
  const Case size_cases[] = {
      {"3145728", 0, 3145728},
      {" 31 45728 ", 0, 3145728},
      {"12a4", FTP_ERR_SIZE_NOT_NUMBER, 0},
      {"", FTP_ERR_SIZE_NOT_NUMBER, 0},
      {"18446744073709551615", 0, ~uint64_t{0}},
      {"18446744073709551616", FTP_ERR_SIZE_NOT_NUMBER, 0},
      {"99999999999999999999", FTP_ERR_SIZE_NOT_NUMBER, 0},
  };
  for (const Case& c : size_cases) {
    SCOPED_TRACE(c.text);
    uint64_t size = 0;
    EXPECT_EQ(c.rc, ftp_parse_size_reply(c.text.data(), uint32_t(c.text.size()), &size));
    if (c.rc == 0) {
      EXPECT_EQ(c.size, size);
    }
  }
  const Case opening_cases[] = {
      {"Opening BINARY mode data connection for a.bin (3145728 bytes).", 0, 3145728},
      {"Opening (x) for (12 bytes)", 0, 12},
      {"Opening for a.bin.", FTP_ERR_FILE_SIZE, 0},
      {"Opening ( bytes)", FTP_ERR_FILE_SIZE, 0},
      {"Opening (123456789012345678901 bytes)", FTP_ERR_FILE_SIZE, 0},
      {"Opening (99999999999999999999 bytes)", FTP_ERR_FILE_SIZE, 0},
      {"Opening (12k bytes)", FTP_ERR_FILE_SIZE, 0},
  };
  for (const Case& c : opening_cases) {
    SCOPED_TRACE(c.text);
    uint64_t size = 0;
    EXPECT_EQ(c.rc, ftp_parse_150_size(c.text.data(), uint32_t(c.text.size()), &size));
    if (c.rc == 0) {
      EXPECT_EQ(c.size, size);
    }
  }
}

// --- pipes on a running frame ---------------------------------------------------------

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, 0);
  for (char& c : s) c = char(gen());
  return s;
}

class FtpPipe : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    ASSERT_EQ(0, init_range_module());
    ASSERT_TRUE(on_frame([] { ASSERT_EQ(0, init_ftp_pipe_module()); }));
    ASSERT_TRUE(std::filesystem::create_directories(dir_.file("root/files")));
    small_ = random_bytes(100000, 11);
    big_ = random_bytes(3u << 20, 12);
    ASSERT_TRUE(kxtest::write_file(dir_.file("root/files/a.bin"), small_));
    ASSERT_TRUE(kxtest::write_file(dir_.file("root/files/big.bin"), big_));
  }
  void TearDown() override {
    drop_all();
    EXPECT_TRUE(on_frame([] { uninit_ftp_pipe_module(); }));
    ProxyTest::TearDown();
    uninit_range_module();
  }

 public:
  void drop_all() {
    if (!is_asyn_frame_running()) return;
    EXPECT_TRUE(on_frame([this] {
      for (auto& entry : pipes_) ftp_pipe_close(entry.first);
    }));
    EXPECT_TRUE(kxtest::wait_until([] {
      uint32_t n = 1;
      EXPECT_TRUE(on_frame([&] { n = ftp_pipe_count(); }));
      return n == 0;
    }));
    EXPECT_TRUE(on_frame([this] {
      for (auto& entry : pipes_) ftp_resource_destroy(&entry.second);
    }));
    pipes_.clear();
  }

 protected:
  bool start_pyftpd(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--root", dir_.file("root"), "--log", log_path(),
                                     "--user", "bob:secret:" + dir_.file("root"), "--time-limit", "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    const bool ok = server_.start("ftp_pyftpd.py", args, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  bool start_origin(std::vector<std::string> faults) {
    std::vector<std::string> args = {"--root", dir_.file("root"), "--log", log_path(), "--time-limit", "120"};
    args.insert(args.end(), faults.begin(), faults.end());
    std::string error;
    const bool ok = server_.start("ftp_origin.py", args, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  std::string url(const std::string& path, const std::string& login = "") {
    return "ftp://" + login + "127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  std::string log_path() { return dir_.file("commands.log"); }
  // The commands logged since the last mark.
  std::vector<std::string> commands() {
    std::ifstream in(log_path());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (mark_ >= lines.size()) return {};
    return std::vector<std::string>(lines.begin() + long(mark_), lines.end());
  }
  void mark() {
    mark_ = 0;
    mark_ = commands().size();
  }
  bool logged(const std::string& line) {
    return kxtest::wait_until([&] {
      const auto all = commands();
      return std::find(all.begin(), all.end(), line) != all.end();
    });
  }

  data_pipe* pipe_for(FakeOwner& owner, const std::string& u, uint32_t origin = 1) {
    data_pipe* pipe = nullptr;
    EXPECT_TRUE(on_frame([&] {
      ftp_resource* res = nullptr;
      int rc = ftp_resource_create(u.data(), uint32_t(u.size()), origin, &res);
      EXPECT_EQ(0, rc) << u;
      if (rc == 0) rc = ftp_pipe_create(owner.interface(), res, &pipe);
      if (res && pipe) {
        pipes_.push_back({pipe, res});
      } else if (res) {
        ftp_resource_destroy(&res);
      }
    }));
    return pipe;
  }
  ftp_data_pipe* ftp(data_pipe* p) { return reinterpret_cast<ftp_data_pipe*>(p); }
  int open(data_pipe* pipe) {
    int rc = -1;
    EXPECT_TRUE(on_frame([&] { rc = ftp_pipe_open(pipe); }));
    return rc;
  }
  int change(data_pipe* pipe, kx_range r) {
    int rc = -1;
    EXPECT_TRUE(on_frame([&] { rc = ftp_pipe_change_ranges(pipe, &r); }));
    return rc;
  }
  uint32_t failure(data_pipe* pipe) {
    uint32_t code = 0;
    EXPECT_TRUE(on_frame([&] { code = pipe->_state == PIPE_STATE_FAILED ? ftp(pipe)->_last_error : 0; }));
    return code;
  }
  // Waits for the log-in to end (the owner is told there is nothing to do).
  ::testing::AssertionResult logged_in(data_pipe* pipe, FakeOwner& owner) {
    const bool ok = kxtest::wait_until([&] {
      bool done = false;
      EXPECT_TRUE(on_frame([&] { done = owner.finish_calls > 0 || pipe->_state == PIPE_STATE_FAILED; }));
      return done;
    });
    if (!ok) return ::testing::AssertionFailure() << "no log-in";
    if (const uint32_t code = failure(pipe)) return ::testing::AssertionFailure() << "failed: " << code;
    return ::testing::AssertionSuccess();
  }
  // Waits until the owner holds `units` buffers (or the pipe failed).
  ::testing::AssertionResult got(data_pipe* pipe, FakeOwner& owner, size_t units) {
    const bool ok = kxtest::wait_until([&] {
      bool done = false;
      EXPECT_TRUE(on_frame([&] { done = owner.puts.size() >= units || pipe->_state == PIPE_STATE_FAILED; }));
      return done;
    });
    if (!ok) return ::testing::AssertionFailure() << "only " << owner.puts.size() << " buffers";
    if (const uint32_t code = failure(pipe)) return ::testing::AssertionFailure() << "failed: " << code;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult fails_with(data_pipe* pipe, uint32_t code) {
    kxtest::wait_until([&] { return failure(pipe) != 0; });
    const uint32_t got_code = failure(pipe);
    if (got_code == code) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failure " << got_code << ", wanted " << code;
  }
  // A logged-in pipe on units 0-1 whose owner has refused it one buffer.
  data_pipe* refused_a_buffer(FakeOwner& owner) {
    owner.buffer_limit = 0;
    data_pipe* pipe = pipe_for(owner, url("/files/a.bin"));
    EXPECT_EQ(0, open(pipe));
    EXPECT_TRUE(logged_in(pipe, owner));
    EXPECT_EQ(0, change(pipe, {0, 2}));
    EXPECT_TRUE(kxtest::wait_until([&] { return refusals(owner) == 1; }));
    return pipe;
  }
  uint32_t refusals(const FakeOwner& owner) {
    uint32_t n = 0;
    EXPECT_TRUE(on_frame([&] { n = owner.get_buffer_refusals; }));
    return n;
  }
  // What the owner holds at its units' places equals the source there.
  static ::testing::AssertionResult matches(const FakeOwner& owner, const std::string& source) {
    for (const PutCall& c : owner.puts) {
      const uint64_t at = uint64_t(c.range._index) * kUnit;
      if (at + c.data.size() > source.size() || source.compare(at, c.data.size(), c.data) != 0) {
        return ::testing::AssertionFailure() << "unit " << c.range._index << " differs";
      }
    }
    return ::testing::AssertionSuccess();
  }

  kxtest::TempDir dir_;
  kxtest::StandIn server_;
  std::string small_;
  std::string big_;
  std::vector<std::pair<data_pipe*, ftp_resource*>> pipes_;
  size_t mark_ = 0;
};

struct Dropper {
  explicit Dropper(FtpPipe* t) : test(t) {}
  ~Dropper() { test->drop_all(); }
  FtpPipe* test;
};

TEST_F(FtpPipe, ResourcesRefuseBadUrlsAndArgumentsThatCarryLineEnds) {
  const std::pair<std::string, int> cases[] = {
      {"ftp://127.0.0.1/files/a.bin", 0},
      {"ftp://user:pw@127.0.0.1:2121/a.bin", 0},
      {"http://127.0.0.1/files/a.bin", FTP_ERR_BAD_URL},
      {"ftp://127.0.0.1/files/", FTP_ERR_BAD_URL},
      {"ftp://127.0.0.1/files/a.bin?x=1", FTP_ERR_BAD_URL},
      {"ftp://127.0.0.1/files/a%0D%0ADELE%20x.bin", FTP_ERR_BAD_URL},
      {"ftp://127.0.0.1/di%0Ar/a.bin", FTP_ERR_BAD_URL},
      {"ftp://us%0D%0Aer:pw@127.0.0.1/a.bin", FTP_ERR_BAD_URL},
      {"ftp://user:p%0Aw@127.0.0.1/a.bin", FTP_ERR_BAD_URL},
      {"ftp://127.0.0.1/" + std::string(600, 'a') + ".bin", FTP_ERR_BAD_URL},
  };
  ASSERT_TRUE(on_frame([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.first);
      ftp_resource* res = nullptr;
      EXPECT_EQ(c.second, ftp_resource_create(c.first.data(), uint32_t(c.first.size()), 1, &res)) << c.first;
      if (!res) continue;
      EXPECT_EQ(RESOURCE_TYPE_FTP, res->_base._type);
      EXPECT_EQ(FTP_ORIGIN_LEVEL, get_resource_level(&res->_base));
      EXPECT_EQ(c.first.find(":2121") != std::string::npos ? 2121u : 21u, res->_url.port);
      char name[64] = {};
      EXPECT_EQ(1, ftp_resource_get_file_name(res, name, sizeof name, 0));
      EXPECT_STREQ("a.bin", name);
      EXPECT_EQ(0, ftp_resource_destroy(&res));
    }
    ftp_resource* none = nullptr;
    EXPECT_EQ(FTP_ERR_NO_HOST, ftp_resource_destroy(&none));
  }));
}

// Anonymous and user log-ins, then a range at unit 0: no REST, the data
// connection right after the 227.
TEST_F(FtpPipe, LogsInAnonymouslyOrAsAUserAndFetchesFromUnitZeroWithoutRest) {
  ASSERT_TRUE(start_pyftpd());
  for (const std::string login : {"", "bob:secret@"}) {
    SCOPED_TRACE(login.empty() ? "anonymous" : login);
    mark();
    FakeOwner owner;
    Dropper drop(this);
    data_pipe* pipe = pipe_for(owner, url("/files/a.bin", login));
    ASSERT_EQ(0, open(pipe));
    ASSERT_TRUE(logged_in(pipe, owner));
    // The whole file, asked for before its size is known.
    const uint32_t units = compute_unit_num(small_.size());
    ASSERT_EQ(0, change(pipe, {0, 0xFFFFFFFFu}));
    ASSERT_TRUE(got(pipe, owner, units));
    EXPECT_TRUE(matches(owner, small_));
    EXPECT_EQ(small_.size(), owner.file_size);
    ASSERT_TRUE(kxtest::wait_until([&] {
      int32_t state = 0;
      EXPECT_TRUE(on_frame([&] { state = ftp(pipe)->_ctrl_state; }));
      return state == FTP_CTRL_FINISHED || state == FTP_CTRL_FAILED;
    }));
    EXPECT_EQ(0u, failure(pipe));
    EXPECT_EQ(units, owner.puts.size());
    ASSERT_TRUE(logged("RETR a.bin"));
    const std::vector<std::string> expected = {
        login.empty() ? "USER anonymous" : "USER bob",
        login.empty() ? std::string("PASS ") + FTP_DEFAULT_ANONYMOUS_PASSWORD : "PASS secret",
        "FEAT", "CWD files", "TYPE I", "MDTM a.bin", "SIZE a.bin", "PASV", "RETR a.bin"};
    const std::vector<std::string> seen = commands();
    ASSERT_GE(seen.size(), expected.size());
    EXPECT_EQ(expected, std::vector<std::string>(seen.begin(), seen.begin() + long(expected.size())));
  }
}

TEST_F(FtpPipe, ThreeRangesOfABigFileEqualTheSource) {
  ASSERT_TRUE(start_pyftpd());
  FakeOwner owner;
  Dropper drop(this);
  owner.keep_data = false;
  ASSERT_TRUE(owner.write_into(dir_.file("out.bin")));
  data_pipe* pipe = pipe_for(owner, url("/files/big.bin"));
  ASSERT_EQ(0, open(pipe));
  ASSERT_TRUE(logged_in(pipe, owner));
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(0, change(pipe, {i * 64, 64}));
    ASSERT_TRUE(got(pipe, owner, (i + 1) * 64));
  }
  EXPECT_TRUE(kxtest::read_file(dir_.file("out.bin")) == big_);
  EXPECT_TRUE(logged("REST 1048576"));
  EXPECT_TRUE(logged("REST 2097152"));
}

TEST_F(FtpPipe, ARangeAtUnitThreeRestartsAt49152) {
  ASSERT_TRUE(start_pyftpd());
  FakeOwner owner;
  Dropper drop(this);
  data_pipe* pipe = pipe_for(owner, url("/files/big.bin"));
  ASSERT_EQ(0, open(pipe));
  ASSERT_TRUE(logged_in(pipe, owner));
  ASSERT_EQ(0, change(pipe, {3, 2}));
  ASSERT_TRUE(got(pipe, owner, 2));
  EXPECT_EQ(3u, owner.puts[0].range._index);
  EXPECT_EQ(4u, owner.puts[1].range._index);
  EXPECT_TRUE(matches(owner, big_));
  EXPECT_TRUE(logged("REST 49152"));
}

// The owner moves the pipe elsewhere in the middle of a transfer.
struct Mover {
  static Mover*& current() {
    static Mover* m = nullptr;
    return m;
  }
  decltype(pipe_function_table::put_data) original = nullptr;
  size_t after = 0;
  kx_range to{};
  size_t calls = 0;
  static int put(data_pipe* p, const kx_range* range, char** buffer, uint32_t len, uint32_t cap, resource* src) {
    Mover* m = current();
    const int rc = m->original(p, range, buffer, len, cap, src);
    if (++m->calls == m->after) {
      EXPECT_EQ(0, ftp_pipe_change_ranges(p, &m->to));
    }
    return rc;
  }
};

TEST_F(FtpPipe, ARangeSwitchMidTransferGoesThroughAborOrThroughQuitAndANewLogIn) {
  for (const bool abor : {true, false}) {
    SCOPED_TRACE(abor ? "ABOR" : "QUIT");
    server_.stop();
    mark();
    ASSERT_TRUE(abor ? start_pyftpd() : start_pyftpd({"--no-abor"}));
    FakeOwner owner;
    Dropper drop(this);
    Mover mover;
    mover.original = owner.table()->put_data;
    mover.after = 4;
    mover.to = {150, 10};
    Mover::current() = &mover;
    owner.table()->put_data = Mover::put;
    data_pipe* pipe = pipe_for(owner, url("/files/big.bin"));
    ASSERT_EQ(0, open(pipe));
    ASSERT_TRUE(logged_in(pipe, owner));
    ASSERT_EQ(0, change(pipe, {0, 192}));
    ASSERT_TRUE(got(pipe, owner, 14));
    EXPECT_TRUE(matches(owner, big_));
    EXPECT_EQ(150u, owner.puts[4].range._index);
    EXPECT_EQ(159u, owner.puts[13].range._index);
    EXPECT_TRUE(logged("ABOR"));
    EXPECT_TRUE(logged("REST 2457600"));
    if (!abor) {
      EXPECT_TRUE(logged("QUIT"));
      const auto seen = commands();
      EXPECT_EQ(2, std::count(seen.begin(), seen.end(), "USER anonymous"));
    }
    owner.table()->put_data = mover.original;
    Mover::current() = nullptr;
  }
}

// Replies and faults the pipe sees through: the file still arrives whole.
TEST_F(FtpPipe, SeesThroughOddButValidServers) {
  const std::vector<std::vector<std::string>> faults = {
      {"--split"},   {"--line-451"}, {"--pasv-host", "127.0.0.2"}, {"--feat-502"},           {"--mdtm-502"},
      {"--no-size"}, {"--rest-502"}, {"--answer-500", "FEAT"},     {"--answer-500", "MDTM"}, {"--answer-500", "SIZE"}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault[0] + (fault.size() > 1 ? " " + fault[1] : ""));
    server_.stop();
    mark();
    ASSERT_TRUE(start_origin(fault));
    FakeOwner owner;
    Dropper drop(this);
    data_pipe* pipe = pipe_for(owner, url("/files/a.bin"));
    ASSERT_EQ(0, open(pipe));
    ASSERT_TRUE(logged_in(pipe, owner));
    const uint32_t units = compute_unit_num(small_.size());
    ASSERT_EQ(0, change(pipe, {0, units}));
    ASSERT_TRUE(got(pipe, owner, units));
    EXPECT_TRUE(matches(owner, small_));
    EXPECT_EQ(small_.size(), owner.file_size);
    const auto seen = commands();
    EXPECT_EQ(0, std::count_if(seen.begin(), seen.end(), [](const std::string& l) { return l.rfind("REST", 0) == 0; }));
  }
}

TEST_F(FtpPipe, WithoutRestInFeatARangeAwayFromUnitZeroIsRefused) {
  ASSERT_TRUE(start_origin({"--no-rest-feat"}));
  FakeOwner owner;
  Dropper drop(this);
  data_pipe* pipe = pipe_for(owner, url("/files/big.bin"));
  ASSERT_EQ(0, open(pipe));
  ASSERT_TRUE(logged_in(pipe, owner));
  EXPECT_EQ(FTP_ERR_NO_REST, change(pipe, {3, 2}));
  EXPECT_EQ(0, change(pipe, {0, 2}));
  EXPECT_TRUE(got(pipe, owner, 2));
}

TEST_F(FtpPipe, ACwdRefusedWithADirectoryInItsTextIsTriedThereOnce) {
  ASSERT_TRUE(start_origin({"--cwd-550-dir", "/files/"}));
  FakeOwner owner;
  Dropper drop(this);
  data_pipe* pipe = pipe_for(owner, url("/elsewhere/a.bin"));
  ASSERT_EQ(0, open(pipe));
  ASSERT_TRUE(logged_in(pipe, owner));
  ASSERT_EQ(0, change(pipe, {0, 1}));
  ASSERT_TRUE(got(pipe, owner, 1));
  EXPECT_TRUE(matches(owner, small_));
  const auto seen = commands();
  const auto cwd = std::find(seen.begin(), seen.end(), "CWD elsewhere");
  ASSERT_NE(seen.end(), cwd);
  ASSERT_NE(seen.end(), cwd + 1);
  EXPECT_EQ("CWD files", *(cwd + 1));
}

TEST_F(FtpPipe, ServersThatAnswerWrongEndThePipe) {
  const std::pair<std::vector<std::string>, uint32_t> cases[] = {
      {{"--size-letter"}, FTP_ERR_SIZE_NOT_NUMBER},
      {{"--pasv-bad"}, FTP_ERR_BAD_PASV},
      {{"--cwd-550-dir", "/nowhere/"}, FTP_ERR_CWD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first[0]);
    server_.stop();
    ASSERT_TRUE(start_origin(c.first));
    FakeOwner owner;
    Dropper drop(this);
    data_pipe* pipe = pipe_for(owner, url("/files/a.bin"));
    ASSERT_EQ(0, open(pipe));
    ASSERT_TRUE(logged_in(pipe, owner));
    ASSERT_EQ(0, change(pipe, {0, 1}));
    EXPECT_TRUE(fails_with(pipe, c.second));
    EXPECT_TRUE(owner.puts.empty());
  }
}

// A server answering 331 to everything gets one PASS: the log-in is refused.
TEST_F(FtpPipe, ALogInAnsweredWith331ToEverythingEndsAfterOnePass) {
  ASSERT_TRUE(start_origin({"--always-331"}));
  FakeOwner owner;
  Dropper drop(this);
  data_pipe* pipe = pipe_for(owner, url("/files/a.bin"));
  ASSERT_EQ(0, open(pipe));
  EXPECT_TRUE(fails_with(pipe, FTP_ERR_LOGIN));
  const std::vector<std::string> expected = {"USER anonymous", std::string("PASS ") + FTP_DEFAULT_ANONYMOUS_PASSWORD};
  EXPECT_EQ(expected, commands());
}

// The owner busy with the size (6160): the same size again after 1,000 ms,
// then PASV.
TEST_F(FtpPipe, AnOwnerBusyWithTheSizeIsAskedAgainAfterASecond) {
  ASSERT_TRUE(start_origin({}));
  FakeOwner owner;
  Dropper drop(this);
  owner.size_busy = true;
  data_pipe* pipe = pipe_for(owner, url("/files/a.bin"));
  ASSERT_EQ(0, open(pipe));
  ASSERT_TRUE(logged_in(pipe, owner));
  ASSERT_EQ(0, change(pipe, {0, 1}));
  ASSERT_TRUE(logged("SIZE a.bin"));
  ASSERT_TRUE(kxtest::wait_until([&] {
    uint32_t calls = 0;
    EXPECT_TRUE(on_frame([&] { calls = owner.set_size_calls; }));
    return calls == 1;
  }));
  kx_clock_advance(999);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(on_frame([] {}));
  auto seen = commands();
  EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), "PASV"));
  ASSERT_TRUE(on_frame([&] { owner.size_busy = false; }));
  kx_clock_advance(1);
  ASSERT_TRUE(logged("PASV"));
  ASSERT_TRUE(got(pipe, owner, 1));
  EXPECT_EQ(2u, owner.set_size_calls);
  EXPECT_EQ(small_.size(), owner.file_size);
}

// An owner without a buffer: asked again after the wait of a pipe at speed
// 0 (300 ms), then the data flows.
TEST_F(FtpPipe, WaitsForABufferAndAsksAgainOnTheClock) {
  ASSERT_TRUE(start_origin({}));
  FakeOwner owner;
  Dropper drop(this);
  data_pipe* pipe = refused_a_buffer(owner);
  ASSERT_FALSE(HasFailure());
  kx_clock_advance(299);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(on_frame([] {}));
  EXPECT_EQ(1u, refusals(owner));
  kx_clock_advance(1);
  ASSERT_TRUE(kxtest::wait_until([&] { return refusals(owner) == 2; }));
  ASSERT_TRUE(on_frame([&] { owner.buffer_limit = 64; }));
  kx_clock_advance(300);
  ASSERT_TRUE(got(pipe, owner, 2));
  EXPECT_TRUE(matches(owner, small_));
}

// Reads take several units at once when the ranges go on: what passes the
// owner's buffer waits for the next ones, through an owner that runs out of
// buffers between them, and every unit lands in order with its own bytes.
TEST_F(FtpPipe, BytesReadPastABufferWaitForTheNextOnes) {
  ASSERT_TRUE(start_pyftpd());
  FakeOwner owner;
  Dropper drop(this);
  owner.lend_budget = 2;
  data_pipe* pipe = pipe_for(owner, url("/files/big.bin"));
  ASSERT_EQ(0, open(pipe));
  ASSERT_TRUE(logged_in(pipe, owner));
  ASSERT_EQ(0, change(pipe, {0, 64}));
  ASSERT_TRUE(kxtest::wait_until([&] { return refusals(owner) >= 1; }));
  ASSERT_TRUE(on_frame([&] {
    owner.lend_budget = 0xFFFFFFFFu;
    ftp_pipe_notify_buffer_released();
  }));
  ASSERT_TRUE(got(pipe, owner, 64));
  ASSERT_EQ(64u, owner.puts.size());
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(i, owner.puts[i].range._index);
  EXPECT_TRUE(matches(owner, big_));
}

// A transfer that ends short of the range: the whole units before the cut
// reach the owner, the broken one does not, and the pipe fails.
TEST_F(FtpPipe, ATransferCutShortDeliversItsWholeUnitsAndFails) {
  ASSERT_TRUE(start_origin({"--data-cut", "40000"}));
  FakeOwner owner;
  Dropper drop(this);
  data_pipe* pipe = pipe_for(owner, url("/files/a.bin"));
  ASSERT_EQ(0, open(pipe));
  ASSERT_TRUE(logged_in(pipe, owner));
  ASSERT_EQ(0, change(pipe, {0, 7}));
  ASSERT_TRUE(kxtest::wait_until([&] { return failure(pipe) != 0; }));
  ASSERT_TRUE(on_frame([] {}));
  EXPECT_EQ(2u, owner.puts.size());
  EXPECT_TRUE(matches(owner, small_));
}

// A buffer given back ends the wait at once; the wait's timer, still
// running, then finds nothing to do.
TEST_F(FtpPipe, ABufferGivenBackEndsTheWaitAtOnce) {
  ASSERT_TRUE(start_origin({}));
  FakeOwner owner;
  Dropper drop(this);
  data_pipe* pipe = refused_a_buffer(owner);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(on_frame([&] {
    owner.buffer_limit = 64;
    ftp_pipe_notify_buffer_released();
  }));
  ASSERT_TRUE(got(pipe, owner, 2));
  kx_clock_advance(300);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(on_frame([] {}));
  EXPECT_EQ(1u, refusals(owner));
  EXPECT_EQ(0u, failure(pipe));
  EXPECT_EQ(2u, owner.puts.size());
  EXPECT_TRUE(matches(owner, small_));
}

// SIZE answers 100,000 bytes short and the 150 of a whole-file transfer
// tells the truth: a later log-in to the same server, whose SIZE is as short
// as before, must not shrink the file back.
TEST_F(FtpPipe, ASizeThatATransferContradictedIsNotTakenAgain) {
  ASSERT_TRUE(start_origin({"--size-short", "100000"}));
  FakeOwner owner;
  Dropper drop(this);
  owner.keep_data = false;
  data_pipe* first = pipe_for(owner, url("/files/big.bin"));
  ASSERT_EQ(0, open(first));
  ASSERT_TRUE(logged_in(first, owner));
  ASSERT_EQ(0, change(first, {0, 0xFFFFFFFFu}));
  const auto owner_size = [&] {
    uint64_t size = 0;
    EXPECT_TRUE(on_frame([&] { size = owner.file_size; }));
    return size;
  };
  ASSERT_TRUE(kxtest::wait_until([&] { return owner_size() == big_.size(); })) << owner_size();
  data_pipe* second = nullptr;
  ASSERT_TRUE(on_frame([&] {
    ASSERT_EQ(0, ftp_pipe_create(owner.interface(), ftp(first)->_res, &second));
    pipes_.push_back({second, nullptr});  // the resource goes with the first
  }));
  mark();
  ASSERT_EQ(0, open(second));
  ASSERT_EQ(0, change(second, {100, 2}));
  ASSERT_TRUE(logged("REST 1638400"));
  EXPECT_EQ(0u, failure(second));
  EXPECT_EQ(big_.size(), owner_size());
}

// A transfer whose data port stays silent closes cleanly, its buffer back.
TEST_F(FtpPipe, ClosingDuringASilentTransferFreesEverything) {
  ASSERT_TRUE(start_origin({"--silent-data"}));
  FakeOwner owner;
  data_pipe* pipe = pipe_for(owner, url("/files/a.bin"));
  ASSERT_EQ(0, open(pipe));
  ASSERT_TRUE(logged_in(pipe, owner));
  ASSERT_EQ(0, change(pipe, {0, 2}));
  ASSERT_TRUE(logged("RETR a.bin"));
  ASSERT_TRUE(kxtest::wait_until([&] {
    size_t out = 0;
    EXPECT_TRUE(on_frame([&] { out = owner.buffers_out(); }));
    return out == 1;
  }));
  drop_all();
  EXPECT_EQ(0u, owner.buffers_out());
}

// The engine's stop closes a pipe and stops the module at once: the close's
// cancelled operations never come back. The pipe still goes whole, and the
// buffer it held goes back to its owner.
TEST_F(FtpPipe, AStopBeforeTheCloseCompletesFreesThePipeAndItsBuffer) {
  ASSERT_TRUE(start_origin({"--silent-data"}));
  // A frame of this test's own, whose stop does what the engine's does.
  ASSERT_TRUE(on_frame([] { uninit_ftp_pipe_module(); }));
  stop_asyn_frame();
  static data_pipe* closing = nullptr;
  const auto start = [](void*) {
    const int rc = init_socket_proxy_module();
    return rc ? rc : init_ftp_pipe_module();
  };
  const auto stop = [](void*) {
    ftp_pipe_close(closing);
    uninit_ftp_pipe_module();
    return uninit_socket_proxy_module();
  };
  ASSERT_EQ(0, start_asyn_frame(start, nullptr, stop, nullptr));
  FakeOwner owner;
  closing = pipe_for(owner, url("/files/a.bin"));
  pipes_.clear();  // the stop frees them
  ASSERT_EQ(0, open(closing));
  ASSERT_TRUE(logged_in(closing, owner));
  ASSERT_EQ(0, change(closing, {0, 2}));
  ASSERT_TRUE(logged("RETR a.bin"));
  ASSERT_TRUE(kxtest::wait_until([&] {
    size_t out = 0;
    EXPECT_TRUE(on_frame([&] { out = owner.buffers_out(); }));
    return out == 1;
  }));
  stop_asyn_frame();
  EXPECT_EQ(0u, owner.buffers_out());
  // The fixture's frame again, for its tear-down.
  ASSERT_EQ(0, start_asyn_frame([](void*) { return init_socket_proxy_module(); }, nullptr,
                                [](void*) { return uninit_socket_proxy_module(); }, nullptr));
  ASSERT_TRUE(on_frame([] { ASSERT_EQ(0, init_ftp_pipe_module()); }));
}

}  // namespace
}  // namespace enginetest
