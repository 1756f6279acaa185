// A long capture: hundreds of MiB through a pty with a tiny split size, so
// thousands of rotations; the pieces must join to exactly what was sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "harness.h"

namespace {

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
