// The torrent parser against seeds made by mktorrent (with aria2c,
// transmission-show and Python's hashlib as oracles) and seeds crafted by
// torrent_seeds.py.
#include "evm/em_torrent_parser/em_torrent_parser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/command.h"
#include "testing/support/temp_dir.h"

namespace {

// KX_SOURCE_ROOT is pasted in front as a string literal, so the build has to define it as one.
std::string source(const std::string& relative) { return std::string(KX_SOURCE_ROOT) + "/" + relative; }

std::string hex(const uint8_t* bytes, size_t n) { return kxtest::to_hex(bytes, n); }

// Holds one call of em_tp_get_seed_info for the length of a scope: the constructor keeps the
// return code and the info, the destructor releases it. After a failed call the release is made
// with the null info the failure tests expect. The accessors read through info without a check, so
// a test must assert rc == 0 before using them. Don't copy a Seed: both copies would release the
// same pointer.
struct Seed {
  int rc = -99;
  tp_seed_info* info = nullptr;
  Seed(const std::string& path, uint32_t mode) { rc = em_tp_get_seed_info(path.c_str(), mode, &info); }
  ~Seed() { em_tp_release_seed_info(info); }
  // Built from the pointer and the length, so a NUL byte inside the title would reach the
  // comparison instead of ending it early.
  std::string title() const { return std::string(info->title, info->title_length); }
  // i is not checked against file_count; tests assert the count before they index.
  std::string path(uint32_t i) const { return std::string(info->files[i].path, info->files[i].path_length); }
  std::string name(uint32_t i) const { return std::string(info->files[i].name, info->files[i].name_length); }
};

// The seeds are made once for the whole suite and shared through the static members, while the
// module is started and stopped around each test. Tests therefore must not change the generated
// seeds; the one that needs an extra file adds it to the directory under its own name and removes
// it again.
class TorrentParser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kxtest::TempDir;
    // The script both writes the .torrent files and prints a name and a hash for each. With stderr
    // joined to its output, a failing run leaves its message in maker_output_, where SetUp can
    // show it.
    maker_output_ = kxtest::run_command("/usr/bin/python3 " + source("evm/tests/torrent_seeds.py") + " make " +
                                            dir_->path() + " 2>&1",
                                        &maker_status_);
    std::istringstream in(maker_output_);
    // The output is read as pairs of words split at white space: "album" followed by its hash
    // becomes hashes_["album"]. The test names its seeds by the same words, through seed().
    std::string name, hash;
    while (in >> name >> hash) hashes_[name] = hash;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body. The script's outcome is checked here
    // rather than in SetUpTestSuite, so that each test reports the script's own output and not a
    // puzzling parser error.
    ASSERT_EQ(em_init_tp_module(), 0);
    ASSERT_EQ(maker_status_, 0) << "torrent_seeds.py: " << maker_output_;
    ASSERT_FALSE(hashes_.empty()) << "torrent_seeds.py made nothing";
  }
  // Also runs after Failures, which has already stopped the module itself, so a second stop in a
  // row has to be harmless.
  void TearDown() override { em_uninit_tp_module(); }
  // Only builds the path. A name the script made no file for gives a path that doesn't exist.
  static std::string seed(const std::string& name) { return dir_->file(name + ".torrent"); }

  static kxtest::TempDir* dir_;
  static std::map<std::string, std::string> hashes_;
  static std::string maker_output_;
  static int maker_status_;
};
std::string TorrentParser::maker_output_;
// Starts as a failure, so that SetUp refuses to go on unless the script has really run and
// returned 0.
int TorrentParser::maker_status_ = -1;
kxtest::TempDir* TorrentParser::dir_ = nullptr;
std::map<std::string, std::string> TorrentParser::hashes_;

// A seed with several files. The title is the first part of every path, the path ends in a slash
// and the file name is kept apart from it. Offsets run on through the files: a.mp3 has 6 bytes at
// 0, so b.txt starts at 6 and the total of 16 leaves it 10.
TEST_F(TorrentParser, AlbumExample) {
  Seed s(seed("album"), 2);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(s.title(), "Album");
  ASSERT_EQ(s.info->file_count, 2u);
  EXPECT_EQ(s.info->total_size, 16u);
  EXPECT_EQ(hex(s.info->info_hash, 20), hashes_["album"]);
  EXPECT_EQ(s.path(0), "Album/CD1/");
  EXPECT_EQ(s.name(0), "a.mp3");
  EXPECT_EQ(s.info->files[0].offset, 0u);
  EXPECT_EQ(s.info->files[0].size, 6u);
  EXPECT_EQ(s.path(1), "Album/");
  EXPECT_EQ(s.name(1), "b.txt");
  EXPECT_EQ(s.info->files[1].offset, 6u);
  EXPECT_EQ(s.info->files[1].index, 1u);
}

// With a single file the path is empty, the name equals the title, and the file's size is the
// total.
TEST_F(TorrentParser, SingleFileAndHashOverTheBytesAsStored) {
  for (const char* name : {"unsorted", "gbk_plain"}) {
    // Mode 0 leaves the names unconverted, so the seeds need no known encoding here.
    Seed s(seed(name), 0);
    ASSERT_EQ(s.rc, 0) << name;
    EXPECT_EQ(hex(s.info->info_hash, 20), hashes_[name]) << name;
    ASSERT_EQ(s.info->file_count, 1u);
    EXPECT_EQ(s.info->files[0].index, 0u);
    EXPECT_EQ(s.name(0), s.title());
    EXPECT_EQ(s.path(0), "");
    EXPECT_EQ(s.info->files[0].offset, 0u);
    EXPECT_EQ(s.info->files[0].size, s.info->total_size);
  }
  // The first of duplicated keys wins; a second root "info" is neither used
  // nor hashed.
  Seed d(seed("duplicate"), 0);
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.title(), "first");
  EXPECT_EQ(d.info->total_size, 7u);
  EXPECT_EQ(hex(d.info->info_hash, 20), hashes_["duplicate"]);
}

TEST_F(TorrentParser, EncodingsAndSwitchModes) {
  // The same text in three encodings, four bytes in GBK and Big5 and six in UTF-8. Byte escapes
  // keep the expectation independent of the encoding of this source file.
  const std::string gbk = "\xD6\xD0\xCE\xC4", big5 = "\xA4\xA4\xA4\xE5", utf8 = "\xE4\xB8\xAD\xE6\x96\x87";
  // In the rows that succeed, mode 0 returns the stored bytes, 1 gives GBK, 2 UTF-8 and 3 Big5.
  // Mode 4 needs UTF-8 names in the seed and otherwise ends with 15375; 6 is out of range. The
  // encoding field tells what the seed is in, not what the title was converted to: gbk_encoding in
  // mode 2 has a UTF-8 title and still reports EM_TP_GBK. GBK to Big5 is refused with 15370 for
  // gbk_encoding but works for gbk_with_utf8.
  struct Case {
    const char* seed;
    uint32_t mode;
    int rc;
    std::string title;
    uint32_t encoding;
  } cases[] = {
      {"gbk_encoding", 0, 0, gbk, EM_TP_GBK},   {"gbk_encoding", 1, 0, gbk, EM_TP_GBK},
      {"gbk_encoding", 2, 0, utf8, EM_TP_GBK},  {"gbk_encoding", 3, 15370, "", 0},
      {"gbk_encoding", 4, 15375, "", 0},        {"gbk_encoding", 5, 0, gbk, EM_TP_GBK},
      {"gbk_encoding", 6, 15368, "", 0},        {"gbk_codepage", 2, 0, utf8, EM_TP_GBK},
      {"gbk_1252", 2, 0, utf8, EM_TP_GBK},      {"gbk_plain", 2, 0, utf8, EM_TP_GBK},
      {"big5_encoding", 0, 0, big5, EM_TP_BIG5}, {"big5_encoding", 1, 15373, "", 0},
      {"big5_encoding", 2, 0, utf8, EM_TP_BIG5}, {"big5_encoding", 3, 0, big5, EM_TP_BIG5},
      {"big5_encoding", 4, 15375, "", 0},       {"big5_codepage", 2, 0, utf8, EM_TP_BIG5},
      {"big5_codepage", 1, 15373, "", 0},       {"gbk_with_utf8", 0, 0, gbk, EM_TP_GBK},
      {"gbk_with_utf8", 1, 0, gbk, EM_TP_GBK},  {"gbk_with_utf8", 2, 0, utf8, EM_TP_GBK},
      {"gbk_with_utf8", 3, 0, big5, EM_TP_GBK}, {"gbk_with_utf8", 4, 0, utf8, EM_TP_GBK},
      {"utf8_encoding", 2, 0, utf8, EM_TP_UTF8}, {"utf8_encoding", 1, 0, gbk, EM_TP_UTF8},
      {"utf8_encoding", 3, 0, big5, EM_TP_UTF8},
  };
  for (const Case& c : cases) {
    Seed s(seed(c.seed), c.mode);
    ASSERT_EQ(s.rc, c.rc) << c.seed << " mode " << c.mode;
    // title() would read through a null info, so a failed case ends after checking that nothing
    // was handed out.
    if (c.rc) {
      EXPECT_EQ(s.info, nullptr);
      continue;
    }
    EXPECT_EQ(s.title(), c.title) << c.seed << " mode " << c.mode;
    EXPECT_EQ(s.info->encoding, c.encoding) << c.seed;
  }
  // Mode 5 follows the default mode.
  ASSERT_EQ(em_tp_set_default_switch_mode(2), 0);
  Seed s(seed("gbk_encoding"), 5);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(s.title(), utf8);
  // A mode that is refused for a seed is refused as a default with the same code.
  EXPECT_EQ(em_tp_set_default_switch_mode(6), 15368);

  // Path components go through the same conversion.
  Seed m(seed("big5_multi"), 2);
  ASSERT_EQ(m.rc, 0);
  EXPECT_EQ(m.path(0), utf8 + "/" + utf8 + "/");
  EXPECT_EQ(m.name(0), utf8 + ".txt");
}

// The title keeps 247 bytes and a NUL follows at index 247, so it can also be read as a C string.
TEST_F(TorrentParser, LongTitleIsCut) {
  Seed s(seed("long_title"), 0);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(s.title(), std::string(247, 't'));
  EXPECT_EQ(s.info->title[247], '\0');
}

TEST_F(TorrentParser, TrackersFromAnnounceAndAnnounceList) {
  // Works on the parse state directly, because these tests read trackers, piece length and piece
  // hashes there. The state belongs to the caller and is given back with em_tp_destroy.
  tp_parse_state* state = nullptr;
  ASSERT_EQ(em_tp_create(&state, 2, nullptr), 0);
  ASSERT_EQ(em_tp_parse_seed(state, seed("announce_split").c_str(), nullptr), 0);
  const std::vector<std::string> got(state->trackers.begin(), state->trackers.end());
  // The order is part of the expectation, and so is the repeated b.test entry: trackers are not
  // reduced to distinct ones.
  const std::vector<std::string> want = {"http://a.test/1", "http://b.test/2", "http://b.test/2", "http://c.test/3"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(state->piece_length, 262144u);
  // One SHA-1 is 20 bytes, so this is the hash string of a single piece.
  EXPECT_EQ(state->piece_hashes, std::string(20, '\x01'));
  em_tp_destroy(state);
}

TEST_F(TorrentParser, NamesAreSafeToJoin) {
  // Mode 0 keeps the bytes as stored, NUL and control bytes included, so
  // only the name rules stand between them and a path.
  Seed s(seed("evil_paths"), 0);
  ASSERT_EQ(s.rc, 0);
  // The dots may stay because ".._evil" as a whole is an ordinary name; only a component that is
  // exactly ".." would lead to the parent directory.
  EXPECT_EQ(s.title(), ".._evil");
  ASSERT_EQ(s.info->file_count, 4u);
  // A bare "_" stands as a full component, so the number of levels is kept and no two slashes
  // meet. None of the expected paths starts with a slash or has ".." as a component.
  EXPECT_EQ(s.path(0), ".._evil/_/");
  EXPECT_EQ(s.name(0), "x");
  EXPECT_EQ(s.path(1), ".._evil/_etc/");
  EXPECT_EQ(s.name(1), "passwd");
  EXPECT_EQ(s.path(2), ".._evil/_/a_b/");
  EXPECT_EQ(s.name(2), "c_d_e");
  EXPECT_EQ(s.path(3), ".._evil/_/");
  EXPECT_EQ(s.name(3), "_");
  // Replacing characters touches only the names handed out; the hash must still match the one the
  // script printed.
  EXPECT_EQ(hex(s.info->info_hash, 20), hashes_["evil_paths"]);
}

TEST_F(TorrentParser, OnlyFilesOfInfoAreFiles) {
  Seed s(seed("stray_length"), 2);
  ASSERT_EQ(s.rc, 0);
  // Count and total are checked separately, since a stray length could add a file, or add to the
  // size without adding a file.
  ASSERT_EQ(s.info->file_count, 1u);
  EXPECT_EQ(s.name(0), "one");
  EXPECT_EQ(s.info->total_size, 1u);
}

TEST_F(TorrentParser, Failures) {
  // 1624 is the code for a bad integer, 15362 for a malformed or incomplete seed, 15361 for a file
  // that can't be opened. The last row is the counterpart of deep_nesting: it makes sure that a
  // limit on depth still lets deep_ok through.
  struct Case {
    const char* seed;
    uint32_t mode;
    int rc;
  } cases[] = {
      {"negative_int", 0, 1624},  {"empty_int", 0, 1624},     {"huge_int", 0, 1624},
      {"cut_string", 0, 15362},   {"huge_length", 0, 15362},  {"deep_nesting", 0, 15362},
      {"open_dict", 0, 15362},    {"not_dict", 0, 15362},     {"int_key", 0, 15362},
      {"bad_byte", 0, 15362},     {"empty", 0, 15362},        {"missing", 0, 15361},
      {"overflow_total", 2, 15362}, {"empty_path", 2, 15362}, {"no_pieces", 2, 15362},
      {"no_info", 0, 15362},
      {"name_not_string", 2, 15362}, {"no_utf8_path", 4, 15375}, {"deep_ok", 2, 0},
  };
  for (const Case& c : cases) {
    Seed s(seed(c.seed), c.mode);
    EXPECT_EQ(s.rc, c.rc) << c.seed;
    if (c.rc) {
      EXPECT_EQ(s.info, nullptr) << c.seed;
    }
  }
  // Seed starts with a null info and so can't show who cleared it. Starting from a non-null value
  // proves that the failing call itself sets the pointer to null.
  tp_seed_info* info = reinterpret_cast<tp_seed_info*>(1);
  EXPECT_EQ(em_tp_get_seed_info("", 0, &info), 15361);
  EXPECT_EQ(info, nullptr);

  // A seed of 4 GiB is refused by its size alone (a sparse file).
  const std::string big = dir_->file("big.torrent");
  const int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The cast comes before the shift, because 1 << 32 would overflow an int. The result is
  // 4294967296 bytes, one more than 32 bits can hold, and the file takes no data blocks.
  ASSERT_EQ(ftruncate(fd, off_t(1) << 32), 0);
  close(fd);
  Seed s(big, 0);
  EXPECT_EQ(s.rc, 15363);
  std::filesystem::remove(big);

  // Without the module the call must fail with 15407 even for a good seed.
  em_uninit_tp_module();
  Seed u(seed("album"), 0);
  EXPECT_EQ(u.rc, 15407);
}

TEST_F(TorrentParser, ReaderWindowAndWriteBack) {
  // One byte below the smallest window accepted, 16. The reader again starts non-null to prove
  // that the failure clears it.
  char small[15];
  bc_parser* reader = reinterpret_cast<bc_parser*>(1);
  EXPECT_EQ(em_bc_parser_create(small, sizeof small, 0, &reader), 15407);
  EXPECT_EQ(reader, nullptr);

  // A canonical seed read through the smallest window writes back to its own
  // bytes, pieces and all.
  const std::string path = seed("album");
  const std::string bytes = kxtest::read_file(path);
  // The seed is larger than this buffer, so the reader has to refill it and carry values across
  // its edge. The buffer is lent to the reader and must live until the reader is destroyed.
  char window[16];
  ASSERT_EQ(em_bc_parser_create(window, sizeof window, 0, &reader), 0);
  ASSERT_EQ(em_bc_parser_init_file_para(reader, path.c_str()), 0);
  bc_value_ptr root;
  ASSERT_EQ(em_bc_parser_str(reader, &root), 0);
  // The encoded length is known from parsing alone, so a caller can size its buffer before
  // writing.
  EXPECT_EQ(root->encoded_length, bytes.size());
  std::string out(bytes.size(), '\0');
  uint64_t written = 0;
  ASSERT_EQ(em_bc_value_write(root.get(), out.data(), out.size(), &written), 0);
  EXPECT_EQ(written, bytes.size());
  EXPECT_EQ(out, bytes);
  // One byte too few is reported as 1424 rather than written in part and called a success.
  EXPECT_EQ(em_bc_value_write(root.get(), out.data(), out.size() - 1, &written), 1424);
  const bc_value* info = nullptr;
  ASSERT_EQ(em_bc_dict_get_value(root.get(), "info", &info), 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(em_bc_dict_get_value(nullptr, "info", &info), 1624);
  // root is freed only at the end of the scope, after the reader, so the values must not depend on
  // the reader that made them.
  em_bc_parser_destory(reader);
}

// ---- against mktorrent and the other readers ----

struct Listed {
  std::string hash;
  // transmission_listing leaves the sizes at 0.
  std::vector<std::pair<std::string, uint64_t>> files;  // path as "a/b/c", size
};

// aria2c prints two table rows for a file: index and path, then a blank index and the size. The
// path waits in pending until its size row comes. The torrent path goes into single quotes, so it
// must not contain one.
Listed aria2_listing(const std::string& torrent) {
  Listed l;
  std::istringstream in(kxtest::run_command("aria2c -S '" + torrent + "' 2>/dev/null"));
  std::string line, pending;
  while (std::getline(in, line)) {
    if (line.rfind("Info Hash: ", 0) == 0) l.hash = line.substr(11);
    const size_t bar = line.find('|');
    // Only table rows are of interest; a line without a bar, or with nothing before it, is passed
    // over.
    if (bar == std::string::npos || bar == 0) continue;
    const std::string left = line.substr(0, bar), right = line.substr(bar + 1);
    if (left.find_first_not_of(' ') != std::string::npos && right.rfind("./", 0) == 0) {
      pending = right.substr(2);
    } else if (!pending.empty() && left.find_first_not_of(' ') == std::string::npos) {
      // The exact byte count stands in the last pair of parentheses, after a rounded size.
      const size_t open = right.rfind('('), close = right.rfind(')');
      std::string digits;
      // Drops the thousands separators, so "70,000" is read as 70000. stoull throws if no digit is
      // left.
      for (char ch : right.substr(open + 1, close - open - 1))
        if (ch >= '0' && ch <= '9') digits += ch;
      l.files.emplace_back(pending, std::stoull(digits));
      // Without this a later row with a blank index would be taken as a second size for the same
      // path.
      pending.clear();
    }
  }
  return l;
}

// transmission-show: the hash, and the file paths of its FILES section
// (sorted; its sizes are rounded, so aria2c's are the ones compared).
Listed transmission_listing(const std::string& torrent) {
  Listed l;
  std::istringstream in(kxtest::run_command("transmission-show '" + torrent + "' 2>/dev/null"));
  std::string line;
  bool files = false;
  while (std::getline(in, line)) {
    const size_t at = line.find("Hash: ");
    // "Hash: " has six characters, and what follows them is the hash.
    if (at != std::string::npos && line.find("Info") == std::string::npos) l.hash = line.substr(at + 6);
    if (line == "FILES") {
      files = true;
      continue;
    }
    if (files && line.rfind("  ", 0) == 0) {
      // The last " (" starts the size, so parentheses inside a file name do no harm. The path
      // begins at column 2, hence the length size_at - 2.
      const size_t size_at = line.rfind(" (");
      l.files.emplace_back(line.substr(2, size_at - 2), 0);
    }
  }
  std::sort(l.files.begin(), l.files.end());
  return l;
}

// Checks one torrent against three other readers. aria2c's list is compared in order, with sizes;
// transmission-show's only as a sorted set of paths. A failed ASSERT leaves just this function, so
// the caller goes on with its next torrent.
void check_against_oracles(const std::string& torrent, size_t files_expected) {
  Seed s(torrent, 2);
  ASSERT_EQ(s.rc, 0) << torrent;
  const Listed aria = aria2_listing(torrent);
  const std::string ours = hex(s.info->info_hash, 20);
  EXPECT_EQ(ours, aria.hash);
  const Listed transmission = transmission_listing(torrent);
  EXPECT_EQ(ours, transmission.hash);
  EXPECT_EQ(ours + "\n", kxtest::run_command("/usr/bin/python3 " + source("evm/tests/torrent_seeds.py") +
                                             " hash '" + torrent + "'"));
  ASSERT_EQ(aria.files.size(), files_expected);
  ASSERT_EQ(s.info->file_count, files_expected);
  uint64_t offset = 0;
  for (uint32_t i = 0; i < s.info->file_count; ++i) {
    const std::string joined = s.info->file_count == 1 && s.path(i).empty() ? s.name(i) : s.path(i) + s.name(i);
    EXPECT_EQ(joined, aria.files[i].first) << i;
    EXPECT_EQ(s.info->files[i].size, aria.files[i].second) << i;
    // Each offset must be the sum of the sizes before it, with no gaps. An empty file therefore
    // shares its offset with the file that follows.
    EXPECT_EQ(s.info->files[i].offset, offset) << i;
    offset += s.info->files[i].size;
  }
  EXPECT_EQ(s.info->total_size, offset);
  // The sizes are set to 0 to match transmission_listing, so the pairs differ by path alone.
  std::vector<std::pair<std::string, uint64_t>> ours_sorted;
  for (uint32_t i = 0; i < s.info->file_count; ++i)
    ours_sorted.emplace_back(s.info->file_count == 1 && s.path(i).empty() ? s.name(i) : s.path(i) + s.name(i), 0);
  std::sort(ours_sorted.begin(), ours_sorted.end());
  EXPECT_EQ(ours_sorted, transmission.files);
}

TEST_F(TorrentParser, MatchesMktorrentAria2AndTransmission) {
  kxtest::TempDir work;
  const std::string content = work.file("Show");
  std::filesystem::create_directories(content + "/Season 1/extras");
  kxtest::write_file(content + "/Season 1/e01.mkv", std::string(70000, 'a'));
  kxtest::write_file(content + "/Season 1/extras/notes.txt", "notes");
  kxtest::write_file(content + "/cover.jpg", std::string(1234, 'c'));
  kxtest::write_file(work.file("single.bin"), std::string(300000, 's'));
  std::filesystem::create_directories(work.file("Many"));
  // Sizes run from 0 to 6 bytes, which puts 715 empty files among the 5000.
  for (int i = 0; i < 5000; ++i)
    kxtest::write_file(work.file("Many/f" + std::to_string(i) + ".dat"), std::string(size_t(i % 7), 'm'));

  struct Made {
    const char* name;
    std::string input;
    size_t files;
  } made[] = {{"single", work.file("single.bin"), 1}, {"nested", content, 3}, {"many", work.file("Many"), 5000}};
  for (const Made& m : made) {
    const std::string torrent = work.file(std::string(m.name) + ".torrent");
    int status = -1;
    // -l 15 asks for pieces of 2^15 = 32768 bytes, so the 300000 bytes of single.bin need ten. The
    // quotes are needed for paths with blanks.
    kxtest::run_command("cd '" + work.path() + "' && mktorrent -l 15 -a http://tracker.test/announce -o '" + torrent +
                            "' '" + m.input + "' >/dev/null 2>&1",
                        &status);
    ASSERT_EQ(status, 0) << "mktorrent " << m.name;
    SCOPED_TRACE(m.name);
    check_against_oracles(torrent, m.files);
  }
}

}  // namespace
