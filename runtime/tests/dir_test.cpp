/*
 * Tests the file and directory calls on real temporary directories: creating, listing, renaming,
 * copying, replacing and deleting. Besides return codes, the tests look at what is left on disk,
 * mostly through names_in and read_file, since the main promises are that a failed call destroys
 * nothing and leaves no stray files. Two tests let a call be killed in the middle of writing and
 * then inspect the directory from the surviving process. Return codes are a mix of 0, -1, errno
 * values and the runtime's own codes, depending on the case.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/common/errcode.h"
#include "runtime/interface/file.h"
#include "testing/support/process.h"
#include "testing/support/temp_dir.h"

namespace {

using kxtest::read_file;
using kxtest::TempDir;
using kxtest::write_file;

// Sorts the names because readdir promises no order. Hidden names are kept, so a leftover
// temporary shows up; a directory that cannot be opened gives an empty list.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Dir, MakeAndRemove) {
  TempDir t;
  EXPECT_EQ(0, kx_mkdir(t.path().c_str()));  // exists already
  // A backslash and a doubled slash both act as one separator, as the check of a/b/c below
  // confirms.
  const std::string deep = t.path() + "\\a//b/c";
  EXPECT_EQ(0, kx_mkdir(deep.c_str()));     // grandparents made too
  EXPECT_EQ(1, kx_dir_exist(t.file("a/b/c").c_str()));
  EXPECT_EQ(0, kx_mkdir(t.file("a/b/c/").c_str()));

  ASSERT_TRUE(write_file(t.file("plain"), "x"));
  // A plain file at the final name gives EEXIST, but a plain file in the middle of the path gives
  // ENOTDIR.
  EXPECT_EQ(EEXIST, kx_mkdir(t.file("plain").c_str()));
  EXPECT_EQ(ENOTDIR, kx_mkdir(t.file("plain/sub/deeper").c_str()));
  EXPECT_EQ(0, kx_dir_exist(t.file("plain").c_str()));
  EXPECT_EQ(1, kx_file_exist(t.file("plain").c_str()));
  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_mkdir(""));

  EXPECT_EQ(0, kx_ensure_path_exist(t.file("a/b").c_str()));
  // The trailing slash matters here: f is created as a directory as well as its parent e.
  EXPECT_EQ(0, kx_ensure_path_exist(t.file("e/f/").c_str()));
  EXPECT_EQ(1, kx_dir_exist(t.file("e/f").c_str()));

  EXPECT_EQ(-1, kx_rmdir(t.file("a/b").c_str()));  // not empty
  EXPECT_EQ(0, kx_rmdir(t.file("a/b/c").c_str()));
  EXPECT_EQ(0, kx_dir_exist(t.file("a/b/c").c_str()));
  EXPECT_EQ(-1, kx_rmdir(t.file("a/b/c").c_str()));
}

TEST(Dir, ListingCountsAndCapacity) {
  TempDir t;
  ASSERT_EQ(0, mkdir(t.file("sub").c_str(), 0755));
  ASSERT_TRUE(write_file(t.file("file"), "x"));
  ASSERT_EQ(0, symlink(t.file("sub").c_str(), t.file("link").c_str()));

  uint32_t count = 99;
  // Without a buffer the call only counts, and that is a success. The entries "." and ".." are not
  // included.
  ASSERT_EQ(0, kx_get_sub_files(t.path().c_str(), nullptr, 0, &count));
  EXPECT_EQ(3u, count);

  std::vector<kx_file_entry> entries(3);
  ASSERT_EQ(0, kx_get_sub_files(t.path().c_str(), entries.data(), 3, &count));
  ASSERT_EQ(3u, count);
  std::map<std::string, uint32_t> got;
  for (auto& e : entries) got[e.name] = e.is_dir;
  // A link to a directory is not listed as one.
  EXPECT_EQ((std::map<std::string, uint32_t>{{"file", 0}, {"link", 0}, {"sub", 1}}), got);

  std::vector<kx_file_entry> two(3);
  // Fills the records with a pattern so that untouched memory can be recognised. The third record
  // lies beyond the capacity of 2 passed below and acts as a guard.
  std::memset(two.data(), 0x55, sizeof(kx_file_entry) * 3);
  EXPECT_EQ(kx::BUFFER_TOO_SMALL, kx_get_sub_files(t.path().c_str(), two.data(), 2, &count));
  // When the buffer is too small, the count is the number of records filled, not the total of 3.
  EXPECT_EQ(2u, count);
  EXPECT_NE('\0', two[1].name[0]);
  EXPECT_EQ(0u, two[1].reserved);
  EXPECT_EQ(0x55, static_cast<unsigned char>(two[2].name[0]));  // only capacity records touched

  EXPECT_EQ(-1, kx_get_sub_files(t.file("missing").c_str(), entries.data(), 3, &count));
  // A failed listing sets the count to 0 instead of leaving the 2 from the call before.
  EXPECT_EQ(0u, count);
}

TEST(Dir, RenameNeverReplaces) {
  TempDir t;
  ASSERT_TRUE(write_file(t.file("a"), "A"));
  ASSERT_TRUE(write_file(t.file("b"), "B"));
  // Plain rename() would replace b silently; this call has to refuse and leave both files as they
  // were.
  EXPECT_EQ(-1, kx_rename_file(t.file("a").c_str(), t.file("b").c_str()));
  EXPECT_EQ("A", read_file(t.file("a")));
  EXPECT_EQ("B", read_file(t.file("b")));

  EXPECT_EQ(0, kx_rename_file(t.file("a").c_str(), t.file("c").c_str()));
  EXPECT_EQ(0, kx_file_exist(t.file("a").c_str()));
  EXPECT_EQ("A", read_file(t.file("c")));
  EXPECT_EQ(ENOENT, kx_rename_file(t.file("a").c_str(), t.file("d").c_str()));

  // A dangling link is something that exists, too.
  ASSERT_EQ(0, symlink(t.file("nowhere").c_str(), t.file("dangling").c_str()));
  EXPECT_EQ(1, kx_file_exist(t.file("dangling").c_str()));
  // The link points nowhere, so a check that follows links would see a free name and overwrite it.
  EXPECT_EQ(-1, kx_rename_file(t.file("c").c_str(), t.file("dangling").c_str()));
  EXPECT_EQ("A", read_file(t.file("c")));
}

TEST(Dir, CopyKeepsTheSource) {
  TempDir t;
  const std::string body(5000, 'q');
  ASSERT_TRUE(write_file(t.file("src"), body));
  ASSERT_EQ(0, chmod(t.file("src").c_str(), 0640));
  // An existing target, which the copy further down must replace completely.
  ASSERT_TRUE(write_file(t.file("old"), "previous contents, longer than none"));

  EXPECT_EQ(0, kx_copy_file(t.file("src").c_str(), t.file("dst").c_str()));
  EXPECT_EQ(body, read_file(t.file("dst")));
  struct stat st;
  ASSERT_EQ(0, stat(t.file("dst").c_str(), &st));
  // The permission bits of the source, 0640, are carried over to the new file.
  EXPECT_EQ(0640u, st.st_mode & 0777);
  EXPECT_EQ(0, kx_copy_file(t.file("src").c_str(), t.file("old").c_str()));
  EXPECT_EQ(body, read_file(t.file("old")));

  // The same file under another name: refused, nothing truncated.
  ASSERT_EQ(0, symlink(t.file("src").c_str(), t.file("sym").c_str()));
  ASSERT_EQ(0, link(t.file("src").c_str(), t.file("hard").c_str()));
  // The same path, a doubled slash, a symbolic link and a hard link. Comparing path texts would
  // miss the last three, and opening the target for truncation would then wipe the source.
  const std::string same[] = {t.file("src"), t.path() + "//src", t.file("sym"), t.file("hard")};
  for (const std::string& dst : same) EXPECT_EQ(-1, kx_copy_file(t.file("src").c_str(), dst.c_str())) << dst;
  // The other way round: the source is the link and the target is the file it points to.
  EXPECT_EQ(-1, kx_copy_file(t.file("sym").c_str(), t.file("src").c_str()));
  EXPECT_EQ(body, read_file(t.file("src")));

  EXPECT_EQ(-1, kx_copy_file(t.file("missing").c_str(), t.file("x").c_str()));
  EXPECT_EQ(-1, kx_copy_file(t.file("src").c_str(), t.file("no/such/dir/x").c_str()));
  ASSERT_EQ(0, mkdir(t.file("adir").c_str(), 0755));
  // A directory is accepted neither as target nor as source.
  EXPECT_EQ(-1, kx_copy_file(t.file("src").c_str(), t.file("adir").c_str()));
  EXPECT_EQ(-1, kx_copy_file(t.file("adir").c_str(), t.file("y").c_str()));
  // No temporary file is left behind.
  EXPECT_EQ((std::vector<std::string>{"adir", "dst", "hard", "old", "src", "sym"}), names_in(t.path()));
}

TEST(Dir, DeleteStaysInsideTheTree) {
  // The second directory lies outside the tree and is reached by links from within it; nothing in
  // it may disappear.
  TempDir t, outside;
  ASSERT_TRUE(write_file(outside.file("keep"), "keep"));
  ASSERT_EQ(0, mkdir(outside.file("sub").c_str(), 0755));
  ASSERT_TRUE(write_file(outside.file("sub/keep2"), "keep2"));

  const std::string root = t.file("tree");
  ASSERT_EQ(0, kx_mkdir((root + "/a/b/c").c_str()));
  ASSERT_TRUE(write_file(root + "/a/f1", "1"));
  ASSERT_TRUE(write_file(root + "/a/b/c/f2", "2"));
  // One link to a directory deep in the tree and one to a file near the top. Deletion has to
  // remove the links themselves and not follow them.
  ASSERT_EQ(0, symlink(outside.path().c_str(), (root + "/a/b/out_dir").c_str()));
  ASSERT_EQ(0, symlink(outside.file("keep").c_str(), (root + "/out_file").c_str()));

  EXPECT_EQ(0, kx_delete_dir((root + "/").c_str()));
  EXPECT_EQ(0, kx_file_exist(root.c_str()));
  EXPECT_EQ((std::vector<std::string>{"keep", "sub"}), names_in(outside.path()));
  EXPECT_EQ("keep2", read_file(outside.file("sub/keep2")));

  // A link given as the path is removed itself, with a trailing '/' too.
  ASSERT_EQ(0, symlink(outside.path().c_str(), t.file("link").c_str()));
  // A trailing slash normally makes the system resolve the link to its directory, so it must be
  // dropped before the path is examined.
  EXPECT_EQ(0, kx_delete_dir((t.file("link") + "/").c_str()));
  EXPECT_EQ(0, kx_file_exist(t.file("link").c_str()));
  EXPECT_EQ((std::vector<std::string>{"keep", "sub"}), names_in(outside.path()));

  ASSERT_TRUE(write_file(t.file("plain"), "p"));
  // A plain file is accepted too and simply removed.
  EXPECT_EQ(0, kx_delete_dir(t.file("plain").c_str()));
  EXPECT_EQ(0, kx_file_exist(t.file("plain").c_str()));
  EXPECT_EQ(-1, kx_delete_dir(t.file("missing").c_str()));

  ASSERT_TRUE(write_file(t.file("f"), "f"));
  EXPECT_EQ(0, kx_delete_file(t.file("f").c_str()));
  EXPECT_EQ(ENOENT, kx_delete_file(t.file("f").c_str()));
}

TEST(Dir, DeleteRefusesPathsPastTheLimit) {
  TempDir t;
  // Build a chain whose full path passes 2047 bytes, relative to open
  // directories (the path itself cannot be used).
  const std::string name(200, 'n');
  int fd = open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  size_t depth_len = t.path().size();
  // Each level adds 201 bytes, a slash and a 200-byte name, until the full path is at least 2200
  // bytes long.
  while (depth_len < 2200) {
    ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0755));
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    // The parent can be closed once the child is open. Doing so before the assertion keeps the
    // descriptor from leaking if the open failed.
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    depth_len += 1 + name.size();
  }
  int leaf = openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(leaf, 0);
  close(leaf);
  close(fd);

  // The path passed in is short; the limit is hit only on the way down, so the error has to travel
  // back up from the nested levels.
  EXPECT_EQ(kx::PATH_TOO_LONG, kx_delete_dir(t.file(name).c_str()));
  EXPECT_EQ(1, kx_dir_exist(t.file(name).c_str()));  // a directory not emptied stays
}

// A copy killed half-way leaves the old target and nothing else; where
// temporaries must have names, the next copy into the directory removes the
// ones of dead processes.
TEST(Dir, CopyKilledHalfWayLeavesNothing) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed temporary" : "named temporary");
    TempDir t;
    ASSERT_TRUE(write_file(t.file("src"), std::string(4 << 20, 's')));
    ASSERT_TRUE(write_file(t.file("dst"), "old"));
    // SIGXFSZ is what the kernel sends when a write passes the file size limit. With a limit of 1
    // MiB and a source of 4 MiB, the copy dies part of the way through.
    EXPECT_EQ(SIGXFSZ, kxtest::run_killed_past_file_size(1 << 20, [&] {
      // Set inside the process that gets killed, so the copy made afterwards runs with this
      // process's own setting.
      kx_set_unnamed_temp_files(unnamed);
      kx_copy_file(t.file("src").c_str(), t.file("dst").c_str());
    }));
    EXPECT_EQ("old", read_file(t.file("dst")));
    if (unnamed) {
      EXPECT_EQ((std::vector<std::string>{"dst", "src"}), names_in(t.path()));
    } else {
      // The three names are dst, src and the temporary, which the dead process could not remove.
      EXPECT_EQ(3u, names_in(t.path()).size());  // the killed copy's temporary
    }
    ASSERT_TRUE(write_file(t.file("small"), "new"));
    // Copies to a different target on purpose: the clean-up covers the directory, not just
    // temporaries meant for the same file.
    EXPECT_EQ(0, kx_copy_file(t.file("small").c_str(), t.file("other").c_str()));
    EXPECT_EQ((std::vector<std::string>{"dst", "other", "small", "src"}), names_in(t.path()));
  }
}

// A whole-file replacement killed half-way leaves the old contents.
TEST(Dir, ReplaceFileIsAllOrNothing) {
  TempDir t;
  ASSERT_TRUE(write_file(t.file("f"), "old"));
  EXPECT_EQ(SIGXFSZ, kxtest::run_killed_past_file_size(1 << 20, [&] {
    const std::string big(4 << 20, 'b');
    // The data is 4 MiB against a limit of 1 MiB, so the process is killed while writing, before
    // the new contents can take the place of the old.
    kx_replace_file(t.file("f").c_str(), "kxrep", big.data(), uint32_t(big.size()));
  }));
  EXPECT_EQ("old", read_file(t.file("f")));
  EXPECT_EQ(0, kx_replace_file(t.file("f").c_str(), "kxrep", "new", 3));
  EXPECT_EQ("new", read_file(t.file("f")));
  // Null data with length 0 is valid and creates an empty file.
  EXPECT_EQ(0, kx_replace_file(t.file("g").c_str(), "kxrep", nullptr, 0));
  EXPECT_EQ("", read_file(t.file("g")));
  // Neither the killed call nor the finished ones leave an extra name behind.
  EXPECT_EQ((std::vector<std::string>{"f", "g"}), names_in(t.path()));
}

// A temporary of a process that still runs is not touched.
TEST(Dir, LiveTemporariesStay) {
  TempDir t;
  // Has the form of a copy's temporary and carries this process's own id, so its owner is
  // certainly running when the copy below looks for abandoned ones.
  const std::string mine = t.file(".kxcopy." + std::to_string(getpid()) + ".77");
  ASSERT_TRUE(write_file(mine, "busy"));
  ASSERT_TRUE(write_file(t.file("src"), "x"));
  EXPECT_EQ(0, kx_copy_file(t.file("src").c_str(), t.file("dst").c_str()));
  EXPECT_EQ("busy", read_file(mine));
}

}  // namespace
