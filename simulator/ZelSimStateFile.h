// The file under a kept cell's state: an advisory lock that serialises the processes changing
// it, and an atomic replace (a temporary file beside it, flushed, then renamed over it), so that a
// reader sees the old state or the new one, never a half-written file. Whether another process
// replaced it, its stamp tells (platform/ZelFiles.h).
#pragma once

#include "platform/ZelFiles.h"

#include <memory>
#include <string>

namespace zel::sim {

class StateFile {
  public:
    // The lock is a file beside it, PATH.lock, and the temporary file PATH.tmp.
    explicit StateFile(std::string path);
    ~StateFile();
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    const std::string& Path() const { return path_; }

    // Holds the exclusive lock until destroyed; waits while another process holds it.
    using Lock = os::FileLock;
    // Null with the reason when the lock file cannot be opened or locked.
    std::unique_ptr<Lock> Exclusive(std::string* why) const;

    // Puts text in place of the file's content as one step. False with the reason when any step
    // fails; the file is then as it was.
    bool Replace(const std::string& text, std::string* why) const;

  private:
    const std::string path_;
};

}  // namespace zel::sim
