#pragma once
// A built program (vlmdaemon) run in the foreground as a child process: its
// own working folder, standard output and error into a file there, standard
// input a pipe this side holds (closing it stops a foreground vlmdaemon).
// Extra environment goes to the child only; the test program's own
// environment is never changed, since other threads of it may read it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

class DaemonProcess {
public:
    DaemonProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::filesystem::path& workDir,
                  const std::vector<std::pair<std::string, std::string>>& extraEnv = {});
    // Closes standard input, waits up to kStopBound, then kills.
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    static constexpr std::chrono::seconds kStopBound{10};

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    void CloseInput();
    // Writes to the child's standard input; false when it is closed or gone.
    bool WriteInput(const std::string& text);
    // True when the child ended within `limit`; its exit code is then kept
    // (128 + signal number when a signal ended it).
    bool Wait(std::chrono::milliseconds limit);
    int ExitCode() const { return m_exitCode; }
    // Everything the child wrote to standard output and error so far.
    std::string Output() const;

private:
    std::filesystem::path m_outputFile;
    pid_t m_pid = -1;
    int m_input = -1;
    bool m_reaped = false;
    int m_exitCode = -1;
};

// The text of every file directly in `folder` (a program's log folder),
// one after another; empty when there is none.
std::string ReadFolderText(const std::filesystem::path& folder);
