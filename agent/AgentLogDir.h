#pragma once
// Where vlmagent writes its log. The daemon passes its own log folder, which
// belongs to root; the agent runs as the session's user and logs there only
// when it can write there. Otherwise it logs to a folder of its own in its
// home, "~/.vlmagent" (mode 0700), which must be a real folder of this user,
// never a symbolic link.

#include <string>

inline constexpr char kAgentLogFolderName[] = ".vlmagent";

// requested: the --logpath value, or the current folder. Returns the folder
// to log to; empty when neither can be used (then only the console logs).
std::string ChooseAgentLogDir(const std::string& requested);
