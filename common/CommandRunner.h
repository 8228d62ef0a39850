#pragma once
// The one way the programs start other programs. Fixed command lines go
// through the shell with ExecuteCommand; anything that carries outside text
// (paths, URLs, user names, ids) must use RunCommand, which never involves a
// shell, and so must any caller that has to judge success by exit status.
// Both look programs up on PATH, which is what lets tests put their
// stand-ins first.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Runs a fixed shell command line and collects its standard output as lines
// without their line feed; empty lines are dropped and a line longer than
// kCommandLineChunk - 1 characters arrives in pieces. Returns false only when
// the command cannot be started; the exit status is not examined.
bool ExecuteCommand(std::string_view command, std::vector<std::string>& output);

// Read size of ExecuteCommand, including the terminating NUL.
inline constexpr size_t kCommandLineChunk = 1024;

struct CommandResult {
    bool started = false;      // the program was found and executed
    bool exited = false;       // it ended by exit, not by a signal
    int exitStatus = -1;       // exit status when exited
    int signal = 0;            // terminating signal otherwise
    bool timedOut = false;     // killed because its deadline passed
    bool abandoned = false;    // killed because the caller stopped waiting
    std::string output;        // everything it wrote to standard output
    std::vector<std::string> lines;  // output lines without line feed, empty ones dropped

    bool Succeeded() const { return started && exited && exitStatus == 0; }
};

// Runs argv[0] (looked up on PATH when it has no slash) with exactly the given
// arguments, no shell, standard input from /dev/null, standard error inherited.
// Blocks until the program has ended and its output is closed.
CommandResult RunCommand(const std::vector<std::string>& argv);

// The same, for callers that must not wait for ever on a tool that hangs (a
// system service that does not answer): when the program has not closed its
// output and ended by the deadline it is killed and reaped, and the result
// counts as failed, with timedOut set.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds deadline);

// The same, and the program is also killed and reaped (abandoned set) as
// soon as keepGoing answers false; it is asked every kCommandStopPoll while
// the program runs, so that a stop need not wait for the deadline.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds deadline,
                         const std::function<bool()>& keepGoing);
inline constexpr std::chrono::milliseconds kCommandStopPoll{100};

// How long a system tool that answers at once when healthy (loginctl, pgrep)
// may take before the caller gives up on it and goes on.
inline constexpr std::chrono::milliseconds kSystemToolDeadline{10000};
