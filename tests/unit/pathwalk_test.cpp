// The walk along a path a user named, in folders of the test's own user
// only (the refusals of another user's links are shown end to end): where
// it ends, whether the last name came through a link, and the program's
// own descriptors in /proc.
#include "pathwalk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "harness.h"

namespace {

TEST(WalkPath, EndsAtTheLastNameThroughTrustedLinks) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.File("real").c_str(), 0700), 0);
  WriteFileBytes(dir.File("real/file"), Bytes{1});
  ASSERT_EQ(symlink("real", dir.File("folder").c_str()), 0);
  ASSERT_EQ(symlink("real/file", dir.File("one").c_str()), 0);
  ASSERT_EQ(symlink("one", dir.File("two").c_str()), 0);
  ASSERT_EQ(symlink(("../" + std::string("real/none")).c_str(),
                    dir.File("real/up").c_str()),
            0);
  ASSERT_EQ(symlink("loop", dir.File("loop").c_str()), 0);
  const struct {
    const char* what;
    std::string path;
    NamedOpen result;
    // Where it ends: the last name, and whether it came through a link.
    std::string name;
    bool through_link;
    int error;
  } rows[] = {
      {"a plain path", "real/file", NamedOpen::kOpened, "file", false, 0},
      {"a folder's link on the way", "folder/file", NamedOpen::kOpened, "file",
       false, 0},
      {"a chain of links, relative to each one's folder", "two",
       NamedOpen::kOpened, "file", true, 0},
      {"a link with .. that leads to no file yet", "real/up",
       NamedOpen::kOpened, "none", true, 0},
      {"a missing last name", "real/new", NamedOpen::kOpened, "new", false, 0},
      {"slashes at the end", "real//", NamedOpen::kOpened, "real", false, 0},
      {"a missing folder", "none/file", NamedOpen::kFailed, "", false, ENOENT},
      {"a file as a folder", "real/file/x", NamedOpen::kFailed, "", false,
       ENOTDIR},
      {"a loop of links", "loop", NamedOpen::kFailed, "", false, ELOOP},
      {"empty", "", NamedOpen::kFailed, "", false, ENOENT},
  };
  const int start = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(start, 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    WalkEnd end;
    int error = 0;
    const NamedOpen result =
        WalkPath(start, row.path.c_str(), row.path.c_str(), true, &end, &error);
    EXPECT_EQ(result, row.result);
    if (result != NamedOpen::kOpened) {
      EXPECT_EQ(error, row.error);
      continue;
    }
    EXPECT_EQ(end.Name, row.name);
    EXPECT_EQ(end.ThroughLink, row.through_link);
    EXPECT_FALSE(end.OwnDescriptor);
    // The folder it ended in holds the name (or would).
    struct stat folder = {};
    struct stat expected = {};
    ASSERT_EQ(fstat(end.Folder, &folder), 0);
    const std::string holder =
        row.name == "real" ? dir.path() : dir.File("real");
    ASSERT_EQ(stat(holder.c_str(), &expected), 0);
    EXPECT_EQ(folder.st_ino, expected.st_ino);
    close(end.Folder);
  }
  close(start);
}

TEST(WalkPath, StandardOutputIsTheProgramsOwnDescriptor) {
  WalkEnd end;
  int error = 0;
  ASSERT_EQ(
      WalkPath(AT_FDCWD, "/dev/stdout", "/dev/stdout", true, &end, &error),
      NamedOpen::kOpened);
  EXPECT_TRUE(end.OwnDescriptor);
  EXPECT_STREQ(end.Name, "1");
  close(end.Folder);
}

}  // namespace
