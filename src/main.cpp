// The program's entry: everything else is in the core library.
#include "diagtap.h"
#include "run.h"

int main(int Argc, char** Argv) { return DiagtapMain(Argc, Argv); }
