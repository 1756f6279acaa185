// Log files: the numbered names of closed pieces and the rotation rule.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "diagtap.h"

namespace {

RecordResult ReopenAfterFailure() {
  printf("Failed to open log output file: %s \n", gLogOutputFile);
  gLogDataLost = true;
  return RecordResult::kReopenFailed;
}

// Brings back a log stream lost by an earlier failure, appending so that
// nothing already in the active file is overwritten.
RecordResult ReopenForAppend() {
  gLogOutputFileHandle = fopen(gLogOutputFile, "ab");
  if (gLogOutputFileHandle == nullptr) return ReopenAfterFailure();
  if (gLogNumberTaken) {
    ++gLogFileNumber;
    gLogNumberTaken = false;
  }
  const size_t Existing = GetFileSize(gLogOutputFileHandle);
  gLogRecordLength = Existing == SIZE_MAX ? 0 : Existing;
  return RecordResult::kRecorded;
}

RecordResult Rotate(RotationStyle Style) {
  if (!CloseLogOutputFile()) return RecordResult::kWriteFailed;

  char NextLogOutpotFileName[kNumberedNameSize];
  int RenameErrno = 0;
  if (!FormNumberedName(NextLogOutpotFileName, gLogFileNumber)) {
    RenameErrno = ENAMETOOLONG;
  } else if (rename(gLogOutputFile, NextLogOutpotFileName) != 0) {
    RenameErrno = errno;
  }
  if (RenameErrno != 0) {
    // Keep the piece's bytes: append to it and try the same number again
    // after another split size of data.
    printf("Failed to rename %s to %s: %s \n", gLogOutputFile,
           NextLogOutpotFileName, strerror(RenameErrno));
    (void)fflush(stdout);
    gLogOutputFileHandle = fopen(gLogOutputFile, "ab");
    if (gLogOutputFileHandle == nullptr) return ReopenAfterFailure();
    gLogRecordLength = 0;
    return RecordResult::kRecorded;
  }

  if (Style == RotationStyle::kCaptureLoop) {
    printf("%s -> %s\n", gLogOutputFile, NextLogOutpotFileName);
    (void)fflush(stdout);
    ++gLogFileNumber;
    gLogRecordLength = 0;
  }
  gLogOutputFileHandle = fopen(gLogOutputFile, "wb");
  if (gLogOutputFileHandle == nullptr) {
    if (Style == RotationStyle::kOneShotRead) gLogNumberTaken = true;
    return ReopenAfterFailure();
  }
  if (Style == RotationStyle::kOneShotRead) {
    // Announced only once the new file is open, and without a flush.
    printf("%s -> %s\n", gLogOutputFile, NextLogOutpotFileName);
    ++gLogFileNumber;
    gLogRecordLength = 0;
  }
  return RecordResult::kRecorded;
}

}  // namespace

void SeparateFileExtensions(const char* FullName, char* FrontName,
                            char* ExtensionName) {
  const size_t L = strlen(FullName);
  // Only the last path component has an extension: a "." in a directory
  // name must not cut the path.
  const char* LastSlash = strrchr(FullName, '/');
  const size_t Start =
      LastSlash == nullptr ? 0 : static_cast<size_t>(LastSlash - FullName) + 1;
  for (size_t p = 0; p < L; ++p) {
    if (FrontName != nullptr) FrontName[p] = FullName[p];
    if (p < Start || FullName[p] != '.') continue;
    if (FrontName != nullptr) FrontName[p] = '\0';
    size_t Copied = 0;
    while (Copied < 4 && FullName[p + 1 + Copied] != '\0') {
      ExtensionName[Copied] = FullName[p + 1 + Copied];
      ++Copied;
    }
    ExtensionName[Copied] = '\0';
    return;
  }
  if (FrontName != nullptr) FrontName[L] = '\0';
}

bool FormNumberedName(char (&Out)[kNumberedNameSize], int Number) {
  const int Len = snprintf(Out, sizeof(Out), "%s_%02d.%s", gLogOutputName,
                           Number, gLogOutoutExtName);
  return Len >= 0 && static_cast<size_t>(Len) < sizeof(Out);
}

size_t GetFileSize(FILE* FileHandle) {
  if (fseeko(FileHandle, 0, SEEK_END) != 0) return SIZE_MAX;
  const off_t Position = ftello(FileHandle);
  if (Position < 0) return SIZE_MAX;
  return static_cast<size_t>(Position);
}

void ReportLogWriteFailure(int ErrorNo) {
  // The data still buffered fails again at the final flush: one message.
  if (!gLogWriteFailed) {
    printf("Failed to write log output file: %s: %s \n", gLogOutputFile,
           strerror(ErrorNo));
  }
  gLogWriteFailed = true;
  gLogDataLost = true;
}

RecordResult RecordChunk(const unsigned char* Chunk, size_t n,
                         RotationStyle Style) {
  if (gLogOutputFileHandle == nullptr) {
    const RecordResult Reopened = ReopenForAppend();
    if (Reopened != RecordResult::kRecorded) return Reopened;
  }
  // Reaching the split size exactly does not rotate.
  if (gLogRecordLength + n > gLimitedLogFileSize) {
    const RecordResult Rotated = Rotate(Style);
    if (Rotated != RecordResult::kRecorded) return Rotated;
  }
  const size_t Written = fwrite(Chunk, 1, n, gLogOutputFileHandle);
  const int WriteErrno = errno;
  gLogRecordLength += Written;
  if (Written != n) {
    ReportLogWriteFailure(WriteErrno);
    return RecordResult::kWriteFailed;
  }
  return RecordResult::kRecorded;
}

bool FlushLogOutputFile() {
  if (gLogOutputFileHandle == nullptr || fflush(gLogOutputFileHandle) == 0) {
    return true;
  }
  const int FlushErrno = errno;
  ReportLogWriteFailure(FlushErrno);
  return false;
}

bool CloseLogOutputFile() {
  if (gLogOutputFileHandle == nullptr) return true;
  const bool Flushed = fflush(gLogOutputFileHandle) == 0;
  const int FlushErrno = errno;
  const bool Closed = fclose(gLogOutputFileHandle) == 0;
  const int CloseErrno = errno;
  gLogOutputFileHandle = nullptr;
  if (Flushed && Closed) return true;
  ReportLogWriteFailure(Flushed ? CloseErrno : FlushErrno);
  return false;
}
