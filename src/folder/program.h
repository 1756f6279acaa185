// The program that pieces are handed to (-z): found, opened and judged
// once for each start, and the very file that was judged is started.
#pragma once

#include "diagtap.h"

// Room for a program's path as found: a directory of PATH and the name.
constexpr size_t kProgramPathSize = 2 * kPathSize;

enum class ProgramFound { kOpened, kFailed, kRefused };

// Why a program was refused, and where.
struct ProgramRefusal {
  enum Reason { kNone, kLink, kWritable, kUnderFolder } Why = kNone;
  // For kUnderFolder: the folder another user controls.
  char Folder[kPathSize] = "";
};

// Finds Program (the program's name when it holds a "/", else the first
// file of that name that may run in an absolute directory of PATH; an
// empty or relative entry is the working directory, which may be a folder
// anybody can write), walks its path as every named path is walked, opens
// it and judges the opened file. kOpened leaves a descriptor in *Fd
// (close-on-exec) and the path in Found; kFailed the error number in
// *Error; kRefused, a program another user could have put there or
// changed, the reason in *Refusal, and nothing open. Never prints.
ProgramFound OpenProgram(const char* Program, char (&Found)[kProgramPathSize],
                         int* Fd, int* Error, ProgramRefusal* Refusal);

// Says in one line why the program Found was refused.
void ReportProgramRefused(const char* Found, const ProgramRefusal& Refusal);

// In a child between its fork and its exec (only calls safe there):
// starts the file held as Fd with Argv and the environment. A "#!" script
// is run by its interpreter through /dev/fd, which needs /proc. Returns
// only when it could not be started, with errno set.
void ExecProgram(int Fd, char* const Argv[]);

// At start, with -z: whether hand-overs may run. A program another user
// controls is refused, and so is a log whose path passes through a folder
// whose names another user controls (they could swap a piece's name
// between its check and the program's open). Each refusal is told in one
// line. A program not there yet passes: it is looked for at each try.
bool HandOversAllowed(const Settings& Options);
