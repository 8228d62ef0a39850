// The built pre-installer's option scan and its two commands, word for
// word, seen through the curl stand-in (canned answer, no network).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BuildSettings.h"
#include "PreinstallerBlackBox.h"
#include "common/Version.h"
#include "tests/support/TempDir.h"

namespace preinstaller_test {
namespace {

constexpr const char* kAnswer =
    "<server_registered>true</server_registered><retcode>1</retcode><server_uniqueid>u-1</server_uniqueid>";
const std::string kBody = std::string("msp_id=") + BuildSettings::VLM_REGISTRATION_MSP_ID + "&is_instance=1";

class PreinstallerOptionScanTest : public ::testing::Test {
protected:
    ProgramResult Run(const std::vector<std::string>& args)
    {
        return RunPreinstaller(args, m_dir.Path(),
                               {{"VLM_STUB_LOG", Log().string()}, {"VLM_STUB_OUT_curl", kAnswer}});
    }
    fs::path Log() const { return m_dir.Path() / "calls.log"; }

    TempDir m_dir;
};

TEST_F(PreinstallerOptionScanTest, OptionsAreScannedInOrder)
{
    enum class Kind { Banner, Register, Unregister };
    struct Case {
        std::vector<std::string> args;
        Kind kind;
        std::string parameters;  // behind the head's own body, for Register
        std::string config;      // written, relative to the working folder
        std::string serverName;
    };
    const Case cases[] = {
        {{}, Kind::Banner, "", "", ""},
        {{"-v"}, Kind::Banner, "", "", ""},
        {{"-v", "x"}, Kind::Banner, "", "", ""},
        {{"-p", "1234"}, Kind::Register, "&pincode=1234", ".config", ""},
        {{"-p", "1234", "-c", "host1", "-d", "cfg"}, Kind::Register, "&pincode=1234&ComputerName=host1",
         "cfg/.config", "host1"},
        {{"-c", "host1", "-p", "1234", "-d", "cfg/"}, Kind::Register, "&ComputerName=host1&pincode=1234",
         "cfg/.config", "host1"},
        {{"-p", "1", "-p", "2"}, Kind::Register, "&pincode=1&pincode=2", ".config", ""},
        {{"-p", "1234", "-u", "x"}, Kind::Unregister, "", "", ""},
        {{"-u", "-p", "1234"}, Kind::Register, "&pincode=1234", ".config", ""},
        {{"-p", "1234", "-v"}, Kind::Banner, "", "", ""},
        {{"-d", "cfg", "-u"}, Kind::Banner, "", "", ""},  // -u as the last word is not acted on
        {{"-p", "1234", "-c"}, Kind::Register, "&pincode=1234", ".config", ""},
        {{"-p"}, Kind::Banner, "", "", ""},
        {{"-pin", "1234"}, Kind::Register, "&pincode=1234", ".config", ""},  // rest of the word ignored
        {{"-p", "-c"}, Kind::Register, "&pincode=-c", ".config", ""},       // a value may begin with '-'
        {{"-x", "-p", "1234"}, Kind::Register, "&pincode=1234", ".config", ""},
        {{"-", "-p", "1234"}, Kind::Register, "&pincode=1234", ".config", ""},
        {{"-p", "1234", "-x"}, Kind::Register, "&pincode=1234", ".config", ""},
        {{"-p", "1234", "stop", "-c", "host1"}, Kind::Register, "&pincode=1234", ".config", ""},
        {{"x", "-p", "1234"}, Kind::Banner, "", "", ""},
        {{"-c", "host1"}, Kind::Banner, "", "", ""},
    };
    for (const Case& c : cases) {
        std::string trace = "args:";
        for (const auto& a : c.args) trace += " [" + a + "]";
        SCOPED_TRACE(trace);
        fs::remove_all(m_dir.Path() / "cfg");
        fs::create_directory(m_dir.Path() / "cfg");
        fs::remove(Log());
        std::ofstream(m_dir.Path() / ".config") << "<server_uniqueid>old-id</server_uniqueid>";

        const ProgramResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const auto calls = RecordedCalls(Log());
        switch (c.kind) {
        case Kind::Banner:
            EXPECT_EQ(r.out, VersionBanner() + "\n");
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(calls.empty());
            break;
        case Kind::Register:
            EXPECT_EQ(r.out, "");
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].back(), kBody + c.parameters);
            EXPECT_NE(ReadAll(m_dir.Path() / c.config).find("<server_name>" + c.serverName + "</server_name>"),
                      std::string::npos);
            break;
        case Kind::Unregister:
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "(info) Unregistering on ComServer\n");
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_TRUE(calls[0].back().ends_with("/comserver/delete_server.php?sid=old-id")) << calls[0].back();
            break;
        }
    }
}

TEST_F(PreinstallerOptionScanTest, CommandsAreCurlAgainstTheRegistrationAndUnregistrationPages)
{
    const std::vector<std::string> common = {
        "curl", "-sS", "-g", "--proto", "=https", "--connect-timeout", "15", "--max-time", "60",
        "-H", "ktrx-auth: 1", "-H", "ktrx-version: 0.00.48", "-A", "KTRX-Client",
    };
    const std::string base = "https://" + ComServerHost() + ":443/comserver/";

    ASSERT_EQ(Run({"-p", "12'34", "-c", "my pc"}).exitCode, 0);
    std::vector<std::string> expected = common;
    expected.insert(expected.end(), {base + "register_computer_pin.php", "--data-raw",
                                     kBody + "&pincode=12'34&ComputerName=my pc"});
    auto calls = RecordedCalls(Log());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], expected);

    fs::remove(Log());
    std::ofstream(m_dir.Path() / ".config") << "<server_uniqueid>a-'b</server_uniqueid>";
    ASSERT_EQ(Run({"-u", "x"}).exitCode, 0);
    expected = common;
    expected.insert(expected.end(), {"--data-raw", "", base + "delete_server.php?sid=a-%27b"});
    calls = RecordedCalls(Log());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], expected);
}

}  // namespace
}  // namespace preinstaller_test
