// The port's line-error counters.
#pragma once

#include "runevents.h"

// Takes the counters of a port just opened (at start, at a reconnect) as
// the base; LineErrorsNow gives what moved since, Known false where the
// driver has no counters.
void LineErrorsOpened(int Port);
LineErrors LineErrorsNow(int Port);
// Says so on the console when any counter moved.
void ReportLineErrors(const LineErrors& Errors);
