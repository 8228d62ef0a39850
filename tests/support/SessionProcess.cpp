#include "tests/support/SessionProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/ProcFs.h"

SessionProcess::SessionProcess(const std::string& sid, const std::string& display, const std::string& xauthority) {
    std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "--", "/bin/sleep", "600"};
    std::vector<std::string> env = {"XDG_SESSION_ID=" + sid, "DISPLAY=" + display, "XAUTHORITY=" + xauthority};
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Wait (bounded) until setpriv has dropped to nobody and run sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_pid > 0 && !Ready() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

SessionProcess::~SessionProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool SessionProcess::Ready() const {
    std::error_code ec;
    const std::string dir = "/proc/" + std::to_string(m_pid);
    const auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
    // The exe link names the new program as soon as exec begins, but the
    // environment reads empty until the loader has laid it out: a scan in
    // between would find no display for the session.
    return !ec && exe.filename() == "sleep" &&
           ProcFs::ReadStringFromProc(dir + "/status").find("\nUid:\t65534\t") != std::string::npos &&
           ProcFs::ReadStringFromProc(dir + "/environ").find("XDG_SESSION_ID=") != std::string::npos;
}
