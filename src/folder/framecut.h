// Where a rotation cuts when frames are counted, and which frames, lead-in
// bytes and tail belong to the active file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "frames.h"

// What to do with a chunk that passes the split size: write its first
// Head bytes to the active file, then, with Cut, close the active file as
// a piece, its last Carry bytes moving to the next one; the rest of the
// chunk is planned again.
struct FrameCut {
  size_t Head;
  bool Cut;
  uint64_t Carry;
};

// Starts the bookkeeping for Scanner (null: frames are not counted) with
// an empty active file.
void FrameCutStart(FrameScanner* Scanner);
bool FrameCutActive();
// Bytes read at ReadUs (0: not known) went into the active file: they are
// counted as frames and the last frame end among them noted.
void FrameCutWritten(const unsigned char* Bytes, size_t Size, long long ReadUs);
// One past the first flag in Chunk's n bytes that ends a frame (follows a
// byte other than a flag, in Chunk or at the active file's end), or 0.
size_t FirstFrameEnd(const unsigned char* Chunk, size_t n);
// Room is what is left of the split size in the active file. A cut comes
// right after a frame end: flags that open a frame go with it.
FrameCut PlanFrameCut(const unsigned char* Chunk, size_t n, size_t Room);
// The active file was closed as a piece and a new one began with its last
// Carried bytes: the counts of the closed piece.
FrameCounts FrameCutClosed(uint64_t Carried);
// The active file was reopened after a failure holding Existing bytes
// whose frames are not known: they stay whole.
void FrameCutReopened(uint64_t Existing);
// The counts of the frames that ended in the active file, and its lead-in.
FrameCounts FrameCutActiveCounts();
// The bytes at the end of the active file that a cut may still move to the
// next piece.
uint64_t FrameCutMovable();
// The bytes after the active file's last frame end (all of it without
// one), the flags that open the next frame among them.
uint64_t FrameCutTail();
// When the first of FrameCutTail's bytes was read; 0 when not known.
long long FrameCutTailReadUs();
// Whether the active file ends right after a frame end or is empty (always
// without frames).
bool FrameCutAtFrameEnd();

// Moves the last Carry bytes of the piece open for reading and writing on
// From to the start of To (the new active file, empty), then cuts them off
// the piece, which keeps them until they are on the disk in To. kKept: the
// piece still holds them, and To must be emptied again; kFailed: they are
// in To, but the piece's cut did not reach the disk. *Errno says why.
enum class CarryResult { kMoved, kKept, kFailed };
CarryResult CarryTail(int From, uint64_t Carry, FILE* To, int* Errno);
