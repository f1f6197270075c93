// New-task information: names from URLs and their collision suffixes, the
// type fields, torrent sub-file choice and the free-space test.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "evm/download_manager/dt_task_cache.h"
#include "evm/download_manager/dt_task_param.h"
#include "evm/em_torrent_parser/em_torrent_parser.h"
#include "testing/support/temp_dir.h"

namespace task_param_test {

// Free space in KB that the fake probe below reports. It is a global because a plain function
// cannot capture the fixture, and its largest value lets the disk test pass until a test lowers
// it.
uint64_t g_free_kb = UINT64_MAX;
uint64_t fake_free(const char*) { return g_free_kb; }

class TaskParamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probe is set for the whole process rather than per context, so TearDown has to put null
    // back or later tests would read this fake figure.
    dt_set_free_disk_probe(fake_free);
    g_free_kb = UINT64_MAX;
    context_.name_taken = [this](uint32_t v) { return names_.count(v) > 0; };
    context_.find_task = [this](uint32_t, const uint8_t* ev, uint32_t* id) {
      // The value is compared as DT_EIGENVALUE_SIZE raw bytes, since it may hold zeros. While
      // known_ is empty the lengths differ, so nothing counts as a duplicate.
      if (std::string(reinterpret_cast<const char*>(ev), DT_EIGENVALUE_SIZE) != known_) return false;
      *id = 77;
      return true;
    };
  }
  void TearDown() override { dt_set_free_disk_probe(nullptr); }

  // Marks a name as used by a task in memory without creating a file. The directory is part of the
  // value, so it must be the same one that url_param passes.
  void own(const std::string& name) {
    uint32_t v = 0;
    dt_generate_file_name_eigenvalue(dir_.path().data(), static_cast<uint32_t>(dir_.path().size()), name.data(),
                                     static_cast<uint32_t>(name.size()), &v);
    names_.insert(v);
  }
  // The request only points at text, so dir_ and the URL have to outlive it. Fields not set here
  // stay zero or null.
  evm_create_task_param url_param(const char* url) {
    evm_create_task_param p{};
    p.type = DT_TYPE_URL;
    p.dir = dir_.path().c_str();
    p.dir_length = static_cast<uint32_t>(dir_.path().size());
    p.url = url;
    p.url_length = static_cast<uint32_t>(std::strlen(url));
    return p;
  }

  kxtest::TempDir dir_;
  dt_param_context context_;
  std::set<uint32_t> names_;
  std::string known_;
};


TEST_F(TaskParamTest, NameFromUrlWithSuffixes) {
  // The suffix goes before the extension, so a taken "movie.mp4" gives "movie0.mp4". The scheme is
  // given in capitals to show that the stored URL has it in lower case.
  own("movie.mp4");
  evm_create_task_param p = url_param("HTTP://example.com/movie.mp4");
  dt_store_record r;
  uint32_t existing = 0;
  ASSERT_EQ(dt_init_task_info(&p, context_, &r, &existing), 0);
  EXPECT_EQ(r.name, "movie0.mp4");
  EXPECT_EQ(r.url, "http://example.com/movie.mp4");
  EXPECT_EQ(r.info.flags, DT_TYPE_URL | DT_FLAG_FULL_INFO);
  // A name on disk, or an unfinished ".vd" of it, counts as taken too.
  for (int k = 0; k < 8; ++k) {
    std::string name = k == 0 ? "movie0.mp4" : "movie" + std::to_string(k) + ".mp4";
    // Even numbers are written as finished files and odd ones as unfinished, for example
    // "movie4.mp4" and "movie3.mp4.vd". With movie0 to movie7 all taken, the next call gives up
    // instead of trying further names.
    ASSERT_TRUE(kxtest::write_file(dir_.file(name + (k % 2 ? ".vd" : "")), "x"));
  }
  EXPECT_EQ(dt_init_task_info(&p, context_, &r, &existing), DT_NAME_TAKEN);

  own("name");
  // Without an extension the digits pile up at the end: "name" and "name0" are taken, and the next
  // try is "name01", not "name1".
  own("name0");
  evm_create_task_param q = url_param("http://example.com/name");
  ASSERT_EQ(dt_init_task_info(&q, context_, &r, &existing), 0);
  EXPECT_EQ(r.name, "name01");

  // A given name is never renamed.
  q.name = "name";
  q.name_length = 4;
  EXPECT_EQ(dt_init_task_info(&q, context_, &r, &existing), DT_NAME_TAKEN);
  // A name from the URL that could leave the directory is refused.
  evm_create_task_param up = url_param("http://example.com/%2E%2E");
  // "%2E%2E" decodes to "..". The test asks only for some failure, not for a particular code.
  EXPECT_NE(dt_init_task_info(&up, context_, &r, &existing), 0);
}

TEST_F(TaskParamTest, TypeFields) {
  // 600 bytes is more than a record can hold as a referrer. The task is still accepted, with the
  // referrer dropped and its flag left clear, so an oversized referrer does not block a download.
  std::string big_ref(600, 'r');
  evm_create_task_param p = url_param("http://example.com/a%7Cb.mp4");
  p.referer = big_ref.c_str();
  p.referer_length = 600;
  p.user_data = "abc";
  p.user_data_length = 3;
  p.file_size = 1 << 20;
  dt_store_record r;
  uint32_t existing = 0;
  ASSERT_EQ(dt_init_task_info(&p, context_, &r, &existing), 0);
  EXPECT_EQ(p.url_length, 28u);  // the caller's text stays as given
  EXPECT_EQ(r.url, "http://example.com/a|b.mp4");
  EXPECT_TRUE(r.referrer.empty());
  EXPECT_EQ(r.info.flags & DT_FLAG_REFERRER, 0);
  // The stored form is 12 bytes longer than the 3 bytes given, so the size in the record is not
  // the caller's length.
  EXPECT_EQ(r.user_data.size(), 15u);
  EXPECT_NE(r.info.flags & DT_FLAG_USER_DATA, 0);
  EXPECT_EQ(r.info.file_size, 1u << 20);

  // Free space: the size plus 100 MB, without 32-bit overflow for 5 GB.
  p.file_size = 5ull << 30;
  // 5 GB is 5,242,880 KB, and the figure here is one KB short of that plus the reserve. A byte
  // count cut to 32 bits would see only 1 GB and let the task through. One KB more is exactly
  // enough, so the limit itself passes.
  g_free_kb = (5ull << 20) + DT_DISK_RESERVE_KB - 1;
  EXPECT_EQ(dt_init_task_info(&p, context_, &r, &existing), DT_DISK_FULL);
  g_free_kb += 1;
  EXPECT_EQ(dt_init_task_info(&p, context_, &r, &existing), 0);

  // Duplicates carry the existing id.
  known_.assign(reinterpret_cast<const char*>(r.info.eigenvalue), DT_EIGENVALUE_SIZE);
  // known_ now holds the value computed by the successful call above, so find_task recognises the
  // repeated request and hands back 77.
  EXPECT_EQ(dt_init_task_info(&p, context_, &r, &existing), DT_DUPLICATE);
  EXPECT_EQ(existing, 77u);

  struct Case {
    const char* what;
    // Lambdas without captures convert to this pointer. Text they assign must outlive the call,
    // which is why they use literals and, for the 248-byte name, a static string.
    void (*change)(evm_create_task_param*);
    int rc;
  } cases[] = {
      {"missing directory", [](evm_create_task_param* q) { q->dir = "/no/such/dir"; q->dir_length = 12; },
       DT_BAD_DIRECTORY},
      {"name of 248", [](evm_create_task_param* q) { static std::string n(248, 'n'); q->name = n.c_str(); q->name_length = 248; },
       DT_BAD_NAME},
      {"unknown type", [](evm_create_task_param* q) { q->type = 9; }, DT_BAD_TYPE},
      {"gcid without size",
       [](evm_create_task_param* q) {
         q->type = DT_TYPE_MIRELO;
         q->gcid = "00112233445566778899aabbccddeeff00112233";
         q->cid = "00112233445566778899aabbccddeeff00112244";
         // Both hashes are well formed, so the missing size is the only possible reason for the
         // refusal.
         q->file_size = 0;
       },
       DT_NO_SIZE},
      {"vcid not hex", [](evm_create_task_param* q) { q->type = DT_TYPE_VCID; q->cid = "zz"; }, DT_BAD_EIGENVALUE},
      {"finished file missing", [](evm_create_task_param* q) { q->type = DT_TYPE_FILE; q->name = "f"; q->name_length = 1; },
       DT_FILE_MISSING},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid request, so changes do not add up. The URL differs from
    // the one in known_, which would otherwise be reported as a duplicate.
    evm_create_task_param q = url_param("http://example.com/other.mp4");
    c.change(&q);
    EXPECT_EQ(dt_init_task_info(&q, context_, &r, &existing), c.rc) << c.what;
  }
  // A vcid task is named by its vcid.
  evm_create_task_param v{};
  // No directory or name is given: the directory becomes "./" and the name keeps the capitals of
  // the vcid as typed.
  v.type = DT_TYPE_VCID;
  v.cid = "00112233445566778899AABBCCDDEEFF00112233";
  ASSERT_EQ(dt_init_task_info(&v, context_, &r, &existing), 0);
  EXPECT_EQ(r.name, v.cid);
  EXPECT_EQ(r.directory, "./");
}

TEST_F(TaskParamTest, TorrentSubFiles) {
  std::vector<uint16_t> out;
  // Indexes come back sorted and without repeats, so 3, 1, 3 becomes 1, 3.
  const uint32_t a[] = {3, 1, 3};
  ASSERT_EQ(dt_check_and_sort_bt_file_index(a, 3, 4, &out), 0);
  EXPECT_EQ(out, (std::vector<uint16_t>{1, 3}));
  // Index 5 does not exist among 4 files and is dropped without an error, which leaves an empty
  // choice. Three entries for only 2 files, tested next, are an error.
  const uint32_t b[] = {5};
  ASSERT_EQ(dt_check_and_sort_bt_file_index(b, 1, 4, &out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(dt_check_and_sort_bt_file_index(a, 3, 2, &out), DT_BAD_FILE_CHOICE);

  // A seed with files of 5,120 and 5,121 bytes and a padding entry.
  std::string pieces(20, 'p');
  // Every bencoded string carries its byte count, so renaming a file means changing its number
  // too. With no choice given, the 5,120-byte file and the padding entry are left out, which
  // leaves indexes 1 and 3 and 12,121 bytes, while the file count stays 4.
  std::string info = "d5:filesl"
                     "d6:lengthi5120e4:pathl5:a.bineed6:lengthi5121e4:pathl5:b.bine"
                     "ed6:lengthi9000e4:pathl21:_____padding_file_0_xee"
                     "d6:lengthi7000e4:pathl5:c.bineee"
                     "4:name5:Album12:piece lengthi16384e6:pieces20:" + pieces + "e";
  std::string seed = "d8:announce17:http://t.example/4:info" + info + "e";
  ASSERT_TRUE(kxtest::write_file(dir_.file("a.torrent"), seed));
  em_init_tp_module();
  std::string seed_path = dir_.file("a.torrent");
  evm_create_task_param p{};
  p.type = DT_TYPE_BT;
  p.dir = dir_.path().c_str();
  p.dir_length = static_cast<uint32_t>(dir_.path().size());
  p.seed_path = seed_path.c_str();
  p.seed_path_length = static_cast<uint32_t>(seed_path.size());
  dt_store_record r;
  uint32_t existing = 0;
  ASSERT_EQ(dt_init_task_info(&p, context_, &r, &existing), 0);
  EXPECT_EQ(r.name, "Album");
  EXPECT_EQ(r.indexes, (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(r.info.file_size, 5121u + 7000);
  EXPECT_EQ(r.info.bt_file_count, 4u);
  EXPECT_EQ(r.referrer, seed_path);
  EXPECT_EQ(r.info.flags, DT_TYPE_BT | DT_FLAG_FULL_INFO | DT_FLAG_NAME_FINAL | DT_FLAG_NAME_FROM_ENGINE);
  // A null index pointer meant the default choice above. A pointer with a count of 0 is an
  // explicit choice of nothing and is refused.
  const uint32_t none[] = {0};
  p.file_indexes = none;
  p.file_index_count = 0;
  EXPECT_EQ(dt_init_task_info(&p, context_, &r, &existing), DT_EMPTY_INDEX_ARRAY);
  em_uninit_tp_module();
}

TEST(TaskCache, DemotesTheOldestTaskNotRunning) {
  dt_full_info_cache cache(3);
  std::set<uint32_t> running = {1};
  std::vector<uint32_t> demoted;
  auto is_running = [&running](uint32_t id) { return running.count(id) > 0; };
  // Returning 0 tells the cache that the task was saved and may go. Any other result is handed
  // back by add, as the failing callback further down shows.
  auto demote = [&demoted](uint32_t id) {
    demoted.push_back(id);
    return 0;
  };
  for (uint32_t id = 1; id <= 3; ++id) ASSERT_EQ(cache.add(id, is_running, demote), 0);
  ASSERT_EQ(cache.add(4, is_running, demote), 0);
  EXPECT_EQ(demoted, (std::vector<uint32_t>{2}));  // 1 is running
  EXPECT_TRUE(cache.contains(1));
  EXPECT_FALSE(cache.contains(2));
  // Tasks 1, 3 and 4 fill the cache and all of them run, so none can make room for 5.
  running = {1, 3, 4};
  EXPECT_EQ(cache.add(5, is_running, demote), DT_CACHE_FULL);
  EXPECT_FALSE(cache.contains(5));
  // A failed save keeps the task cached and the new one out.
  running = {1, 4};
  EXPECT_EQ(cache.add(5, is_running, [](uint32_t) { return 102413; }), 102413);
  EXPECT_TRUE(cache.contains(3));
  // Removing an id that is not cached is reported as an error, not ignored.
  EXPECT_EQ(cache.remove(9), 102437);

  // This cache has no callbacks: with room for 2, adding a third text simply drops the oldest.
  dt_text_cache names(2);
  names.add(1, "a");
  names.add(2, "b");
  names.add(3, "c");
  EXPECT_EQ(names.get(1), nullptr);
  ASSERT_NE(names.get(3), nullptr);
  EXPECT_EQ(*names.get(3), "c");
}

}  // namespace task_param_test
