#pragma once
// A real X server for the agent's tests, started and stopped by its pid:
// Xvfb with one screen (its output "screen" made primary), or Xorg with the
// dummy video driver and two lit outputs. Each picks a free display with
// -displayfd and runs with -noreset, so the primary output survives the
// last client leaving.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ProgramRun.h"
#include "TempDir.h"

class XServer {
public:
    // Empty (with the reason in *why) when the server cannot be started here.
    // extraArgs go to Xvfb as they are (e.g. "-extension", "DAMAGE" for a
    // server without it).
    static std::unique_ptr<XServer> StartXvfb(unsigned width, unsigned height, std::string* why = nullptr,
                                              const std::vector<std::string>& extraArgs = {});
    // The same at another screen depth (15, 16, 24, 30, ...).
    static std::unique_ptr<XServer> StartXvfbAtDepth(unsigned width, unsigned height, unsigned depth,
                                                     std::string* why = nullptr,
                                                     const std::vector<std::string>& extraArgs = {});
    // DUMMY0 1920x1080 at (0, 0), primary, and DUMMY1 1280x1024 at (1920, 0).
    static std::unique_ptr<XServer> StartDummyXorg(std::string* why = nullptr);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& Display() const { return m_display; }
    pid_t Pid() const { return m_pid; }
    // The environment a client of this server needs.
    std::vector<std::pair<std::string, std::string>> Env() const { return {{"DISPLAY", m_display}}; }
    // Runs an X client program (a full path) against this server.
    ProgramResult Run(const std::string& program, const std::vector<std::string>& args) const;
    // What the server wrote to its standard output and error.
    std::string Output() const;
    // xrandr with the arguments; true when it succeeded.
    bool Xrandr(const std::vector<std::string>& args) const;

private:
    XServer() = default;
    bool Launch(const std::string& program, std::vector<std::string> args, std::string* why);

    std::unique_ptr<TempDir> m_dir;
    pid_t m_pid = -1;
    std::string m_display;
};
