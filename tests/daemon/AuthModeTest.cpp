#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

const std::string kDaemon = std::string(VLM_BIN_DIR) + "/vlmdaemon";
const std::string kHash(256, 'A');
const std::string kSalt = std::string(170, 'Q') + "--";
const std::string kConfig = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vlm_config>"
                            "<server_uniqueid>a-b-eu-c-d-e</server_uniqueid><server_name>pc</server_name>"
                            "<authentication_method>1</authentication_method>"
                            "<master_password_hash>" + kHash + "</master_password_hash>"
                            "<master_password_salt>" + kSalt + "</master_password_salt>"
                            "<InstallType>1</InstallType></vlm_config>";

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string LogOf(const fs::path& dir) {
    std::string all;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("vlmdaemon_", 0) == 0) all += ReadAll(entry.path());
    }
    return all;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class AuthModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(ConfDir());
        std::ofstream(ConfDir() / ".config", std::ios::binary) << kConfig;
        std::ofstream(ConfDir() / ".platform") << "deb\n";
    }
    fs::path ConfDir() const { return m_tmp.Path() / "conf"; }
    fs::path LogDir() const { return m_tmp.Path() / "logs"; }

    ProgramResult Run(std::vector<std::string> args) {
        args.insert(args.end(), {"--confdir", ConfDir().string(), "--logpath", LogDir().string()});
        ProgramResult r = RunProgram(kDaemon, args, m_tmp.Str());
        m_log = LogOf(LogDir());
        return r;
    }

    TempDir m_tmp;
    std::string m_log;
};

TEST_F(AuthModeTest, NoneAndOspassAreSavedKeepingTheStoredHash) {
    struct Case {
        const char* mode;
        const char* stored;
    };
    for (const Case& c : {Case{"ospass", "2"}, Case{"none", "0"}}) {
        SCOPED_TRACE(c.mode);
        ProgramResult r = Run({"--auth-mode", c.mode});
        EXPECT_EQ(r.exitCode, 0) << m_log;
        std::string saved = ReadAll(ConfDir() / ".config");
        EXPECT_TRUE(Contains(saved, std::string("<authentication_method>") + c.stored + "</authentication_method>"))
            << saved;
        EXPECT_TRUE(Contains(saved, "<master_password_hash>" + kHash + "</master_password_hash>"));
        EXPECT_TRUE(Contains(saved, "<master_password_salt>" + kSalt + "</master_password_salt>"));
        EXPECT_TRUE(Contains(m_log, std::string("[RunInAuthMode] (INFO) - Setting Authentication mode to: ") + c.mode));
        EXPECT_TRUE(Contains(m_log, "[RunInAuthMode] (INFO) - Authentication mode saved\n"));
        struct stat st {};
        ASSERT_EQ(::stat((ConfDir() / ".config").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(AuthModeTest, RefusalsLeaveTheConfigurationAlone) {
    struct Case {
        std::vector<std::string> args;
        bool removeConfig;
        int exitCode;
        std::string logLine;
        bool readsConfig;
    };
    const std::vector<Case> cases = {
        // Mode names are exact: the configuration is not even read.
        {{"--auth-mode", "PASS"}, false, 33, "[RunInAuthMode] (ERROR) - Unknown authentication mode: PASS\n", false},
        {{"-a", "pass"}, false, 33,
         "[RunInAuthMode] (ERROR) - For authentication pass must be provided password in pass argument\n", true},
        {{"--auth-mode", "ospass"}, true, 34,
         "[RunInAuthMode] (ERROR) - Exiting daemon application: some of the necessary files not found\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        if (c.removeConfig) fs::remove(ConfDir() / ".config");
        auto before = fs::exists(ConfDir() / ".config") ? fs::last_write_time(ConfDir() / ".config")
                                                        : fs::file_time_type{};
        ProgramResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_TRUE(Contains(m_log, c.logLine)) << m_log;
        EXPECT_EQ(Contains(m_log, "[Load]"), c.readsConfig) << m_log;
        EXPECT_FALSE(Contains(m_log, "Authentication mode saved"));
        if (!c.removeConfig) {
            EXPECT_EQ(ReadAll(ConfDir() / ".config"), kConfig);
            EXPECT_EQ(fs::last_write_time(ConfDir() / ".config"), before);
        }
        fs::remove_all(LogDir());
    }
}

std::string Element(const std::string& doc, const std::string& name) {
    const std::string open = "<" + name + ">";
    const size_t begin = doc.find(open);
    if (begin == std::string::npos) return {};
    const size_t valueStart = begin + open.size();
    const size_t end = doc.find("</" + name + ">", valueStart);
    return end == std::string::npos ? std::string() : doc.substr(valueStart, end - valueStart);
}

// Computed here with OpenSSL alone: PBKDF2-HMAC-SHA256 (24576 rounds, 128
// bytes) of the upper-case hex SHA-256 of the password, salted with the
// stored salt (Base64 with '-' padding).
std::string ExpectedHash(const std::string& password, const std::string& saltText) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
    static const char* hex = "0123456789ABCDEF";
    std::string digestHex;
    for (unsigned char b : digest) {
        digestHex += hex[b >> 4];
        digestHex += hex[b & 15];
    }
    std::string padded = saltText;
    size_t pads = 0;
    for (char& c : padded) {
        if (c == '-') {
            c = '=';
            ++pads;
        }
    }
    std::vector<unsigned char> salt(padded.size());
    const int decoded = EVP_DecodeBlock(salt.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                                        static_cast<int>(padded.size()));
    if (decoded < 0) return "bad salt";
    salt.resize(static_cast<size_t>(decoded) - pads);
    unsigned char out[128];
    PKCS5_PBKDF2_HMAC(digestHex.data(), static_cast<int>(digestHex.size()), salt.data(), static_cast<int>(salt.size()),
                      24576, EVP_sha256(), sizeof out, out);
    std::string result;
    for (unsigned char b : out) {
        result += hex[b >> 4];
        result += hex[b & 15];
    }
    return result;
}

// The master password is stored as a salted hash only; the clear password
// never reaches the file, the log or the console.
TEST_F(AuthModeTest, MasterPasswordIsStoredAsASaltedHash) {
    const std::string password = "Secret-Pw-123";
    std::vector<std::string> salts;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ProgramResult r = Run({"--auth-mode", "pass", "--pass", password});
        EXPECT_EQ(r.exitCode, 0) << m_log;
        std::string saved = ReadAll(ConfDir() / ".config");
        EXPECT_TRUE(Contains(saved, "<authentication_method>1</authentication_method>")) << saved;
        const std::string hash = Element(saved, "master_password_hash");
        const std::string salt = Element(saved, "master_password_salt");
        EXPECT_EQ(hash.size(), 256u);
        EXPECT_EQ(salt.size(), 172u);
        EXPECT_EQ(salt.back(), '-');
        EXPECT_EQ(hash, ExpectedHash(password, salt));
        EXPECT_TRUE(Contains(m_log, "[RunInAuthMode] (INFO) - Authentication mode saved\n"));
        for (const std::string* text : {&saved, &m_log, &r.out, &r.err}) {
            EXPECT_FALSE(Contains(*text, password));
            if (!hash.empty() && text != &saved) {
                EXPECT_FALSE(Contains(*text, hash));
                EXPECT_FALSE(Contains(*text, salt));
            }
        }
        salts.push_back(salt);
        fs::remove_all(LogDir());
    }
    EXPECT_NE(salts[0], salts[1]);
}

// A configuration that cannot be written back ends with 36. Root ignores
// file modes, so the write is made to fail by a file-size limit of zero.
TEST_F(AuthModeTest, FailedSaveExitsWith36) {
    std::vector<std::string> args = {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", kDaemon, "--auth-mode",
                                     "none", "--confdir", ConfDir().string()};
    ProgramResult r = RunProgram("/bin/sh", args, m_tmp.Str());
    // Standard output is a file too, so nothing of the run can be read back.
    EXPECT_EQ(r.exitCode, 36);
    EXPECT_EQ(ReadAll(ConfDir() / ".config"), kConfig);
}

}  // namespace
