// Random cell files and settings files (the first byte picks which): the readers never crash,
// every refusal is a short text without control characters (so that it survives as an error
// text), an accepted cell reads back the same from its own JSON form, and every controller that
// accepted settings name resolves to an endpoint.
#include "settings/ZelEndpoint.h"
#include "simulator/ZelSimulator.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(std::min<size_t>(detail.size(), 600)),
                 detail.data());
    std::abort();
}

void CheckRefusal(const std::string& why) {
    if (why.empty()) Fail("a refusal without a text", why);
    if (why.size() > 400) Fail("a refusal text too long", why);
    for (unsigned char c : why)
        if (c < 0x20 || c == 0x7F) Fail("a control character in a refusal text", why);
}

void Cell(std::string_view text) {
    using zel::sim::Controller;
    std::string error;
    const auto cell = Controller::FromJson(text, &error);
    if (!cell) return CheckRefusal(error);
    const std::string once = cell->ToJson();
    const auto again = Controller::FromJson(once, &error);
    if (!again) Fail("an accepted cell's own JSON is refused", error);
    if (again->ToJson() != once) Fail("an accepted cell reads back otherwise", once);
}

void Settings(std::string_view text, bool variable) {
    using namespace zel::conn;
    zel::conn::Settings settings;
    std::string why;
    const bool ok = variable ? ParseControllerList(text, &settings, &why)
                             : ParseConfigFile(text, "connection.ini", &settings, &why);
    if (!ok) return CheckRefusal(why);
    for (const auto& [name, endpoint] : settings.controllers) {
        Resolved resolved;
        if (!Resolve("/" + name + "/IOSYSTEM", settings, &resolved, &why))
            Fail("an accepted controller does not resolve", why);
        if (resolved.name != name) Fail("an accepted controller resolves to another name", name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            Cell(text);
            break;
        case 1:
            Settings(text, false);
            break;
        default:
            Settings(text, true);
    }
    return 0;
}
