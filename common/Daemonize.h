#pragma once
// Detaches vlmdaemon from its terminal: fork (the parent exits 0), umask 027,
// pid file, syslog notice, new session, standard descriptors on /dev/null.

#include <string>

inline constexpr const char kDefaultPidFile[] = "/var/run/vlmdaemon.pid";

// Where Daemonize writes the pid file; tests point it into a temporary folder.
void SetPidFilePath(const std::string& path);
std::string PidFilePath();

void Daemonize();
