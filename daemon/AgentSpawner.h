#pragma once
// Starts one vlmagent as a session's user, detached from the daemon (init
// adopts it), with exactly USER, HOME, DISPLAY and XAUTHORITY in its
// environment, file-creation mask 027, descriptors 0 to 2 on /dev/null and
// no other descriptor of the daemon.
//
// The daemon is multi-threaded when it forks: everything the children need
// (passwd entry, groups, argv, envp) is built before the fork, and the
// children make only async-signal-safe calls.

#include <sys/types.h>

#include <filesystem>
#include <string>

struct AgentLaunch {
    std::filesystem::path program;  // absolute path of the agent
    std::string sid;                // the login session id
    uid_t uid = 0;                  // the session's user
    std::string logDir;             // passed on as --logpath
    std::string levelName;          // passed on as --loglevel
    std::string display;            // the whole "DISPLAY=..." entry
    std::string xauthority;         // the whole "XAUTHORITY=..." entry
};

// File-creation mask of every agent.
inline constexpr mode_t kAgentUmask = 027;

// The agent's process id, or 0 when it could not be started (logged). A
// failure after the second fork (identity change, exec) is not seen here.
pid_t SpawnAgent(const AgentLaunch& launch);
