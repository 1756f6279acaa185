// Port exchange: a write with bounded retry, then one read into the log.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "diagtap.h"
#include "folder/logfile.h"

size_t SendToDiagPort(int DiagPort, const unsigned char* DataBuf, size_t size) {
  ssize_t sizeSent = 0;
  int nRetry = 0;
  for (;;) {
    sizeSent = write(DiagPort, DataBuf, size);
    if (sizeSent != -1) break;
    const int WriteErrno = errno;
    if (WriteErrno != EAGAIN && WriteErrno != EINTR) {
      printf("Error writing to port: %d (%s) \n", WriteErrno,
             strerror(WriteErrno));
      break;
    }
    // The pause follows every busy attempt, the last one included.
    (void)usleep(gnPortWriteRetryInt);
    ++nRetry;
    if (static_cast<unsigned int>(nRetry) >= gnPortWriteRetries) break;
  }
  if (sizeSent < 0) sizeSent = 0;
  ++gTotalSent;
  if (static_cast<size_t>(sizeSent) != size) {
    // The bytes not written are dropped, not sent again.
    printf(">>(w%zd) %zd/%zd\n", static_cast<ssize_t>(gTotalSent), sizeSent,
           static_cast<ssize_t>(size));
  }
  ReadFromDiagPort(DiagPort);
  return static_cast<size_t>(sizeSent);
}

void ReadFromDiagPort(int DiagPort) {
  unsigned char ReadDataBuf[kReadBufSize];
  const ssize_t Size = read(DiagPort, ReadDataBuf, sizeof(ReadDataBuf));
  if (Size <= 0) return;
  gTotalReceiveBytes += static_cast<uint64_t>(Size);
  // A failure is reported by the log module; this call has no result.
  (void)RecordChunk(ReadDataBuf, static_cast<size_t>(Size),
                    RotationStyle::kOneShotRead);
}
