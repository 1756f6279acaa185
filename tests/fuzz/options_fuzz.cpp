// Feeds arbitrary argument vectors to the option parser.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diagtap.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parser's messages are not what is checked here.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // Arguments are the input's NUL-separated pieces.
  std::vector<std::string> Words = {"diagtap"};
  std::string Current;
  for (size_t i = 0; i < Size; ++i) {
    if (Data[i] == 0) {
      Words.push_back(Current);
      Current.clear();
    } else {
      Current.push_back(static_cast<char>(Data[i]));
    }
  }
  Words.push_back(Current);
  std::vector<char*> Argv;
  for (auto& Word : Words) Argv.push_back(Word.data());
  Argv.push_back(nullptr);

  gDiagModemPort[0] = '\0';
  gLogBaudRate = B921600;
  gLimitedLogFileSize = 536870911;
  Settings Options;
  const int Result =
      SetupParameter(static_cast<int>(Words.size()), Argv.data(), Options);
  if (Result != -1 && Result != 0 && Result != 1) abort();
  // Whatever was taken is a terminated string that fits, a listed speed and
  // a positive split size.
  if (strnlen(gDiagModemPort, kPathSize) >= kPathSize) abort();
  if (strnlen(gLogOutputFile, kPathSize) >= kPathSize) abort();
  bool Listed = false;
  for (speed_t Speed : set_speed) Listed = Listed || Speed == gLogBaudRate;
  if (!Listed || gLimitedLogFileSize == 0) abort();
  return 0;
}
