#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "diagtap.h"

namespace {

TEST(Console, LinesThatDoNotFitAreCountedAndToldOnceItDrains) {
  int console[2], printed[2];
  ASSERT_EQ(pipe(console), 0);
  ASSERT_EQ(pipe(printed), 0);
  // The smallest pipe, not read while the lines are printed: a stalled
  // console.
  fcntl(console[1], F_SETPIPE_SZ, 4096);
  constexpr int kLines = 6000;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(console[0]);
    close(printed[0]);
    dup2(console[1], 1);
    close(console[1]);
    ConsoleOpen();
    for (int n = 0; n < kLines; ++n) printf("line %04d\n", n);
    fflush(stdout);
    // Only now does the test start reading.
    if (write(printed[1], "x", 1) != 1) _exit(2);
    ConsoleFinish();
    _exit(0);
  }
  close(console[1]);
  close(printed[1]);
  char sync = 0;
  ASSERT_EQ(read(printed[0], &sync, 1), 1);
  close(printed[0]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(console[0], buf, sizeof(buf))) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  close(console[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The lines that fitted, whole and in order, then the count of the rest.
  int kept = 0;
  size_t at = 0;
  char expected[32];
  for (;; ++kept) {
    snprintf(expected, sizeof(expected), "line %04d\n", kept);
    if (text.compare(at, 10, expected) != 0) break;
    at += 10;
  }
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kLines);
  EXPECT_EQ(text.substr(at),
            "Console too slow: " + std::to_string(kLines - kept) +
                " lines dropped \n");
}

}  // namespace
