// A client of diagtap's tap socket for the capture benchmark: reads the
// stream until the capture closes it, a MiB at a time, and prints how many
// bytes came, their CRC-32, for the benchmark to check, and the CPU seconds
// the client itself took (it shares the machine with the capture).
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr size_t kBufSize = 1 << 20;
unsigned char Buf[kBufSize];

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc != 2) {
    fprintf(stderr, "usage: tap_reader SOCKET\n");
    return 2;
  }
  const int Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un Address = {};
  Address.sun_family = AF_UNIX;
  snprintf(Address.sun_path, sizeof(Address.sun_path), "%s", Argv[1]);
  if (Fd < 0 || connect(Fd, reinterpret_cast<const sockaddr*>(&Address),
                        sizeof(Address)) != 0) {
    perror("tap_reader: connect");
    return 1;
  }
  unsigned long long Count = 0;
  uLong Crc = crc32(0, nullptr, 0);
  for (;;) {
    const ssize_t Got = read(Fd, Buf, kBufSize);
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) break;
    Crc = crc32(Crc, Buf, static_cast<uInt>(Got));
    Count += static_cast<unsigned long long>(Got);
  }
  rusage Usage = {};
  (void)getrusage(RUSAGE_SELF, &Usage);
  const double Cpu =
      static_cast<double>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
      static_cast<double>(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) /
          1e6;
  printf("%llu %lu %.3f\n", Count, static_cast<unsigned long>(Crc), Cpu);
  return 0;
}
