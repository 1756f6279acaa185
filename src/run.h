// The whole program: start-up, the wiring of both sides, shutdown.
#pragma once

// The whole program: start-up, capture loop and shutdown.
int DiagtapMain(int Argc, char** Argv);
