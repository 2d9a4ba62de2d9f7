/*
 * Runs zelio-sim as a child process with its standard output and error on one pipe, once with
 * Win32 calls and once with POSIX ones. Start launches it, then AwaitPort takes the first line
 * through ReadLine and has ParsePort turn it into port_. All that is read from the pipe gathers in
 * output_, which both ReadLine and Drain append to. running_ is true while the process and the
 * pipe's reading end are held. Stop clears it before releasing them, so a second Stop does
 * nothing.
 */
#include "SimProcess.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zel::e2e {

namespace {
using Clock = std::chrono::steady_clock;

// The number after the last colon is the port, so a line ending in ":4711" gives 4711. Without a
// colon, rfind gives npos and npos + 1 is 0: strtoul then starts at the letter z, yields 0, and
// the line is refused.
bool ParsePort(const std::string& line, std::uint16_t* port) {
    const std::string prefix = "zelio-sim listening on ";
    if (line.compare(0, prefix.size(), prefix) != 0) return false;
    const auto colon = line.rfind(':');
    *port = static_cast<std::uint16_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
    return *port != 0;
}
}  // namespace

bool SimProcess::AwaitPort(int timeoutMs, std::string* why) {
    std::string line;
    if (ReadLine(&line, timeoutMs) && ParsePort(line, &port_)) return true;
    *why = "zelio-sim did not say where it listens: \"" + output_ + "\"";
    // The process and the pipe are released here, so a caller whose Start failed has nothing to
    // stop.
    Stop();
    return false;
}

#ifdef _WIN32

std::string ProgramDir() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p(path, n);
    return p.substr(0, p.find_last_of("\\/"));
}

bool StartPiped(std::string cmd, void** process, void** out, std::string* why) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &sa, 0)) {
        *why = "CreatePipe failed";
        return false;
    }
    // Only the writing end may be inherited; the child has no use for the reading end.
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write;
    si.hStdError = write;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    BOOL ok =
        CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    DWORD error = ok ? 0 : GetLastError();
    if (!ok) {
        // Under load Wine has now and then refused to start a program that starts at once when
        // asked again (seen on the 64-bit lane): once more, after a moment.
        Sleep(200);
        ok = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                            &pi);
    }
    if (ok && error != 0)
        std::fprintf(stderr, "(%s did not start (error %lu); it did when asked again)\n",
                     cmd.c_str(), static_cast<unsigned long>(error));
    // The child holds its own copy. Were this one kept open, the pipe would not break when the
    // child ends, and ReadLine would wait out its whole timeout.
    CloseHandle(write);
    if (!ok) {
        CloseHandle(read);
        *why = "cannot start " + cmd + " (error " + std::to_string(error) + ", then " +
               std::to_string(GetLastError()) + ")";
        return false;
    }
    CloseHandle(pi.hThread);
    *process = pi.hProcess;
    *out = read;
    return true;
}

bool SimProcess::Start(const std::vector<std::string>& args, std::uint16_t port, std::string* why,
                       int withinMs) {
    // ReadLine looks from the start of output_, so text from an earlier run would be taken for the
    // new process's first line.
    output_.clear();
    std::string cmd = "\"" + ProgramDir() + "\\zelio-sim.exe\"";
    for (const auto& a : args) cmd += " \"" + a + "\"";
    cmd += " --listen 127.0.0.1:" + std::to_string(port);
    if (!StartPiped(std::move(cmd), &process_, &out_, why)) return false;
    // Set before the wait, because Stop returns at once while running_ is false and would leave
    // the process and handles behind.
    running_ = true;
    // Under Wine a new process needs a moment more.
    return AwaitPort(withinMs, why);
}

// The line is copied and stays in output_, so another call returns the same first line again.
bool SimProcess::ReadLine(std::string* line, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto nl = output_.find('\n');
        if (nl != std::string::npos) {
            *line = output_.substr(0, nl);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
        DWORD avail = 0;
        if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &avail, nullptr)) return false;
        if (avail == 0) {
            if (Clock::now() > until) return false;
            Sleep(10);
            continue;
        }
        char buffer[512];
        DWORD got = 0;
        // Asking for no more than is waiting keeps ReadFile from blocking past the deadline: with
        // 700 bytes waiting, 512 are read now and 188 on the next round.
        if (!ReadFile(out_, buffer, avail < sizeof buffer ? avail : sizeof buffer, &got, nullptr))
            return false;
        output_.append(buffer, got);
    }
}

void SimProcess::Drain() {
    char buffer[512];
    DWORD avail = 0, got = 0;
    while (PeekNamedPipe(out_, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
           ReadFile(out_, buffer, avail < sizeof buffer ? avail : sizeof buffer, &got, nullptr))
        output_.append(buffer, got);
}

int SimProcess::Stop() {
    if (!running_) return 0;
    running_ = false;
    // A console program of another process cannot be sent Ctrl+C from here: it is ended.
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 10000);
    // What the process wrote before it ended is still in the pipe and would be lost once out_ is
    // closed.
    Drain();
    CloseHandle(process_);
    CloseHandle(out_);
    return -1;
}

#else

std::string ProgramDir() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    // readlink writes no terminating null, so the length must come from n.
    std::string p(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    return p.substr(0, p.rfind('/'));
}

bool SimProcess::Start(const std::vector<std::string>& args, std::uint16_t port, std::string* why,
                       int withinMs) {
    output_.clear();
    int fds[2];
    if (pipe(fds) != 0) {
        *why = "pipe failed";
        return false;
    }
    const std::string exe = ProgramDir() + "/zelio-sim";
    std::vector<std::string> all = args;
    all.push_back("--listen");
    all.push_back("127.0.0.1:" + std::to_string(port));
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    // argv points into the strings of all, which must not change from here until execv.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        execv(exe.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent; the parent then sees the pipe end.
        _exit(127);
    }
    // While the parent held a writing end, read would never report the end of the output.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        *why = "fork failed";
        return false;
    }
    pid_ = pid;
    out_ = fds[0];
    running_ = true;
    return AwaitPort(withinMs, why);
}

bool SimProcess::ReadLine(std::string* line, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto nl = output_.find('\n');
        if (nl != std::string::npos) {
            *line = output_.substr(0, nl);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // poll takes a negative timeout as waiting without limit, so a passed deadline must end
        // here.
        if (left <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[512];
        const ssize_t got = read(out_, buffer, sizeof buffer);
        if (got <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(got));
    }
}

void SimProcess::Drain() {
    char buffer[512];
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
        const ssize_t got = read(out_, buffer, sizeof buffer);
        // At the end of the output poll keeps reporting the pipe as ready and read returns 0;
        // without this the loop would not end.
        if (got <= 0) break;
        output_.append(buffer, static_cast<std::size_t>(got));
    }
}

void SimProcess::Pause(bool halted) {
    if (!running_) return;
    kill(pid_, halted ? SIGSTOP : SIGCONT);
    // Halted once this returns: nothing it is sent from now on is served before it goes on.
    int status = 0;
    if (halted) waitpid(pid_, &status, WUNTRACED);
}

int SimProcess::Stop() {
    if (!running_) return 0;
    running_ = false;
    kill(pid_, SIGTERM);
    // SIGTERM stays pending while the process is stopped and takes effect once it continues.
    kill(pid_, SIGCONT);  // a halted one too
    int status = 0;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            close(out_);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Drain();
    close(out_);
    // A process ended by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

}  // namespace zel::e2e
