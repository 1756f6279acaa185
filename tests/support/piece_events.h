// Run events for tests that look only at the pieces closed: every other
// event is taken and dropped.
#pragma once

#include "diagtap.h"
#include "frames.h"
#include "runevents.h"

class PieceEvents : public RunEvents {
 public:
  void PieceRemoved(const char* /*Name*/, const char* /*Reason*/) override {}
  void HandOverEnded(const char* /*Name*/, const char* /*Result*/) override {}
  void HandOverRepeated(const char* /*Name*/) override {}
  void HandOverStateSetAside(const char* /*Name*/,
                             const char* /*Aside*/) override {}
  void PortLost() override {}
  void PortWaiting(const char* /*Reason*/, const char* /*Device*/) override {}
  void PortBack(long long /*WaitedMs*/, const PortIdentity& /*Was*/,
                const PortIdentity& /*Now*/) override {}
  void Progress() override {}
  void FramesCounted(const FrameCounts& /*Counts*/) override {}

 protected:
  ~PieceEvents() = default;
};
