// The clipboard both ways between vlmagent and xclip under Xvfb.

#include <gtest/gtest.h>

#include "common/Digests.h"
#include "common/LittleEndian.h"
#include "common/PipeChannel.h"
#include "tests/agent/ClipboardPeers.h"
#include "tests/agent/AgentBlackBox.h"
#include "tests/agent/XProbe.h"

using namespace agent_bb;

namespace {

class AgentClipboardTest : public ConnectedAgent {
protected:
    void SetUp() override { StartXvfb(640, 480); }
    void TearDown() override
    {
        StopXclip();
        ConnectedAgent::TearDown();
    }
    // xclip owns CLIPBOARD with the text until stopped.
    void OfferWithXclip(const std::string& text)
    {
        const auto file = m_dir.Path() / "text";
        std::ofstream(file, std::ios::binary) << text;
        m_xclip = std::make_unique<DaemonProcess>(
            "/usr/bin/xclip", std::vector<std::string>{"-selection", "clipboard", "-quiet", "-i", file.string()},
            m_dir.Path(), m_server->Env());
        XProbe probe(m_server->Display());
        ASSERT_TRUE(WaitFor([&] { return probe.ClipboardOwned(); }));
    }
    void StopXclip()
    {
        if (m_xclip && m_xclip->Started()) {
            kill(m_xclip->Pid(), SIGTERM);
            m_xclip->Wait(10s);
        }
        m_xclip.reset();
    }
    // Asks the agent for the clipboard; the text of its answer.
    std::optional<std::string> AgentClipboard()
    {
        if (!m_daemon->Send(GeneralMessageType::Clipboard)) return std::nullopt;
        auto answer = m_daemon->WaitMessage(GeneralMessageType::Clipboard);
        if (!answer) return std::nullopt;
        auto record = ClipboardRecord::Parse(answer->data.data(), answer->data.size());
        EXPECT_TRUE(record) << "answer of " << answer->data.size() << " bytes";
        if (!record) return std::nullopt;
        EXPECT_EQ(record->type, ClipboardRecord::kTypeText);
        return record->text;
    }
    std::string Paste() const
    {
        return m_server->Run("/usr/bin/xclip", {"-selection", "clipboard", "-o"}).out;
    }

    TempDir m_dir;
    std::unique_ptr<DaemonProcess> m_xclip;
};

}  // namespace

TEST_F(AgentClipboardTest, ViewerTextIsPastedEveryTimeAndInputGoesOnMeanwhile)
{
    const std::string text = "Grüße \xE2\x82\xAC 1";
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::SetClipboard, ClipboardRecord::Build(text)));
    XProbe probe(m_server->Display());
    ASSERT_TRUE(WaitFor([&] { return probe.ClipboardOwned(); }));

    // While the agent owns the clipboard, input is still applied.
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::Control, MoveRecord(1, 32768, 32768)));
    EXPECT_TRUE(WaitFor([&] {
        return m_server->Run("/usr/bin/xdotool", {"getmouselocation"}).out.find("x:319 y:239 ") == 0;
    }));

    EXPECT_EQ(Paste(), text);
    EXPECT_EQ(Paste(), text);
    // An old client names no property: the answer goes to the target's name.
    EXPECT_EQ(ConvertWithoutProperty(m_server->Display(), 10s), std::optional<std::string>(text));
    EXPECT_EQ(Paste(), text);
    EXPECT_TRUE(probe.ClipboardOwned());
    EXPECT_EQ(m_agent->AllLogs().find(text), std::string::npos);  // the text is never logged

    // The end of the connection ends the ownership.
    m_daemon.reset();
    EXPECT_TRUE(WaitFor([&] { return !probe.ClipboardOwned(); }));
}

TEST_F(AgentClipboardTest, ANewerTextTakesTheClipboardOver)
{
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::SetClipboard, ClipboardRecord::Build("first")));
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::SetClipboard, ClipboardRecord::Build("second")));
    ASSERT_TRUE(m_agent->WaitLog("Lost selection ownership."));
    EXPECT_EQ(Paste(), "second");
}

TEST_F(AgentClipboardTest, DesktopTextReachesTheDaemonAlsoWhenLarge)
{
    EXPECT_EQ(AgentClipboard(), std::optional<std::string>(""));  // nobody owns it

    OfferWithXclip("hello");
    EXPECT_EQ(AgentClipboard(), std::optional<std::string>("hello"));
    StopXclip();

    // xclip hands a text this large over in pieces.
    std::string large(3 * 1024 * 1024, 'x');
    for (size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + (i / 4096) % 26);
    OfferWithXclip(large);
    auto received = AgentClipboard();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->size(), large.size());
    EXPECT_TRUE(*received == large);
}

TEST_F(AgentClipboardTest, TextAboveThePipeLimitIsRefusedWithAnEmptyAnswer)
{
    OfferWithXclip(std::string(9 * 1024 * 1024, 'y'));
    EXPECT_EQ(AgentClipboard(), std::optional<std::string>(""));
    EXPECT_TRUE(m_agent->WaitLog("bytes refused."));
}

TEST_F(AgentClipboardTest, TextOfExactlyTheCapIsReadAndOneByteMoreIsRefused)
{
    const size_t cap = Ipc::kMaxPipeMessageSize - GeneralMessage::kTypeSize - ClipboardRecord::kHeadSize;
    {
        TestClipboardOwner owner(m_server->Display(), std::string(cap, 'c'), TestClipboardOwner::Mode::Whole);
        ASSERT_TRUE(owner.Owned());
        auto received = AgentClipboard();
        ASSERT_TRUE(received);
        EXPECT_EQ(received->size(), cap);
    }
    EXPECT_FALSE(m_agent->AllLogs().find("bytes refused.") != std::string::npos);
    {
        TestClipboardOwner owner(m_server->Display(), std::string(cap + 1, 'd'), TestClipboardOwner::Mode::Whole);
        ASSERT_TRUE(owner.Owned());
        EXPECT_EQ(AgentClipboard(), std::optional<std::string>(""));
        EXPECT_TRUE(m_agent->WaitLog("bytes refused."));
    }
}

TEST_F(AgentClipboardTest, ATricklingOwnerIsCutOffAndInputKeepsLandingMeanwhile)
{
    TestClipboardOwner owner(m_server->Display(), "slowly", TestClipboardOwner::Mode::Trickle, 300ms);
    ASSERT_TRUE(owner.Owned());
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::Clipboard));
    ASSERT_TRUE(WaitFor([&] { return owner.PiecesSent() >= 2; }));
    // The read goes on; moves sent meanwhile land at once.
    uint32_t sequence = 1;
    for (const uint16_t x : {0, 65535, 16384}) {
        ASSERT_TRUE(m_daemon->Send(GeneralMessageType::Control, MoveRecord(sequence++, x, 0)));
        const std::string expected = x == 0 ? "x:0 y:0 " : x == 65535 ? "x:639 y:0 " : "x:159 y:0 ";
        EXPECT_TRUE(WaitFor(
            [&] { return m_server->Run("/usr/bin/xdotool", {"getmouselocation"}).out.find(expected) == 0; }, 5s))
            << expected;
    }
    // The read has an overall deadline: the answer is an empty text.
    auto answer = m_daemon->WaitMessage(GeneralMessageType::Clipboard, 20s);
    ASSERT_TRUE(answer);
    auto record = ClipboardRecord::Parse(answer->data.data(), answer->data.size());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->text, "");
    EXPECT_TRUE(m_agent->WaitLog("Clipboard read took longer than")) << m_agent->AllLogs();
}
