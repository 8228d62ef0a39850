/*
 * RunProgram prepares everything the child needs, forks, waits for the child to exit and then
 * reads its output from two temporary files. With files instead of pipes the child can write any
 * amount while the parent only waits.
 */
#include "ProgramRun.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

std::string ReadAndRemove(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    ::unlink(path.c_str());
    return ss.str();
}

int MakeCaptureFile(std::string& path) {
    // mkostemp replaces the X characters in this array with the name it chose, hence a writable
    // array.
    char tmpl[] = "/tmp/vlm-run-XXXXXX";
    int fd = ::mkostemp(tmpl, O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("mkostemp failed");
    path = tmpl;
    return fd;
}

}  // namespace

ExecVectors::ExecVectors(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& extraEnv)
    : m_args{program} {
    m_args.insert(m_args.end(), args.begin(), args.end());
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool overridden = false;
        for (const auto& [name, value] : extraEnv) {
            // The "=" makes the whole name match: overriding PATH drops "PATH=/bin" but keeps
            // "PATHEXT=x".
            if (entry.rfind(name + "=", 0) == 0) overridden = true;
        }
        if (!overridden) m_env.push_back(entry);
    }
    for (const auto& [name, value] : extraEnv) m_env.push_back(name + "=" + value);
    // Pointers are taken only once both string vectors are complete, since growth could move the
    // strings. Copying is deleted because copied pointers would still refer to the source object.
    for (auto& a : m_args) m_argv.push_back(a.data());
    m_argv.push_back(nullptr);
    for (auto& e : m_env) m_envp.push_back(e.data());
    m_envp.push_back(nullptr);
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workDir,
                         const std::vector<std::pair<std::string, std::string>>& extraEnv) {
    const ExecVectors exec(program, args, extraEnv);

    std::string outPath, errPath;
    int outFd = MakeCaptureFile(outPath);
    int errFd = MakeCaptureFile(errPath);
    int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    pid_t pid = ::fork();
    if (pid == 0) {
        // Exit code 126 means the working directory could not be entered, 127 that execve failed.
        if (::chdir(workDir.c_str()) != 0) ::_exit(126);
        ::dup2(nullFd, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        ::execve(program.c_str(), exec.Argv(), exec.Envp());
        ::_exit(127);
    }
    ::close(outFd);
    ::close(errFd);
    ::close(nullFd);
    ProgramResult result;
    // When fork fails, exitCode keeps its initial -1 and both outputs are empty.
    if (pid > 0) {
        int status = 0;
        // A signal handled by the test program can interrupt the wait, which is then repeated.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child killed by signal 9 gives 128 + 9 = 137.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    result.out = ReadAndRemove(outPath);
    result.err = ReadAndRemove(errPath);
    return result;
}
