#include "XServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(10);

constexpr const char kDummyConfig[] = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "Monitor0"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "Screen0"
  Device "dummy"
  Monitor "Monitor0"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3840 2160
  EndSubSection
EndSection
)";

bool WaitExit(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace

bool XServer::Launch(const std::string& program, std::vector<std::string> args, std::string* why)
{
    if (access(program.c_str(), X_OK) != 0) {
        if (why) *why = program + " is not installed";
        return false;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // The server writes its display number to descriptor 3.
    args.insert(args.begin(), {"-displayfd", "3"});
    const ExecVectors exec(program, args, {});
    const int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    const std::string log = (m_dir->Path() / "server.out").string();
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    m_pid = fork();
    if (m_pid == 0) {
        dup2(nullFd, 0);
        dup2(logFd, 1);
        dup2(logFd, 2);
        dup2(fds[1], 3);
        setpgid(0, 0);
        execve(exec.Argv()[0], exec.Argv(), exec.Envp());
        _exit(127);
    }
    close(fds[1]);
    close(nullFd);
    close(logFd);
    if (m_pid < 0) {
        close(fds[0]);
        return false;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (number.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[32];
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        number.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        if (why) {
            std::ifstream in(log);
            *why = program + " did not start: " + std::string(std::istreambuf_iterator<char>(in), {});
        }
        return false;
    }
    m_display = ":" + number.substr(0, number.find('\n'));
    return true;
}

std::unique_ptr<XServer> XServer::StartXvfb(unsigned width, unsigned height, std::string* why,
                                            const std::vector<std::string>& extraArgs)
{
    return StartXvfbAtDepth(width, height, 24, why, extraArgs);
}

std::unique_ptr<XServer> XServer::StartXvfbAtDepth(unsigned width, unsigned height, unsigned depth,
                                                   std::string* why, const std::vector<std::string>& extraArgs)
{
    std::unique_ptr<XServer> server(new XServer());
    server->m_dir = std::make_unique<TempDir>();
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    std::vector<std::string> args = {"-noreset", "-nolisten", "tcp", "-screen", "0", screen};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    if (!server->Launch("/usr/bin/Xvfb", args, why)) {
        return nullptr;
    }
    // Xvfb names no primary output of its own.
    if (!server->Xrandr({"--output", "screen", "--primary"})) {
        if (why) *why = "xrandr could not make the output primary";
        return nullptr;
    }
    return server;
}

std::unique_ptr<XServer> XServer::StartDummyXorg(std::string* why)
{
    if (geteuid() != 0) {
        if (why) *why = "Xorg with the dummy driver needs root here";
        return nullptr;
    }
    std::unique_ptr<XServer> server(new XServer());
    server->m_dir = std::make_unique<TempDir>();
    const std::string config = (server->m_dir->Path() / "xorg.conf").string();
    std::ofstream(config) << kDummyConfig;
    const std::string configDir = (server->m_dir->Path() / "conf.d").string();
    std::filesystem::create_directory(configDir);
    const std::string log = (server->m_dir->Path() / "Xorg.log").string();
    if (!server->Launch("/usr/bin/Xorg", {"-noreset", "-nolisten", "tcp", "-config", config, "-configdir", configDir,
                                          "-logfile", log, "-novtswitch", "-sharevts"},
                        why)) {
        return nullptr;
    }
    if (!server->Xrandr({"--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0", "--primary"}) ||
        !server->Xrandr({"--addmode", "DUMMY1", "1280x1024"}) ||
        !server->Xrandr({"--output", "DUMMY1", "--mode", "1280x1024", "--pos", "1920x0"}) ||
        // The dummy driver tells an output connected only from the probe
        // after it got a mode; a real driver probes on hot-plug by itself.
        // Clients that read the server's current state (as the agent does)
        // would see DUMMY1 disconnected without it.
        !server->Xrandr({"--query"})) {
        if (why) *why = "xrandr could not light the dummy outputs";
        return nullptr;
    }
    return server;
}

XServer::~XServer()
{
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    if (!WaitExit(m_pid, kStopLimit)) {
        kill(m_pid, SIGKILL);
        WaitExit(m_pid, kStopLimit);
    }
}

ProgramResult XServer::Run(const std::string& program, const std::vector<std::string>& args) const
{
    return RunProgram(program, args, m_dir->Str(), Env());
}

bool XServer::Xrandr(const std::vector<std::string>& args) const
{
    return Run("/usr/bin/xrandr", args).exitCode == 0;
}

std::string XServer::Output() const
{
    std::ifstream in(m_dir->Path() / "server.out");
    return std::string(std::istreambuf_iterator<char>(in), {});
}
