// The pre-installer's modes run in-process with a scripted command runner:
// which commands run, the messages, the exit codes and the file written.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "preinstaller/ConfigFile.h"
#include "preinstaller/Preinstaller.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kRegHead = "reg '";
constexpr const char* kUnregHead = "unreg '";

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class PreinstallerFlowTest : public ::testing::Test {
protected:
    // Runs the mode; the runner answers registration commands with `answer`
    // (or fails to start them) and records every command.
    int Run(const PreinstallerOptions& options)
    {
        Preinstaller preinstaller(
            [this](const std::string& command, std::string& out) {
                m_commands.push_back(command);
                if (command.starts_with(kRegHead)) {
                    if (!m_started) {
                        return false;
                    }
                    out = m_answer;
                }
                return true;
            },
            kRegHead, kUnregHead);
        testing::internal::CaptureStderr();
        const int code = preinstaller.Run(options);
        m_err = testing::internal::GetCapturedStderr();
        return code;
    }

    PreinstallerOptions Registration(const std::string& pin) const
    {
        PreinstallerOptions options;
        options.mode = PreinstallerMode::Register;
        options.configPath = ConfigPath();
        options.parameters = {{"pincode", pin}};
        return options;
    }

    fs::path ConfigPath() const { return m_dir.Path() / ".config"; }
    void WriteConfig(const std::string& text) const { std::ofstream(ConfigPath(), std::ios::binary) << text; }

    TempDir m_dir;
    std::string m_answer;
    bool m_started = true;
    std::vector<std::string> m_commands;
    std::string m_err;
};

TEST_F(PreinstallerFlowTest, ExitCodesFollowTheAnswer)
{
    struct Case {
        const char* answer;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"<retcode>1</retcode><server_registered>true</server_registered>", 0,
         "(info) Server correctly registered, creating config file\n"},
        {"<retcode>0x1</retcode><server_registered>1</server_registered>", 0,
         "(info) Server correctly registered, creating config file\n"},
        {"<errormsgid>1F</errormsgid><errormsg>bad pin</errormsg>", 31,
         "(error) Error contacting ComServer(31):bad pin\n"},
        // Low 8 bits 0: never reported as success.
        {"<errormsgid>100</errormsgid><errormsg>x</errormsg>", 32, "(error) Error contacting ComServer(256):x\n"},
        {"<errormsgid>0</errormsgid>", 32, "(error) Error contacting ComServer(0):\n"},
        {"<errormsgid></errormsgid>", 32, "(error) Error contacting ComServer(0):\n"},
        {"<errormsgid>-1</errormsgid>", 255, "(error) Error contacting ComServer(-1):\n"},
        {"<errormsgid>101</errormsgid>", 1, "(error) Error contacting ComServer(257):\n"},
        {"<retcode>2</retcode><server_registered>true</server_registered>", 32,
         "(error) Unexpected response from ComServer\n"},
        {"<retcode>1</retcode><server_registered>false</server_registered>", 32,
         "(error) Unexpected response from ComServer\n"},
        {"<retcode>1</retcode><server_registered>True</server_registered><errormsgid>a</errormsgid>", 10,
         "(warning) Boolean value for tag server_registered not understood: True\n"
         "(error) Error contacting ComServer(10):\n"},
        {"", 32, "(error) Unexpected response from ComServer\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        fs::remove(ConfigPath());
        m_answer = c.answer;
        EXPECT_EQ(Run(Registration("1234")), c.code);
        const std::string head = std::string("(info) ComServer responded ") + c.answer + "\n";
        if (c.code == 0) {
            EXPECT_EQ(m_err, head + c.message);
            EXPECT_TRUE(fs::exists(ConfigPath()));
        } else {
            // A failed registration also tries to unregister; with no file
            // that only adds its message.
            EXPECT_EQ(m_err, head + c.message + "(error) Cannot open file for writing: [" + QuotedPath(ConfigPath()) +
                                 "]\n");
            EXPECT_FALSE(fs::exists(ConfigPath()));
        }
    }
}

TEST_F(PreinstallerFlowTest, CommandNotStartedUnregistersTheExistingConfiguration)
{
    WriteConfig("<server_uniqueid>id-7</server_uniqueid>");
    m_started = false;
    m_answer = "<retcode>1</retcode><server_registered>true</server_registered>";
    EXPECT_EQ(Run(Registration("12'34")), 32);
    EXPECT_EQ(m_err,
              "(info) ComServer responded \n"
              "(info) Registration command failed with general error\n"
              "(info) Unregistering on ComServer\n");
    EXPECT_EQ(m_commands, (std::vector<std::string>{"reg '&pincode=12'\\''34'", "unreg 'id-7'"}));
    EXPECT_EQ(ReadAll(ConfigPath()), "<server_uniqueid>id-7</server_uniqueid>");
}

TEST_F(PreinstallerFlowTest, SecretsOfTheAnswerNeverReachTheConsole)
{
    m_answer = "<retcode>1</retcode><server_registered>true</server_registered><sk>SK-SECRET</sk><aak>AAK-SECRET</aak>";
    EXPECT_EQ(Run(Registration("1234")), 0);
    EXPECT_EQ(m_err.find("SECRET"), std::string::npos) << m_err;
    EXPECT_NE(m_err.find("<sk>********</sk><aak>********</aak>"), std::string::npos) << m_err;
    // The file keeps them: the services take them over from there.
    EXPECT_NE(ReadAll(ConfigPath()).find("<sk>SK-SECRET</sk><aak>AAK-SECRET</aak>"), std::string::npos);
}

TEST_F(PreinstallerFlowTest, RefusedValuesRunNothing)
{
    WriteConfig("<server_uniqueid>id-7</server_uniqueid>");
    PreinstallerOptions options = Registration("1234");
    options.parameters.push_back({"ComputerName", "a&ComputerName=b"});
    EXPECT_EQ(Run(options), 32);
    EXPECT_EQ(m_err,
              "(error) Refusing the ComputerName value: it holds '&', '=', '%' or a control character\n");
    EXPECT_TRUE(m_commands.empty());

    // The server id is percent-encoded instead: it stays one query value.
    WriteConfig("<server_uniqueid>id&x=1#y</server_uniqueid>");
    options.mode = PreinstallerMode::Unregister;
    EXPECT_EQ(Run(options), 0);
    EXPECT_EQ(m_err, "(info) Unregistering on ComServer\n");
    EXPECT_EQ(m_commands, std::vector<std::string>{"unreg 'id%26x%3D1%23y'"});
}

TEST(ConfigFileTest, WrittenWholeWithMode0600AndNoTemporaryLeft)
{
    TempDir dir;
    const fs::path path = dir.Path() / ".config";
    std::ofstream(path) << std::string(5000, 'x');
    fs::permissions(path, fs::perms::all);
    const mode_t old = ::umask(0);
    const ConfigWriteResult result = WriteConfigFile(path, "short");
    ::umask(old);
    ASSERT_EQ(result, ConfigWriteResult::Written);
    EXPECT_EQ(ReadAll(path), "short");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{".config"});

    EXPECT_EQ(WriteConfigFile(dir.Path() / "missing" / ".config", "x"), ConfigWriteResult::CannotOpen);
}

TEST(ConfigFileTest, PreinstallerFormHoldsTheAnswerAsItCame)
{
    EXPECT_EQ(PreinstallerConfigText("<a>&<</a>\n", "pc'1"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vlm_config>\n<a>&<</a>\n<preinstaller>\n"
              "<server_name>pc'1</server_name>\n<preinst_version>0.00.48.5</preinst_version>\n</preinstaller>\n"
              "</vlm_config>\n");
    EXPECT_EQ(QuotedPath(".config"), "\".config\"");
    EXPECT_EQ(QuotedPath("a\"b/.config"), "\"a\\\"b/.config\"");
}

}  // namespace
