#pragma once
// Where the operating-system password check reads a user's shadow entry.
// The daemon reads the system's shadow database; in-process tests point it at
// a file in the same format, and black-box tests bind such a file over
// /etc/shadow in a mount namespace of their own, so that no test ever looks
// at the machine's own users.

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

// The source the daemon uses: the system's database, unless an in-process
// test installed another with UseShadowSource. Nothing outside the process
// (no environment, no file) chooses it.
IShadowSource& DefaultShadowSource();

// Replaces the source DefaultShadowSource returns; null restores the
// system's database. For in-process tests: call it before any session runs.
void UseShadowSource(std::unique_ptr<IShadowSource> source);
