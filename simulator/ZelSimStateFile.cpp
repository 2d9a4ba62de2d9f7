/*
 * Locks PATH.lock rather than PATH, since Replace renames a new file over PATH; Replace takes no
 * lock itself, so callers hold Exclusive around it.
 */
#include "simulator/ZelSimStateFile.h"

namespace zel::sim {

StateFile::StateFile(std::string path) : path_(std::move(path)) {}
StateFile::~StateFile() = default;

std::unique_ptr<StateFile::Lock> StateFile::Exclusive(std::string* why) const {
    return os::FileLock::Take(path_ + ".lock", why);
}

bool StateFile::Replace(const std::string& text, std::string* why) const {
    return os::ReplaceContents(path_, text, why);
}

}  // namespace zel::sim
