#pragma once
// Test environment for code that runs system tools: puts the stand-ins of
// tests/support/bin first on PATH and gives them a fresh folder for their
// call log and canned answers (see tests/support/bin/_record). Restores the
// environment and removes the folder when it goes.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class StubTools {
public:
    StubTools();
    ~StubTools();
    StubTools(const StubTools&) = delete;
    StubTools& operator=(const StubTools&) = delete;

    // One line per call: the tool's name and its arguments, quoted where
    // needed.
    std::vector<std::string> Calls() const;
    // Canned standard output and exit status for a key: the tool's name,
    // optionally followed by "_" and leading arguments joined by "_".
    void SetOutput(const std::string& key, const std::string& text) const;
    void SetExitStatus(const std::string& key, int status) const;
    const std::filesystem::path& Folder() const { return m_folder; }

private:
    void SetVariable(const char* name, const std::string& value);

    std::filesystem::path m_folder;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// A fresh folder below the system's temporary folder, removed with all its
// contents when it goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};
