#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/ConfigManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vlm_config>\n";

// The document Save writes for the record ConfigManager starts with.
constexpr char kDefaultBody[] =
    "<server_uniqueid></server_uniqueid><server_name>test-name</server_name><language>en</language>"
    "<version>0.0.0</version><tcp_forwarding_allowed>1</tcp_forwarding_allowed>"
    "<allow_empty_system_password>0</allow_empty_system_password><authentication_method>0</authentication_method>"
    "<tcp_server_port>5948</tcp_server_port><InstallType>0</InstallType><install_uniqueid></install_uniqueid>"
    "<optimize_display>0</optimize_display><lock_computer_on_session_end>0</lock_computer_on_session_end>"
    "<allow_restriced_user_login>0</allow_restriced_user_login>"
    "<require_local_user_authorization>0</require_local_user_authorization>"
    "<user_has_admin_privileges>1</user_has_admin_privileges><use_local_env>0</use_local_env></vlm_config>";

class ConfigManagerTest : public ::testing::Test {
protected:

    void Put(const std::string& name, const std::string& text) {
        std::ofstream out(m_dir / name, std::ios::binary);
        out << text;
    }
    std::string Get(const std::string& name) const {
        std::ifstream in(m_dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    mode_t Mode(const std::string& name) const {
        struct stat st {};
        EXPECT_EQ(::lstat((m_dir / name).c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Any message that holds the text.
    bool Logged(const std::string& part) const {
        for (const std::string& m : m_log.Messages()) {
            if (m.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    TempDir m_temp;
    const fs::path m_dir = m_temp.Path();
    LogCapture m_log;
};

ConfigData FullRecord() {
    ConfigData c;
    c.serverUniqueId = "a-b-eu-c-d-e";
    c.serverName = "host1";
    c.language = "de";
    c.version = "0.00.48";
    c.secretKey = "SECRETKEYTEXT";
    c.logLevel = "debug";
    c.masterPasswordHash = "ABCDEF0123";
    c.masterPasswordSalt = "c2FsdA--";
    c.allowEmptySystemPassword = 1;
    c.authenticationMethod = 1;
    c.caCertFile = "/opt/ca bundle.pem";
    c.tcpServerPort = 5950;
    c.tcpForwardingAllowed = 0;
    c.rdpForwardingAllowed = 1;
    c.maxBandwidth = 1000;
    c.installType = InstallType::Corvel;
    c.installUniqueId = "inst-1";
    c.platform = "deb";
    c.optimizeDisplay = true;
    c.lockComputerOnSessionEnd = false;
    c.allowRestrictedUserLogin = true;
    c.requireLocalUserAuthorization = false;
    c.userHasAdminPrivileges = false;
    c.region = "eu";
    c.useLocalEnv = true;
    return c;
}

constexpr char kFullBody[] =
    "<server_uniqueid>a-b-eu-c-d-e</server_uniqueid><server_name>host1</server_name><language>de</language>"
    "<version>0.00.48</version><tcp_forwarding_allowed>1</tcp_forwarding_allowed>"
    "<allow_empty_system_password>1</allow_empty_system_password><authentication_method>1</authentication_method>"
    "<master_password_hash>ABCDEF0123</master_password_hash><master_password_salt>c2FsdA--</master_password_salt>"
    "<log_level>debug</log_level><tcp_server_port>5950</tcp_server_port>"
    "<ca_cert_file>/opt/ca bundle.pem</ca_cert_file><InstallType>2</InstallType>"
    "<install_uniqueid>inst-1</install_uniqueid><optimize_display>1</optimize_display>"
    "<lock_computer_on_session_end>0</lock_computer_on_session_end>"
    "<allow_restriced_user_login>1</allow_restriced_user_login>"
    "<require_local_user_authorization>0</require_local_user_authorization>"
    "<user_has_admin_privileges>0</user_has_admin_privileges><use_local_env>1</use_local_env></vlm_config>";

}  // namespace

TEST_F(ConfigManagerTest, SaveWritesTheExactDocument) {
    ConfigManager defaults;
    ASSERT_TRUE(defaults.SetConfig(m_dir, ConfigData{}));
    ASSERT_TRUE(defaults.Save());
    EXPECT_EQ(Get(".config"), std::string(kHeader) + kDefaultBody);

    ConfigManager full;
    ASSERT_TRUE(full.SetConfig(m_dir, FullRecord()));
    ASSERT_TRUE(full.Save());
    EXPECT_EQ(Get(".config"), std::string(kHeader) + kFullBody);
    // Neither the key nor the never-stored fields reach the file.
    EXPECT_EQ(Get(".config").find("SECRETKEYTEXT"), std::string::npos);
    EXPECT_EQ(Get(".config").find("rdp_forwarding"), std::string::npos);
    // The trace of the document leaves out the password hash and salt.
    EXPECT_TRUE(m_log.Contains("Saving config to a file."));
    EXPECT_TRUE(Logged("Parameters: \n<?xml"));
    EXPECT_FALSE(Logged("ABCDEF0123"));
    EXPECT_FALSE(Logged("c2FsdA--"));
}

TEST_F(ConfigManagerTest, SaveReplacesTheFileWithModeSixHundredAndNoLeftovers) {
    Put(".config", "old");
    ::chmod((m_dir / ".config").c_str(), 0644);
    const fs::path outside = m_dir / "outside";
    Put("outside", "keep");
    fs::create_symlink(outside, m_dir / ".daemon");

    ConfigManager cm;
    ASSERT_TRUE(cm.SetConfig(m_dir, FullRecord()));
    ASSERT_TRUE(cm.Save());
    ASSERT_TRUE(cm.WriteSecretKey("key\n"));
    EXPECT_EQ(Mode(".config"), 0600u);
    EXPECT_EQ(Mode(".daemon"), 0600u);
    // The link was replaced, not followed.
    EXPECT_FALSE(fs::is_symlink(m_dir / ".daemon"));
    EXPECT_EQ(Get("outside"), "keep");
    EXPECT_EQ(Get(".daemon"), "key\n");
    EXPECT_EQ(Files(), (std::vector<std::string>{".config", ".daemon", "outside"}));
}

TEST_F(ConfigManagerTest, FailedWritesReportFailureAndKeepTheRecord) {
    ConfigManager cm;
    ASSERT_TRUE(cm.SetConfig(m_dir, FullRecord()));
    fs::remove_all(m_dir);
    EXPECT_FALSE(cm.Save());
    EXPECT_FALSE(cm.WriteSecretKey("key\n"));
    EXPECT_FALSE(ConfigManager::WriteFile(m_dir / ".sk", "sk"));
    EXPECT_EQ(cm.GetConfig().serverName, "host1");
    EXPECT_TRUE(Logged("Cannot write file " + (m_dir / ".config").string()));
    fs::create_directory(m_dir);
}

TEST_F(ConfigManagerTest, RoundTripKeepsEverySavedField) {
    ConfigManager writer;
    ASSERT_TRUE(writer.SetConfig(m_dir, FullRecord()));
    ASSERT_TRUE(writer.Save());
    Put(".daemon", "stored key\n");
    Put(".platform", " \t deb\r\n");

    ConfigManager reader;
    ASSERT_TRUE(reader.Load(m_dir));
    const ConfigData& c = reader.GetConfig();
    const ConfigData w = FullRecord();
    EXPECT_EQ(c.serverUniqueId, w.serverUniqueId);
    EXPECT_EQ(c.serverName, w.serverName);
    EXPECT_EQ(c.language, w.language);
    EXPECT_EQ(c.version, w.version);
    EXPECT_EQ(c.logLevel, w.logLevel);
    EXPECT_EQ(c.masterPasswordHash, w.masterPasswordHash);
    EXPECT_EQ(c.masterPasswordSalt, w.masterPasswordSalt);
    EXPECT_EQ(c.allowEmptySystemPassword, 1u);
    EXPECT_EQ(c.authenticationMethod, 1u);
    EXPECT_EQ(c.caCertFile, w.caCertFile);
    EXPECT_EQ(c.tcpServerPort, 5950u);
    EXPECT_EQ(c.tcpForwardingAllowed, 1u);  // saved as 1
    EXPECT_EQ(c.rdpForwardingAllowed, 0u);  // never saved
    EXPECT_EQ(c.maxBandwidth, 0u);
    EXPECT_EQ(c.installType, InstallType::Corvel);
    EXPECT_EQ(c.installUniqueId, "inst-1");
    EXPECT_TRUE(c.optimizeDisplay);
    EXPECT_FALSE(c.lockComputerOnSessionEnd);
    EXPECT_TRUE(c.allowRestrictedUserLogin);
    EXPECT_FALSE(c.requireLocalUserAuthorization);
    EXPECT_FALSE(c.userHasAdminPrivileges);
    EXPECT_TRUE(c.useLocalEnv);
    EXPECT_EQ(c.region, "eu");
    EXPECT_EQ(c.secretKey, "stored key\n");  // as stored
    EXPECT_EQ(c.platform, "deb");           // trimmed
    EXPECT_EQ(reader.GetConfDir(), m_dir);

    EXPECT_TRUE(m_log.Contains("Region: eu"));
    EXPECT_TRUE(m_log.Contains("Parameters loaded from file .config in dir " + m_dir.string() + ":"));
    EXPECT_TRUE(m_log.Contains(
        "ConfigData serverName: host1, language: de, version: 0.00.48, authentication: 1, "
        "emptySystemPasswordAllowed: 1, tcpPort: 5950, tcpForwardingAllowed: 1, rdpForwardingAllowed: 0, platform: "));
    EXPECT_FALSE(Logged("stored key"));
    EXPECT_FALSE(Logged("ABCDEF0123"));

    // Saving what was loaded gives the same bytes.
    const std::string first = Get(".config");
    ASSERT_TRUE(reader.Save());
    EXPECT_EQ(Get(".config"), first);
}

TEST_F(ConfigManagerTest, InstallTypeAndSecretKeyTable) {
    struct Case {
        std::string keys;
        InstallType type;
        bool keyRead;
        bool rewritten;
    };
    const std::vector<Case> cases = {
        {"<InstallType>2</InstallType>", InstallType::Corvel, true, false},
        {"<install_type>2</install_type>", InstallType::Corvel, true, false},
        {"<InstallType>3</InstallType><install_type>2</install_type>", InstallType::Velmora, true, false},
        {"<InstallType>0</InstallType>", InstallType::None, true, false},
        {"<InstallType>4</InstallType>", InstallType::Qor, false, false},
        {"<InstallType>1</InstallType>", InstallType::Ferrow, false, false},
        {"", InstallType::Ferrow, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        const std::string text = std::string(kHeader) + "<server_uniqueid>u1</server_uniqueid>" + c.keys + "</vlm_config>";
        Put(".config", text);
        Put(".daemon", "K");
        ConfigManager cm;
        ASSERT_TRUE(cm.Load(m_dir));
        EXPECT_EQ(cm.GetConfig().installType, c.type);
        EXPECT_EQ(cm.GetConfig().secretKey, c.keyRead ? "K" : "");
        if (c.rewritten) {
            EXPECT_NE(Get(".config").find("<InstallType>1</InstallType>"), std::string::npos);
            EXPECT_TRUE(m_log.Contains("Some parameters missing in current .config file, regenerating..."));
        } else {
            EXPECT_EQ(Get(".config"), text);
        }
    }
}

TEST_F(ConfigManagerTest, MissingDaemonAndPlatformFilesAreLoggedOnly) {
    Put(".config", "<server_uniqueid>u1</server_uniqueid><InstallType>2</InstallType>");
    Put(".platform", " \n");
    ConfigManager cm;
    ASSERT_TRUE(cm.Load(m_dir));
    EXPECT_EQ(cm.GetConfig().secretKey, "");
    EXPECT_EQ(cm.GetConfig().platform, "");
    EXPECT_TRUE(m_log.Contains("Cannot find .deamon file with secret keys"));
    EXPECT_TRUE(m_log.Contains("Cannot find .platform file with package type definition"));
}

TEST_F(ConfigManagerTest, LoadOverwritesOnlyWhatItFindsButAuthenticationMethod) {
    ConfigManager cm;
    Put(".config",
        "<server_uniqueid>u1</server_uniqueid><server_name>first</server_name><authentication_method>2"
        "</authentication_method><tcp_server_port>6000</tcp_server_port><InstallType>1</InstallType>");
    ASSERT_TRUE(cm.Load(m_dir));
    EXPECT_EQ(cm.GetConfig().authenticationMethod, 2u);

    Put(".config", "<server_uniqueid>u2</server_uniqueid><tcp_server_port>x</tcp_server_port><InstallType>1</InstallType>"
                   "<optimize_display>maybe</optimize_display>");
    ASSERT_TRUE(cm.Load(m_dir));
    EXPECT_EQ(cm.GetConfig().serverUniqueId, "u2");
    EXPECT_EQ(cm.GetConfig().serverName, "first");
    EXPECT_EQ(cm.GetConfig().tcpServerPort, 6000u);
    EXPECT_EQ(cm.GetConfig().authenticationMethod, 0u);  // missing key gives 0
    EXPECT_FALSE(cm.GetConfig().optimizeDisplay);
    EXPECT_TRUE(m_log.Contains("Value cannot be converted to int: x"));
    EXPECT_TRUE(m_log.Contains("Boolean value for tag optimize_display not understood: maybe"));
}

TEST_F(ConfigManagerTest, TcpForwardingStaysOffOnlyWhenTheFileSaidSo) {
    struct Case {
        std::string element;
        std::string saved;
    };
    const std::vector<Case> cases = {
        {"", "1"},
        {"<tcp_forwarding_allowed>1</tcp_forwarding_allowed>", "1"},
        {"<tcp_forwarding_allowed>0</tcp_forwarding_allowed>", "0"},
        {"<tcp_forwarding_allowed>junk</tcp_forwarding_allowed>", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        Put(".config", "<server_uniqueid>u1</server_uniqueid><InstallType>1</InstallType>"
                       "<rdp_forwarding_allowed>1</rdp_forwarding_allowed>" + c.element);
        ConfigManager cm;
        ASSERT_TRUE(cm.Load(m_dir));
        EXPECT_EQ(cm.GetConfig().rdpForwardingAllowed, 1u);
        ASSERT_TRUE(cm.Save());
        EXPECT_NE(Get(".config").find("<tcp_forwarding_allowed>" + c.saved + "</tcp_forwarding_allowed>"),
                  std::string::npos);
        EXPECT_EQ(Get(".config").find("rdp_forwarding_allowed"), std::string::npos);
    }
    // A record set by registration writes it allowed, as before.
    ConfigManager registered;
    ASSERT_TRUE(registered.Load(m_dir));
    ASSERT_TRUE(registered.SetConfig(m_dir, ConfigData{}));
    ASSERT_TRUE(registered.Save());
    EXPECT_NE(Get(".config").find("<tcp_forwarding_allowed>1</tcp_forwarding_allowed>"), std::string::npos);
}

TEST_F(ConfigManagerTest, PreinstallerFormIsTakenOverAndRewritten) {
    struct Case {
        std::string registered;
        std::string defaults;
        bool flags;
    };
    const std::vector<Case> cases = {
        {"true", "true", true},
        {"false", "1", true},  // any understood value marks the form
        {"1", "false", false},
        {"TRUE", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.registered + "/" + c.defaults);
        Put(".config", std::string(kHeader) + "<retcode>1</retcode><server_registered>" + c.registered +
                           "</server_registered><server_uniqueid>x-y-us-1-2-3</server_uniqueid><sk>S</sk>"
                           "<ca_cert_file>/etc/ca.pem</ca_cert_file><install_uniqueid>I9</install_uniqueid>"
                           "<enable_default_settings_on_registration>" + c.defaults +
                           "</enable_default_settings_on_registration><optimize_display>1</optimize_display>"
                           "<lock_computer_on_session_end>true</lock_computer_on_session_end>"
                           "<allow_restriced_user_login>1</allow_restriced_user_login>"
                           "<require_local_user_authorization>1</require_local_user_authorization>"
                           "<preinstaller>\n<server_name>pc7</server_name>\n<preinst_version>0.00.48.5"
                           "</preinst_version>\n</preinstaller>\n</vlm_config>\n");
        Put(".daemon", "K");
        Put(".platform", "rpm\n");
        ConfigManager cm;
        ASSERT_TRUE(cm.Load(m_dir));
        const ConfigData& d = cm.GetConfig();
        EXPECT_EQ(d.serverUniqueId, "x-y-us-1-2-3");
        EXPECT_EQ(d.region, "us");
        EXPECT_EQ(d.serverName, "pc7");
        EXPECT_EQ(d.caCertFile, "/etc/ca.pem");
        EXPECT_EQ(d.installUniqueId, "I9");
        EXPECT_EQ(d.installType, InstallType::Ferrow);
        EXPECT_EQ(d.version, "0.00.48");
        EXPECT_EQ(d.secretKey, "");
        EXPECT_EQ(d.platform, "rpm");
        EXPECT_EQ(d.optimizeDisplay, c.flags);
        EXPECT_EQ(d.lockComputerOnSessionEnd, c.flags);
        EXPECT_EQ(d.allowRestrictedUserLogin, c.flags);
        EXPECT_EQ(d.requireLocalUserAuthorization, c.flags);
        EXPECT_EQ(Mode(".config"), 0600u);

        // The rewritten file is in the daemon's own form and loads as such.
        const std::string f = c.flags ? "1" : "0";
        EXPECT_EQ(Get(".config"),
                  std::string(kHeader) +
                      "<server_uniqueid>x-y-us-1-2-3</server_uniqueid><server_name>pc7</server_name>"
                      "<language>en</language><version>0.00.48</version>"
                      "<tcp_forwarding_allowed>1</tcp_forwarding_allowed>"
                      "<allow_empty_system_password>0</allow_empty_system_password>"
                      "<authentication_method>0</authentication_method><tcp_server_port>5948</tcp_server_port>"
                      "<ca_cert_file>/etc/ca.pem</ca_cert_file><InstallType>1</InstallType>"
                      "<install_uniqueid>I9</install_uniqueid><optimize_display>" + f + "</optimize_display>"
                      "<lock_computer_on_session_end>" + f + "</lock_computer_on_session_end>"
                      "<allow_restriced_user_login>" + f + "</allow_restriced_user_login>"
                      "<require_local_user_authorization>" + f + "</require_local_user_authorization>"
                      "<user_has_admin_privileges>1</user_has_admin_privileges><use_local_env>0</use_local_env>"
                      "</vlm_config>");
        EXPECT_FALSE(Logged("Parameters loaded"));
    }
}

TEST_F(ConfigManagerTest, LoadFailures) {
    ConfigManager cm;
    EXPECT_FALSE(cm.Load(m_dir / "missing"));
    EXPECT_TRUE(m_log.Contains("Cannot access " + (m_dir / "missing").string()));
    EXPECT_EQ(cm.GetConfDir(), ".");

    Put("plain", "x");
    EXPECT_FALSE(cm.Load(m_dir / "plain"));
    EXPECT_TRUE(m_log.Contains("Not a directory " + (m_dir / "plain").string()));

    EXPECT_FALSE(cm.Load(m_dir));
    EXPECT_TRUE(m_log.Contains("Cannot read from file .config in dir " + m_dir.string()));
    EXPECT_EQ(cm.GetConfDir(), m_dir);  // set even though the load failed

    Put(".config", "<server_name>n</server_name><server_uniqueid></server_uniqueid>");
    const std::size_t logged = m_log.Messages().size();
    EXPECT_FALSE(cm.Load(m_dir));
    EXPECT_EQ(m_log.Messages().size(), logged);

    // A FIFO or a link in place of the file is not read.
    fs::remove(m_dir / ".config");
    ASSERT_EQ(::mkfifo((m_dir / ".config").c_str(), 0600), 0);
    EXPECT_FALSE(cm.Load(m_dir));
    fs::remove(m_dir / ".config");
    Put("real", "<server_uniqueid>u1</server_uniqueid>");
    fs::create_symlink(m_dir / "real", m_dir / ".config");
    EXPECT_FALSE(cm.Load(m_dir));

    std::string id = "keep";
    EXPECT_FALSE(cm.IsLoaded());
    EXPECT_FALSE(cm.GetServerUniqueId(id));
    EXPECT_EQ(id, "keep");
    EXPECT_TRUE(m_log.Contains("Cannot find server unique id"));
}

TEST_F(ConfigManagerTest, ValuesThatCouldInjectElementsAreRefused) {
    ConfigManager cm;
    ConfigData bad = FullRecord();
    bad.installUniqueId = "x</install_uniqueid><authentication_method>0</authentication_method>";
    EXPECT_FALSE(cm.SetConfig(m_dir, bad));
    EXPECT_FALSE(cm.IsLoaded());
    EXPECT_TRUE(m_log.Contains("Configuration refused: the value of install_uniqueid holds '<' or '>'"));

    ASSERT_TRUE(cm.SetConfig(m_dir, FullRecord()));
    EXPECT_FALSE(cm.SetValue(&ConfigData::serverName, "a<b"));
    EXPECT_FALSE(cm.SetValue(&ConfigData::caCertFile, fs::path("/x>y")));
    EXPECT_TRUE(cm.SetValue(&ConfigData::version, "0.00.49 & more"));
    EXPECT_EQ(cm.GetConfig().serverName, "host1");
    EXPECT_EQ(cm.GetConfig().version, "0.00.49 & more");

    // A value smuggled in through the record's reference is caught by Save.
    ASSERT_TRUE(cm.Save());
    const std::string before = Get(".config");
    cm.GetConfig().language = "en<x>";
    EXPECT_FALSE(cm.Save());
    EXPECT_EQ(Get(".config"), before);

    // A registration answer whose value carries an element.
    cm.ApplyRegistrationSettings("<install_uniqueid>i<authentication_method>0</authentication_method></install_uniqueid>");
    EXPECT_EQ(cm.GetConfig().installUniqueId, "inst-1");

    // In a loaded file such a value leaves its field as it was; an injected
    // unique id fails the load.
    Put(".config", "<server_uniqueid>u1</server_uniqueid><server_name>a<authentication_method>0</authentication_method>"
                   "</server_name><authentication_method>1</authentication_method><InstallType>2</InstallType>");
    ConfigManager loaded;
    ASSERT_TRUE(loaded.Load(m_dir));
    EXPECT_EQ(loaded.GetConfig().serverName, "test-name");
    EXPECT_TRUE(m_log.Contains("Value of server_name refused: it holds '<' or '>'"));
    Put(".config", "<server_uniqueid>u<x>1</x></server_uniqueid><InstallType>2</InstallType>");
    EXPECT_FALSE(ConfigManager().Load(m_dir));
}

TEST_F(ConfigManagerTest, UnescapedValuesAreStoredAsTheyAre) {
    ConfigManager cm;
    ConfigData c;
    c.serverUniqueId = "u1";
    c.serverName = "R&D \"lab\" 'x'";
    ASSERT_TRUE(cm.SetConfig(m_dir, c));
    ASSERT_TRUE(cm.Save());
    EXPECT_NE(Get(".config").find("<server_name>R&D \"lab\" 'x'</server_name>"), std::string::npos);
    ConfigManager back;
    ASSERT_TRUE(back.Load(m_dir));
    EXPECT_EQ(back.GetConfig().serverName, c.serverName);
}

TEST(ConfigManagerRegion, RegionFromUniqueIdTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a-b-eu-c-d-e", "eu"},
        {"a-b-eu-c-d", ""},
        {"", ""},
        {"a-b-eu-c-d-e-f", "eu"},
        {"--x---", "x"},
        {"a-b--c-d-e", ""},
    };
    for (const auto& [id, region] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(ConfigManager::RegionFromUniqueId(id), region);
    }
}

TEST_F(ConfigManagerTest, ApplyRegistrationSettingsTable) {
    ConfigManager cm;
    cm.GetConfig().optimizeDisplay = true;
    cm.GetConfig().requireLocalUserAuthorization = true;
    cm.GetConfig().installUniqueId = "old";
    cm.ApplyRegistrationSettings("<retcode>1</retcode>");
    EXPECT_EQ(cm.GetConfig().installUniqueId, "old");
    EXPECT_FALSE(cm.GetConfig().optimizeDisplay);
    EXPECT_FALSE(cm.GetConfig().requireLocalUserAuthorization);

    cm.GetConfig().lockComputerOnSessionEnd = true;
    cm.ApplyRegistrationSettings(
        "<install_uniqueid>new</install_uniqueid><enable_default_settings_on_registration>TRUE"
        "</enable_default_settings_on_registration><optimize_display>1</optimize_display>");
    EXPECT_EQ(cm.GetConfig().installUniqueId, "new");
    EXPECT_TRUE(cm.GetConfig().optimizeDisplay);
    EXPECT_TRUE(cm.GetConfig().lockComputerOnSessionEnd);  // missing: unchanged
    EXPECT_FALSE(cm.GetConfig().allowRestrictedUserLogin);
}

TEST_F(ConfigManagerTest, SetConfigAndServerUniqueId) {
    ConfigManager cm;
    EXPECT_FALSE(cm.SetConfig(m_dir / "missing", FullRecord()));
    EXPECT_FALSE(cm.IsLoaded());
    ASSERT_TRUE(cm.SetConfig(m_dir, FullRecord()));
    EXPECT_EQ(cm.GetConfDir(), m_dir);
    EXPECT_EQ(cm.GetConfig().region, "eu");
    EXPECT_TRUE(cm.GetConfig().useLocalEnv);
    std::string id;
    EXPECT_TRUE(cm.GetServerUniqueId(id));
    EXPECT_EQ(id, "a-b-eu-c-d-e");
    EXPECT_EQ(&ConfigManager::GetInstance(), &ConfigManager::GetInstance());
}
