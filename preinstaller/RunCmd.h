#pragma once
// Runs a shell command and collects its standard output. The exit status of
// the command is not examined.

#include <cstddef>
#include <functional>
#include <string>

// The answer of a ComServer is small; a longer output is read to its end
// but refused.
inline constexpr size_t kMaxCommandOutput = 1024 * 1024;

// False when the command could not be started or wrote more than
// kMaxCommandOutput bytes; `out` then holds nothing.
bool RunCmd(const std::string& command, std::string& out);

// How the pre-installer runs its commands; tests give it canned answers.
using CommandRunnerFn = std::function<bool(const std::string& command, std::string& out)>;
