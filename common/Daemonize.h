#pragma once
// Detaches vlmdaemon from its terminal: fork, umask 027, pid file, syslog
// notice, new session, standard descriptors on /dev/null. The parent exits
// 0 once the child has written the pid file (so that whoever started it
// finds the file), or 1 when the child ended before that.

#include <string>

inline constexpr const char kDefaultPidFile[] = "/var/run/vlmdaemon.pid";

// Where Daemonize writes the pid file; tests point it into a temporary folder.
void SetPidFilePath(const std::string& path);
std::string PidFilePath();

void Daemonize();
