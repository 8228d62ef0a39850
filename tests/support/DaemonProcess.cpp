#include "tests/support/DaemonProcess.h"

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/ProgramRun.h"

DaemonProcess::DaemonProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& workDir,
                             const std::vector<std::pair<std::string, std::string>>& extraEnv)
    : m_outputFile(workDir / "daemon-output.txt") {
    const ExecVectors exec(program, args, extraEnv);
    const int out = ::open(m_outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in[2];
    if (out < 0 || ::pipe2(in, O_CLOEXEC) != 0) {
        if (out >= 0) ::close(out);
        return;
    }
    const std::string dir = workDir.string();
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execve(program.c_str(), exec.Argv(), exec.Envp());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out);
    m_input = in[1];
}

DaemonProcess::~DaemonProcess() {
    CloseInput();
    if (m_pid > 0 && !Wait(kStopBound)) {
        ::kill(m_pid, SIGKILL);
        Wait(kStopBound);
    }
}

bool DaemonProcess::WriteInput(const std::string& text) {
    size_t done = 0;
    while (m_input >= 0 && done < text.size()) {
        const ssize_t n = ::write(m_input, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return m_input >= 0;
}

void DaemonProcess::CloseInput() {
    if (m_input >= 0) ::close(m_input);
    m_input = -1;
}

bool DaemonProcess::Wait(std::chrono::milliseconds limit) {
    if (m_reaped || m_pid <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_reaped = true;
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {

std::string ReadTextFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::string DaemonProcess::Output() const { return ReadTextFile(m_outputFile); }

std::string ReadFolderText(const std::filesystem::path& folder) {
    std::string all;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(folder, ec)) {
        if (f.is_regular_file(ec)) all += ReadTextFile(f.path());
    }
    return all;
}
