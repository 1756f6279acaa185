#include "folder/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "diagtap.h"
#include "harness.h"
#include "in_child.h"
#include "wraps.h"

namespace {

TEST(SeparateFileExtensions, TableOfNames) {
  const struct {
    const char* full;
    const char* name;
    const char* ext;
    const char* first_numbered;
  } rows[] = {
      {"dm_log.bin", "dm_log", "bin", "dm_log_00.bin"},
      {"capture", "capture", "", "capture_00."},
      {"x.", "x", "", "x_00."},
      {"a.b.c", "a", "b.c", "a_00.b.c"},
      {"dm_log.tar.gz", "dm_log", "tar.", "dm_log_00.tar."},
      {"trace.pcapng", "trace", "pcap", "trace_00.pcap"},
      {".hidden", "", "hidd", "_00.hidd"},
      {"logs/x.bin", "logs/x", "bin", "logs/x_00.bin"},
      // A "." in a directory does not cut the path.
      {"./logs/x.bin", "./logs/x", "bin", "./logs/x_00.bin"},
      {"sub.d/cap", "sub.d/cap", "", "sub.d/cap_00."},
      {"../x.bin", "../x", "bin", "../x_00.bin"},
      {"/var/log.d/dm.log.old", "/var/log.d/dm", "log.",
       "/var/log.d/dm_00.log."},
      {"", "", "", "_00."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.full);
    RunInChild([&] {
      SeparateFileExtensions(row.full, gLogOutputName, gLogOutoutExtName);
      EXPECT_STREQ(gLogOutputName, row.name);
      EXPECT_STREQ(gLogOutoutExtName, row.ext);
      char numbered[kNumberedNameSize];
      ASSERT_TRUE(FormNumberedName(numbered, 0));
      EXPECT_STREQ(numbered, row.first_numbered);
    });
  }
}

TEST(SeparateFileExtensions, WithoutFrontNameOnlyTheExtensionIsWritten) {
  char ext[kPathSize] = "keep";
  SeparateFileExtensions("noext", nullptr, ext);
  EXPECT_STREQ(ext, "keep");
  SeparateFileExtensions("a.bin", nullptr, ext);
  EXPECT_STREQ(ext, "bin");
}

TEST_IN_CHILD(FormNumberedName, NumbersHaveAtLeastTwoDigits) {
  SeparateFileExtensions("dm_log.bin", gLogOutputName, gLogOutoutExtName);
  const struct {
    int number;
    const char* name;
  } rows[] = {{0, "dm_log_00.bin"},      {7, "dm_log_07.bin"},
              {99, "dm_log_99.bin"},     {100, "dm_log_100.bin"},
              {1000, "dm_log_1000.bin"}, {2147483647, "dm_log_2147483647.bin"}};
  for (const auto& row : rows) {
    char numbered[kNumberedNameSize];
    ASSERT_TRUE(FormNumberedName(numbered, row.number));
    EXPECT_STREQ(numbered, row.name);
  }
}

TEST_IN_CHILD(FormNumberedName, LongestConfiguredNameFitsAnyNumber) {
  const std::string longest = std::string(254, 'n') + ".exten";
  SeparateFileExtensions(longest.c_str(), gLogOutputName, gLogOutoutExtName);
  char numbered[kNumberedNameSize];
  ASSERT_TRUE(FormNumberedName(numbered, 2147483647));
  EXPECT_EQ(std::string(numbered), std::string(254, 'n') + "_2147483647.exte");
}

// A piece's name is the one this program forms, number and all: a file of
// the user's that only looks like one ("_7", "_0", "_007") is never taken
// for a piece, so the budget and the hand-overs never act on it.
TEST_IN_CHILD(PieceNames, OnlyTheNamesThisProgramFormsArePieces) {
  TempDir dir;
  ASSERT_TRUE(CopyBounded(gLogOutputFile, dir.File("dm_log.bin").c_str()));
  SeparateFileExtensions(gLogOutputFile, gLogOutputName, gLogOutoutExtName);
  const struct {
    const char* name;
    bool piece;
  } rows[] = {
      {"dm_log_00.bin", true},          {"dm_log_07.bin", true},
      {"dm_log_99.bin", true},          {"dm_log_100.bin", true},
      {"dm_log_2147483647.bin", true},  {"dm_log_0.bin", false},
      {"dm_log_7.bin", false},          {"dm_log_007.bin", false},
      {"dm_log_000.bin", false},        {"dm_log_0100.bin", false},
      {"dm_log_2147483648.bin", false}, {"dm_log_-1.bin", false},
      {"dm_log_+1.bin", false},         {"dm_log_ 01.bin", false},
      {"dm_log_.bin", false},           {"dm_log_00", false},
      {"dm_log_00.txt", false},         {"dm_log_00.bin.gz", false},
      {"dm_log_00.bi", false},          {"dm_log00.bin", false},
      {"other_00.bin", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsPieceOfTheLog(dir.File(row.name).c_str()), row.piece);
  }
  // Another folder's piece is not this log's.
  TempDir other;
  EXPECT_FALSE(IsPieceOfTheLog(other.File("dm_log_00.bin").c_str()));

  // The listing takes a piece whatever suffix a hand-over gave it, and
  // still only under its own number.
  for (const char* name :
       {"dm_log_0.bin", "dm_log_0.bin.gz", "dm_log_00x", "dm_log_001.bin",
        "dm_log_03.bin.gz", "dm_log_05.bin", "dm_log_05x.bin", "dm_log_06"}) {
    WriteFileBytes(dir.File(name), Pattern(10));
  }
  EXPECT_EQ(OldestPieceNumber(), 3);
  char found[kPieceFileSize];
  ASSERT_TRUE(FindPieceFile(3, true, found));
  EXPECT_EQ(std::string(found), dir.File("dm_log_03.bin.gz"));
  EXPECT_FALSE(FindPieceFile(3, false, found));
  EXPECT_FALSE(FindPieceFile(0, true, found));
  EXPECT_FALSE(FindPieceFile(1, true, found));
  ASSERT_TRUE(FindPieceFile(6, true, found));
  EXPECT_EQ(std::string(found), dir.File("dm_log_06"));
  EXPECT_FALSE(FindPieceFile(6, false, found));
  ASSERT_TRUE(FindPieceFile(5, false, found));
  EXPECT_EQ(std::string(found), dir.File("dm_log_05.bin"));
}

// The log of one run in a temporary directory, recorded chunk by chunk.
class Rotation : public ::testing::Test {
 protected:
  void Open(const std::string& dir, const std::string& name, size_t split) {
    dir_ = dir;
    ASSERT_TRUE(CopyBounded(gLogOutputFile, (dir + "/" + name).c_str()));
    SeparateFileExtensions(gLogOutputFile, gLogOutputName, gLogOutoutExtName);
    gLimitedLogFileSize = split;
    gLogOutputFileHandle = fopen(gLogOutputFile, "wb");
    ASSERT_NE(gLogOutputFileHandle, nullptr);
  }

  RecordResult Record(const Bytes& chunk,
                      RotationStyle style = RotationStyle::kCaptureLoop) {
    RecordResult result = RecordResult::kRecorded;
    printed_ += CaptureStdout(
        [&] { result = RecordChunk(chunk.data(), chunk.size(), style); });
    fed_.insert(fed_.end(), chunk.begin(), chunk.end());
    return result;
  }

  std::string Piece(int number) const {
    char name[64];
    snprintf(name, sizeof(name), "/dm_log_%02d.bin", number);
    return dir_ + name;
  }
  std::string Active() const { return dir_ + "/dm_log.bin"; }
  std::string Arrow(int number) const {
    return Active() + " -> " + Piece(number) + "\n";
  }
  void Close() {
    printed_ += CaptureStdout([] { EXPECT_TRUE(CloseLogOutputFile()); });
  }

  TempDir tmp_;
  std::string dir_;
  std::string printed_;
  Bytes fed_;
};

TEST_IN_CHILD_F(Rotation, ReachingTheSplitSizeExactlyDoesNotRotate) {
  Open(tmp_.path(), "dm_log.bin", 1024);
  const Bytes data = Pattern(1536);
  const Bytes a(data.begin(), data.begin() + 512);
  const Bytes b(data.begin() + 512, data.begin() + 1024);
  const Bytes c(data.begin() + 1024, data.end());
  EXPECT_EQ(Record(a), RecordResult::kRecorded);
  EXPECT_EQ(Record(b), RecordResult::kRecorded);
  EXPECT_EQ(gLogRecordLength, 1024u);
  EXPECT_FALSE(FileExists(Piece(0)));
  EXPECT_EQ(printed_, "");
  EXPECT_EQ(Record(c), RecordResult::kRecorded);
  EXPECT_EQ(printed_, Arrow(0));
  EXPECT_EQ(gLogFileNumber, 1);
  EXPECT_EQ(gLogRecordLength, 512u);
  Close();
  EXPECT_EQ(ReadFileBytes(Piece(0)), Bytes(data.begin(), data.begin() + 1024));
  EXPECT_EQ(ReadFileBytes(Active()), c);
  EXPECT_FALSE(LogDataLost());
}

TEST_IN_CHILD_F(Rotation, AFileReopenedAfterAFailureCountsTheBytesInIt) {
  // The sync before a rotation fails: the stream is closed and the chunk
  // lost. The next chunk reopens the active file, whose 60 bytes still
  // count, so the piece closes within the split size.
  Open(tmp_.path(), "dm_log.bin", 100);
  const Bytes head = Pattern(60, 1);
  const Bytes more = Pattern(30, 2);
  const Bytes last = Pattern(20, 3);
  EXPECT_EQ(Record(head), RecordResult::kRecorded);
  const Bytes lost = Pattern(50, 4);
  RecordResult result = RecordResult::kRecorded;
  printed_ += CaptureStdout([&] {
    // Armed once standard output is taken: the next call is the flush
    // before the rotation's sync.
    gFileCallsSeen = 0;
    gFailFileCallAt = 1;
    result = RecordChunk(lost.data(), lost.size(), RotationStyle::kCaptureLoop);
  });
  EXPECT_EQ(result, RecordResult::kWriteFailed);
  ASSERT_EQ(gFailFileCallAt, 0) << "no file call failed";
  EXPECT_STREQ(gFailedFileCall, "fflush");
  EXPECT_EQ(Record(more), RecordResult::kRecorded);
  EXPECT_EQ(gLogRecordLength, 90u);
  EXPECT_EQ(Record(last), RecordResult::kRecorded);
  Close();
  Bytes piece = head;
  piece.insert(piece.end(), more.begin(), more.end());
  EXPECT_EQ(ReadFileBytes(Piece(0)), piece);
  EXPECT_EQ(ReadFileBytes(Active()), last);
}

TEST_IN_CHILD_F(Rotation, AChunkLargerThanTheSplitSizeStandsAlone) {
  Open(tmp_.path(), "dm_log.bin", 1024);
  const Bytes big = Pattern(3000, 2);
  const Bytes small = Pattern(100, 3);
  EXPECT_EQ(Record(big), RecordResult::kRecorded);
  EXPECT_EQ(Record(small), RecordResult::kRecorded);
  EXPECT_EQ(Record(big), RecordResult::kRecorded);
  Close();
  EXPECT_EQ(printed_, Arrow(0) + Arrow(1));
  // The first chunk goes into the empty file: no piece is empty.
  EXPECT_EQ(ReadFileBytes(Piece(0)), big);
  EXPECT_EQ(ReadFileBytes(Piece(1)), small);
  EXPECT_EQ(ReadFileBytes(Active()), big);
  EXPECT_EQ(DescribeDifference(fed_, CapturedStream(dir_, "dm_log", "bin")),
            "");
}

TEST_IN_CHILD_F(Rotation, AFailedRenameKeepsEveryByteAndRetriesTheSameNumber) {
  Open(tmp_.path(), "dm_log.bin", 1000);
  // A non-empty directory under the numbered name makes the rename fail.
  ASSERT_EQ(mkdir(Piece(0).c_str(), 0755), 0);
  WriteFileBytes(Piece(0) + "/keep", Bytes{1});
  const Bytes first = Pattern(600, 4);
  const Bytes second = Pattern(600, 5);
  EXPECT_EQ(Record(first), RecordResult::kRecorded);
  EXPECT_EQ(Record(second), RecordResult::kRecorded);
  EXPECT_EQ(printed_, "Failed to rename " + Active() + " to " + Piece(0) +
                          ": Is a directory \n");
  EXPECT_EQ(gLogFileNumber, 0);
  EXPECT_EQ(gLogRecordLength, 600u);
  // The next attempt comes a split size later, under the same number.
  EXPECT_EQ(std::system(("rm -rf " + Piece(0)).c_str()), 0);
  const Bytes third = Pattern(600, 6);
  EXPECT_EQ(Record(third), RecordResult::kRecorded);
  Close();
  EXPECT_EQ(gLogFileNumber, 1);
  Bytes before(first);
  before.insert(before.end(), second.begin(), second.end());
  EXPECT_EQ(ReadFileBytes(Piece(0)), before);
  EXPECT_EQ(ReadFileBytes(Active()), third);
  EXPECT_FALSE(LogDataLost());
}

// Where another user can rename in the folder, they may put a link of
// theirs under the next active file's temporary name just before it is
// renamed to the log's name: the capture's bytes must not go on into a
// file no name leads to. A new active file takes the log's name, and
// nothing is written through the link.
TEST_IN_CHILD_F(Rotation, ALinkSwappedInForTheNextActiveFileIsNotKept) {
  static std::string secret;
  secret = tmp_.path() + "/secret";
  WriteFileBytes(secret, Bytes{'s'});
  Open(tmp_.path(), "dm_log.bin", 1000);
  gBeforeRenameAt = [](int dir, const char* from, const char* to) {
    if (strcmp(to, "dm_log.bin") != 0 || strstr(from, ".new-") == nullptr) {
      return;
    }
    gBeforeRenameAt = nullptr;
    (void)unlinkat(dir, from, 0);
    (void)symlinkat(secret.c_str(), dir, from);
  };
  const Bytes first = Pattern(600, 4);
  const Bytes second = Pattern(600, 5);
  const Bytes third = Pattern(300, 6);
  EXPECT_EQ(Record(first), RecordResult::kRecorded);
  EXPECT_EQ(Record(second), RecordResult::kRecorded);
  EXPECT_EQ(Record(third), RecordResult::kRecorded);
  gBeforeRenameAt = nullptr;
  Close();
  EXPECT_EQ(printed_, "Refused " + Active() +
                          ": not a regular file of this program's user \n" +
                          Arrow(0));
  EXPECT_EQ(ReadFileBytes(Piece(0)), first);
  Bytes after(second);
  after.insert(after.end(), third.begin(), third.end());
  struct stat active = {};
  ASSERT_EQ(lstat(Active().c_str(), &active), 0);
  EXPECT_TRUE(S_ISREG(active.st_mode));
  EXPECT_EQ(ReadFileBytes(Active()), after);
  EXPECT_EQ(ReadFileBytes(secret), Bytes{'s'});
  EXPECT_FALSE(LogDataLost());
}

TEST_IN_CHILD_F(Rotation, AFailedReopenDropsTheChunkAndEndsTheLog) {
  // Two inodes: the root and one file, so no new file can be created.
  SmallFs fs("size=1m,nr_inodes=2");
  if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  Open(fs.path(), "dm_log.bin", 100);
  const Bytes first = Pattern(80, 7);
  EXPECT_EQ(Record(first), RecordResult::kRecorded);
  EXPECT_EQ(Record(Pattern(80, 8)), RecordResult::kReopenFailed);
  EXPECT_EQ(printed_,
            Arrow(0) + "Failed to open log output file: " + Active() + " \n");
  EXPECT_EQ(gLogOutputFileHandle, nullptr);
  // The counters moved before the reopen.
  EXPECT_EQ(gLogFileNumber, 1);
  EXPECT_EQ(gLogRecordLength, 0u);
  EXPECT_TRUE(LogDataLost());
  EXPECT_EQ(ReadFileBytes(Piece(0)), first);
}

TEST_IN_CHILD_F(Rotation, AFailedFlushInARotationIsReported) {
  SmallFs fs("size=4k");
  if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  // Fill the filesystem so that the buffered chunk cannot reach the disk.
  WriteFileBytes(fs.File("filler"), Bytes(4096, 0));
  Open(fs.path(), "dm_log.bin", 1024);
  EXPECT_EQ(Record(Pattern(100)), RecordResult::kRecorded);
  EXPECT_EQ(Record(Pattern(1000)), RecordResult::kWriteFailed);
  EXPECT_EQ(printed_, "Failed to write log output file: " + Active() +
                          ": No space left on device \n");
  EXPECT_TRUE(LogDataLost());
  EXPECT_EQ(gLogOutputFileHandle, nullptr);
}

TEST_IN_CHILD_F(Rotation, AShortWriteIsReported) {
  ASSERT_TRUE(CopyBounded(gLogOutputFile, "/dev/full"));
  gLogOutputFileHandle = fopen(gLogOutputFile, "wb");
  ASSERT_NE(gLogOutputFileHandle, nullptr);
  // Larger than the stream's buffer, so the write reaches the device at once.
  EXPECT_EQ(Record(Pattern(32768)), RecordResult::kWriteFailed);
  EXPECT_EQ(
      printed_,
      "Failed to write log output file: /dev/full: No space left on device \n");
  EXPECT_TRUE(LogDataLost());
}

TEST_IN_CHILD_F(Rotation, AFailedFlushAtTheEndIsReported) {
  ASSERT_TRUE(CopyBounded(gLogOutputFile, "/dev/full"));
  gLogOutputFileHandle = fopen(gLogOutputFile, "wb");
  ASSERT_NE(gLogOutputFileHandle, nullptr);
  EXPECT_EQ(Record(Pattern(100)), RecordResult::kRecorded);
  const std::string printed =
      CaptureStdout([] { EXPECT_FALSE(CloseLogOutputFile()); });
  EXPECT_EQ(
      printed,
      "Failed to write log output file: /dev/full: No space left on device \n");
  EXPECT_EQ(gLogOutputFileHandle, nullptr);
  EXPECT_TRUE(LogDataLost());
}

TEST_IN_CHILD_F(Rotation, AnActiveFilePassesTwoGibibytesAndRotatesAway) {
  Open(tmp_.path(), "dm_log.bin", 1024);
  // The active file as a run leaves it just below 2 GiB, made sparse so that
  // nothing but the chunks reaches the disk. A 32-bit build without 64-bit
  // file offsets fails the write that crosses 2^31 - 1 with EFBIG.
  const size_t start = (size_t{1} << 31) - 100;
  ASSERT_EQ(ftruncate(fileno(gLogOutputFileHandle), static_cast<off_t>(start)),
            0)
      << strerror(errno);
  ASSERT_EQ(fseeko(gLogOutputFileHandle, 0, SEEK_END), 0) << strerror(errno);
  gLogRecordLength = start;
  // 3 GiB still fits a 32-bit size_t.
  gLimitedLogFileSize = size_t{3} << 30;
  const Bytes chunk = Pattern(32768, 9);
  EXPECT_EQ(Record(chunk), RecordResult::kRecorded);
  EXPECT_EQ(gLogRecordLength, start + chunk.size());
  EXPECT_EQ(printed_, "");
  ASSERT_EQ(fflush(gLogOutputFileHandle), 0) << strerror(errno);

  // A split size reached exactly keeps the file; one byte more rotates it.
  gLimitedLogFileSize = start + chunk.size();
  const Bytes one = {0x5a};
  EXPECT_EQ(Record(one), RecordResult::kRecorded);
  Close();
  EXPECT_EQ(printed_, Arrow(0));
  EXPECT_FALSE(LogDataLost());

  // Reopening a piece after a failure measures it the same way.
  FILE* piece = fopen(Piece(0).c_str(), "rb");
  ASSERT_NE(piece, nullptr) << strerror(errno);
  EXPECT_EQ(GetFileSize(piece), start + chunk.size());
  fclose(piece);
  const int fd = open(Piece(0).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  Bytes back(chunk.size() + 1, 0xff);
  const ssize_t n =
      pread(fd, back.data(), back.size(), static_cast<off_t>(start) - 1);
  close(fd);
  ASSERT_EQ(n, static_cast<ssize_t>(chunk.size()) + 1) << strerror(errno);
  // The hole before the chunk reads as zeros.
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(DescribeDifference(chunk, Bytes(back.begin() + 1, back.end())), "");
  EXPECT_EQ(ReadFileBytes(Active()), one);
}

TEST(GetFileSize, ReturnsTheLengthAndLeavesThePositionAtTheEnd) {
  TempDir dir;
  WriteFileBytes(dir.File("f"), Pattern(1234));
  FILE* f = fopen(dir.File("f").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(GetFileSize(f), 1234u);
  EXPECT_EQ(ftello(f), 1234);
  fclose(f);
}

}  // namespace
