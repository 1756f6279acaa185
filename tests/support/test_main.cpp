// The tests' main: each test program gets pseudo-terminals of its own
// before any test runs, then runs its tests.
//
// Pseudo-terminal numbers are shared by the whole machine: a capture left
// waiting by another copy of the suite, or by a stray run, must not be able
// to open this program's terminals, nor its captures those of others. As
// root, the program moves into a mount namespace of its own with a new
// devpts instance on /dev/pts; its children (the captures under test)
// inherit it. Elsewhere the tests share the machine's terminals.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void UsePrivateTerminals() {
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return;
  // Nothing mounted here may reach the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
            "newinstance,ptmxmode=0666,mode=0620") != 0) {
    return;
  }
  // /dev/ptmx finds the instance mounted beside it on a current kernel; the
  // bind makes that so on any.
  struct stat ptmx = {};
  if (lstat("/dev/ptmx", &ptmx) == 0 && !S_ISLNK(ptmx.st_mode)) {
    (void)mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  UsePrivateTerminals();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
