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
