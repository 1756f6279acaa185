// The pieces an earlier run's journal records, read back at a start: one
// source of the number past every name used.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "journal.h"
#include "json.h"
#include "namedopen.h"

namespace {

// The number past the piece that Line records, when it is a "piece" or
// "renamed" record of a name Named gives; -1 otherwise.
int PastPieceOfLine(const char* Line, Journal::PieceNamer Named) {
  static constexpr char kPiece[] = "{\"type\":\"piece\",";
  static constexpr char kRenamed[] = "{\"type\":\"renamed\",";
  const bool Piece = strncmp(Line, kPiece, sizeof(kPiece) - 1) == 0;
  if (!Piece && strncmp(Line, kRenamed, sizeof(kRenamed) - 1) != 0) return -1;
  const char* NumberAt = strstr(Line, ",\"piece\":");
  // A quote inside a JSON string is escaped: a key's pattern is found only
  // where a key stands.
  const char* NameKey = Piece ? ",\"name\":\"" : ",\"to\":\"";
  const char* NameAt = strstr(Line, NameKey);
  if (NumberAt == nullptr || NameAt == nullptr) return -1;
  char* End = nullptr;
  errno = 0;
  const long Number = strtol(NumberAt + 9, &End, 10);
  if (errno != 0 || End == NumberAt + 9 || Number < 0 || Number >= INT_MAX) {
    return -1;
  }
  const char* Quoted = NameAt + strlen(NameKey) - 1;
  size_t Length = 1;
  while (Quoted[Length] != '\0' && Quoted[Length] != '"') {
    Length += Quoted[Length] == '\\' && Quoted[Length + 1] != '\0' ? 2 : 1;
  }
  if (Quoted[Length] != '"') return -1;
  ++Length;
  char Name[kNumberedNameSize];
  if (!Named(Name, static_cast<int>(Number))) return -1;
  // The name as this run would write it, byte for byte.
  char Json[6 * kNumberedNameSize + 3];
  const size_t JsonLength = JsonString(Json, sizeof(Json), Name, strlen(Name));
  if (JsonLength != Length || memcmp(Json, Quoted, Length) != 0) return -1;
  return static_cast<int>(Number) + 1;
}

}  // namespace

int Journal::PastLastPiece(PieceNamer Named) const {
  int Fd = -1;
  int Error = 0;
  if (Options_.JournalFile[0] == '\0' ||
      OpenNamed(Options_.JournalFile, O_RDONLY | O_NONBLOCK, false, &Fd,
                &Error) != NamedOpen::kOpened) {
    return -1;
  }
  // Whole lines only: a record a kill cut short at the end names nothing.
  char Buffer[16384];
  size_t Held = 0;
  bool Skipping = false;
  int Past = -1;
  for (;;) {
    const ssize_t Got = read(Fd, Buffer + Held, sizeof(Buffer) - Held);
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) break;
    Held += static_cast<size_t>(Got);
    size_t Start = 0;
    for (;;) {
      auto* End =
          static_cast<char*>(memchr(Buffer + Start, '\n', Held - Start));
      if (End == nullptr) break;
      *End = '\0';
      if (!Skipping)
        Past = std::max(Past, PastPieceOfLine(Buffer + Start, Named));
      Skipping = false;
      Start = static_cast<size_t>(End - Buffer) + 1;
    }
    memmove(Buffer, Buffer + Start, Held - Start);
    Held -= Start;
    // A line longer than any record of this program's: not one of ours.
    if (Held == sizeof(Buffer)) {
      Held = 0;
      Skipping = true;
    }
  }
  (void)close(Fd);
  return Past;
}
