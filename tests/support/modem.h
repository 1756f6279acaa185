// The simulated modem (tools/modem_sim) run as a child of a test: its
// port's path, and its exit once the reader has taken everything.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class ModemSim {
 public:
  // Starts modem_sim with args and reads the port's path it prints.
  explicit ModemSim(const std::vector<std::string>& args);
  ~ModemSim();
  ModemSim(const ModemSim&) = delete;
  ModemSim& operator=(const ModemSim&) = delete;
  // The slave's path, or "" when the simulator did not start.
  const std::string& port() const { return port_; }
  // Waits for the exit; its status, or -1 on timeout (it is then killed).
  int Wait(int timeout_ms = 60000);

 private:
  pid_t pid_ = -1;
  std::string port_;
};
