// The virtual controller: an IO configuration (buses, units, signals) that answers the
// controller's textual commands in the formats the server's decoders read. Used in-process by
// the connection component's embedded endpoint and over TCP by zelio-sim.
#pragma once

#include "platform/ZelPlatform.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zel::sim {

struct Answer {
    HRESULT status;    // S_OK, or a failure code with text saying what was wrong
    std::string text;  // UTF-8 answer text in the decoders' formats, or the failure text
    uint32_t delayMs;  // how long the transport should wait before answering (see SimDelay)
};

struct Cell;

// Thread-safe: any number of threads may call Execute and ToJson at once.
class Controller {
  public:
    // Loads a cell; on failure returns null and, when error is given, says which entry is wrong.
    static std::unique_ptr<Controller> FromJson(std::string_view json, std::string* error);
    static std::unique_ptr<Controller> FromFile(const std::string& path, std::string* error);
    // A deterministic cell of `signals` signals named sig_00000 ... (70% digital, 30% analog).
    static std::unique_ptr<Controller> Generate(size_t signals, uint32_t seed = 1);
    // The sample cell that ships with the library (cells/sample.json).
    static std::unique_ptr<Controller> Sample();

    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The cell as it is now (run-time changes included), in the format FromJson reads.
    std::string ToJson() const;
    // Never throws; lack of memory is answered with E_OUTOFMEMORY.
    Answer Execute(std::string_view access, std::string_view command,
                   std::string_view options) noexcept;

  private:
    explicit Controller(Cell&& cell);
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zel::sim
