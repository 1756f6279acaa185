// Opening the port: its lock, whose terminal it is, its raw settings.
#pragma once

// Opens, locks and configures gDiagModemPort; -1 on failure, reported on
// the console when Report is set.
int OpenDiagPort(bool Report);
