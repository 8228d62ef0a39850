#pragma once
// Process-wide holder of the configuration directory and its record.
//
// The directory holds ".config" (flat tag text, one element per setting),
// ".daemon" (the stored authorization key text), ".platform" (the package
// type) and ".sk" (written by registration only). ".config", ".daemon" and
// ".sk" carry secrets: WriteFile replaces them atomically with mode 0600.
//
// No lock guards the record: it is loaded or set on the main thread before
// any other thread starts, and read afterwards.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/ConfigData.h"

class ConfigManager {
public:
    // A fresh manager with the default record and the directory ".". The
    // programs use GetInstance; tests build their own.
    ConfigManager();
    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    static ConfigManager& GetInstance();

    ConfigData& GetConfig() { return m_config; }
    const ConfigData& GetConfig() const { return m_config; }
    const std::filesystem::path& GetConfDir() const { return m_confdir; }
    bool IsLoaded() const { return m_loaded; }

    // Loads ".config", ".daemon" and ".platform" of the directory and takes
    // over (and rewrites) the pre-installer's form of ".config".
    bool Load(const std::filesystem::path& dir);
    // Writes ".config" into the configuration directory. False when the write
    // fails or a stored string holds '<' or '>'; the record stays as it is.
    bool Save();
    // Takes a complete record (registration). False, nothing stored, when the
    // directory is not valid or a value holds '<' or '>'.
    bool SetConfig(const std::filesystem::path& dir, const ConfigData& config);

    // Setters for single values that end up in ".config"; a value holding
    // '<' or '>' is refused (logged, false, field unchanged).
    //   manager.SetValue(&ConfigData::version, "0.00.49");
    bool SetValue(std::string ConfigData::*field, std::string_view value);
    bool SetValue(std::filesystem::path ConfigData::*field, const std::filesystem::path& value);

    bool GetServerUniqueId(std::string& uniqueId) const;

    // Takes install_uniqueid and the session flags of a ComServer
    // registration reply into the record; the caller saves.
    void ApplyRegistrationSettings(std::string_view reply);

    // Writes ".daemon" in the configuration directory.
    bool WriteSecretKey(std::string_view text);

    static bool IsCfgDirValid(const std::filesystem::path& dir);
    static std::string ReadPlatform(const std::filesystem::path& path);
    // Whole content of a regular file; empty when it cannot be read. Symbolic
    // links are not followed.
    static std::string ReadFile(const std::filesystem::path& path);
    // Replaces the file with the text through a temporary file in the same
    // folder (mode 0600, fsync, rename); a symbolic link in its place is
    // replaced, never followed.
    static bool WriteFile(const std::filesystem::path& path, std::string_view text);
    // Third '-'-separated piece of a unique id with at least six pieces.
    static std::string_view RegionFromUniqueId(std::string_view uniqueId);

    // The ".config" document of a record. forLog leaves out the password
    // hash and salt. tcpForwardingOff writes tcp_forwarding_allowed as 0.
    static std::string BuildDocument(const ConfigData& config, bool tcpForwardingOff, bool forLog);

private:
    bool LoadPreinstallerForm(const std::filesystem::path& dir, std::string_view doc);
    void ReadSecretKey(const std::filesystem::path& dir);
    // FindTag into the field unless the value holds '<' or '>'.
    static bool ReadStorable(std::string_view doc, std::string_view key, std::string& field);

    std::filesystem::path m_confdir = ".";
    ConfigData m_config;
    bool m_loaded = false;
    // The loaded ".config" turned TCP forwarding off explicitly; Save keeps it off.
    bool m_tcpForwardingOff = false;
};
