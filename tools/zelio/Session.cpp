/*
 * Creates one IO system object through the client layer, takes its three search interfaces, and
 * then binds it to a URL.
 */
#include "tools/zelio/Session.h"

namespace zelio {

zel::client::CreateOptions ModuleOptions() {
    zel::client::CreateOptions options;
#ifdef ZELIO_MODULES_FROM_PROGRAM
    options.moduleDir =
        zel::client::detail::ProgramFolder() + zel::client::ToOle(ZELIO_MODULES_FROM_PROGRAM);
#endif
    return options;
}

HRESULT Session::Open(const std::string& url, std::string* why, std::string* reason) {
    namespace zc = zel::client;
    zc::Result<zc::IOSystem> made = zc::IOSystem::Create(ModuleOptions());
    if (!made) {
        *why = made.error().text;
        return made.hr();
    }
    // The object is stored before Init, so that ErrorText can still ask it for its last error when
    // binding fails.
    io_.emplace(std::move(made.value()));
    signals_ = io_->As<IZelIOSignalSearch>(IID_IZelIOSignalSearch);
    units_ = io_->As<IZelIOUnitSearch>(IID_IZelIOUnitSearch);
    buses_ = io_->As<IZelIOBusSearch>(IID_IZelIOBusSearch);
    const zc::Result<void> bound = io_->Init(url);
    if (bound) return S_OK;
    *why = bound.error().text;
    if (reason) *reason = bound.error().reason;
    return bound.hr();
}

}  // namespace zelio
