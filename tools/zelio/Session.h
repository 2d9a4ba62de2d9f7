// One bound service object, as an application would hold it: made through the client layer, with
// the search interfaces the tool calls directly (it pages and writes records itself).
#pragma once

#include "client/ZelClient.h"

#include <optional>
#include <string>

namespace zelio {

// Where the tool looks for the modules when the classes are not registered: beside itself, and
// installed on Linux in the library folder next to its own (ZELIO_MODULES_FROM_PROGRAM).
zel::client::CreateOptions ModuleOptions();

class Session {
  public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Creates a ZelIOSystem2 object — through the registered class or, on a machine where nothing
    // is registered, from the modules beside this program — and binds it to url. On failure *why
    // says what went wrong and *reason, after a failed Init, what the connection component says.
    HRESULT Open(const std::string& url, std::string* why, std::string* reason = nullptr);

    IZelIOSystem* system() const { return io_->get(); }
    zel::client::IOSystem& io() { return *io_; }
    IZelIOSignalSearch* signals() const { return signals_.get(); }
    IZelIOUnitSearch* units() const { return units_.get(); }
    IZelIOBusSearch* buses() const { return buses_.get(); }

    // The object's last error text (a message and its trace).
    std::string ErrorText() const { return io_ ? io_->LastErrorText() : std::string(); }

  private:
    zel::client::Runtime runtime_;
    std::optional<zel::client::IOSystem> io_;
    zel::ComPtr<IZelIOSignalSearch> signals_;
    zel::ComPtr<IZelIOUnitSearch> units_;
    zel::ComPtr<IZelIOBusSearch> buses_;
};

}  // namespace zelio
