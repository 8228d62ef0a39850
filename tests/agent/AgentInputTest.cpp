// Input injected by vlmagent under Xvfb, seen by xdotool and xev.

#include <gtest/gtest.h>

#include "tests/agent/AgentBlackBox.h"
#include "tests/agent/XProbe.h"

using namespace agent_bb;

namespace {

constexpr unsigned kWidth = 800;
constexpr unsigned kHeight = 600;

ControlCommand Record(uint32_t sequence, ControlCommandType type, uint32_t flags, uint32_t value, uint32_t data = 0)
{
    ControlCommand c;
    c.sequence = sequence;
    c.type = static_cast<uint8_t>(type);
    c.flags = flags;
    c.value = value;
    c.data = data;
    c.checksum = c.ComputeChecksum();
    return c;
}

std::vector<uint8_t> Records(const std::vector<ControlCommand>& records)
{
    std::vector<uint8_t> bytes;
    for (const auto& r : records) {
        const auto b = r.Serialize();
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    return bytes;
}

uint32_t Position(uint32_t x, uint32_t y) { return y << 16 | x; }

// The keycodes of the key events on the root window, in order.
class KeyReader {
public:
    explicit KeyReader(const std::string& display) : m_display(XOpenDisplay(display.c_str()))
    {
        if (m_display == nullptr) return;
        XSelectInput(m_display, DefaultRootWindow(m_display), KeyPressMask | KeyReleaseMask);
        XSync(m_display, False);
    }
    ~KeyReader()
    {
        if (m_display) XCloseDisplay(m_display);
    }
    bool Ok() const { return m_display != nullptr; }
    // Takes the events that have arrived.
    void Read()
    {
        while (XPending(m_display) > 0) {
            XEvent event{};
            XNextEvent(m_display, &event);
            if (event.type == KeyPress) m_pressed.push_back(event.xkey.keycode);
            if (event.type == KeyRelease) m_released.push_back(event.xkey.keycode);
        }
    }
    const std::vector<unsigned>& Pressed() const { return m_pressed; }
    const std::vector<unsigned>& Released() const { return m_released; }

private:
    Display* m_display;
    std::vector<unsigned> m_pressed;
    std::vector<unsigned> m_released;
};

class AgentInputTest : public ConnectedAgent {
protected:
    void SetUp() override { StartXvfb(kWidth, kHeight); }
    void TearDown() override
    {
        if (m_xev && m_xev->Started()) {
            kill(m_xev->Pid(), SIGTERM);
            m_xev->Wait(10s);
        }
        m_xev.reset();
        ConnectedAgent::TearDown();
    }
    bool SendInput(const std::vector<ControlCommand>& records)
    {
        return m_daemon->Send(GeneralMessageType::Control, Records(records));
    }
    std::string MouseLocation() const { return m_server->Run("/usr/bin/xdotool", {"getmouselocation"}).out; }
    // xev on the root window, ready once its selection is in place.
    void StartXev()
    {
        m_xev = std::make_unique<DaemonProcess>("/usr/bin/xev", std::vector<std::string>{"-root", "-event", "button",
                                                                                         "-event", "keyboard"},
                                                m_xevDir.Path(), m_server->Env());
        XProbe probe(m_server->Display());
        ASSERT_TRUE(WaitFor([&] { return (probe.RootEventMasks() & (ButtonPressMask | KeyPressMask)) != 0; }));
    }
    bool XevSaw(const std::string& text) const
    {
        return WaitFor([&] { return m_xev->Output().find(text) != std::string::npos; });
    }

    TempDir m_xevDir;
    std::unique_ptr<DaemonProcess> m_xev;
};

}  // namespace

TEST_F(AgentInputTest, MouseMovesOnThePrimaryMonitorAndTheVirtualDesk)
{
    ASSERT_TRUE(SendInput({Record(1, ControlCommandType::Mouse, 0x0001, Position(32768, 32768))}));
    EXPECT_TRUE(WaitFor([&] { return MouseLocation().find("x:399 y:299 ") == 0; })) << MouseLocation();
    // Purely horizontal, then across the whole desk (one monitor: the same).
    ASSERT_TRUE(SendInput({Record(2, ControlCommandType::Mouse, 0x0001, Position(0, 32768))}));
    EXPECT_TRUE(WaitFor([&] { return MouseLocation().find("x:0 y:299 ") == 0; })) << MouseLocation();
    ASSERT_TRUE(SendInput({Record(3, ControlCommandType::Mouse, 0x4001, Position(16384, 65535))}));
    EXPECT_TRUE(WaitFor([&] { return MouseLocation().find("x:199 y:599 ") == 0; })) << MouseLocation();
    // Out of sequence: ignored. A wrong checksum: dropped.
    ASSERT_TRUE(SendInput({Record(1, ControlCommandType::Mouse, 0x0001, Position(100, 100))}));
    ControlCommand bad = Record(9, ControlCommandType::Mouse, 0x0001, Position(200, 200));
    bad.checksum ^= 1;
    ASSERT_TRUE(SendInput({bad}));
    EXPECT_TRUE(m_agent->WaitLog("Received out of sequence command -- ignored (lastSeqNr:3, receiveSeqNr:1)"));
    EXPECT_TRUE(m_agent->WaitLog("Received CONTROL with wrong CRC"));
    EXPECT_EQ(MouseLocation().find("x:199 y:599 "), 0u) << MouseLocation();
}

TEST_F(AgentInputTest, ClicksWheelKeysAndUnicodeReachTheServer)
{
    StartXev();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(SendInput({
        Record(1, ControlCommandType::Mouse, 0x0001 | 0x0002, Position(6554, 6554)),  // move and left press
        Record(2, ControlCommandType::Mouse, 0x0004, 0),                              // left release there
        Record(3, ControlCommandType::Mouse, 0x0008, 0),                              // right press
        Record(4, ControlCommandType::Mouse, 0x0010, 0),
        Record(5, ControlCommandType::Mouse, 0x0800, 0, 120),          // wheel up
        Record(6, ControlCommandType::Mouse, 0x0800, 0, 0xFFFFFF88),   // wheel down
        Record(7, ControlCommandType::Key, 0, 65),                     // 'A' key down
        Record(8, ControlCommandType::Key, 0x0002, 65),                // and up
        Record(9, ControlCommandType::Key, 0, 13),                     // Return
        Record(10, ControlCommandType::Key, 0x0002, 13),
        Record(11, ControlCommandType::UnicodeKey, 0x0004, 0, 0x20AC),  // euro sign
        Record(12, ControlCommandType::UnicodeKey, 0x0004 | 0x0002, 0, 0x20AC),
    }));
    EXPECT_TRUE(XevSaw("(79,59), root:(79,59),\n    state 0x0, button 1,"));
    EXPECT_TRUE(XevSaw("button 3,"));
    EXPECT_TRUE(XevSaw("button 4,"));
    EXPECT_TRUE(XevSaw("button 5,"));
    EXPECT_TRUE(XevSaw("(keysym 0x61, a)"));
    EXPECT_TRUE(XevSaw("(keysym 0xff0d, Return)"));
    // The euro sign went through the first spare keycode, bound to it just
    // before (xev may still name the key by its old binding).
    EXPECT_TRUE(XevSaw("KeyPress event, serial")) << m_xev->Output();
    EXPECT_TRUE(XevSaw("state 0x0, keycode 250 (keysym ")) << m_xev->Output();
    EXPECT_EQ(XProbe(m_server->Display()).KeysymOf(250), 0x20ACu);
    EXPECT_EQ(m_xev->Output().find("ButtonPress event, serial"), m_xev->Output().find("ButtonPress"));
}

TEST_F(AgentInputTest, CharactersWithoutARowAndKeysOffTheKeymapAreTyped)
{
    KeyReader reader(m_server->Display());
    ASSERT_TRUE(reader.Ok());
    uint32_t sequence = 1;
    std::vector<ControlCommand> records;
    // Two ideographs, an emoji, a bullet and a smiley: none has a row.
    const uint32_t characters[] = {0x6F22, 0x5B57, 0x1F600, 0x2022, 0x263A};
    for (const uint32_t c : characters) {
        records.push_back(Record(sequence++, ControlCommandType::UnicodeKey, 0x0004, 0, c));
        records.push_back(Record(sequence++, ControlCommandType::UnicodeKey, 0x0004 | 0x0002, 0, c));
    }
    // A virtual key whose keysym (lessthanequal) no key of this keymap carries:
    // pressed and released on the spare keycode bound to it.
    records.push_back(Record(sequence++, ControlCommandType::Key, 0, 0x8BC));
    records.push_back(Record(sequence++, ControlCommandType::Key, 0x0002, 0x8BC));
    ASSERT_TRUE(SendInput(records));

    const std::vector<unsigned long> expected = {0x1006F22, 0x1005B57, 0x101F600, 0x1002022, 0x100263A, 0x8BC};
    ASSERT_TRUE(WaitFor([&] {
        reader.Read();
        return reader.Pressed().size() >= expected.size() && reader.Released().size() >= expected.size();
    })) << m_agent->AllLogs();
    ASSERT_EQ(reader.Pressed().size(), expected.size());
    // Six strokes use the six spare keycodes once each, so the server's map
    // still holds what each key was bound to when it went down.
    XProbe probe(m_server->Display());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(probe.KeysymOf(reader.Pressed()[i]), expected[i]) << i;
        EXPECT_EQ(reader.Released()[i], reader.Pressed()[i]) << i;
    }
    EXPECT_EQ(m_agent->AllLogs().find("Caught X error"), std::string::npos) << m_agent->AllLogs();
}
