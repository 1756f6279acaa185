// Waiting for the port: where its appearance shows, and the wait itself,
// with inotify and with the short poll that replaces it.
#include "port/portwait.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "diagtap.h"
#include "harness.h"
#include "in_child.h"
#include "wraps.h"

namespace {

std::vector<std::string> WatchDirs(const std::string& port) {
  char dirs[kMaxWatchDirs][kWatchPathSize];
  const int count = PortWatchDirectories(port.c_str(), dirs, kMaxWatchDirs);
  return std::vector<std::string>(dirs, dirs + count);
}

TEST(PortWatchDirectories, TableOfCases) {
  TempDir tmp;
  const std::string d = tmp.path();
  ASSERT_EQ(mkdir((d + "/dev").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((d + "/dev/serial").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((d + "/other").c_str(), 0700), 0);
  // As udev makes them: /dev/serial/by-id/x -> ../../ttyACM1.
  ASSERT_EQ(symlink("../../ttyACM1", (d + "/dev/serial/relative").c_str()), 0);
  ASSERT_EQ(
      symlink((d + "/other/deep/ttyX").c_str(), (d + "/dev/absolute").c_str()),
      0);
  ASSERT_EQ(symlink("absolute", (d + "/dev/two-hops").c_str()), 0);
  ASSERT_EQ(symlink("loop-b", (d + "/dev/loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", (d + "/dev/loop-b").c_str()), 0);
  const struct {
    std::string port;
    std::vector<std::string> dirs;
  } rows[] = {
      // The port's own directory.
      {d + "/dev/ttyACM1", {d + "/dev"}},
      // Directories on the way still missing: the nearest that exists.
      {d + "/dev/serial/by-id/usb-modem-if02", {d + "/dev/serial"}},
      {d + "/dev/a/b/c/ttyACM1", {d + "/dev"}},
      // A link's target, relative to the link's directory.
      {d + "/dev/serial/relative",
       {d + "/dev/serial", d + "/dev/serial/../.."}},
      // An absolute target in a directory still missing.
      {d + "/dev/absolute", {d + "/dev", d + "/other"}},
      // Each hop followed; a directory listed once.
      {d + "/dev/two-hops", {d + "/dev", d + "/other"}},
      // A loop ends at the hop limit.
      {d + "/dev/loop-a", {d + "/dev"}},
      {"ttyRelative", {"."}},
      {"/ttyInRoot", {"/"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.port);
    EXPECT_EQ(WatchDirs(row.port), row.dirs);
  }
}

// Steps that make the port appear, one at each look at the stop requests.
std::vector<std::function<void()>> gSteps;
size_t gStopCalls = 0;
bool StepThenGoOn() {
  if (gStopCalls < gSteps.size()) gSteps[gStopCalls]();
  ++gStopCalls;
  return false;
}

TEST(AwaitDiagPortAppearance, OpensWhateverWayThePortAppears) {
  struct Row {
    std::string what;
    std::string port;  // under the temporary directory
    // Each step is a shell-free action on the temporary directory.
    std::vector<std::function<void(const std::string&)>> steps;
  };
  auto make_dir = [](const std::string& path) {
    return [path](const std::string& d) {
      ASSERT_EQ(mkdir((d + path).c_str(), 0700), 0);
    };
  };
  auto make_file = [](const std::string& path) {
    return [path](const std::string& d) { WriteFileBytes(d + path, Bytes{1}); };
  };
  auto make_link = [](const std::string& target, const std::string& path) {
    return [target, path](const std::string& d) {
      const std::string t = target[0] == '/' ? d + target : target;
      ASSERT_EQ(symlink(t.c_str(), (d + path).c_str()), 0);
    };
  };
  const std::vector<Row> rows = {
      {"the node in its directory",
       "/dev/ttyACM1",
       {make_file("/dev/ttyACM1")}},
      {"a link to an existing node",
       "/dev/link",
       {make_file("/dev/ttyACM1"), make_link("ttyACM1", "/dev/link")}},
      {"the link's directories, then the link, then its target",
       "/dev/serial/by-id/usb-modem-if02",
       {make_dir("/dev/serial"), make_dir("/dev/serial/by-id"),
        make_link("../../ttyACM1", "/dev/serial/by-id/usb-modem-if02"),
        make_file("/dev/ttyACM1")}},
  };
  for (const bool inotify : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what + (inotify ? ", inotify" : ", short poll"));
      RunInChild([&] {
        TempDir tmp;
        ASSERT_EQ(mkdir(tmp.File("dev").c_str(), 0700), 0);
        const std::string port = tmp.path() + row.port;
        ASSERT_TRUE(CopyBounded(gDiagModemPort, port.c_str()));
        gInotifyUnavailable = !inotify;
        for (const auto& step : row.steps) {
          gSteps.push_back([&tmp, step] { step(tmp.path()); });
        }
        bool appeared = false;
        EXPECT_EQ(CaptureStdout([&] {
                    appeared = AwaitDiagPortAppearance(StepThenGoOn);
                  }),
                  "Waiting for Diag port " + port + " to appear \n");
        EXPECT_TRUE(appeared);
        // Seen at the first look after the last step.
        EXPECT_EQ(gStopCalls, row.steps.size());
        EXPECT_TRUE(FileExists(port));
      });
    }
  }
}

TEST_IN_CHILD(AwaitDiagPortAppearance, APresentPortIsNotWaitedFor) {
  TempDir tmp;
  WriteFileBytes(tmp.File("ttyACM1"), Bytes{1});
  const std::string rows[] = {tmp.File("ttyACM1"), ""};
  for (const std::string& port : rows) {
    ASSERT_TRUE(CopyBounded(gDiagModemPort, port.c_str()));
    bool appeared = false;
    EXPECT_EQ(CaptureStdout([&] {
                appeared = AwaitDiagPortAppearance([] { return true; });
              }),
              "");
    EXPECT_TRUE(appeared);
  }
}

size_t gLooks = 0;

TEST(AwaitDiagPortAppearance, AStopRequestEndsTheWait) {
  for (const bool inotify : {true, false}) {
    SCOPED_TRACE(inotify);
    RunInChild([inotify] {
      TempDir tmp;
      ASSERT_TRUE(CopyBounded(gDiagModemPort, tmp.File("ttyACM1").c_str()));
      gInotifyUnavailable = !inotify;
      bool appeared = true;
      const std::string printed = CaptureStdout([&] {
        appeared = AwaitDiagPortAppearance([] { return ++gLooks == 3; });
      });
      EXPECT_EQ(printed, "Waiting for Diag port " + tmp.File("ttyACM1") +
                             " to appear \n");
      EXPECT_FALSE(appeared);
      EXPECT_EQ(gLooks, 3u);
    });
  }
}

}  // namespace
