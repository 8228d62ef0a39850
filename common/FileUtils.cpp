#include "common/FileUtils.h"

#include "common/Log.h"
#include "common/UniqueFd.h"
#include "common/TimeUtils.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Replaces every occurrence of `from`, scanning left to right.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

uint64_t ToFileTime(const timespec& ts) {
    return UnixNsToFileTime(ToNanoseconds(ts.tv_sec, ts.tv_nsec));
}

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Empties the directory open at dirFd. Entries are removed by name relative to
// their own directory and subdirectories are entered only through
// O_NOFOLLOW, so a symbolic link swapped in meanwhile is removed, never
// followed.
bool ClearDirectory(int dirFd) {
    std::vector<std::string> names;
    {
        // fdopendir takes over its descriptor, so it gets a copy.
        const int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
        if (listFd < 0) {
            return false;
        }
        std::unique_ptr<DIR, DirCloser> dir(fdopendir(listFd));
        if (!dir) {
            close(listFd);
            return false;
        }
        errno = 0;
        while (const dirent* entry = readdir(dir.get())) {
            if (!IsDotOrDotDot(entry->d_name)) {
                names.emplace_back(entry->d_name);
            }
        }
        if (errno != 0) {
            return false;
        }
    }
    for (const std::string& name : names) {
        if (unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) {
            continue;
        }
        if (errno != EISDIR) {
            return false;
        }
        UniqueFd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.Valid() || !ClearDirectory(sub.Get())) {
            return false;
        }
        if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
            return false;
        }
    }
    return true;
}

bool RemoveTree(const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        return unlink(path.c_str()) == 0;
    }
    if (rmdir(path.c_str()) == 0) {
        return true;
    }
    if (errno != ENOTEMPTY && errno != EEXIST) {
        return false;
    }
    UniqueFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.Valid() || !ClearDirectory(dir.Get())) {
        return false;
    }
    return rmdir(path.c_str()) == 0;
}

// Sets the mode on the directory just created at path, refusing anything
// that is not a directory of ours (a link or another object swapped in).
bool SetModeOfNewDirectory(const fs::path& path, mode_t mode) {
    UniqueFd dir(open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.Valid()) {
        return false;
    }
    struct stat st {};
    if (fstat(dir.Get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        return false;
    }
    if ((st.st_mode & 07777) == (mode & 07777)) {
        return true;
    }
    // An O_PATH descriptor cannot be fchmod'ed; its /proc link names exactly
    // the opened directory.
    const std::string self = "/proc/self/fd/" + std::to_string(dir.Get());
    return chmod(self.c_str(), mode) == 0;
}

}  // namespace

fs::path ToLocalPath(std::string_view viewerPath) {
    std::string text(viewerPath);
    ReplaceAll(text, "/\\", "/");
    ReplaceAll(text, "\\\\", "/");
    ReplaceAll(text, "\\", "/");
    const size_t wildcard = text.find("*.*");
    if (wildcard != std::string::npos) {
        text.erase(wildcard, 3);
    }
    return fs::path(text);
}

std::string ToWindowsPath(const fs::path& path) {
    std::string text = path.string();
    for (char& c : text) {
        if (c == '/') {
            c = '\\';
        }
    }
    return text;
}

bool GetFileTimes(const fs::path& path, FileTimes& times) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    times.lastAccess = ToFileTime(st.st_atim);
    times.lastModification = ToFileTime(st.st_mtim);
    times.lastStatusChange = ToFileTime(st.st_ctim);
    return true;
}

FileInfo GetFileInfo(const fs::directory_entry& entry) {
    const fs::path& path = entry.path();
    // One status query that follows links serves time, permissions and type,
    // so the three describe the same object. stat never opens the entry, so
    // a FIFO cannot block here.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        throw fs::filesystem_error("cannot get file time", path, std::error_code(errno, std::generic_category()));
    }
    FileInfo info;
    info.lastWriteTime = ToFileTime(st.st_mtim);
    if ((st.st_mode & 0222) == 0) {
        info.attributes |= kFileAttributeReadOnly;
    }
    const std::string name = path.filename().string();
    if (!name.empty() && name.front() == '.') {
        info.attributes |= kFileAttributeHidden;
    }
    if (S_ISDIR(st.st_mode)) {
        info.attributes |= kFileAttributeDirectory;
        info.size = 0;
    } else if (S_ISREG(st.st_mode)) {
        info.size = static_cast<uint64_t>(st.st_size);
    } else {
        throw fs::filesystem_error("cannot get file size", path, std::make_error_code(std::errc::not_supported));
    }
    return info;
}

bool SetFileTimes(const fs::path& path, uint64_t accessTime, uint64_t modificationTime) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    timespec times[2] = {};
    const uint64_t requested[2] = {accessTime, modificationTime};
    for (int i = 0; i < 2; ++i) {
        if (requested[i] == 0) {
            times[i].tv_nsec = UTIME_OMIT;
        } else {
            times[i].tv_sec = static_cast<time_t>(FileTimeToUnixNs(requested[i]) / kNanosecondsPerSecond);
            times[i].tv_nsec = 0;
        }
    }
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        LOG_ERROR("File: {} - Access and Modified timestamps weren't modified", path.string());
        return false;
    }
    LOG_TRACE("File: {} - Access and Modified timestamps updated correctly", path.string());
    return true;
}

bool SetFileMode(const fs::path& path, mode_t mode) {
    return chmod(path.c_str(), mode) == 0;
}

bool DeleteFile(const fs::path& path) {
    if (std::remove(path.c_str()) != 0) {
        return false;
    }
    LOG_TRACE("File: {} deleted.", path.string());
    return true;
}

bool CreateDirectory(const fs::path& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) != 0 || !SetModeOfNewDirectory(path, mode)) {
        LOG_ERROR("Failed to create directory '{}'", path.string());
        return false;
    }
    LOG_TRACE("Created directory '{}'", path.string());
    return true;
}

bool DeleteDirectory(const fs::path& path) {
    if (!RemoveTree(path)) {
        LOG_ERROR("Failed to delete '{}' directory.", path.string());
        return false;
    }
    LOG_TRACE("Directory '{}' deleted.", path.string());
    return true;
}

bool HasPermissionToCreateAtPath(const fs::path& directory) {
    // A random part keeps the probe from meeting a folder or link that is
    // already there, whether by chance or planted.
    unsigned char random[8];
    bool created = false;
    fs::path probe;
    if (RAND_bytes(random, sizeof(random)) == 1) {
        std::string name = "tmpdir_" + std::to_string(static_cast<long long>(std::time(nullptr))) + "_";
        for (unsigned char byte : random) {
            name += fmt::format("{:02x}", byte);
        }
        probe = directory / name;
        created = CreateDirectory(probe, 0);
    }
    if (!created) {
        LOG_WARNING("Doesn't have rights to create at path: {}", directory.string());
        return false;
    }
    DeleteDirectory(probe);
    LOG_TRACE("Have rights to create at path: {}", directory.string());
    return true;
}

bool FolderExists(const fs::path& path) {
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    LOG_TRACE("Folder: {} exists: {}", path.string(), exists);
    return exists;
}

bool FileExists(const fs::path& path) {
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    LOG_TRACE("File: {} exists: {}", path.string(), exists);
    return exists;
}

uint64_t FreeDiskSpaceFromPath(const fs::path& path) {
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) {
        LOG_WARNING("Cannot read free disk space at path: {}", path.string());
        return 0;
    }
    const uint64_t bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_bsize);
    LOG_TRACE("Free disk space at path: {} is: {} B", path.string(), bytes);
    return bytes;
}
