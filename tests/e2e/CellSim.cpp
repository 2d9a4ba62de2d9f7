/*
 * Starts zelio-sim on the cell that ZELIO_CONTROLLERS gives the embedded controller, then rewrites
 * that variable to name both. The constructor has to read the variable before Name overwrites it.
 * Start calls Name only once the process runs, because Name asks for its endpoint.
 */
#include "tests/e2e/CellSim.h"

#include "tests/connector/TestEnv.h"

#include <cstdlib>
#include <utility>

namespace zel::e2e {

CellSim::CellSim(std::string embedded, std::string tcp, std::vector<std::string> args)
    : embedded_(std::move(embedded)), tcp_(std::move(tcp)), args_(std::move(args)) {
    const char* env = std::getenv("ZELIO_CONTROLLERS");
    const std::string prefix = embedded_ + "=sim:";
    // Up to the names another CellSim may have put after it.
    if (env && std::string(env).rfind(prefix, 0) == 0) {
        cell_ = env + prefix.size();
        // "A;x=y" becomes "A"; without a semicolon find gives npos and the whole text stays.
        cell_ = cell_.substr(0, cell_.find(';'));
    }
}

bool CellSim::Start(std::string* why) {
    std::vector<std::string> args = {"--cell", cell_};
    args.insert(args.end(), args_.begin(), args_.end());
    if (!sim_.Start(args, sim_.Port(), why)) return false;
    running_ = true;
    Name("");
    return true;
}

void CellSim::Stop() {
    sim_.Stop();
    running_ = false;
}

void CellSim::Name(const std::string& more) {
    const std::string names =
        embedded_ + "=sim:" + cell_ + ";" + tcp_ + "=" + sim_.Endpoint() + ";" + more;
    zel::conntest::SetEnv("ZELIO_CONTROLLERS", names.c_str());
}

}  // namespace zel::e2e
