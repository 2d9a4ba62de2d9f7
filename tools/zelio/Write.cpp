#include "tools/zelio/Write.h"

#include "service/types/ZelIOWriteWatch.h"
#include "tools/zelio/Records.h"

#include <charconv>
#include <cstdio>
#include <memory>

namespace zelio {
namespace {

struct WriteArgs {
    std::string name;
    std::string value;
};

// A refused write fails on that controller with the controller's reason as the object's text.
Outcome WriteOne(Session& session, const WriteArgs& args, double value, ULONG timeoutMs) {
    const std::string operation = "writing " + args.name;
    zel::ComPtr<IZelIOSignalAccess> access;
    HRESULT hr = session.system()->QueryInterface(IID_IZelIOSignalAccess, access.put_void());
    if (FAILED(hr)) return Outcome::Failed(hr, operation);
    ZelInParams rip{};
    rip.callType = Sync;
    rip.timeOut = timeoutMs;
    zel::Bstr name(SysAllocString(zel::client::ToOle(args.name).c_str()));
    hr = name ? access->WriteSignal(&rip, name.get(), value) : E_OUTOFMEMORY;
    return FAILED(hr) ? Outcome::Failed(hr, operation) : Outcome{};
}

Command WriteCommand() {
    return {"write", "write one signal: DI, DO 0 or 1; GI, GO an unsigned integer; AI, AO a number",
            [](CLI::App& cmd) -> Runner {
                auto args = std::make_shared<WriteArgs>();
                cmd.add_option("NAME", args->name, "the signal's name")->required();
                cmd.add_option("VALUE", args->value, "the value, a decimal number")->required();
                return [args](const Context& ctx) {
                    double value = 0;
                    const char* end = args->value.data() + args->value.size();
                    const auto parsed = std::from_chars(args->value.data(), end, value);
                    if (args->value.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
                        std::fprintf(stderr, "zelio: VALUE must be a decimal number, not '%s'\n",
                                     args->value.c_str());
                        return kExitUsage;
                    }
                    RecordWriter writer(stdout, ctx.Output(true));
                    const int status = ctx.ForEach([&](Session& session, const Target& target) {
                        Outcome out = WriteOne(session, *args, value, ctx.options().timeoutMs);
                        if (FAILED(out.hr)) return out;
                        const DoneResult done;
                        writer.WritePage(target.label, &done, 1);
                        return out;
                    });
                    writer.Finish(status == kExitFailure);
                    return status;
                };
            }};
}

}  // namespace

std::vector<Command> WriteCommands() {
    return {WriteCommand()};
}

}  // namespace zelio
