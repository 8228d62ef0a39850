// The built pre-installer with the real curl against the ComServer
// stand-in over HTTPS (its test authority given to curl, verification on),
// and vlmdaemon taking over the file it writes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "PreinstallerBlackBox.h"
#include "tests/support/ComServerStandIn.h"
#include "tests/support/TempDir.h"

namespace preinstaller_test {
namespace {

const std::string kBody = std::string("msp_id=") + BuildSettings::VLM_REGISTRATION_MSP_ID + "&is_instance=1";
const std::string kRegistered =
    "<server_registered>true</server_registered><retcode>1</retcode>"
    "<server_uniqueid>a-b-eu-c-d-e</server_uniqueid><sk>SK-SECRET</sk><aak>AAK-SECRET</aak>"
    "<install_uniqueid>install-7</install_uniqueid>"
    "<enable_default_settings_on_registration>1</enable_default_settings_on_registration>"
    "<optimize_display>1</optimize_display><lock_computer_on_session_end>0</lock_computer_on_session_end>"
    "<allow_restriced_user_login>1</allow_restriced_user_login>"
    "<require_local_user_authorization>0</require_local_user_authorization>";
constexpr const char* kRegisterPage = "register_computer_pin.php";

class PreinstallerComServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto options = DefaultComServerOptions();
        options.dnsNames = {ComServerHost()};
        s_server = std::make_unique<ComServerStandIn>(options);
    }
    static void TearDownTestSuite() { s_server.reset(); }

    void SetUp() override
    {
        s_server->ClearRequests();
        s_server->SetMode("normal");
        fs::create_directory(Conf());
        UseCa(s_server->CaFile());
    }

    // curl's own configuration file sends its connections to the stand-in
    // and names the authority to trust; host name checks stay the real ones.
    void UseCa(const std::string& caFile) const
    {
        std::ofstream(m_dir.Path() / ".curlrc") << "connect-to = \"::127.0.0.1:" << s_server->Port() << "\"\n"
                                                << "cacert = \"" << caFile << "\"\n";
    }

    ProgramResult Run(const std::vector<std::string>& args)
    {
        return RunPreinstaller(args, m_dir.Path(),
                               {{"VLM_STUB_REAL_curl", "/usr/bin/curl"},
                                {"VLM_STUB_LOG", (m_dir.Path() / "calls.log").string()},
                                {"CURL_HOME", m_dir.Str()}});
    }

    fs::path Conf() const { return m_dir.Path() / "conf"; }
    fs::path ConfigFile() const { return Conf() / ".config"; }
    std::vector<RecordedRequest> RequestsTo(const std::string& page) const
    {
        std::vector<RecordedRequest> found;
        for (const auto& request : s_server->Requests()) {
            if (request.path.starts_with("/comserver/" + page)) found.push_back(request);
        }
        return found;
    }

    static std::unique_ptr<ComServerStandIn> s_server;
    TempDir m_dir;
};

std::unique_ptr<ComServerStandIn> PreinstallerComServerTest::s_server;

TEST_F(PreinstallerComServerTest, RegistrationWritesTheAnswerIntoAPrivateConfig)
{
    s_server->SetReply(kRegisterPage, kRegistered);
    std::ofstream(ConfigFile()) << std::string(4000, '#');  // replaced whole, never truncated in place

    const ProgramResult r = Run({"-p", "1234567", "-c", "host1", "-d", Conf().string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "(info) ComServer responded <server_registered>true</server_registered><retcode>1</retcode>"
              "<server_uniqueid>a-b-eu-c-d-e</server_uniqueid><sk>********</sk><aak>********</aak>"
              "<install_uniqueid>install-7</install_uniqueid>"
              "<enable_default_settings_on_registration>1</enable_default_settings_on_registration>"
              "<optimize_display>1</optimize_display><lock_computer_on_session_end>0</lock_computer_on_session_end>"
              "<allow_restriced_user_login>1</allow_restriced_user_login>"
              "<require_local_user_authorization>0</require_local_user_authorization>\n"
              "(info) Server correctly registered, creating config file\n");
    EXPECT_EQ(ReadAll(ConfigFile()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vlm_config>\n" + kRegistered +
                  "<preinstaller>\n<server_name>host1</server_name>\n<preinst_version>0.00.48.5</preinst_version>\n"
                  "</preinstaller>\n</vlm_config>\n");
    struct stat st {};
    ASSERT_EQ(::stat(ConfigFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const auto requests = RequestsTo(kRegisterPage);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/comserver/register_computer_pin.php");
    EXPECT_EQ(requests[0].host, ComServerHost());
    EXPECT_EQ(requests[0].body, kBody + "&pincode=1234567&ComputerName=host1");
    EXPECT_EQ(requests[0].Header("User-Agent"), "KTRX-Client");
    EXPECT_EQ(requests[0].Header("ktrx-version"), "0.00.48");
}

TEST_F(PreinstallerComServerTest, ShellTextInANameArrivesUnchangedAndRunsNothing)
{
    s_server->SetReply(kRegisterPage, kRegistered);
    const std::string name = "it's $(touch ran1) `touch ran2` ${HOME} a  b;touch ran3 \\'";
    const ProgramResult r = Run({"-c", name, "-p", "12'34", "-d", Conf().string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto requests = RequestsTo(kRegisterPage);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, kBody + "&ComputerName=" + name + "&pincode=12'34");
    EXPECT_NE(ReadAll(ConfigFile()).find("<server_name>" + name + "</server_name>"), std::string::npos);
    for (const char* file : {"ran1", "ran2", "ran3"}) {
        EXPECT_FALSE(fs::exists(m_dir.Path() / file)) << file;
        EXPECT_FALSE(fs::exists(Conf() / file)) << file;
    }
}

TEST_F(PreinstallerComServerTest, ValuesThatWouldAddFormFieldsAreRefused)
{
    for (const std::string& bad : {std::string("1&x=2"), std::string("50%"), std::string("a=b"),
                                   std::string("line\nbreak")}) {
        SCOPED_TRACE(bad);
        for (const auto& args : {std::vector<std::string>{"-p", bad}, std::vector<std::string>{"-p", "1", "-c", bad}}) {
            fs::remove(m_dir.Path() / "calls.log");
            const ProgramResult r = Run(args);
            EXPECT_EQ(r.exitCode, 32);
            EXPECT_NE(r.err.find("(error) Refusing the "), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(m_dir.Path() / "calls.log"));
        }
    }
    EXPECT_TRUE(s_server->Requests().empty());
}

TEST_F(PreinstallerComServerTest, AnUntrustedServerIsNotRegisteredWith)
{
    UseCa(s_server->OtherCaFile());
    s_server->SetReply(kRegisterPage, kRegistered);
    const ProgramResult r = Run({"-p", "1234", "-d", Conf().string()});
    EXPECT_EQ(r.exitCode, 32);
    EXPECT_NE(r.err.find("curl: (60)"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("(info) ComServer responded \n(error) Unexpected response from ComServer\n"
                                "(error) Cannot open file for writing: [\"" + ConfigFile().string() + "\"]\n"))
        << r.err;
    EXPECT_FALSE(fs::exists(ConfigFile()));
    EXPECT_TRUE(RequestsTo(kRegisterPage).empty());
}

TEST_F(PreinstallerComServerTest, RefusalsExitWithTheErrorIdAndUnregisterTheOldConfig)
{
    struct Case {
        std::string answer;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"<errormsgid>1F</errormsgid><errormsg>bad pin</errormsg>", 31,
         "(error) Error contacting ComServer(31):bad pin\n"},
        {"<errormsgid>100</errormsgid><errormsg>quota</errormsg>", 32,
         "(error) Error contacting ComServer(256):quota\n"},
        {"<server_registered>True</server_registered><retcode>1</retcode>", 32,
         "(warning) Boolean value for tag server_registered not understood: True\n"
         "(error) Unexpected response from ComServer\n"},
        {"<server_registered>true</server_registered><retcode>0</retcode>", 32,
         "(error) Unexpected response from ComServer\n"},
    };
    // A message that would steer the terminal reaches it blanked, in both
    // lines that show it.
    const Case escapes = {"<errormsgid>2</errormsgid><errormsg>bad\x1b]0;owned\x07\x1b[2J pin\n\xc2\x9b" "1m</errormsg>", 2,
                          "(error) Error contacting ComServer(2):bad ]0;owned  [2J pin  1m\n"};
    const std::string old = "<server_uniqueid>old-1</server_uniqueid>";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        s_server->ClearRequests();
        s_server->SetReply(kRegisterPage, c.answer);
        std::ofstream(ConfigFile()) << old;
        const ProgramResult r = Run({"-p", "1234", "-d", Conf().string()});
        EXPECT_EQ(r.exitCode, c.code);
        EXPECT_EQ(r.err, "(info) ComServer responded " + c.answer + "\n" + c.message +
                             "(info) Unregistering on ComServer\n");
        EXPECT_EQ(ReadAll(ConfigFile()), old);
        const auto deletes = RequestsTo("delete_server.php");
        ASSERT_EQ(deletes.size(), 1u);
        EXPECT_EQ(deletes[0].path, "/comserver/delete_server.php?sid=old-1");
    }

    s_server->SetReply(kRegisterPage, escapes.answer);
    const ProgramResult r = Run({"-p", "1234", "-d", Conf().string()});
    EXPECT_EQ(r.exitCode, escapes.code);
    EXPECT_EQ(r.err.find_first_of("\x1b\x07\r"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(escapes.message), std::string::npos) << r.err;
}

// A .config that cannot be opened for writing (a folder in its place) is
// reported as such, and the folder stays.
TEST_F(PreinstallerComServerTest, AConfigThatIsAFolderCannotBeOpenedForWriting)
{
    s_server->SetReply(kRegisterPage, kRegistered);
    fs::create_directory(ConfigFile());
    const ProgramResult r = Run({"-p", "1234", "-d", Conf().string()});
    EXPECT_EQ(r.exitCode, 36);
    EXPECT_NE(r.err.find("(info) Server correctly registered, creating config file\n"
                         "(error) Cannot open file for writing: [\"" + ConfigFile().string() + "\"]\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_directory(ConfigFile()));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(Conf()), fs::directory_iterator()), 1);
}

TEST_F(PreinstallerComServerTest, AnOverlongAnswerIsAFailedCommand)
{
    s_server->SetReply(kRegisterPage, kRegistered + std::string(2 * 1024 * 1024, 'x'));
    const ProgramResult r = Run({"-p", "1234", "-d", Conf().string()});
    EXPECT_EQ(r.exitCode, 32);
    EXPECT_TRUE(r.err.starts_with("(error) Command output longer than 1048576 bytes\n"
                                  "(info) ComServer responded \n"
                                  "(info) Registration command failed with general error\n"))
        << r.err.substr(0, 500);
    EXPECT_FALSE(fs::exists(ConfigFile()));
}

TEST_F(PreinstallerComServerTest, UnregistrationSendsTheConfiguredId)
{
    struct Case {
        std::string config;
        int code;
        std::string err;
        std::string path;  // of the delete request, empty: none
    };
    const Case cases[] = {
        {"<x><server_uniqueid>a-b-eu-c-d-e</server_uniqueid></x>", 0, "(info) Unregistering on ComServer\n",
         "/comserver/delete_server.php?sid=a-b-eu-c-d-e"},
        {"<server_uniqueid></server_uniqueid>", 0, "(info) Unregistering on ComServer\n",
         "/comserver/delete_server.php?sid="},
        {"<server_name>x</server_name>", 48, "(error) Cannot parse config file\n", ""},
        // The id is one query value, whatever it holds.
        {"<server_uniqueid>a&sid=b</server_uniqueid>", 0, "(info) Unregistering on ComServer\n",
         "/comserver/delete_server.php?sid=a%26sid%3Db"},
        {"<server_uniqueid>a-1#frag&x=%41 '\t</server_uniqueid>", 0, "(info) Unregistering on ComServer\n",
         "/comserver/delete_server.php?sid=a-1%23frag%26x%3D%2541%20%27%09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        s_server->ClearRequests();
        std::ofstream(ConfigFile()) << c.config;
        const ProgramResult r = Run({"-d", Conf().string(), "-u", "now"});
        EXPECT_EQ(r.exitCode, c.code);
        EXPECT_EQ(r.err, c.err);
        const auto requests = s_server->Requests();
        if (c.path.empty()) {
            EXPECT_TRUE(requests.empty());
        } else {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].method, "POST");
            EXPECT_EQ(requests[0].path, c.path);
            EXPECT_EQ(requests[0].body, "");
        }
    }

    fs::remove(ConfigFile());
    const ProgramResult r = Run({"-u", "now"});
    EXPECT_EQ(r.exitCode, 36);
    EXPECT_EQ(r.err, "(error) Cannot open file for writing: [\".config\"]\n");
}

TEST_F(PreinstallerComServerTest, VlmdaemonTakesOverTheWrittenConfig)
{
    s_server->SetReply(kRegisterPage, kRegistered);
    ASSERT_EQ(Run({"-p", "1234", "-c", "host1", "-d", Conf().string()}).exitCode, 0);

    const ProgramResult d = RunProgram(std::string(VLM_BIN_DIR) + "/vlmdaemon",
                                       {"--auth-mode", "none", "-d", Conf().string(), "--logpath",
                                        (m_dir.Path() / "logs").string()},
                                       m_dir.Str());
    ASSERT_EQ(d.exitCode, 0) << d.out << d.err;
    EXPECT_EQ(ReadAll(ConfigFile()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vlm_config>\n"
              "<server_uniqueid>a-b-eu-c-d-e</server_uniqueid><server_name>host1</server_name>"
              "<language>en</language><version>0.00.48</version><tcp_forwarding_allowed>1</tcp_forwarding_allowed>"
              "<allow_empty_system_password>0</allow_empty_system_password>"
              "<authentication_method>0</authentication_method><tcp_server_port>5948</tcp_server_port>"
              "<InstallType>1</InstallType><install_uniqueid>install-7</install_uniqueid>"
              "<optimize_display>1</optimize_display><lock_computer_on_session_end>0</lock_computer_on_session_end>"
              "<allow_restriced_user_login>1</allow_restriced_user_login>"
              "<require_local_user_authorization>0</require_local_user_authorization>"
              "<user_has_admin_privileges>1</user_has_admin_privileges><use_local_env>0</use_local_env>"
              "</vlm_config>");
}

}  // namespace
}  // namespace preinstaller_test
