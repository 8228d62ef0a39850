#include "agent/AgentLogDir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

constexpr mode_t kOwnFolderMode = 0700;

// A real folder (a link is refused) that this process may write into.
bool UsableFolder(const std::string& path, bool mustBeOurs)
{
    struct stat st {};
    if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (mustBeOurs && st.st_uid != geteuid()) return false;
    return faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::string HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return {};
}

}  // namespace

std::string ChooseAgentLogDir(const std::string& requested)
{
    if (UsableFolder(requested, false)) return requested;
    const std::string home = HomeFolder();
    if (home.empty()) return {};
    const std::string own = home + "/" + kAgentLogFolderName;
    if (mkdir(own.c_str(), kOwnFolderMode) != 0 && errno != EEXIST) return {};
    return UsableFolder(own, true) ? own : std::string();
}
