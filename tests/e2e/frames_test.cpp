// Frame counting (-frame hdlc) from real captures of the simulated modem:
// the counts of frames and of faults put in at chosen frames, pieces that
// each hold whole frames, and the console's lines about failed frames.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "folder/logfile.h"
#include "harness.h"
#include "hdlc.h"
#include "json_value.h"
#include "modem.h"

namespace {

std::string PieceFile(const std::string& dir, const std::string& name) {
  return name.rfind('/', 0) == 0 ? name : dir + "/" + name;
}

// The lines that say frames failed: how many more each, and the count so
// far each gives.
struct FailedLines {
  std::vector<unsigned long long> more, so_far;
};

FailedLines FailedFrameLines(const std::string& output) {
  static const std::regex line(
      "(\\d+) frames? failed (?:its|their) check \\((\\d+) of \\d+ so far\\) "
      "\\n");
  FailedLines found;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
       it != std::sregex_iterator(); ++it) {
    found.more.push_back(std::stoull((*it)[1]));
    found.so_far.push_back(std::stoull((*it)[2]));
  }
  return found;
}

TEST(Frames, FaultsAreCountedExactlyAndEveryPieceDecodesAlone) {
  TempDir dir;
  // Two frames with a flipped bit, one short of a byte, and one whose flag
  // is gone so that it and the next are one: four failures.
  ModemSim modem({"--pattern", "frames", "--total", "600000", "--frame-max",
                  "3000", "--corrupt", "10", "--corrupt", "11", "--drop", "50",
                  "--unflag", "120", "--chunk", "1000", "--copy",
                  dir.File("modem.bin")});
  ASSERT_NE(modem.port(), "");
  Program program(
      {"-p", modem.port(), "-mf", "64", "-frame", "hdlc", "-j", "j.jsonl"},
      dir.path());
  ASSERT_EQ(modem.Wait(), 0);
  ASSERT_TRUE(program.WaitForOutput("was a pseudo-terminal that closed"))
      << program.output();
  program.Signal(SIGTERM);
  ASSERT_EQ(program.Wait(), 0);

  const Bytes fed = ReadFileBytes(dir.File("modem.bin"));
  const hdlc::Counts expected = hdlc::Count(fed);
  ASSERT_EQ(expected.bad, 4u);
  ASSERT_GT(expected.good, 300u);

  const std::vector<JsonValue> records = ReadJournal(dir.File("j.jsonl"));
  const JsonValue& end = records.back();
  ASSERT_EQ(end["type"].Str(), "end");
  EXPECT_EQ(end["frames"].U64(), expected.good);
  EXPECT_EQ(end["bad_frames"].U64(), expected.bad);
  EXPECT_EQ(end["lead_in"].U64(), expected.lead_in);

  Bytes joined;
  hdlc::Counts told;
  const std::vector<JsonValue> pieces = OfType(records, "piece");
  ASSERT_GE(pieces.size(), 8u);
  for (size_t k = 0; k < pieces.size(); ++k) {
    const std::string name = pieces[k]["name"].Str();
    SCOPED_TRACE(name);
    const Bytes file = ReadFileBytes(PieceFile(dir.path(), name));
    EXPECT_LE(file.size(), 65536u);
    // Every closed piece ends with a flag, and decodes alone into the
    // counts its record gives.
    if (k + 1 < pieces.size()) {
      ASSERT_FALSE(file.empty());
      EXPECT_EQ(file.back(), 0x7E);
    }
    // A piece begins with its lead-in, if any, then with a frame.
    const uint64_t lead_in = pieces[k]["lead_in"].U64();
    ASSERT_LE(lead_in, file.size());
    const hdlc::Counts alone = hdlc::Count(
        Bytes(file.begin() + static_cast<std::ptrdiff_t>(lead_in), file.end()),
        true);
    EXPECT_EQ(pieces[k]["frames"].U64(), alone.good);
    EXPECT_EQ(pieces[k]["bad_frames"].U64(), alone.bad);
    told.good += pieces[k]["frames"].U64();
    told.bad += pieces[k]["bad_frames"].U64();
    told.lead_in += lead_in;
    // A mark names a byte that its piece holds as the files end up.
    for (const JsonValue& mark : OfType(records, "mark")) {
      if (mark["piece"].I64() != pieces[k]["piece"].I64()) continue;
      EXPECT_LE(mark["offset"].U64(), file.size());
      EXPECT_EQ(mark["total"].U64() - mark["offset"].U64(),
                pieces[k]["start"].U64());
    }
    joined.insert(joined.end(), file.begin(), file.end());
  }
  EXPECT_EQ(told, expected);
  EXPECT_EQ(DescribeDifference(fed, joined), "");

  // The console: failures said as they came, and both totals before the
  // total line.
  const std::string output = program.output();
  const FailedLines lines = FailedFrameLines(output);
  ASSERT_FALSE(lines.more.empty()) << output;
  unsigned long long said = 0;
  for (size_t k = 0; k < lines.more.size(); ++k) {
    said += lines.more[k];
    EXPECT_EQ(lines.so_far[k], said);
  }
  EXPECT_LE(said, expected.bad);
  const std::string totals = "Frames: " + std::to_string(expected.good) +
                             " passed their check, 4 failed, " +
                             std::to_string(expected.lead_in) +
                             " bytes of lead-in \n" + Total(fed.size());
  EXPECT_NE(output.find(totals), std::string::npos) << output;
}

// A stream of noise fails frame after frame: the console says so at most
// once a second. Without the option the output is as it always was.
TEST(Frames, FailuresAreSaidAtMostOnceASecondAndOnlyWithTheOption) {
  for (const bool framed : {true, false}) {
    SCOPED_TRACE(framed ? "-frame hdlc" : "without");
    TempDir dir;
    PtyPair modem;
    std::vector<std::string> args = {"-p", modem.slave_path()};
    if (framed) args.insert(args.end(), {"-frame", "hdlc"});
    Program program(args, dir.path());
    ASSERT_TRUE(program.WaitForOutput(kReady));
    const auto start = std::chrono::steady_clock::now();
    const Bytes noise = Pattern(1 << 21, 9);
    for (size_t at = 0; at < noise.size(); at += 65536) {
      modem.Write(
          Bytes(noise.begin() + static_cast<std::ptrdiff_t>(at),
                noise.begin() + static_cast<std::ptrdiff_t>(at + 65536)));
    }
    ASSERT_TRUE(modem.WaitDrained());
    program.Signal(SIGTERM);
    ASSERT_EQ(program.Wait(), 0);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    const std::string output = program.output();
    const FailedLines lines = FailedFrameLines(output);
    const hdlc::Counts expected = hdlc::Count(noise);
    if (!framed) {
      EXPECT_EQ(output, kBanner + Announce("dm_log.bin") + Total(noise.size()));
      continue;
    }
    ASSERT_GT(expected.bad, 1000u);
    ASSERT_GE(lines.more.size(), 1u);
    EXPECT_LE(lines.more.size(), static_cast<size_t>(seconds) + 2) << output;
    EXPECT_NE(
        output.find("Frames: " + std::to_string(expected.good) +
                    " passed their check, " + std::to_string(expected.bad) +
                    " failed, " + std::to_string(expected.lead_in) +
                    " bytes of lead-in \n"),
        std::string::npos)
        << output;
  }
}

// Lead-in at the start and again after the port's return within a frame,
// with pieces cut at the split size in between: the pieces' lead-in adds up
// to the end's, and each piece holds what its record says.
TEST(Frames, TheLeadInOfEveryPieceAddsUpAcrossALossAndSizeCuts) {
  const auto no_flags = [](size_t n, unsigned seed) {
    Bytes out;
    for (const unsigned char c : Pattern(n + n / 64 + 16, seed)) {
      if (c != 0x7E && out.size() < n) out.push_back(c);
    }
    return out;
  };
  const auto framed = [&](size_t n, unsigned seed) {
    Bytes out = no_flags(n, seed);
    out.push_back(0x7E);
    return out;
  };
  TempDir dir;
  const std::string port = dir.File("ttyACM0");
  auto modem = std::make_unique<PtyPair>();
  ASSERT_TRUE(PointLink(port, modem->slave_path()));
  Program program(
      {"-p", port, "-mf", "1", "-frame", "hdlc", "-j", dir.File("j.jsonl")},
      dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  Bytes fed;
  const auto feed = [&](const Bytes& data) {
    modem->Write(data);
    ASSERT_TRUE(modem->WaitDrained());
    fed.insert(fed.end(), data.begin(), data.end());
  };
  feed(framed(300, 1));  // lead-in: no flag before it
  for (unsigned k = 0; k < 4; ++k) feed(framed(400, 2 + k));
  feed(no_flags(200, 9));  // a frame the loss cuts short
  ASSERT_EQ(unlink(port.c_str()), 0);
  modem.reset();
  ASSERT_TRUE(program.WaitForOutput(" lost, waiting for it to return \n"))
      << program.output();
  modem = std::make_unique<PtyPair>();
  ASSERT_TRUE(PointLink(port, modem->slave_path()));
  ASSERT_TRUE(program.WaitForOutput(" reconnected to another device: "))
      << program.output();
  feed(framed(120, 10));  // lead-in after the return
  for (unsigned k = 0; k < 4; ++k) feed(framed(450, 11 + k));
  program.Signal(SIGTERM);
  ASSERT_EQ(program.Wait(), 0);

  const std::vector<JsonValue> records = ReadJournal(dir.File("j.jsonl"));
  const JsonValue& end = records.back();
  ASSERT_EQ(end["type"].Str(), "end");
  const std::vector<JsonValue> pieces = OfType(records, "piece");
  ASSERT_GE(pieces.size(), 4u) << "no size cuts";
  uint64_t lead_in = 0;
  Bytes joined;
  for (const JsonValue& piece : pieces) {
    const Bytes file =
        ReadFileBytes(PieceFile(dir.path(), piece["name"].Str()));
    ASSERT_LE(piece["lead_in"].U64(), file.size());
    lead_in += piece["lead_in"].U64();
    joined.insert(joined.end(), file.begin(), file.end());
  }
  EXPECT_EQ(lead_in, end["lead_in"].U64());
  // The first piece's 301 bytes at least, and the return's in a later one.
  EXPECT_GT(end["lead_in"].U64(), 301u);
  EXPECT_EQ(DescribeDifference(fed, joined), "");
}

}  // namespace
