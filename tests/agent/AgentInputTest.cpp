// Input injected by vlmagent under Xvfb, seen by xdotool and xev.

#include <thread>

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

// The key events on the root window, in order, and the keysym each press
// means when it is looked up: the server's binding of the keycode at that
// moment, on the level its Shift state picks (read from the server, so
// that no client-side keymap cache can lag behind). A late reader stands for
// a busy desktop client: it lets the events that have arrived wait that
// long before it reads them.
class KeyReader {
public:
    explicit KeyReader(const std::string& display, std::chrono::milliseconds late = 0ms)
        : m_display(XOpenDisplay(display.c_str())), m_late(late)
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
        if (XPending(m_display) == 0) return;
        if (m_late.count() > 0) std::this_thread::sleep_for(m_late);
        while (XPending(m_display) > 0) {
            XEvent event{};
            XNextEvent(m_display, &event);
            if (event.type == KeyPress) {
                m_pressed.push_back(event.xkey.keycode);
                m_keysyms.push_back(LookUp(event.xkey.keycode, event.xkey.state));
            }
            if (event.type == KeyRelease) m_released.push_back(event.xkey.keycode);
        }
    }
    // Reads until count keys other than modifiers have been pressed and
    // as many released, with the modifiers pressed among them.
    bool WaitFor(size_t count)
    {
        return agent_bb::WaitFor([&] {
            Read();
            // Shift pressed for a capital is no character, but is released
            // too: counted apart, or the wait ends before the last ones.
            const size_t keys = Keysyms().size();
            const size_t modifiers = m_keysyms.size() - keys;
            return keys >= count && m_released.size() >= count + modifiers;
        });
    }
    const std::vector<unsigned>& Pressed() const { return m_pressed; }
    const std::vector<unsigned>& Released() const { return m_released; }
    // Of the presses, without the modifier keys.
    std::vector<unsigned long> Keysyms() const
    {
        std::vector<unsigned long> out;
        for (unsigned long k : m_keysyms) {
            if (!IsModifierKey(k)) out.push_back(k);
        }
        return out;
    }

private:
    unsigned long LookUp(unsigned keycode, unsigned state)
    {
        int perCode = 0;
        KeySym* row = XGetKeyboardMapping(m_display, static_cast<KeyCode>(keycode), 1, &perCode);
        const int level = (state & ShiftMask) ? 1 : 0;
        const unsigned long keysym = row && perCode > level ? row[level] : NoSymbol;
        if (row) XFree(row);
        return keysym;
    }

    Display* m_display;
    std::chrono::milliseconds m_late;
    std::vector<unsigned> m_pressed;
    std::vector<unsigned> m_released;
    std::vector<unsigned long> m_keysyms;
};

// A key down and up per character, through the Unicode record.
void AddCharacters(std::vector<ControlCommand>& records, uint32_t& sequence, const std::vector<uint32_t>& characters)
{
    for (const uint32_t c : characters) {
        records.push_back(Record(sequence++, ControlCommandType::UnicodeKey, 0x0004, 0, c));
        records.push_back(Record(sequence++, ControlCommandType::UnicodeKey, 0x0004 | 0x0002, 0, c));
    }
}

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
    XProbe::Keymap m_emptyBefore;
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
    m_emptyBefore = XProbe(m_server->Display()).KeyboardMapping();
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
    // The euro sign went through a keycode that had no symbols, bound to it
    // just before (xev's own keymap copy may still name the key by its old
    // binding, so the keycode is what counts).
    XProbe probe(m_server->Display());
    const auto euroKeyPressed = [&] {
        const std::string out = m_xev->Output();
        for (size_t at = out.find("keycode "); at != std::string::npos; at = out.find("keycode ", at + 1)) {
            const auto code = static_cast<unsigned>(std::stoul(out.substr(at + 8)));
            if (m_emptyBefore.Empty(code) && probe.KeysymOf(code) == 0x20AC) return true;
        }
        return false;
    };
    EXPECT_TRUE(WaitFor(euroKeyPressed)) << m_xev->Output();
    EXPECT_EQ(m_xev->Output().find("ButtonPress event, serial"), m_xev->Output().find("ButtonPress"));
}

// Keycodes the agent binds are ones without symbols; each one is given its
// empty mapping back when the link ends and when the agent ends.
TEST_F(AgentInputTest, CharactersGoThroughFreeKeycodesAndTheKeymapIsLeftAsItWas)
{
    XProbe probe(m_server->Display());
    const XProbe::Keymap before = probe.KeyboardMapping();
    ASSERT_GE(before.EmptyCodes().size(), 6u);
    KeyReader reader(m_server->Display());
    ASSERT_TRUE(reader.Ok());
    // Two ideographs, an emoji, a bullet and a smiley: none has a row.
    const std::vector<uint32_t> characters = {0x6F22, 0x5B57, 0x1F600, 0x2022, 0x263A};
    const std::vector<unsigned long> expected = {0x1006F22, 0x1005B57, 0x101F600, 0x1002022, 0x100263A};
    uint32_t sequence = 1;
    std::vector<ControlCommand> records;
    AddCharacters(records, sequence, characters);
    ASSERT_TRUE(SendInput(records));
    ASSERT_TRUE(reader.WaitFor(expected.size())) << m_agent->AllLogs();
    EXPECT_EQ(reader.Keysyms(), expected);
    EXPECT_EQ(reader.Released(), reader.Pressed());
    // Only keycodes that had no symbols were changed.
    const XProbe::Keymap typing = probe.KeyboardMapping();
    ASSERT_EQ(typing.keysyms.size(), before.keysyms.size());
    size_t changed = 0;
    for (unsigned code = static_cast<unsigned>(before.first); code < before.first + before.keysyms.size() / before.perCode;
         ++code) {
        if (typing.Empty(code) == before.Empty(code) && before.Empty(code)) continue;
        const size_t at = (code - before.first) * before.perCode;
        if (std::equal(before.keysyms.begin() + at, before.keysyms.begin() + at + before.perCode,
                       typing.keysyms.begin() + at)) {
            continue;
        }
        EXPECT_TRUE(before.Empty(code)) << "keycode " << code << " had symbols";
        ++changed;
    }
    EXPECT_EQ(changed, expected.size());

    // The link ends: the keymap is as it was.
    m_daemon.reset();
    ASSERT_TRUE(m_agent->WaitLog("Disconnecting IPC channels."));
    EXPECT_TRUE(WaitFor([&] { return probe.KeyboardMapping() == before; }));

    // A new link, then SIGTERM: the same.
    m_daemon = std::make_unique<AgentDaemonSide>(m_agent->Pid());
    ASSERT_TRUE(m_daemon->Connect()) << m_agent->AllLogs();
    ASSERT_TRUE(WaitFor([&] { return m_agent->CountLog("Connected to IPC channels") >= 2; }));
    records.clear();
    AddCharacters(records, sequence = 1, {0x263A, 0x4E2D});
    ASSERT_TRUE(SendInput(records));
    ASSERT_TRUE(reader.WaitFor(expected.size() + 2));
    EXPECT_NE(probe.KeyboardMapping(), before);
    EXPECT_EQ(m_agent->Terminate(), 0);
    EXPECT_EQ(probe.KeyboardMapping(), before);
    EXPECT_FALSE(probe.AnyKeyDown());
    EXPECT_EQ(m_agent->AllLogs().find("Caught X error"), std::string::npos) << m_agent->AllLogs();
}

// Codes without a row (volume up, play/pause, the ISO <> key) were taken as
// keysyms and typed Latin-1 characters.
TEST_F(AgentInputTest, VirtualKeysWithoutARowTypeNothing)
{
    KeyReader reader(m_server->Display());
    ASSERT_TRUE(reader.Ok());
    std::vector<ControlCommand> records;
    uint32_t sequence = 1;
    for (const uint32_t vk : {175u, 179u, 226u, 13u}) {
        records.push_back(Record(sequence++, ControlCommandType::Key, 0, vk));
        records.push_back(Record(sequence++, ControlCommandType::Key, 0x0002, vk));
    }
    ASSERT_TRUE(SendInput(records));
    // Return comes last: once it is there, the others would have been too.
    ASSERT_TRUE(reader.WaitFor(1));
    EXPECT_EQ(reader.Keysyms(), (std::vector<unsigned long>{0xFF0D}));
    EXPECT_EQ(reader.Pressed().size(), 1u);
    EXPECT_EQ(m_agent->CountLog("has no keysym here; not typed."), 6u);
}

// More distinct characters in one message than the old six spare keycodes,
// read by a client that looks their keysyms up late: each keycode still
// means what it meant when it was pressed.
TEST_F(AgentInputTest, ABurstOfCharactersReadLateComesOutInOrder)
{
    XProbe probe(m_server->Display());
    KeyReader reader(m_server->Display(), 300ms);
    ASSERT_TRUE(reader.Ok());
    std::vector<uint32_t> characters;
    std::vector<unsigned long> expected;
    for (uint32_t c = 0x4E00; c < 0x4E00 + 12; ++c) {
        characters.push_back(c);
        expected.push_back(0x1000000 + c);
    }
    ASSERT_GE(probe.KeyboardMapping().EmptyCodes().size(), characters.size());
    std::vector<ControlCommand> records;
    uint32_t sequence = 1;
    AddCharacters(records, sequence, characters);
    ASSERT_TRUE(SendInput(records));
    ASSERT_TRUE(reader.WaitFor(characters.size())) << m_agent->AllLogs();
    EXPECT_EQ(reader.Keysyms(), expected);
    EXPECT_EQ(reader.Released(), reader.Pressed());
    EXPECT_FALSE(probe.AnyKeyDown());
}

// A key held down on a spare keycode keeps it: characters typed meanwhile
// take the others, and the release comes on the same keycode.
TEST_F(AgentInputTest, AHeldKeyKeepsItsKeycodeUntilReleased)
{
    XProbe probe(m_server->Display());
    const size_t spare = probe.KeyboardMapping().EmptyCodes().size();
    KeyReader reader(m_server->Display());
    ASSERT_TRUE(reader.Ok());
    std::vector<ControlCommand> records;
    uint32_t sequence = 1;
    records.push_back(Record(sequence++, ControlCommandType::Key, 0, 43));  // Execute: on no key here
    std::vector<uint32_t> characters;
    for (uint32_t c = 0x4E00; c < 0x4E00 + spare + 2; ++c) characters.push_back(c);
    AddCharacters(records, sequence, characters);
    ASSERT_TRUE(SendInput(records));
    ASSERT_TRUE(reader.WaitFor(characters.size())) << m_agent->AllLogs();
    const unsigned held = reader.Pressed().front();
    EXPECT_EQ(reader.Keysyms().front(), 0xFF62u);
    EXPECT_EQ(probe.KeysymOf(held), 0xFF62u);
    ASSERT_TRUE(SendInput({Record(sequence++, ControlCommandType::Key, 0x0002, 43)}));
    ASSERT_TRUE(reader.WaitFor(characters.size() + 1));
    EXPECT_EQ(reader.Released().back(), held);
    for (size_t i = 1; i < reader.Pressed().size(); ++i) EXPECT_NE(reader.Pressed()[i], held) << i;
    EXPECT_FALSE(probe.AnyKeyDown());
}

TEST_F(AgentInputTest, CapitalsComeOutAsCapitals)
{
    KeyReader reader(m_server->Display());
    ASSERT_TRUE(reader.Ok());
    std::vector<ControlCommand> records;
    uint32_t sequence = 1;
    AddCharacters(records, sequence, {'A', 'Z', 0xC9, 'a', 0xE9, '7'});
    ASSERT_TRUE(SendInput(records));
    ASSERT_TRUE(reader.WaitFor(6)) << m_agent->AllLogs();
    EXPECT_EQ(reader.Keysyms(), (std::vector<unsigned long>{'A', 'Z', 0xC9, 'a', 0xE9, '7'}));
    EXPECT_FALSE(XProbe(m_server->Display()).AnyKeyDown());
}

// Every keycode without symbols given one by another client: the character
// is refused, said once, and no keycode with symbols is touched.
TEST_F(AgentInputTest, WithoutAFreeKeycodeACharacterIsRefused)
{
    XProbe probe(m_server->Display());
    KeyReader reader(m_server->Display());
    ASSERT_TRUE(reader.Ok());
    std::vector<ControlCommand> records;
    uint32_t sequence = 1;
    AddCharacters(records, sequence, {0x263A});
    ASSERT_TRUE(SendInput(records));
    ASSERT_TRUE(reader.WaitFor(1));
    // Also the keycode the agent bound: it is no longer the agent's.
    probe.FillEmptyKeycodes(0xFFC8);  // F11
    probe.BindKeycode(reader.Pressed().front(), 0xFFC8);
    const XProbe::Keymap filled = probe.KeyboardMapping();
    records.clear();
    AddCharacters(records, sequence, {0x4E2D});
    records.push_back(Record(sequence++, ControlCommandType::Key, 0, 13));
    records.push_back(Record(sequence++, ControlCommandType::Key, 0x0002, 13));
    ASSERT_TRUE(SendInput(records));
    ASSERT_TRUE(reader.WaitFor(2));
    EXPECT_EQ(reader.Keysyms(), (std::vector<unsigned long>{0x100263A, 0xFF0D}));
    EXPECT_EQ(m_agent->CountLog("No free keycode for keysym 0x1004e2d; not typed."), 1u);
    EXPECT_EQ(probe.KeyboardMapping(), filled);
    EXPECT_EQ(m_agent->Terminate(), 0);
    EXPECT_EQ(probe.KeyboardMapping(), filled);
}
