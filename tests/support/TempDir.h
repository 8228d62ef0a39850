#pragma once
// A fresh temporary folder, removed with everything in it at the end of its scope.

#include <filesystem>
#include <string>

class TempDir {
public:
    TempDir();
    // Shared with a "threadsafe" death-test child, which is this program run
    // again: the parent makes the folder and names it in the environment
    // variable; the child finds it there and leaves it to the parent.
    explicit TempDir(const char* environmentName);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::string Str() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
    std::string m_environmentName;
    bool m_owner = true;
};
