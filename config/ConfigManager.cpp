#include "config/ConfigManager.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>

#include "common/Log.h"
#include "common/TagText.h"
#include "common/TextUtils.h"
#include "common/UniqueFd.h"
#include "common/Version.h"
#include "common/SecretText.h"

namespace {

constexpr char kConfigFile[] = ".config";
constexpr char kSecretKeyFile[] = ".daemon";
constexpr char kPlatformFile[] = ".platform";
constexpr mode_t kSecretFileMode = 0600;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kRegionMinPieces = 6;
constexpr std::size_t kRegionPiece = 2;

struct BoolKey {
    const char* key;
    bool ConfigData::*field;
};

// The booleans of ".config" in their saved order; the first four are the
// session flags that a registration answer may set.
constexpr BoolKey kBoolKeys[] = {
    {"optimize_display", &ConfigData::optimizeDisplay},
    {"lock_computer_on_session_end", &ConfigData::lockComputerOnSessionEnd},
    {"allow_restriced_user_login", &ConfigData::allowRestrictedUserLogin},
    {"require_local_user_authorization", &ConfigData::requireLocalUserAuthorization},
    {"user_has_admin_privileges", &ConfigData::userHasAdminPrivileges},
    {"use_local_env", &ConfigData::useLocalEnv},
};
constexpr std::size_t kSessionFlagCount = 4;

// The ".config" text may hold the password hash and salt.
class WipedString {
public:
    explicit WipedString(std::string text) : m_text(std::move(text)) {}
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    ~WipedString() { WipeSecret(m_text); }
    const std::string& Get() const { return m_text; }

private:
    std::string m_text;
};

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

void SyncFolder(const std::filesystem::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) {
        ::fsync(dir.Get());
    }
}

void WipeAndAssign(std::string& field, std::string value) {
    WipeSecret(field);
    field = std::move(value);
}

}  // namespace

ConfigManager::ConfigManager() = default;

ConfigManager& ConfigManager::GetInstance() {
    static ConfigManager instance;
    return instance;
}

bool ConfigManager::Load(const std::filesystem::path& dir) {
    if (!IsCfgDirValid(dir)) {
        return false;
    }
    m_confdir = dir;
    const WipedString text(ReadFile(dir / kConfigFile));
    const std::string& doc = text.Get();
    if (doc.empty()) {
        LOG_ERROR("Cannot read from file {} in dir {}", kConfigFile, dir.string());
        return false;
    }
    if (!ReadStorable(doc, "server_uniqueid", m_config.serverUniqueId)) {
        return false;
    }
    m_config.region = RegionFromUniqueId(m_config.serverUniqueId);
    LOG_INFO("Region: {}", m_config.region);
    m_loaded = true;

    bool registered = false;
    if (FindBool(doc, "server_registered", registered)) {
        return LoadPreinstallerForm(dir, doc);
    }

    ReadStorable(doc, "server_name", m_config.serverName);
    ReadStorable(doc, "language", m_config.language);
    ReadStorable(doc, "version", m_config.version);
    ReadStorable(doc, "log_level", m_config.logLevel);
    ReadStorable(doc, "master_password_hash", m_config.masterPasswordHash);
    ReadStorable(doc, "master_password_salt", m_config.masterPasswordSalt);
    FindInt(doc, "allow_empty_system_password", m_config.allowEmptySystemPassword);
    std::uint32_t authenticationMethod = 0;
    FindInt(doc, "authentication_method", authenticationMethod);
    FindInt(doc, "tcp_server_port", m_config.tcpServerPort);
    std::uint32_t tcpForwarding = 0;
    m_tcpForwardingOff = false;
    if (FindInt(doc, "tcp_forwarding_allowed", tcpForwarding)) {
        m_config.tcpForwardingAllowed = tcpForwarding;
        m_tcpForwardingOff = tcpForwarding == 0;
    }
    FindInt(doc, "rdp_forwarding_allowed", m_config.rdpForwardingAllowed);
    std::string caCertFile;
    if (ReadStorable(doc, "ca_cert_file", caCertFile)) {
        m_config.caCertFile = caCertFile;
    }

    // Files from before the key was renamed carry install_type; files that
    // have neither are from the first releases and are rewritten at once.
    std::uint32_t installType = 0;
    bool rewrite = false;
    if (!FindInt(doc, "InstallType", installType) && !FindInt(doc, "install_type", installType)) {
        installType = static_cast<std::uint32_t>(InstallType::Ferrow);
        rewrite = true;
    }

    ReadStorable(doc, "install_uniqueid", m_config.installUniqueId);
    for (const BoolKey& b : kBoolKeys) {
        FindBool(doc, b.key, m_config.*b.field);
    }

    m_config.authenticationMethod = authenticationMethod;
    m_config.installType = static_cast<InstallType>(static_cast<std::int32_t>(installType));
    LOG_INFO("Parameters loaded from file {} in dir {}:", kConfigFile, dir.string());
    LOG_INFO("{}", m_config.ToLogText());

    if (m_config.installType != InstallType::Ferrow && m_config.installType != InstallType::Qor) {
        ReadSecretKey(dir);
    }
    m_config.platform = ReadPlatform(dir / kPlatformFile);
    if (rewrite) {
        LOG_INFO("Some parameters missing in current .config file, regenerating...");
        Save();
    }
    return true;
}

bool ConfigManager::LoadPreinstallerForm(const std::filesystem::path& dir, std::string_view doc) {
    std::string caCertFile;
    if (ReadStorable(doc, "ca_cert_file", caCertFile)) {
        m_config.caCertFile = caCertFile;
    }
    ReadStorable(doc, "server_name", m_config.serverName);
    m_config.installType = InstallType::Ferrow;
    m_config.version = kVersionShort;
    ApplyRegistrationSettings(doc);
    m_tcpForwardingOff = false;
    Save();
    m_config.platform = ReadPlatform(dir / kPlatformFile);
    return true;
}

void ConfigManager::ReadSecretKey(const std::filesystem::path& dir) {
    std::string key = ReadFile(dir / kSecretKeyFile);
    if (key.empty()) {
        LOG_ERROR("Cannot find .deamon file with secret keys");
    }
    WipeAndAssign(m_config.secretKey, std::move(key));
}

bool ConfigManager::ReadStorable(std::string_view doc, std::string_view key, std::string& field) {
    std::string value;
    if (!FindTag(doc, key, value)) {
        return false;
    }
    if (!ConfigData::IsStorableValue(value)) {
        LOG_ERROR("Value of {} refused: it holds '<' or '>'", key);
        return false;
    }
    WipeAndAssign(field, std::move(value));
    return true;
}

std::string ConfigManager::BuildDocument(const ConfigData& config, bool tcpForwardingOff, bool forLog) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vlm_config>\n";
    AddString(doc, "server_uniqueid", config.serverUniqueId);
    AddString(doc, "server_name", config.serverName);
    AddString(doc, "language", config.language);
    AddString(doc, "version", config.version);
    // Written as allowed unless an administrator's file turned it off.
    AddInt(doc, "tcp_forwarding_allowed", tcpForwardingOff && config.tcpForwardingAllowed == 0 ? 0 : 1);
    AddInt(doc, "allow_empty_system_password", config.allowEmptySystemPassword);
    AddInt(doc, "authentication_method", config.authenticationMethod);
    if (!forLog && !config.masterPasswordHash.empty()) {
        AddString(doc, "master_password_hash", config.masterPasswordHash);
    }
    if (!forLog && !config.masterPasswordSalt.empty()) {
        AddString(doc, "master_password_salt", config.masterPasswordSalt);
    }
    if (!config.logLevel.empty()) {
        AddString(doc, "log_level", config.logLevel);
    }
    AddInt(doc, "tcp_server_port", config.tcpServerPort);
    if (!config.caCertFile.empty()) {
        AddString(doc, "ca_cert_file", config.caCertFile.string());
    }
    AddTag(doc, "InstallType", std::to_string(static_cast<std::int32_t>(config.installType)));
    AddString(doc, "install_uniqueid", config.installUniqueId);
    for (const BoolKey& b : kBoolKeys) {
        AddBool(doc, b.key, config.*b.field);
    }
    doc += "</vlm_config>";
    return doc;
}

bool ConfigManager::Save() {
    const std::string badKey = m_config.FirstUnstorableKey();
    if (!badKey.empty()) {
        LOG_ERROR("Configuration not saved: the value of {} holds '<' or '>'", badKey);
        return false;
    }
    LOG_TRACE("Saving config to a file.");
    LOG_TRACE("Parameters: \n{}", BuildDocument(m_config, m_tcpForwardingOff, true));
    const WipedString doc(BuildDocument(m_config, m_tcpForwardingOff, false));
    return WriteFile(m_confdir / kConfigFile, doc.Get());
}

bool ConfigManager::SetConfig(const std::filesystem::path& dir, const ConfigData& config) {
    if (!IsCfgDirValid(dir)) {
        return false;
    }
    const std::string badKey = config.FirstUnstorableKey();
    if (!badKey.empty()) {
        LOG_ERROR("Configuration refused: the value of {} holds '<' or '>'", badKey);
        return false;
    }
    m_confdir = dir;
    m_config = config;
    m_loaded = true;
    m_tcpForwardingOff = false;
    return true;
}

bool ConfigManager::SetValue(std::string ConfigData::*field, std::string_view value) {
    if (!ConfigData::IsStorableValue(value)) {
        LOG_ERROR("Configuration value refused: it holds '<' or '>'");
        return false;
    }
    WipeAndAssign(m_config.*field, std::string(value));
    return true;
}

bool ConfigManager::SetValue(std::filesystem::path ConfigData::*field, const std::filesystem::path& value) {
    if (!ConfigData::IsStorableValue(value.native())) {
        LOG_ERROR("Configuration value refused: it holds '<' or '>'");
        return false;
    }
    m_config.*field = value;
    return true;
}

bool ConfigManager::GetServerUniqueId(std::string& uniqueId) const {
    if (!m_loaded) {
        LOG_ERROR("Cannot find server unique id");
        return false;
    }
    uniqueId = m_config.serverUniqueId;
    return true;
}

void ConfigManager::ApplyRegistrationSettings(std::string_view reply) {
    ReadStorable(reply, "install_uniqueid", m_config.installUniqueId);
    bool enableDefaults = false;
    FindBool(reply, "enable_default_settings_on_registration", enableDefaults);
    for (std::size_t i = 0; i < kSessionFlagCount; ++i) {
        bool& flag = m_config.*kBoolKeys[i].field;
        if (enableDefaults) {
            FindBool(reply, kBoolKeys[i].key, flag);
        } else {
            flag = false;
        }
    }
}

bool ConfigManager::WriteSecretKey(std::string_view text) { return WriteFile(m_confdir / kSecretKeyFile, text); }

bool ConfigManager::IsCfgDirValid(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        LOG_ERROR("Cannot access {}", dir.string());
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        LOG_ERROR("Not a directory {}", dir.string());
        return false;
    }
    return true;
}

std::string ConfigManager::ReadPlatform(const std::filesystem::path& path) {
    const std::string text = ReadFile(path);
    const std::string_view platform = Trim(text);
    if (platform.empty()) {
        LOG_ERROR("Cannot find .platform file with package type definition");
    }
    return std::string(platform);
}

std::string ConfigManager::ReadFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.Valid()) {
        return {};
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return {};
    }
    std::string text;
    std::vector<char> chunk(kReadChunk);
    for (;;) {
        const ssize_t n = ::read(fd.Get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            WipeSecret(text);
            break;
        }
        if (n == 0) {
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(chunk.data(), chunk.size());
    return text;
}

bool ConfigManager::WriteFile(const std::filesystem::path& path, std::string_view text) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string tempName = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(tempName.data(), O_CLOEXEC));
    if (!fd.Valid()) {
        LOG_ERROR("Cannot write file {}: {}", path.string(), ErrnoText(errno));
        return false;
    }
    bool ok = ::fchmod(fd.Get(), kSecretFileMode) == 0 && WriteAll(fd.Get(), text) && ::fsync(fd.Get()) == 0;
    int error = errno;
    // close may report the first sign of a failed write.
    if (::close(fd.Release()) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(tempName.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(tempName.c_str());
        LOG_ERROR("Cannot write file {}: {}", path.string(), ErrnoText(error));
        return false;
    }
    SyncFolder(folder);
    return true;
}

std::string_view ConfigManager::RegionFromUniqueId(std::string_view uniqueId) {
    const auto pieces = Split(uniqueId, '-');
    return pieces.size() >= kRegionMinPieces ? pieces[kRegionPiece] : std::string_view{};
}
