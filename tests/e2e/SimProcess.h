// A zelio-sim process for one test: started on a free loopback port (or a given one), read for
// the address it prints, and stopped again (asking it to stop where the host can).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel::e2e {

// The directory of this test program: zelio-sim and the modules are built beside it.
std::string ProgramDir();

#ifdef _WIN32
// Starts the command line cmd with its standard output and error on one pipe; the process and
// the pipe's reading end go to *process and *out. False (why says so) when it cannot start.
bool StartPiped(std::string cmd, void** process, void** out, std::string* why);
#endif

class SimProcess {
  public:
    SimProcess() = default;
    ~SimProcess() { Stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // zelio-sim with args plus --listen 127.0.0.1:<port>; false (why says so) when it does not
    // say within withinMs that it listens.
    bool Start(const std::vector<std::string>& args, std::uint16_t port, std::string* why,
               int withinMs = 20000);
    std::uint16_t Port() const { return port_; }
    std::string Endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    // Stops the process and waits for it; returns its exit code (-1 when it had to be killed).
    int Stop();
#ifndef _WIN32
    // Halts the process where it is (SIGSTOP; halted when this returns), as a hung controller,
    // or lets it go on (SIGCONT).
    void Pause(bool halted);
#endif
    // Everything it printed up to Stop.
    const std::string& Output() const {
        return output_;
    }

  private:
    bool ReadLine(std::string* line, int timeoutMs);
    // Reads the line in which zelio-sim says where it listens; stops it when none comes.
    bool AwaitPort(int timeoutMs, std::string* why);
    void Drain();

    std::uint16_t port_ = 0;
    std::string output_;
    bool running_ = false;
#ifdef _WIN32
    void* process_ = nullptr;
    void* out_ = nullptr;
#else
    int pid_ = -1;
    int out_ = -1;
#endif
};

}  // namespace zel::e2e
