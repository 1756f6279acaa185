/*
 * Runs a test body in a forked copy of the test process and replays its results in the parent. The
 * child writes the googletest results the body added to a pipe and leaves by _exit. The parent
 * drains the pipe, reaps the child, and then raises the failures again under their own file and
 * line. A signal or a nonzero exit status becomes a failure too, so a crash shows even when no
 * report came through.
 */
#include "in_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

namespace {

// One result a line apart: type, line, file, message length, message.
void Put(std::string* out, const testing::TestPartResult& part) {
  const char* file = part.file_name();
  const std::string message = part.message();
  *out += std::to_string(static_cast<int>(part.type())) + "\n" +
          std::to_string(part.line_number()) + "\n" +
          (file != nullptr ? file : "") + "\n" +
          std::to_string(message.size()) + "\n" + message;
}

// Parts before first_part were recorded before the fork, and the parent has them already. With two
// parts at the fork and five after the body, parts 2 to 4 are sent.
[[noreturn]] void ReportAndExit(int fd, int first_part) {
  const testing::TestResult& result =
      *testing::UnitTest::GetInstance()->current_test_info()->result();
  std::string report;
  for (int i = first_part; i < result.total_part_count(); ++i) {
    Put(&report, result.GetTestPartResult(i));
  }
  size_t done = 0;
  while (done < report.size()) {
    // write may take less than it was given, so the loop goes on from done.
    const ssize_t n = write(fd, report.data() + done, report.size() - done);
    if (n <= 0) _exit(2);
    done += static_cast<size_t>(n);
  }
  // No exit handlers and no destructors of the parent's objects.
  _exit(0);
}

}  // namespace

void RunInChild(const std::function<void()>& body) {
  int report[2];
  ASSERT_EQ(pipe(report), 0) << strerror(errno);
  // What the parent has buffered must not be written a second time.
  (void)fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0) << strerror(errno);
  if (child == 0) {
    close(report[0]);
    // The parent prints the child's failures; the child's printer would
    // repeat them.
    testing::TestEventListeners& listeners =
        testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    const int first_part = testing::UnitTest::GetInstance()
                               ->current_test_info()
                               ->result()
                               ->total_part_count();
    body();
    (void)fflush(nullptr);
    ReportAndExit(report[1], first_part);
  }
  // While the parent held this end open, read could not return 0 and the loop below would not end.
  close(report[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  // Drain before waitpid: a report larger than the pipe's buffer blocks the child in write, and
  // waiting first would then hang both.
  while ((n = read(report[0], buf, sizeof(buf))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(report[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  std::istringstream in(text);
  bool skipped = false;
  std::string skip_message;
  for (;;) {
    int type = 0, line = 0;
    size_t length = 0;
    std::string file;
    if (!(in >> type >> line)) break;
    // Skips the newline left after the number, or getline would take that as an empty file name.
    in.ignore(1);
    std::getline(in, file);
    in >> length;
    in.ignore(1);
    // The length comes first because a message may itself hold newlines.
    std::string message(length, '\0');
    in.read(&message[0], static_cast<std::streamsize>(length));
    if (type == testing::TestPartResult::kSkip) {
      skipped = true;
      skip_message = message;
    } else if (type != testing::TestPartResult::kSuccess) {
      // A fatal failure of the child arrives as a non-fatal one, so the records after it are still
      // replayed.
      ADD_FAILURE_AT(file.empty() ? "unknown file" : file.c_str(), line)
          << message;
    }
  }
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the test's child process died of signal "
                  << WTERMSIG(status) << " (" << strsignal(WTERMSIG(status))
                  << ")";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the test's child process exited with status "
                  << WEXITSTATUS(status);
  }
  // GTEST_SKIP returns from the function, so it comes after the failures are raised.
  if (skipped) GTEST_SKIP() << skip_message;
}
