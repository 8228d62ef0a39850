#pragma once
// Where the operating-system password check reads a user's shadow entry.
// The daemon reads the system's shadow database; tests (and black-box runs
// of the daemon) point it at a file in the same format, so that no test ever
// looks at the machine's own users.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class IShadowSource {
public:
    virtual ~IShadowSource() = default;
    // The password field of the user's shadow record; none when the user has
    // no record. Safe to call from several threads at once.
    virtual std::optional<std::string> PasswordField(const std::string& user) = 0;
};

// The system's shadow database through getspnam_r.
class SystemShadowSource : public IShadowSource {
public:
    std::optional<std::string> PasswordField(const std::string& user) override;
};

// A file in the format of /etc/shadow ("name:password:..." per line), read
// on every lookup.
class ShadowFileSource : public IShadowSource {
public:
    explicit ShadowFileSource(std::filesystem::path path) : m_path(std::move(path)) {}
    std::optional<std::string> PasswordField(const std::string& user) override;

private:
    std::filesystem::path m_path;
};

// The source the daemon uses: the file named by VLM_SHADOW_FILE when that is
// set (black-box tests), the system's database otherwise. Chosen once.
IShadowSource& DefaultShadowSource();
