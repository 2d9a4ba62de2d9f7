/*
 * Keeps the embedded controller's cell between commands by naming a state file in this process's
 * environment, and deletes that file on request. KeepSimState loads the settings and, unless they
 * already decide the matter, appends an entry to ZELIO_STATE_FILES. The reset command loads the
 * settings again and removes the file they now name for the sample, so it depends on KeepSimState
 * having run earlier in the same process.
 */
#include "tools/zelio/SimState.h"

#include "platform/ZelFiles.h"
#include "platform/ZelHost.h"
#include "settings/ZelEndpoint.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zelio {
namespace {

namespace fs = std::filesystem;

// fs::path reads char8_t text as UTF-8 on every platform; a plain char string would be read in the
// platform's own narrow encoding.
fs::path FromUtf8(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

// The state file "sim" uses: the settings' (after KeepSimState), or "" when it keeps none.
std::string SimStateFile(std::string* why) {
    // "" comes back both for a failed load and for no state file, so the caller looks at *why to
    // tell them apart.
    zel::conn::Settings settings;
    if (!zel::conn::LoadSettings(&settings, why)) return {};
    const auto it = settings.stateFiles.find(std::string(zel::conn::kSampleName));
    return it == settings.stateFiles.end() ? std::string() : it->second;
}

}  // namespace

// False only when the settings cannot be loaded; having nowhere to keep the state is no error.
bool KeepSimState(std::string* why) {
    zel::conn::Settings settings;
    if (!zel::conn::LoadSettings(&settings, why)) return false;
    const std::string sim(zel::conn::kSampleName);
    if (settings.stateFiles.count(sim)) return true;
    if (const auto named = settings.controllers.find(sim);
        named != settings.controllers.end() && !named->second.starts_with("sim"))
        return true;  // "sim" is a TCP controller here
    const std::string config = zel::host::DefaultConfigPath();
    if (config.empty()) return true;  // no per-user folder: a cell per process, as before
    const std::string folder = zel::os::FolderOf(config);
    std::error_code ec;
    fs::create_directories(FromUtf8(folder), ec);
    if (ec) return true;  // nowhere to keep it: the cell lives in this process only
    // The text lives as long as the process: putenv keeps the pointer.
    static std::string assignment;
    const char* old = std::getenv("ZELIO_STATE_FILES");
    // With "a=/x" already set and the folder /cfg, the text becomes
    // ZELIO_STATE_FILES=a=/x;sim=/cfg/sim.state, so earlier entries are kept.
    assignment = "ZELIO_STATE_FILES=" + std::string(old && *old ? std::string(old) + ";" : "") +
                 sim + "=" + folder + "/sim.state";
    putenv(assignment.data());
    return true;
}

std::vector<Command> SimCommands() {
    return {
        {"sim",
         "the embedded controller /sim/IOSYSTEM: reset starts it afresh on the sample cell (its "
         "state is kept between commands)",
         [](CLI::App& cmd) -> Runner {
             CLI::App* reset = cmd.add_subcommand(
                 "reset", "forget what commands changed: the next one finds the sample cell");
             cmd.require_subcommand(1);
             // The subcommand belongs to cmd, so the runner must not outlive it.
             return [reset](const Context&) {
                 if (!reset->parsed()) return kExitUsage;
                 std::string why;
                 const std::string file = SimStateFile(&why);
                 if (!why.empty()) {
                     std::fprintf(stderr, "zelio: %s\n", why.c_str());
                     return kExitFailure;
                 }
                 std::error_code ec;
                 // remove reports no error for a file that is not there, so a second reset also
                 // succeeds; with no file named, ec stays clear as well.
                 if (!file.empty()) fs::remove(FromUtf8(file), ec);
                 if (ec) {
                     std::fprintf(stderr, "zelio: %s cannot be removed: %s\n", file.c_str(),
                                  ec.message().c_str());
                     return kExitFailure;
                 }
                 std::printf("/sim/IOSYSTEM starts afresh on the sample cell\n");
                 return kExitOk;
             };
         }}};
}

}  // namespace zelio
