#include "diagtap.h"

int main(int Argc, char** Argv) { return DiagtapMain(Argc, Argv); }
