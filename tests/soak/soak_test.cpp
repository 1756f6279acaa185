// A long capture: hundreds of MiB through a pty with a tiny split size, so
// thousands of rotations; the pieces must join to exactly what was sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "harness.h"

namespace {

// The result is a whole number of MiB, 256 when the variable is unset: 256 << 20 is 268435456
// bytes. The feeder below relies on that, as it copies full MiB blocks without clamping the last
// one.
size_t SoakBytes() {
  const char* mib = getenv("DIAGTAP_SOAK_MIB");
  return static_cast<size_t>(mib != nullptr ? atol(mib) : 256) << 20;
}

TEST(Soak, ThousandsOfRotationsLoseNothing) {
  TempDir dir;
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-mf", "64"}, dir.path());
  ASSERT_TRUE(program.WaitForOutput("\nPress any key to stop.\n"));
  const Bytes data = Pattern(SoakBytes(), 42);
  std::thread feeder([&] {
    for (size_t at = 0; at < data.size(); at += 1 << 20) {
      modem.Write(Bytes(data.begin() + static_cast<long>(at),
                        data.begin() + static_cast<long>(at + (1 << 20))));
    }
  });
  feeder.join();
  // Bytes still queued in the pty when the signal lands might go unread, and the comparison would
  // then count them as lost.
  ASSERT_TRUE(modem.WaitDrained(60000));
  program.Signal(SIGTERM);
  ASSERT_EQ(program.Wait(60000), 0);

  // Compare piece by piece against the stream, without a second copy.
  size_t at = 0;
  int pieces = 0;
  for (;; ++pieces) {
    char name[32];
    snprintf(name, sizeof(name), "dm_log_%02d.bin", pieces);
    if (!FileExists(dir.File(name))) break;
    const Bytes piece = ReadFileBytes(dir.File(name));
    ASSERT_LE(piece.size(), 65536u) << name;
    // Checked before the comparison, which reads piece.size() bytes of data from at on and would
    // otherwise run past its end.
    ASSERT_LE(at + piece.size(), data.size()) << name;
    ASSERT_TRUE(std::equal(piece.begin(), piece.end(),
                           data.begin() + static_cast<long>(at)))
        << name << " differs from the stream at offset " << at;
    at += piece.size();
  }
  const Bytes active = ReadFileBytes(dir.File("dm_log.bin"));
  ASSERT_EQ(at + active.size(), data.size())
      << data.size() - at - active.size() << " bytes missing";
  EXPECT_TRUE(std::equal(active.begin(), active.end(),
                         data.begin() + static_cast<long>(at)));
  // The default 268435456 bytes make 4096 pieces of 65536; one fewer is accepted because the last
  // full piece may still be the active file.
  EXPECT_GE(pieces, static_cast<int>(data.size() / 65536) - 1);
  // One rotation line per piece, numbered without a gap.
  char last[64];
  snprintf(last, sizeof(last), "dm_log.bin -> dm_log_%02d.bin\n", pieces - 1);
  EXPECT_NE(program.output().find(last), std::string::npos);
  size_t lines = 0;
  for (size_t pos = 0;
       (pos = program.output().find(" -> ", pos)) != std::string::npos; ++pos) {
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(pieces));
  RecordProperty("bytes", std::to_string(data.size()));
  RecordProperty("rotations", pieces);
}

}  // namespace

namespace {

size_t RingBytes() {
  const char* mib = getenv("DIAGTAP_RING_MIB");
  return static_cast<size_t>(mib != nullptr ? atol(mib) : 1024) << 20;
}

TEST(Soak, ARingOfEightPiecesHoldsTheLastBytesOfTheStream) {
  TempDir dir;
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-mf", "64", "-mn", "8"},
                  dir.path());
  ASSERT_TRUE(program.WaitForOutput("\nPress any key to stop.\n"));
  // Fed a MiB at a time, keeping only the last two: the ring holds less.
  const size_t total = RingBytes();
  // Two MiB are ample: eight pieces of 64 KiB and an active file of at most 64 KiB come to 576
  // KiB.
  Bytes recent;
  for (size_t at = 0; at < total; at += 1 << 20) {
    // The seed changes with the block, so that a piece left over from an earlier MiB does not
    // match the tail compared below.
    const Bytes block = Pattern(1 << 20, static_cast<unsigned>(at >> 20) + 7);
    modem.Write(block);
    recent.insert(recent.end(), block.begin(), block.end());
    if (recent.size() > (2u << 20)) {
      recent.erase(recent.begin(), recent.begin() + (1 << 20));
    }
  }
  ASSERT_TRUE(modem.WaitDrained(60000));
  program.Signal(SIGTERM);
  ASSERT_EQ(program.Wait(60000), 0);

  // Exactly eight numbered pieces are left, the newest, without a gap.
  int first = -1, pieces = 0;
  const std::string out = program.output();
  const size_t last_arrow = out.rfind(" -> dm_log_");
  ASSERT_NE(last_arrow, std::string::npos);
  // The arrow and the name's prefix are 11 characters, so atoi starts at the number and stops at
  // the dot after it.
  const int last = atoi(out.c_str() + last_arrow + 11);
  // The default 1024 MiB give about 16384 pieces of 64 KiB; a DIAGTAP_RING_MIB below about 626
  // cannot reach this number.
  EXPECT_GT(last, 10000);
  for (int n = 0; n <= last; ++n) {
    char name[32];
    snprintf(name, sizeof(name), "dm_log_%02d.bin", n);
    if (!FileExists(dir.File(name))) continue;
    if (first < 0) first = n;
    ++pieces;
  }
  EXPECT_EQ(pieces, 8);
  // Together with the count of eight this proves there is no gap: last - 7 to last are exactly
  // eight numbers.
  EXPECT_EQ(first, last - 7);
  Bytes kept;
  for (int n = first; n <= last; ++n) {
    char name[32];
    snprintf(name, sizeof(name), "dm_log_%02d.bin", n);
    const Bytes piece = ReadFileBytes(dir.File(name));
    kept.insert(kept.end(), piece.begin(), piece.end());
  }
  const Bytes active = ReadFileBytes(dir.File("dm_log.bin"));
  kept.insert(kept.end(), active.begin(), active.end());
  // The subtraction from recent.end() below would leave the buffer if more were kept than is
  // remembered.
  ASSERT_LE(kept.size(), recent.size());
  EXPECT_EQ(
      DescribeDifference(
          Bytes(recent.end() - static_cast<long>(kept.size()), recent.end()),
          kept),
      "");
  RecordProperty("rotations", last + 1);
}

}  // namespace
