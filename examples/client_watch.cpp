// Writing, reading and watching single signals through the C++ client layer: a write of each
// kind, one signal's extended record, then every output and each change for a second.
//   client_watch [/NAME/IOSYSTEM]
#include "client/ZelClient.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace zc = zel::client;

// Runs on a thread of the connection component, one batch at a time.
void Print(const zc::WatchBatch& b) {
    if (b.kind == zc::WatchBatch::Kind::Interrupted) {
        std::printf("interrupted: %s\n", b.error.Describe().c_str());
        return;
    }
    const bool change = b.kind == zc::WatchBatch::Kind::Change;
    for (const zc::SignalEx& r : b.signals)
        std::printf("%s %s = %g\n", change ? "changed" : "is", r.name.c_str(), r.logical.number());
    if (b.coalesced)
        std::printf("(%llu changes folded in)\n", static_cast<unsigned long long>(b.coalesced));
}

int main(int argc, char** argv) {
    const zc::Runtime runtime;
    try {
        zc::IOSystem io = zc::IOSystem::Open(argc > 1 ? argv[1] : "/sim/IOSYSTEM").value();

        // A bool for DI/DO, a std::uint32_t for GI/GO, a double for AI/AO (and anything else).
        if (zc::Result<void> w = io.Write("do_lamp_ready", true); !w)
            std::fprintf(stderr, "refused: %s\n", w.error().Describe().c_str());
        io.Write("go_weld_schedule", std::uint32_t{12}).value();
        io.Write("ao_wire_speed_ref", 2.5).value();

        const zc::SignalEx s = io.Read("go_weld_schedule").value();
        std::printf("%s on %s: %g (physical %g), %s\n", s.name.c_str(), s.unit.c_str(),
                    s.logical.number(), s.physical.number(),
                    s.state == IOSignalLogicalState_Blocked ? "blocked" : "unblocked");

        zc::SignalFilter outputs;
        outputs.types = ZelIOSignalType_DO | ZelIOSignalType_GO | ZelIOSignalType_AO;
        zc::Watch watch = io.Watch(outputs, {}, Print).value();
        io.Write("do_lamp_fault", true).value();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        watch.Stop().value();  // or let its destructor end the watch
    } catch (const zc::Error& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
