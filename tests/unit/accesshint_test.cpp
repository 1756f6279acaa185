// The hint when the port is closed to this user: the words for each kind
// of node, and the names of its owner and group.
#include "port/accesshint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "harness.h"

namespace {

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The type bits of the mode supply only the first letter of the printed mode, c or -, while the
// group bits and in_group choose the advice. Joining is suggested only if the group has both read
// and write: 0660 and 0664 qualify, 0640 grants read alone and does not.
TEST(AccessHint, NamesTheGroupToJoinOnlyWhereJoiningHelps) {
  const struct {
    const char* what;
    mode_t mode;
    // Passed in rather than looked up, so the outcome does not depend on the groups of whoever
    // runs the test.
    bool in_group;
    const char* hint;
  } rows[] = {
      {"a serial port of group dialout", S_IFCHR | 0660, false,
       "Hint: /dev/ttyACM1 is crw-rw---- root:dialout; members of group "
       "dialout may open it: sudo adduser $USER dialout, then log in again \n"},
      {"a node only its owner may open", S_IFCHR | 0600, false,
       "Hint: /dev/ttyACM1 is crw------- root:dialout; its mode gives group "
       "dialout no read and write access, so joining the group would not "
       "help \n"},
      {"a group that may only read", S_IFCHR | 0640, false,
       "Hint: /dev/ttyACM1 is crw-r----- root:dialout; its mode gives group "
       "dialout no read and write access, so joining the group would not "
       "help \n"},
      {"a member of the group, refused all the same", S_IFCHR | 0660, true,
       "Hint: /dev/ttyACM1 is crw-rw---- root:dialout and this process is in "
       "group dialout: an access control list, a security module or a nodev "
       "mount keeps it closed \n"},
      {"a regular file", S_IFREG | 0664, false,
       "Hint: /dev/ttyACM1 is -rw-rw-r-- root:dialout; members of group "
       "dialout may open it: sudo adduser $USER dialout, then log in again \n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The ids stay zero, yet the hint must say dialout: the owner and group names come from the
    // arguments, not from this struct.
    struct stat node = {};
    node.st_mode = row.mode;
    char hint[kAccessHintSize];
    // Stops the test on a refusal, since hint has no initial value to compare.
    ASSERT_TRUE(ComposeAccessHint("/dev/ttyACM1", node, "root", "dialout",
                                  row.in_group, hint));
    EXPECT_STREQ(hint, row.hint);
  }
}

TEST(AccessHint, APathTooLongIsRefusedNotCut) {
  struct stat node = {};
  node.st_mode = S_IFCHR | 0660;
  // Five characters longer than the buffer by itself, so no wording of the hint could make it fit.
  const std::string port = "/dev/" + std::string(kAccessHintSize, 'x');
  char hint[kAccessHintSize] = "untouched";
  EXPECT_FALSE(
      ComposeAccessHint(port.c_str(), node, "root", "dialout", false, hint));
}

TEST(AccessHint, IdsAreNamedFromTheFileOrGivenAsNumbers) {
  TempDir dir;
  const std::string file = dir.File("group");
  // The comment, the broken line and the nameless entry stand before dialout and nogroup, so a
  // lookup that gave up at a malformed line would miss ids 20 and 65534.
  WriteFileBytes(file, Text("root:x:0:\n"
                            "# a comment line\n"
                            "broken line\n"
                            "uucp:x:10:\n"
                            ":x:30:\n"
                            "dialout:x:20:alice,bob\n"
                            "nogroup:x:65534:\n"));
  const struct {
    unsigned id;
    const char* name;
  } rows[] = {
      {0, "root"},        {20, "dialout"},
      {65534, "nogroup"}, {2, "2"},  // not the 20 it begins
      {30, "30"},                    // a line without a name
      {1000, "1000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    char name[kIdNameSize];
    NameOfId(file.c_str(), row.id, name);
    EXPECT_STREQ(name, row.name);
  }
  // Id 20 was dialout above; with no file to read, the same id falls back to its digits.
  char name[kIdNameSize];
  NameOfId(dir.File("missing").c_str(), 20, name);
  EXPECT_STREQ(name, "20");
}

}  // namespace
