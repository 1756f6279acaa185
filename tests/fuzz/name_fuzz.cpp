// Feeds arbitrary log file names to the name split and the numbered names.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diagtap.h"
#include "folder/logfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 4) return 0;
  int Number = 0;
  memcpy(&Number, Data, sizeof(Number));
  if (Number < 0) Number = -(Number + 1);
  // A configured name is a terminated string of at most 259 bytes.
  char FullName[kPathSize] = {};
  const size_t Length = Size - 4 < kPathSize - 1 ? Size - 4 : kPathSize - 1;
  memcpy(FullName, Data + 4, Length);

  memset(gLogOutputName, 0, sizeof(gLogOutputName));
  memset(gLogOutoutExtName, 0, sizeof(gLogOutoutExtName));
  SeparateFileExtensions(FullName, gLogOutputName, gLogOutoutExtName);
  const size_t NameLength = strlen(gLogOutputName);
  // The name part is a prefix of the name, the extension at most 4 bytes
  // that follow it after a ".", and no "/" is cut.
  if (strncmp(gLogOutputName, FullName, NameLength) != 0) abort();
  if (strlen(gLogOutoutExtName) > 4) abort();
  if (FullName[NameLength] != '\0') {
    if (FullName[NameLength] != '.') abort();
    if (strchr(FullName + NameLength, '/') != nullptr) abort();
    if (strncmp(gLogOutoutExtName, FullName + NameLength + 1,
                strlen(gLogOutoutExtName)) != 0) {
      abort();
    }
  }
  char Numbered[kNumberedNameSize];
  if (!FormNumberedName(Numbered, Number)) abort();
  return 0;
}
