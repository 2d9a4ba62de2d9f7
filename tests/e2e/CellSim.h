// zelio-sim on the cell of an embedded controller, for tests that run the same cases embedded
// and over TCP.
#pragma once

#include "tests/e2e/SimProcess.h"

#include <string>
#include <vector>

namespace zel::e2e {

// zelio-sim for a whole test program on the cell of the embedded controller `embedded`, which
// the test's environment names (ZELIO_CONTROLLERS=embedded=sim:CELL); it is named `tcp` beside it.
class CellSim {
  public:
    // args: more of zelio-sim's options.
    CellSim(std::string embedded, std::string tcp, std::vector<std::string> args = {});
    // Starts it (on the port it had, once it had one) and names both; false with why.
    bool Start(std::string* why);
    void Stop();
    bool Running() const { return running_; }
    // Names both in ZELIO_CONTROLLERS, and more ("name=endpoint;...") after them.
    void Name(const std::string& more);

  private:
    std::string embedded_, tcp_, cell_;
    std::vector<std::string> args_;
    SimProcess sim_;
    bool running_ = false;
};

}  // namespace zel::e2e
