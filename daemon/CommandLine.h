#pragma once
// vlmdaemon's command-line options and the steps of main that act on them.

#include <cxxopts.hpp>
#include <string>

cxxopts::Options BuildDaemonOptions();

// The level of the loglevel option; an unknown name falls back to info with
// a line on standard error.
int LogLevelFromOptions(const cxxopts::ParseResult& options);

// The confdir option when given (logged), else the installed default.
std::string GetConfigDir(const cxxopts::ParseResult& options);

// Overwrites the master password's value in argv, in every form the parser
// accepts, so it does not stay readable in /proc/<pid>/cmdline.
void ScrubPasswordArgument(int argc, char** argv);
