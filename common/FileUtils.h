#pragma once
// Path conversions between the viewer's Windows-style paths and local ones,
// and thin, logged wrappers over the file-system calls of file management.
// Paths are always used as single file-system paths; no shell is involved.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

// Windows file attribute bits as the viewer expects them.
inline constexpr uint32_t kFileAttributeReadOnly = 1;
inline constexpr uint32_t kFileAttributeHidden = 2;
inline constexpr uint32_t kFileAttributeDirectory = 16;

struct FileInfo {
    uint64_t lastWriteTime = 0;  // FILETIME
    uint64_t size = 0;           // 0 for directories
    uint32_t attributes = 0;
};

struct FileTimes {
    uint64_t lastAccess = 0;        // FILETIME
    uint64_t lastModification = 0;  // FILETIME
    uint64_t lastStatusChange = 0;  // FILETIME
};

// "/\" -> "/", then "\\" -> "/", then "\" -> "/", then the first "*.*" goes.
std::filesystem::path ToLocalPath(std::string_view viewerPath);
// Every "/" becomes "\".
std::string ToWindowsPath(const std::filesystem::path& path);

// The times of the path (links followed); false when it cannot be stat'ed.
bool GetFileTimes(const std::filesystem::path& path, FileTimes& times);

// Describes one directory entry. Throws std::filesystem::filesystem_error
// ("cannot get file time", "cannot get file size") for an entry that cannot be
// described, FIFOs, sockets and devices included, without touching its
// contents; the caller decides whether to skip that entry.
FileInfo GetFileInfo(const std::filesystem::directory_entry& entry);

// Sets access and modification time in whole seconds; a FILETIME of 0 keeps
// that time as it is.
bool SetFileTimes(const std::filesystem::path& path, uint64_t accessTime, uint64_t modificationTime);

bool SetFileMode(const std::filesystem::path& path, mode_t mode);
// A file or an empty directory.
bool DeleteFile(const std::filesystem::path& path);
// Creates a new directory with exactly the mode (whatever the umask); an
// existing one counts as failure. The mode is set on the directory that was
// created, never on something swapped in at the path.
bool CreateDirectory(const std::filesystem::path& path, mode_t mode);
// Removes the directory and everything below it without following any
// symbolic link inside it; a link at the path itself is removed, not followed.
bool DeleteDirectory(const std::filesystem::path& path);
// Tries to create and remove a uniquely named probe directory in the folder.
bool HasPermissionToCreateAtPath(const std::filesystem::path& directory);
bool FolderExists(const std::filesystem::path& path);
bool FileExists(const std::filesystem::path& path);
// Bytes available to unprivileged users, 0 when unknown.
uint64_t FreeDiskSpaceFromPath(const std::filesystem::path& path);
