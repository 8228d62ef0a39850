#pragma once
// Runs a built program as a black box: arguments, working directory and extra
// environment in; exit code, standard output and standard error out.
// Standard input is /dev/null.

#include <string>
#include <utility>
#include <vector>

struct ProgramResult {
    int exitCode = -1;  // 128 + signal number when the program was killed
    std::string out;
    std::string err;
};

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workDir,
                         const std::vector<std::pair<std::string, std::string>>& extraEnv = {});

// Argument and environment vectors for execve: the program and its
// arguments, and this program's environment with `extraEnv` added or
// replacing same-named entries, so that a child gets its own variables
// without the test program's environment ever changing. Built before fork:
// the child of a threaded test program may only make async-signal-safe calls.
class ExecVectors {
public:
    ExecVectors(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& extraEnv);
    ExecVectors(const ExecVectors&) = delete;
    ExecVectors& operator=(const ExecVectors&) = delete;
    char* const* Argv() const { return m_argv.data(); }
    char* const* Envp() const { return m_envp.data(); }

private:
    std::vector<std::string> m_args;
    std::vector<std::string> m_env;
    std::vector<char*> m_argv;
    std::vector<char*> m_envp;
};
