// The same searches as search_signals.cpp through the C++ client layer: the object is created
// whether the classes are registered or not, failures are exceptions carrying the result code and
// the texts, searches page by themselves.
//   client_search [/NAME/IOSYSTEM]
#include "client/ZelClient.h"

#include <cstdio>

namespace zc = zel::client;

int main(int argc, char** argv) {
    const zc::Runtime runtime;
    try {
        zc::IOSystem io = zc::IOSystem::Open(argc > 1 ? argv[1] : "/sim/IOSYSTEM").value();

        zc::SignalFilter inputs;
        inputs.types = ZelIOSignalType_DI;
        std::printf("digital inputs\n");
        for (const zc::Signal& s : io.Signals(inputs))
            std::printf("  %-20s value %lu\n", s.name.c_str(),
                        static_cast<unsigned long>(s.value.digitalValue));

        // One page asked for asynchronously; its answer comes to a future.
        zc::SignalFilter outputs;
        outputs.types = ZelIOSignalType_DO;
        ZelRetrievalParams page{};
        page.noOfElts = RetrieveOptimal;
        const zc::Page<zc::Signal> answered = io.SignalsAsync(outputs, page).get().value();
        std::printf("digital outputs\n");
        for (const zc::Signal& s : answered.records)
            std::printf("  %-20s value %lu\n", s.name.c_str(),
                        static_cast<unsigned long>(s.value.digitalValue));

        std::printf("blocked: %s\n", io.IsAnySignalBlocked().value() ? "yes" : "no");
    } catch (const zc::Error& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
