// The floor for the capture benchmark: a blocking read of up to 64 KiB from
// the port, written straight to the output file, and nothing else. It
// leaves the port's settings alone (the benchmark makes the line raw) and
// runs until the port hangs up or a signal ends it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kBufSize = 65536;
unsigned char Buf[kBufSize];

bool WriteAll(int Fd, const unsigned char* Data, size_t Len) {
  while (Len > 0) {
    const ssize_t Done = write(Fd, Data, Len);
    if (Done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Data += Done;
    Len -= static_cast<size_t>(Done);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: plain_reader PORT OUTPUT\n");
    return 2;
  }
  const int In = open(argv[1], O_RDONLY | O_NOCTTY);
  if (In < 0) {
    const int OpenErrno = errno;
    fprintf(stderr, "plain_reader: open %s: %s\n", argv[1],
            strerror(OpenErrno));
    return 1;
  }
  const int Out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (Out < 0) {
    const int OpenErrno = errno;
    fprintf(stderr, "plain_reader: open %s: %s\n", argv[2],
            strerror(OpenErrno));
    return 1;
  }
  for (;;) {
    const ssize_t Got = read(In, Buf, kBufSize);
    if (Got < 0 && errno == EINTR) continue;
    // End of input or a hang-up of the port.
    if (Got <= 0) break;
    if (!WriteAll(Out, Buf, static_cast<size_t>(Got))) {
      const int WriteErrno = errno;
      fprintf(stderr, "plain_reader: write %s: %s\n", argv[2],
              strerror(WriteErrno));
      return 1;
    }
  }
  return close(Out) == 0 ? 0 : 1;
}
