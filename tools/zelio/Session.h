// One bound service object, as an application would hold it.
#pragma once

#include "platform/ZelHolders.h"
#include "service/types/ZelIOSystem.h"

#include <string>

namespace zelio {

class Session {
  public:
    explicit Session(bool verbose = false);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Creates a ZelIOSystem2 object — through the registered class or, on a machine where nothing
    // is registered, from the modules beside this program — and binds it to url. On failure *why
    // says what went wrong and *reason, after a failed Init, what the connection component says.
    HRESULT Open(const std::string& url, std::string* why, std::string* reason = nullptr);

    IZelIOSystem* system() const { return system_.get(); }
    IZelIOSignalSearch* signals() const { return signals_.get(); }
    IZelIOUnitSearch* units() const { return units_.get(); }
    IZelIOBusSearch* buses() const { return buses_.get(); }

    // The object's last error text (a message and its trace).
    std::string ErrorText() const;

  private:
    HRESULT CreateServer(std::string* why);
    HRESULT EnsureConnectionFactory(std::string* why);

    bool comInitialized_ = false;
    bool verbose_ = false;
    DWORD connectionCookie_ = 0;
    zel::ComPtr<IZelIOSystem> system_;
    zel::ComPtr<IZelIOSignalSearch> signals_;
    zel::ComPtr<IZelIOUnitSearch> units_;
    zel::ComPtr<IZelIOBusSearch> buses_;
    zel::ComPtr<IZelHelperBase> helper_;
};

}  // namespace zelio
