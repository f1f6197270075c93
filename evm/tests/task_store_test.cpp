// Download task records and the task store file: the format against an
// independent reader and writer, the limits, the check, backups, compaction,
// recovery from damaged files and from a kill at any instant.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "evm/download_manager/dt_bytes.h"
#include "evm/download_manager/dt_task_info.h"
#include "evm/download_manager/dt_task_store.h"
#include "testing/support/command.h"
#include "testing/support/temp_dir.h"

namespace task_store_test {

// The script reads and writes the format with its own code, so a mistake shared by the C++ encoder
// and decoder still shows up.
const std::string kTool = std::string("/usr/bin/python3 ") + EVM_TESTS_DIR + "/task_store.py ";

// One record as the script prints it. The texts are in hex, so each stays a single word for the
// stream to read, and the three ok fields are the script's own verdicts on the CRC, the eigenvalue
// and the file-name value.
struct Rec {
  uint64_t offset;
  int valid;
  uint32_t length;
  int crc_ok;
  uint32_t id, flags;
  std::string dir, name, url;
  int ev_ok, fn_ok;
};

struct Dump {
  int version = 0;
  uint32_t counter = 0;
  std::vector<uint32_t> running;
  // Only the number of entries in the order list, not the ids.
  uint32_t order = 0;
  std::vector<Rec> records;
  bool damaged = false;
};

// Reads the script's words in a fixed order: a leading word, version, counter, 16 running ids, the
// order count, then the records. A change to the script's output has to be matched here.
Dump dump(const std::string& path) {
  std::istringstream in(kxtest::run_command(kTool + "dump " + path));
  Dump d;
  std::string word;
  in >> word >> d.version >> d.counter;
  d.running.resize(16);
  for (auto& r : d.running) in >> r;
  in >> d.order;
  std::string first;
  while (in >> first) {
    // Where a record's offset would stand, the script may print this word instead, and nothing
    // after it is read.
    if (first == "damaged") {
      d.damaged = true;
      break;
    }
    Rec r;
    r.offset = std::stoull(first);
    in >> r.valid >> r.length >> r.crc_ok >> r.id >> r.flags >> r.dir >> r.name >> r.url >> r.ev_ok >> r.fn_ok;
    d.records.push_back(r);
  }
  return d;
}

// The JSON goes to the shell in single quotes, so it must not contain one itself. The ASSERT
// leaves only this helper, and the calling test carries on after a failure.
void make(const std::string& path, const std::string& json) {
  int status = 0;
  kxtest::run_command(kTool + "make " + path + " '" + json + "'", &status);
  ASSERT_EQ(status, 0) << json;
}

// Gives text the form that dump prints, with "-" for empty text, so that both sides can be
// compared directly.
std::string hex(const std::string& s) {
  return s.empty() ? "-" : kxtest::to_hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// A missing file gives 0, the same as an empty one.
uint64_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A URL task with full information.
dt_store_record url_task(uint32_t id, const std::string& url, const std::string& name = "movie.mp4") {
  dt_store_record r;
  r.info.id = id;
  r.info.flags = DT_TYPE_URL | DT_FLAG_FULL_INFO;
  r.directory = "/d/";
  r.name = name;
  r.url = url;
  // EXPECT is used because ASSERT cannot be used in a function that returns a value. Both values
  // depend on the final directory, name and URL, so a test that changes those afterwards keeps the
  // old ones in the record.
  EXPECT_EQ(dt_get_url_eigenvalue(url.data(), static_cast<uint32_t>(url.size()), r.info.eigenvalue), 0);
  EXPECT_EQ(dt_generate_file_name_eigenvalue(r.directory.data(), 3, name.data(),
                                             static_cast<uint32_t>(name.size()), &r.info.file_name_eigenvalue),
            0);
  return r;
}

std::string ev_hex(const uint8_t* ev) { return kxtest::to_hex(ev, DT_EIGENVALUE_SIZE); }


TEST(TaskRecord, EigenvalueVectors) {
  uint8_t ev[DT_EIGENVALUE_SIZE];
  const char* url = "http://example.com/movie.mp4";
  // Fixed expected values pin the formulas. Records on disk carry these values, so a change in the
  // computation would stop matching tasks saved earlier.
  ASSERT_EQ(dt_get_url_eigenvalue(url, 28, ev), 0);
  EXPECT_EQ(ev_hex(ev), "1c00000044b737013f0a00000000000000000000");
  uint32_t value = 0;
  ASSERT_EQ(dt_generate_file_name_eigenvalue("/d/", 3, "movie.mp4", 9, &value), 0);
  EXPECT_EQ(value, 0x4054FD76u);

  // "%7C" becomes "|" and the URL of both forms has one value.
  char with_code[] = "http://example.com/a%7Cb.mp4";
  // The text is changed in place, hence the writable array, and the new length is returned: 28
  // bytes become 26. Using the old length afterwards would take in leftover bytes.
  uint32_t n = dt_replace_url_bars(with_code, sizeof(with_code) - 1);
  EXPECT_STREQ(with_code, "http://example.com/a|b.mp4");
  uint8_t ev2[DT_EIGENVALUE_SIZE];
  ASSERT_EQ(dt_get_url_eigenvalue(with_code, n, ev), 0);
  ASSERT_EQ(dt_get_url_eigenvalue("http://example.com/a|b.mp4", n, ev2), 0);
  EXPECT_EQ(ev_hex(ev), ev_hex(ev2));

  struct Case {
    const char* url;
    int rc;
  } cases[] = {{"http://a", DT_BAD_URL},          {"rtsp://example.com/a", DT_BAD_URL},
               {"HTTP://EXAMPLE.COM/A", 0},       {"ed2k://|file|a|1|x|/", 0},
               {"VELLMAR://abcdef", 0},           {"gopher://example.com/", DT_BAD_URL}};
  for (const Case& c : cases) {
    EXPECT_EQ(dt_get_url_eigenvalue(c.url, static_cast<uint32_t>(std::strlen(c.url)), ev), c.rc) << c.url;
  }
  // The text has the right length, but its last character is not a hex digit. Capital digits,
  // tested next, give the same bytes as small ones.
  EXPECT_EQ(dt_get_cid_eigenvalue("00112233445566778899aabbccddeeff0011223g", ev), DT_BAD_EIGENVALUE);
  ASSERT_EQ(dt_get_cid_eigenvalue("00112233445566778899AABBCCDDEEFF00112233", ev), 0);
  EXPECT_EQ(ev_hex(ev), "00112233445566778899aabbccddeeff00112233");
}

TEST(TaskRecord, FileEigenvalueNeedsTheFile) {
  kxtest::TempDir dir;
  uint8_t ev[DT_EIGENVALUE_SIZE];
  EXPECT_EQ(dt_get_file_eigenvalue(dir.path().c_str(), "a.bin", ev), DT_FILE_MISSING);
  ASSERT_TRUE(kxtest::write_file(dir.file("a.bin"), "x"));
  ASSERT_EQ(dt_get_file_eigenvalue(dir.path().c_str(), "a.bin", ev), 0);
  uint32_t value = 0;
  dt_generate_file_name_eigenvalue(dir.path().data(), static_cast<uint32_t>(dir.path().size()), "a.bin", 5, &value);
  // For a file task the value is the 32-bit directory-and-name value followed by zeros. It
  // identifies the path and says nothing about the content, but the file has to exist.
  uint8_t want[DT_EIGENVALUE_SIZE] = {};
  std::memcpy(want, &value, 4);  // little-endian host
  EXPECT_EQ(ev_hex(ev), ev_hex(want));
}

TEST(TaskRecord, IdsAndOrdering) {
  // The top bit marks a vod task and is left out of the ordering, so 5 sorts before 0x80000006 as
  // 5 before 6.
  EXPECT_LT(dt_id_comp(5, 0x80000006u), 0);
  EXPECT_GT(dt_id_comp(0x80000007u, 6), 0);
  EXPECT_EQ(dt_id_comp(9, 9), 0);
  // Values more than 2^31 apart still order the file-name map.
  EXPECT_LT(dt_file_name_eigenvalue_comp(1, 0x90000000u), 0);
  EXPECT_GT(dt_file_name_eigenvalue_comp(0x90000000u, 1), 0);

  dt_id_counter c;
  EXPECT_EQ(dt_create_task_id(&c, 0), 1u);
  EXPECT_EQ(dt_create_task_id(&c, 41), 42u);  // follows the largest id in the map
  // The largest id may be that of a vod task. Its top bit is ignored, so 50 is followed by 51.
  EXPECT_EQ(dt_create_task_id(&c, 0x80000000u | 50), 51u);
  // Takes back the id just given, which the vod call then uses again with the top bit set. Both
  // kinds of task share one counter.
  EXPECT_EQ(dt_decrease_task_id(&c), 0);
  EXPECT_EQ(dt_create_vod_task_id(&c, 0), 0x80000000u + 51);
  // After the largest id the counter starts again at 1, since 0 is never handed out here.
  c.counter = DT_MAX_TASK_ID;
  EXPECT_EQ(dt_create_task_id(&c, DT_MAX_TASK_ID), 1u);
  dt_id_counter empty;
  EXPECT_EQ(dt_decrease_task_id(&empty), DT_NO_TASK_ID);
}

TEST(TaskRecord, RemovedStateKeepsTheEarlierOne) {
  dt_task_info info;
  info.flags = DT_TYPE_LAN;
  dt_info_set_state(&info, DT_STATE_FAILED);
  // Removal sets a bit of its own and leaves the state bits alone: 0x40, the failed state, stays
  // beneath it. Clearing the bit is therefore enough to restore the task as it was.
  dt_info_set_state(&info, DT_STATE_REMOVED);
  EXPECT_EQ(dt_info_state(info), DT_STATE_REMOVED);
  EXPECT_EQ(info.flags, DT_TYPE_LAN | 0x40 | DT_FLAG_REMOVED);
  info.flags &= static_cast<uint16_t>(~DT_FLAG_REMOVED);
  EXPECT_EQ(dt_info_state(info), DT_STATE_FAILED);
  EXPECT_EQ(dt_info_type(info), DT_TYPE_LAN);
}

class TaskStoreTest : public ::testing::Test {
 protected:
  kxtest::TempDir dir_;
  // Must stay declared after dir_, because members are initialised in order of declaration and
  // this one is built from dir_.
  std::string path_ = dir_.file(DT_STORE_NAME);
};

TEST_F(TaskStoreTest, NewFileAndHeaderArea) {
  dt_task_store store(dir_.path());
  ASSERT_EQ(store.create(), 0);
  // The header area is written in full at creation, before there is any record, so its fields can
  // be saved in place without moving the records.
  EXPECT_EQ(size_of(path_), 262221u);
  std::string bytes = kxtest::read_file(path_);
  // Version 1, and the mark that every record's CRC is kept current.
  EXPECT_EQ(kxtest::to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), 8), "0000010043524331");
  EXPECT_EQ(bytes.find_first_not_of('\0', 8), std::string::npos);

  // The first and last slots are used so that an error at either end of the 16 shows.
  uint32_t running[16] = {};
  running[0] = 7;
  running[15] = 9;
  ASSERT_EQ(store.save_counter(12), 0);
  ASSERT_EQ(store.save_running(running), 0);
  const uint32_t order[] = {9, 7, 3};
  ASSERT_EQ(store.save_order_list(3, order), 0);
  // Closes at once, whereas close(false) waits for an idle period. The order list is read back
  // afterwards, so the store opens its file again when it needs it.
  store.close(true);
  Dump d = dump(path_);
  EXPECT_EQ(d.version, 1);
  EXPECT_EQ(d.counter, 12u);
  EXPECT_EQ(d.running[0], 7u);
  EXPECT_EQ(d.running[15], 9u);
  EXPECT_EQ(d.order, 3u);
  std::vector<uint32_t> back;
  ASSERT_EQ(store.get_order_list(&back), 0);
  EXPECT_EQ(back, (std::vector<uint32_t>{9, 7, 3}));
}

TEST_F(TaskStoreTest, RecordsMatchTheIndependentReader) {
  dt_task_store store(dir_.path());
  ASSERT_EQ(store.create(), 0);
  dt_store_record a = url_task(1, "http://example.com/movie.mp4");
  a.referrer = "http://example.com/";
  a.info.flags |= DT_FLAG_REFERRER;
  uint32_t off_a = 0;
  // The second argument is the number of tasks the caller already holds, not counting this one. An
  // empty store that is told of 3 tasks refuses the append, as a later test shows.
  ASSERT_EQ(store.append(&a, 0, &off_a), 0);
  EXPECT_EQ(off_a, DT_STORE_RECORDS);
  dt_store_record b = url_task(2, "http://example.com/b.mp4", "b.mp4");
  uint32_t off_b = 0;
  ASSERT_EQ(store.append(&b, 1, &off_b), 0);

  // In place: the fixed part changes, and its CRC with it.
  a.info.file_size = 1000;
  a.info.downloaded_size = 1000;
  dt_info_set_state(&a.info, DT_STATE_SUCCESS);
  // Only the fixed part is written, so the texts must be unchanged. The id in the record is
  // compared first: task 2's data at task 1's offset is refused instead of overwriting it.
  ASSERT_EQ(store.save_fixed(off_a, a.info), 0);
  EXPECT_EQ(store.save_fixed(off_a, b.info), DT_NOT_ITS_RECORD);
  store.close(true);

  Dump d = dump(path_);
  ASSERT_EQ(d.records.size(), 2u);
  const Rec& ra = d.records[0];
  EXPECT_EQ(ra.offset, DT_STORE_RECORDS);
  // The fixed 72 bytes, then directory, name, URL and referrer, 131 in all. The 8-byte head in
  // front of each record is not counted.
  EXPECT_EQ(ra.length, 72u + 3 + 9 + 28 + 19);
  EXPECT_EQ(ra.crc_ok, 1);
  EXPECT_EQ(ra.flags, DT_TYPE_URL | DT_FLAG_FULL_INFO | DT_FLAG_REFERRER | 0x30u);
  EXPECT_EQ(ra.dir, hex("/d/"));
  EXPECT_EQ(ra.url, hex("http://example.com/movie.mp4"));
  EXPECT_EQ(ra.ev_ok, 1);
  EXPECT_EQ(ra.fn_ok, 1);
  EXPECT_EQ(d.records[1].offset, off_b);
  EXPECT_EQ(d.records[1].crc_ok, 1);
  EXPECT_EQ(d.records[1].ev_ok, 1);

  std::vector<dt_loaded_task> tasks;
  dt_task_store again(dir_.path());
  ASSERT_EQ(again.create(), 0);
  ASSERT_EQ(again.load(false, &tasks), 0);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].record.info.file_size, 1000u);
  EXPECT_EQ(tasks[0].record.referrer, "http://example.com/");
  // The flag was on disk, as the dump above shows, but loading clears it, so its stored value
  // tells nothing about the loaded task.
  EXPECT_EQ(tasks[0].record.info.flags & DT_FLAG_FULL_INFO, 0);
  EXPECT_EQ(again.append_offset(), size_of(path_));
}

TEST_F(TaskStoreTest, TorrentRecordAndSubFiles) {
  dt_task_store store(dir_.path());
  ASSERT_EQ(store.create(), 0);
  dt_store_record t;
  t.info.id = 3;
  t.info.flags = DT_TYPE_BT | DT_FLAG_FULL_INFO | DT_FLAG_NAME_FINAL;
  t.info.bt_file_count = 4;
  t.directory = "/d/";
  t.name = "Album";
  t.referrer = "/seeds/a.torrent";
  t.indexes = {1, 3};
  t.sub_files = {{1, 0, 100, 0, 0}, {3, 0, 200, 0, 0}};
  uint32_t off = 0;
  ASSERT_EQ(store.append(&t, 0, &off), 0);
  // For a torrent this field counts the chosen indexes instead of URL bytes, so it must not be
  // used as a text length without looking at the type.
  EXPECT_EQ(t.info.url_length, 2);
  // The third argument is the position in the list of chosen files, not the file's index in the
  // torrent: position 1 holds file 3. Position 2 would lie past the end and is refused.
  ASSERT_EQ(store.set_sub_file(off, 3, 1, {3, 2, 200, 200, 0}), 0);
  EXPECT_EQ(store.set_sub_file(off, 3, 2, {}), DT_DAMAGED_RECORD);
  dt_store_record back;
  ASSERT_EQ(store.read_record(off, 3, &back), 0);
  EXPECT_EQ(back.referrer, "/seeds/a.torrent");
  EXPECT_EQ(back.indexes, (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(back.sub_files[1].status, 2);
  EXPECT_EQ(back.sub_files[1].downloaded_size, 200u);
  EXPECT_EQ(back.sub_files[0].file_size, 100u);
  store.close(true);
  Dump d = dump(path_);
  ASSERT_EQ(d.records.size(), 1u);
  // Each chosen file costs 2 bytes for its index and 24 for its progress, so this record has 72 +
  // 3 + 5 + 16 + 4 + 48 = 148 bytes.
  EXPECT_EQ(d.records[0].length, 72u + 3 + 5 + 16 + 2 * 2 + 2 * 24);
}

// The limits of other types do not apply to a torrent task: what was written
// loads, and the tasks behind it too.
TEST_F(TaskStoreTest, TorrentRecordBeyondOtherTypesLimitsLoads) {
  dt_task_store store(dir_.path());
  ASSERT_EQ(store.create(), 0);
  dt_store_record t;
  t.info.id = 1;
  t.info.flags = DT_TYPE_BT | DT_FLAG_FULL_INFO | DT_FLAG_USER_DATA;
  // Directory 255, name 250 and user data 5,500 are each above what a URL task may have. The whole
  // record comes to 6,093 bytes, still below the overall limit of 6,795.
  t.directory = "/" + std::string(254, 'd');
  t.name = std::string(250, 'n');
  t.referrer = "/seeds/a.torrent";
  t.user_data = std::string(5500, 'u');
  uint32_t off = 0;
  ASSERT_EQ(store.append(&t, 0, &off), 0);
  // If loading stopped at the torrent record, this ordinary task behind it would be lost as well.
  dt_store_record after = url_task(2, "http://example.com/after");
  ASSERT_EQ(store.append(&after, 1, &off), 0);
  store.close(true);
  std::vector<dt_loaded_task> tasks;
  dt_task_store again(dir_.path());
  ASSERT_EQ(again.create(), 0);
  ASSERT_EQ(again.load(false, &tasks), 0);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].record.directory, t.directory);
  EXPECT_EQ(tasks[0].record.user_data.size(), 5500u);
  EXPECT_FALSE(exists(path_ + ".old"));
}

TEST_F(TaskStoreTest, LimitsAtRecordWriting) {
  dt_task_store store(dir_.path());
  ASSERT_EQ(store.create(), 0);
  struct Case {
    const char* what;
    void (*change)(dt_store_record*);
    int rc;
  } cases[] = {
      {"directory 255", [](dt_store_record* r) { r->directory.assign(255, 'd'); }, DT_BAD_DIRECTORY},
      {"directory 254", [](dt_store_record* r) { r->directory.assign(254, 'd'); }, 0},
      {"name 248", [](dt_store_record* r) { r->name.assign(248, 'n'); }, DT_BAD_NAME},
      {"name 247", [](dt_store_record* r) { r->name.assign(247, 'n'); }, 0},
      {"url 512", [](dt_store_record* r) { r->url.append(512 - r->url.size(), 'u'); }, DT_BAD_URL},
      {"referrer 512", [](dt_store_record* r) { r->referrer.assign(512, 'r'); }, DT_BAD_URL},
      {"user data 5120", [](dt_store_record* r) { r->user_data.assign(5120, 'x'); }, DT_BAD_USER_DATA},
      {"torrent over 6795",
       [](dt_store_record* r) {
         // The user data stays under its own limit, but with 70 * (2 + 24) = 1,820 bytes for the
         // files the sum is already 6,939, so only the overall limit can refuse it.
         r->info.flags = DT_TYPE_BT;
         r->user_data.assign(5119, 'x');
         r->indexes.assign(70, 0);
         r->sub_files.assign(70, {});
       },
       DT_DAMAGED_RECORD},
  };
  uint32_t id = 1;
  for (const Case& c : cases) {
    dt_store_record r = url_task(id, "http://example.com/movie.mp4");
    c.change(&r);
    // A refused record must not move the place for the next one, or a gap would be left that a
    // load cannot step over. The id also stays, because id - 1 has to equal the number of tasks
    // stored.
    uint32_t before = store.append_offset();
    uint32_t off = 0;
    EXPECT_EQ(store.append(&r, id - 1, &off), c.rc) << c.what;
    if (c.rc == 0) {
      ++id;
    } else {
      EXPECT_EQ(store.append_offset(), before) << c.what;
    }
  }
}

TEST_F(TaskStoreTest, CheckFindsStrangersAndMoves) {
  dt_task_store store(dir_.path());
  ASSERT_EQ(store.create(), 0);
  std::map<uint32_t, uint32_t> map;
  for (uint32_t id = 1; id <= 3; ++id) {
    dt_store_record r = url_task(id, "http://example.com/" + std::to_string(id) + ".mp4");
    // Counted before the call because &map[id] inserts the key, and the order in which arguments
    // are evaluated is not fixed. Inside the call the size might already include the new task.
    uint32_t in_memory = static_cast<uint32_t>(map.size());
    ASSERT_EQ(store.append(&r, in_memory, &map[id]), 0);
  }
  // Stands in for the caller's task map: it gives the offset where memory believes a task to be,
  // or false for an unknown id. The check compares this with the file.
  auto lookup = [&map](uint32_t id, uint32_t* at) {
    auto it = map.find(id);
    if (it == map.end()) return false;
    *at = it->second;
    return true;
  };
  EXPECT_EQ(store.check(3, lookup), 0);
  EXPECT_EQ(store.check(4, lookup), DT_NOT_ITS_RECORD);
  std::map<uint32_t, uint32_t> saved = map;
  map.erase(2);
  // The file still holds task 2, but memory does not know it. The opposite case above, one task
  // more in memory than on file, gives a different code.
  EXPECT_EQ(store.check(2, lookup), DT_UNKNOWN_TASK);
  map = saved;
  // The id is known but its offset is one byte off, so position is checked as well as presence.
  map[3] += 1;
  EXPECT_EQ(store.check(3, lookup), DT_NOT_ITS_RECORD);
  map = saved;

  // A rename: the new copy is appended, then the old one disabled.
  dt_store_record r2 = url_task(2, "http://example.com/2.mp4", "renamed.mp4");
  uint32_t moved = 0;
  // Afterwards the map still points at the disabled copy, so the check fails until the caller
  // stores the new offset. Every rewrite needs that step.
  ASSERT_EQ(store.rewrite(map[2], &r2, &moved), 0);
  EXPECT_EQ(store.check(3, lookup), DT_NOT_ITS_RECORD);
  map[2] = moved;
  EXPECT_EQ(store.check(3, lookup), 0);
  // The store refuses appending as if it were new while tasks are in memory.
  dt_task_store fresh(dir_.file("other"));
  ::mkdir(dir_.file("other").c_str(), 0755);
  ASSERT_EQ(fresh.create(), 0);
  dt_store_record r4 = url_task(4, "http://example.com/4.mp4");
  uint32_t off = 0;
  EXPECT_EQ(fresh.append(&r4, 3, &off), DT_STORE_FATAL);

  // Compaction drops the disabled copy and keeps the rest byte for byte.
  ASSERT_EQ(store.compact(), 0);
  std::vector<dt_loaded_task> tasks;
  // Compaction can move records, so the offsets in the map are out of date and the tasks are
  // loaded again. The renamed copy was appended last, which puts task 2 in third place.
  ASSERT_EQ(store.load(true, &tasks), 0);
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[2].record.name, "renamed.mp4");
  Dump d = dump(path_);
  ASSERT_EQ(d.records.size(), 3u);
  for (const Rec& r : d.records) EXPECT_EQ(r.valid, 1);
  EXPECT_EQ(d.records[2].crc_ok, 1);
}

TEST_F(TaskStoreTest, BackupAtEveryEleventhPass) {
  dt_task_store store(dir_.path());
  ASSERT_EQ(store.create(), 0);
  dt_store_record r = url_task(1, "http://example.com/movie.mp4");
  uint32_t off = 0;
  ASSERT_EQ(store.append(&r, 0, &off), 0);
  // Ten passes only count and the eleventh writes the backup. No temporary file may remain beside
  // it.
  for (int k = 0; k < 10; ++k) ASSERT_EQ(store.backup_pass(), 0);
  EXPECT_FALSE(exists(path_ + ".bak"));
  ASSERT_EQ(store.backup_pass(), 0);
  EXPECT_EQ(kxtest::read_file(path_ + ".bak"), kxtest::read_file(path_));
  EXPECT_FALSE(exists(path_ + ".bak.tmp"));
}

TEST_F(TaskStoreTest, LoadStateFollowsAutoStart) {
  // Only task 4 is on the saved running list. With auto start it goes back to waiting even though
  // it was paused, while the paused task 5 stays paused.
  uint32_t running[16] = {4};
  struct Case {
    uint32_t id, state;
    bool auto_start;
    uint32_t want;
    // The expected return value, which does not cover every change: a paused task with all 10 of
    // 10 bytes becomes successful, yet false is returned. A failed task stays failed even when its
    // bytes are complete.
    bool changed;
    uint64_t size, done;
  } cases[] = {
      {4, DT_STATE_PAUSED, true, DT_STATE_WAITING, true, 0, 0},
      {5, DT_STATE_PAUSED, true, DT_STATE_PAUSED, false, 0, 0},
      {5, DT_STATE_RUNNING, true, DT_STATE_WAITING, true, 0, 0},
      {5, DT_STATE_WAITING, false, DT_STATE_PAUSED, true, 0, 0},
      {0x80000005u, DT_STATE_WAITING, true, DT_STATE_PAUSED, true, 0, 0},
      {5, DT_STATE_PAUSED, false, DT_STATE_SUCCESS, false, 10, 10},
      {5, DT_STATE_FAILED, true, DT_STATE_FAILED, false, 10, 10},
  };
  for (const Case& c : cases) {
    dt_task_info info;
    info.id = c.id;
    info.file_size = c.size;
    info.downloaded_size = c.done;
    dt_info_set_state(&info, c.state);
    // The vod task, with the top bit in its id, is paused even with auto start. A task saved as
    // running can at most come back as waiting.
    EXPECT_EQ(dt_update_loaded_state(&info, c.auto_start, running), c.changed) << c.id << " " << c.state;
    EXPECT_EQ(dt_info_state(info), c.want) << c.id << " " << c.state;
  }
}

// Stores made by the independent writer: damaged in various ways.
TEST_F(TaskStoreTest, VersionTwoGoesToOldThenBackupOrNew) {
  make(path_, R"({"version": 2, "counter": 5})");
  {
    // The inner scope destroys the store before its file is replaced by the next make.
    dt_task_store store(dir_.path());
    ASSERT_EQ(store.create(), 0);
  }
  EXPECT_EQ(dump(path_ + ".old").version, 2);
  // There is no backup yet, so an unsupported version leads to a new, empty store, with the file
  // as found kept as ".old".
  EXPECT_EQ(size_of(path_), 262221u);
  EXPECT_EQ(dump(path_).counter, 0u);

  // The same version again, this time with a backup beside it, which is used instead of an empty
  // store.
  make(path_, R"({"version": 2})");
  make(path_ + ".bak",
       R"({"counter": 9, "records": [{"id": 9, "name": "a.mp4", "dir": "/d/", "url": "http://example.com/a"}]})");
  dt_task_store store(dir_.path());
  ASSERT_EQ(store.create(), 0);
  std::vector<dt_loaded_task> tasks;
  ASSERT_EQ(store.load(true, &tasks), 0);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].record.info.id, 9u);
  EXPECT_TRUE(exists(path_ + ".bak"));  // the backup is copied, not used up
}

TEST_F(TaskStoreTest, DamagedRecordsAndRecovery) {
  const std::string a = R"({"id": 1, "dir": "/d/", "name": "a.mp4", "url": "http://example.com/a"})";
  const std::string b = R"({"id": 2, "dir": "/d/", "name": "b.mp4", "url": "http://example.com/b"})";
  const std::string c = R"({"id": 3, "dir": "/d/", "name": "c.mp4", "url": "http://example.com/c"})";
  // Damage in the second record ends the load there, so task 3 behind it is not reached and only
  // task 1 loads, as no backup exists. 6,796 is one byte above the longest record. Two copies of
  // one id are not damage, so no ".old" is kept for them.
  struct Case {
    const char* what;
    std::string spec;
    std::vector<uint32_t> ids;  // loaded
    bool old_kept;
  } cases[] = {
      {"clean", "[" + a + "," + b + "]", {1, 2}, false},
      {"over-long record", "[" + a + R"(, {"id": 2, "length": 6796, "name": "x"},)" + c + "]", {1}, true},
      {"name length over 247", "[" + a + R"(, {"id": 2, "name": "x", "name_length": 250},)" + c + "]", {1}, true},
      {"bad valid word", "[" + a + R"(, {"id": 2, "valid": 7, "name": "x"},)" + c + "]", {1}, true},
      {"two copies of one id", "[" + a + R"(, {"id": 1, "dir": "/e/", "name": "a.mp4"},)" + b + "]", {1, 2}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ::unlink((path_ + ".old").c_str());
    make(path_, R"({"records": )" + k.spec + "}");
    dt_task_store store(dir_.path());
    ASSERT_EQ(store.create(), 0);
    std::vector<dt_loaded_task> tasks;
    ASSERT_EQ(store.load(true, &tasks), 0);
    std::vector<uint32_t> ids;
    std::map<uint32_t, uint32_t> map;
    for (const auto& t : tasks) {
      ids.push_back(t.record.info.id);
      map[t.record.info.id] = t.offset;
    }
    EXPECT_EQ(ids, k.ids);
    EXPECT_EQ(exists(path_ + ".old"), k.old_kept);
    // File and memory agree, and new records land where the check finds them.
    dt_store_record r = url_task(10, "http://example.com/new");
    // Counted before &map[10] adds its key.
    uint32_t in_memory = static_cast<uint32_t>(map.size());
    ASSERT_EQ(store.append(&r, in_memory, &map[10]), 0);
    auto lookup = [&map](uint32_t id, uint32_t* at) {
      auto it = map.find(id);
      if (it == map.end()) return false;
      *at = it->second;
      return true;
    };
    // Passing after the append shows that the load brought the file into line with memory, and
    // that the new record did not land behind unreadable bytes.
    EXPECT_EQ(store.check(static_cast<uint32_t>(map.size()), lookup), 0);
  }
  // The later copy of id 1 won.
  make(path_, R"({"records": [)" + a + R"(, {"id": 1, "dir": "/e/", "name": "a.mp4"}]})");
  dt_task_store store(dir_.path());
  ASSERT_EQ(store.create(), 0);
  std::vector<dt_loaded_task> tasks;
  ASSERT_EQ(store.load(true, &tasks), 0);
  ASSERT_EQ(tasks.size(), 1u);
  // A rename appends the new copy before disabling the old one, so an interruption between the two
  // leaves both valid. The later copy is therefore the current one, and loading disables the
  // earlier copy on disk.
  EXPECT_EQ(tasks[0].record.directory, "/e/");
  store.close(true);
  EXPECT_EQ(dump(path_).records[0].valid, 0);
}

TEST_F(TaskStoreTest, DamageInTheMiddleBringsBackTheBackup) {
  // The backup knows tasks 1 and 2 only. Bringing it in restores the damaged task 2 but gives up
  // task 3, which remains only in the ".old" file.
  make(path_ + ".bak", R"({"records": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]})");
  make(path_, R"({"records": [{"id": 1, "name": "a"}, {"id": 2, "valid": 9, "name": "b"}, {"id": 3, "name": "c"}]})");
  std::string damaged = kxtest::read_file(path_);
  dt_task_store store(dir_.path());
  ASSERT_EQ(store.create(), 0);
  std::vector<dt_loaded_task> tasks;
  ASSERT_EQ(store.load(true, &tasks), 0);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1].record.name, "b");
  EXPECT_EQ(kxtest::read_file(path_ + ".old"), damaged);
}

TEST_F(TaskStoreTest, TornLastRecordIsCutOff) {
  // The cut sizes break the last record at different points, and each must be taken for an append
  // that never finished, not for damage.
  for (int cut : {1, 5, 40, 79, 90}) {
    SCOPED_TRACE(cut);
    make(path_ + ".bak", R"({"records": [{"id": 7, "name": "bak"}]})");
    make(path_, R"({"records": [{"id": 1, "name": "a"}, {"id": 2, "name": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}], "cut": )" +
                    std::to_string(cut) + "}");
    // Read before the load, which shortens the file.
    std::string torn = kxtest::read_file(path_);
    dt_task_store store(dir_.path());
    ASSERT_EQ(store.create(), 0);
    std::vector<dt_loaded_task> tasks;
    ASSERT_EQ(store.load(true, &tasks), 0);
    ASSERT_EQ(tasks.size(), 1u);  // the backup is not brought in for an unfinished append
    EXPECT_EQ(tasks[0].record.info.id, 1u);
    EXPECT_EQ(kxtest::read_file(path_ + ".old"), torn);
    // What is left is the header area and the first record: 8 bytes of head, 72 fixed and the
    // one-letter name. New records go right behind it.
    EXPECT_EQ(size_of(path_), DT_STORE_RECORDS + 8u + 72 + 1);
    EXPECT_EQ(store.append_offset(), size_of(path_));
  }
}

TEST_F(TaskStoreTest, IdleCloseAndQuietClearUp) {
  // Static so that the clock lambda can read it without a capture. Moving it by hand makes the
  // limits exact, with no waiting.
  static uint64_t now = 1000;
  dt_task_store store(dir_.path());
  store.set_clock([] { return now; });
  ASSERT_EQ(store.create(), 0);
  std::string spec = R"({"records": [)";
  // 50 disabled records against one live record make the file worth clearing up.
  for (int k = 0; k < 50; ++k) spec += R"({"id": 1, "valid": 0, "name": "x"},)";
  spec += R"({"id": 1, "name": "x"}]})";
  // The store must let go of the file before make replaces it.
  store.close(true);
  make(path_, spec);
  std::vector<dt_loaded_task> tasks;
  ASSERT_EQ(store.load(true, &tasks), 0);
  EXPECT_TRUE(store.needs_clear_up());
  EXPECT_FALSE(store.clear_up_due(false));  // still open
  // Exactly the idle time is not enough and the file stays open. One millisecond more lets
  // close(false) take effect.
  now += DT_STORE_IDLE_MS;
  store.close(false);
  EXPECT_FALSE(store.clear_up_due(false));  // not idle long enough: still open
  now += 1;
  store.close(false);
  // The quiet period has the same strict limit, so the clear-up is due only one millisecond later.
  now += DT_STORE_QUIET_MS;
  EXPECT_FALSE(store.clear_up_due(false));
  now += 1;
  // A true argument holds the clear-up back even though the time has passed.
  EXPECT_FALSE(store.clear_up_due(true));
  ASSERT_TRUE(store.clear_up_due(false));
  ASSERT_EQ(store.compact(), 0);
  EXPECT_EQ(size_of(path_), DT_STORE_RECORDS + 8u + 72 + 1);
  EXPECT_FALSE(store.needs_clear_up());
}

// A child creates and updates tasks and reports each creation once it has
// returned; it is killed at a random moment. The store keeps every reported
// task and passes the check.
TEST_F(TaskStoreTest, KillAtAnyMoment) {
  // The fixed seed repeats the number of reports waited for, but the exact instant of the kill
  // still depends on scheduling.
  std::mt19937 rng(47);
  // All rounds share one directory, so each child starts from the store that the last killed child
  // left behind.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      dt_task_store store(dir_.path());
      // The child leaves by _exit so that it runs no destructors, which could remove the directory
      // the parent still uses. The codes differ to show which step failed.
      if (store.create() != 0) ::_exit(2);
      std::vector<dt_loaded_task> tasks;
      if (store.load(true, &tasks) != 0) ::_exit(3);
      uint32_t next = 1;
      std::map<uint32_t, uint32_t> offsets;
      for (auto& t : tasks) {
        offsets[t.record.info.id] = t.offset;
        // New ids start above every loaded one, so a task that survived an earlier round is not
        // created twice.
        next = std::max(next, t.record.info.id + 1);
      }
      for (uint32_t k = 0;; ++k) {
        uint32_t id = next++;
        dt_store_record r = url_task(id, "http://example.com/" + std::to_string(id));
        uint32_t in_memory = static_cast<uint32_t>(offsets.size());
        if (store.append(&r, in_memory, &offsets[id]) != 0) ::_exit(4);
        // Reported only after append has returned. From then on the parent expects the task to
        // survive the kill.
        if (::write(fds[1], &id, 4) != 4) ::_exit(5);
        // Updates and renames of earlier tasks.
        uint32_t other = offsets.begin()->first + k % static_cast<uint32_t>(offsets.size());
        if (offsets.count(other) == 0) continue;
        dt_store_record o = url_task(other, "http://example.com/" + std::to_string(other),
                                     "n" + std::to_string(k) + ".mp4");
        o.info.downloaded_size = k;
        // Every third update moves the record and the others write in place, so the kill can fall
        // into either kind of write.
        if (k % 3 == 0) {
          if (store.rewrite(offsets[other], &o, &offsets[other]) != 0) ::_exit(6);
        } else if (store.save_fixed(offsets[other], o.info) != 0) {
          ::_exit(7);
        }
      }
    }
    ::close(fds[1]);
    std::vector<uint32_t> created;
    // Between 5 and 64 reports are awaited before the kill. Those still in the pipe afterwards are
    // read too, because their appends had already returned.
    size_t want = 5 + rng() % 60;
    uint32_t id = 0;
    while (created.size() < want && ::read(fds[0], &id, 4) == 4) created.push_back(id);
    ::kill(pid, SIGKILL);
    while (::read(fds[0], &id, 4) == 4) created.push_back(id);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that stopped by itself with one of the exit codes fails here, so a store error is
    // not mistaken for the kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    dt_task_store store(dir_.path());
    ASSERT_EQ(store.create(), 0);
    std::vector<dt_loaded_task> tasks;
    ASSERT_EQ(store.load(true, &tasks), 0);
    std::map<uint32_t, uint32_t> map;
    for (const auto& t : tasks) {
      // A kill between the two steps of a rename leaves two copies on disk, but loading must give
      // only one of them.
      EXPECT_EQ(map.count(t.record.info.id), 0u);
      map[t.record.info.id] = t.offset;
    }
    // Only this direction is tested: the store may also hold a task whose append finished just
    // before the kill, with no report sent.
    for (uint32_t c : created) EXPECT_EQ(map.count(c), 1u) << c;
    auto lookup = [&map](uint32_t i, uint32_t* at) {
      auto it = map.find(i);
      if (it == map.end()) return false;
      *at = it->second;
      return true;
    };
    EXPECT_EQ(store.check(static_cast<uint32_t>(map.size()), lookup), 0);
  }
}


// Offsets of the records in a store's bytes.
std::vector<uint32_t> record_offsets(const std::string& bytes) {
  // Steps from head to head by the length stored 4 bytes into each one. The lengths are not
  // checked, so this suits only files whose lengths are intact.
  std::vector<uint32_t> out;
  uint64_t at = DT_STORE_RECORDS;
  while (at + DT_STORE_HEAD <= bytes.size()) {
    out.push_back(static_cast<uint32_t>(at));
    at += DT_STORE_HEAD + dt_get32(reinterpret_cast<const uint8_t*>(bytes.data()) + at + 4);
  }
  return out;
}

// A record's bytes, apart from the state a load brings up to date.
std::string encoded(dt_store_record r) {
  // The record is taken by value, so the caller keeps its flags. Loading clears the
  // full-information flag and may change the state, so both are masked before comparing.
  r.info.flags &= static_cast<uint16_t>(~(DT_FLAG_FULL_INFO | DT_FLAG_STATE));
  std::string bytes;
  EXPECT_EQ(dt_encode_record(&r, &bytes), 0);
  return bytes;
}


// One byte changed in a record's id, size, name or URL: that task is left
// out, the file as found is kept as ".old", every other task loads unchanged,
// and the store then passes its check and takes new records.
TEST_F(TaskStoreTest, EveryDamagedByteCostsItsRecordOnly) {
  std::string original;
  std::vector<std::string> want;  // the records as they must load
  {
    dt_task_store store(dir_.path());
    ASSERT_EQ(store.create(), 0);
    std::vector<uint32_t> offsets;
    for (uint32_t id = 1; id <= 4; ++id) {
      dt_store_record r = url_task(id, "http://example.com/v" + std::to_string(id) + ".mp4", "v.mp4");
      uint32_t off = 0;
      ASSERT_EQ(store.append(&r, id - 1, &off), 0);
      // Updated in place after the append, as downloads do.
      r.info.file_size = 0;
      r.info.downloaded_size = 4096 * id;
      // The CRC now comes from the in-place update, not from the append, so a stale one would make
      // the undamaged records fail as well.
      ASSERT_EQ(store.save_fixed(off, r.info), 0);
      want.push_back(encoded(r));
    }
    store.close(true);
    original = kxtest::read_file(path_);
  }
  // The second of four records, so there are intact tasks on both sides of it.
  const uint32_t victim = record_offsets(original)[1];
  const uint32_t fixed = victim + DT_STORE_HEAD;
  const uint32_t name_at = fixed + DT_INFO_SIZE + 3;  // after the directory "/d/"
  const uint32_t url_at = name_at + 5;                // after "v.mp4"
  struct Field {
    const char* what;
    uint32_t from, count;
  } fields[] = {{"id", fixed, 4}, {"file size", fixed + 36, 8}, {"name", name_at, 5}, {"url", url_at, 25}};
  for (const Field& f : fields) {
    for (uint32_t at = f.from; at < f.from + f.count; ++at) {
      SCOPED_TRACE(std::string(f.what) + " byte " + std::to_string(at - f.from));
      std::string damaged = original;
      // Flipping all bits changes the byte whatever its value was.
      damaged[at] = static_cast<char>(damaged[at] ^ 0xFF);
      ASSERT_TRUE(kxtest::write_file(path_, damaged));
      ::unlink((path_ + ".old").c_str());
      dt_task_store store(dir_.path());
      ASSERT_EQ(store.create(), 0);
      std::vector<dt_loaded_task> tasks;
      ASSERT_EQ(store.load(false, &tasks), 0);
      ASSERT_EQ(tasks.size(), 3u);
      std::map<uint32_t, uint32_t> map;
      for (const auto& t : tasks) {
        ASSERT_NE(t.record.info.id, 2u);
        EXPECT_EQ(encoded(t.record), want[t.record.info.id - 1]);
        map[t.record.info.id] = t.offset;
      }
      EXPECT_EQ(store.left_out(), 1u);
      EXPECT_EQ(kxtest::read_file(path_ + ".old"), damaged);
      dt_store_record r = url_task(5, "http://example.com/new.mp4");
      // The caller holds 3 tasks, as the damaged one is not counted. With the new record the check
      // below expects 4.
      ASSERT_EQ(store.append(&r, 3, &map[5]), 0);
      auto lookup = [&map](uint32_t id, uint32_t* off) {
        auto it = map.find(id);
        if (it == map.end()) return false;
        *off = it->second;
        return true;
      };
      EXPECT_EQ(store.check(4, lookup), 0);
    }
  }
}

// A file of an older writer never kept its CRCs current: its records are
// taken as they stand once, their CRCs rewritten and the file marked; from
// then on a changed byte is damage.
TEST_F(TaskStoreTest, OlderFileIsTakenOnceThenChecked) {
  // The CRCs 1 and 2 are deliberately wrong, and the file lacks the mark that they are kept
  // current, so they must not count as damage.
  make(path_, R"({"records": [{"id": 1, "dir": "/d/", "name": "a.mp4", "url": "http://example.com/a", "crc": 1},
                              {"id": 2, "dir": "/d/", "name": "b.mp4", "url": "http://example.com/b", "crc": 2}]})");
  {
    dt_task_store store(dir_.path());
    ASSERT_EQ(store.create(), 0);
    std::vector<dt_loaded_task> tasks;
    ASSERT_EQ(store.load(false, &tasks), 0);
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_FALSE(exists(path_ + ".old"));
  }
  Dump d = dump(path_);
  ASSERT_EQ(d.records.size(), 2u);
  for (const Rec& r : d.records) EXPECT_EQ(r.crc_ok, 1);
  std::string bytes = kxtest::read_file(path_);
  // The mark follows the version word. Once it is set, a wrong CRC means that the record is left
  // out.
  EXPECT_EQ(dt_get32(reinterpret_cast<const uint8_t*>(bytes.data()) + 4), DT_STORE_CRC_KEPT);
  // Flipping 0x20 switches the case of a letter, and the 3 skips the directory "/d/". The name
  // stays plausible, so only the CRC can reveal the change.
  bytes[record_offsets(bytes)[0] + DT_STORE_HEAD + DT_INFO_SIZE + 3] ^= 0x20;  // "a.mp4" -> "A.mp4"
  ASSERT_TRUE(kxtest::write_file(path_, bytes));
  dt_task_store store(dir_.path());
  ASSERT_EQ(store.create(), 0);
  std::vector<dt_loaded_task> tasks;
  ASSERT_EQ(store.load(false, &tasks), 0);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].record.name, "b.mp4");
  EXPECT_TRUE(exists(path_ + ".old"));
}

// A count above the list's limit damages the order list only: the tasks
// load, and nothing is appended over records no load has read.
TEST_F(TaskStoreTest, BadOrderCountDamagesTheListOnly) {
  make(path_, R"({"order": [2, 1], "records": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]})");
  std::string bytes = kxtest::read_file(path_);
  // This byte belongs to the stored count of the order list. 0xFF here raises the count from 2 to
  // far above the limit.
  bytes[79] = static_cast<char>(0xFF);
  ASSERT_TRUE(kxtest::write_file(path_, bytes));
  dt_task_store store(dir_.path());
  ASSERT_EQ(store.create(), 0);
  dt_store_record r = url_task(3, "http://example.com/early");
  uint32_t off = 0;
  // The call claims 0 tasks, but the file has records that have not been read. Accepting it could
  // put the new record over them.
  EXPECT_EQ(store.append(&r, 0, &off), DT_STORE_FATAL);  // not scanned yet
  std::vector<uint32_t> order;
  bool damaged = false;
  // The call succeeds with an empty list and reports the damage through the flag, so a caller that
  // ignores the flag sees only an empty order.
  ASSERT_EQ(store.get_order_list(&order, &damaged), 0);
  EXPECT_TRUE(damaged);
  EXPECT_TRUE(order.empty());
  std::vector<dt_loaded_task> tasks;
  ASSERT_EQ(store.load(false, &tasks), 0);
  EXPECT_EQ(tasks.size(), 2u);
  ASSERT_EQ(store.append(&r, 2, &off), 0);
  // The new record starts right behind the last one: its 8-byte head, 72 fixed bytes and the
  // one-letter name.
  EXPECT_EQ(off, record_offsets(bytes).back() + DT_STORE_HEAD + 72 + 1);
}

}  // namespace task_store_test
