#pragma once
// vlmdaemon's three modes. Each takes the parsed command line (options are
// read by name, together with whether they were given) and the configuration
// directory, runs on the main thread and returns the process exit code.

#include <cxxopts.hpp>
#include <string>

// Exit codes of vlmdaemon.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitBadAuthMode = 33;
inline constexpr int kExitConfigNotLoaded = 34;
inline constexpr int kExitConfigNotSaved = 36;
inline constexpr int kExitBadCommandLine = 37;

int RunInInstallMode(const cxxopts::ParseResult& options, const std::string& configDir);
int RunInAuthMode(const cxxopts::ParseResult& options, const std::string& configDir);
int RunInNormalMode(const cxxopts::ParseResult& options, const std::string& configDir);
