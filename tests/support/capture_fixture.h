// A capture through the real program: a fresh directory for the log, a pty
// standing in for the modem, and what the test fed it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

class Capture : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& extra = {}, Launch launch = {},
             const std::string& log = "dm_log.bin") {
    std::vector<std::string> args = {"-p", pty_.slave_path(), "-o", log};
    args.insert(args.end(), extra.begin(), extra.end());
    program_ = std::make_unique<Program>(args, dir_.path(), launch);
    ASSERT_TRUE(program_->WaitForOutput(kReady)) << program_->output();
  }
  // Feeds the modem's bytes and waits until the program has read them all.
  void Feed(const Bytes& data) {
    pty_.Write(data);
    fed_.insert(fed_.end(), data.begin(), data.end());
    ASSERT_TRUE(pty_.WaitDrained());
  }
  Bytes Captured(int* pieces = nullptr) const {
    return CapturedStream(dir_.path(), "dm_log", "bin", pieces);
  }

  TempDir dir_;
  PtyPair pty_;
  std::unique_ptr<Program> program_;
  Bytes fed_;
};
