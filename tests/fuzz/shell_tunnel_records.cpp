// fuzz-links: vlm_session
// The shell and tunnel records as a session reads them. Shell: the viewer's
// escaped command text (whatever XmlEscape makes must come back unchanged),
// the shell's output decoded in arbitrary pieces (the pieces must give what
// the whole gives), and the prompt rewrite. Tunnels: the data record (what
// BuildTunnelData makes must parse back to its id and bytes) and the tunnel
// packets run through the session's packet factory with forwarding off, so
// that an open is refused before any connection is tried. The shell packets
// are not run: they would start a real shell with the fuzzer's commands.
// Input: records, each an operation byte and its bytes.

#include <span>

#include "common/TagText.h"
#include "config/ConfigManager.h"
#include "session/ChunkQueue.h"
#include "session/PacketFactory.h"
#include "session/Session.h"
#include "session/SessionsMap.h"
#include "session/shell/ShellText.h"
#include "session/shell/SysShell.h"
#include "session/tunnels/TunnelDataRecord.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

class DiscardQueue : public ChunkQueue {
public:
    void Push(const uint8_t*, size_t) override {}
};

std::span<const uint8_t> AsBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void Unescape(std::string_view text) {
    (void)ShellUnescape(text);
    const auto back = ShellUnescape(XmlEscape(text));
    FUZZ_CHECK(back && *back == text);
}

// The cut points come from the first bytes; the rest is the output.
void DecodeOutput(std::string_view bytes) {
    FuzzReader in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const uint8_t cuts[3] = {in.Byte(), in.Byte(), in.Byte()};
    const std::string_view text = in.Rest();
    ShellOutputDecoder whole;
    const std::string expected = whole.Decode(text) + whole.Flush();
    ShellOutputDecoder pieces;
    std::string got;
    size_t at = 0;
    for (const uint8_t cut : cuts) {
        const size_t n = std::min<size_t>(cut, text.size() - at);
        got += pieces.Decode(text.substr(at, n));
        at += n;
    }
    got += pieces.Decode(text.substr(at)) + pieces.Flush();
    FUZZ_CHECK(got == expected);
}

void TunnelRecord(std::string_view bytes) {
    (void)ParseTunnelData(AsBytes(bytes));
    FuzzReader in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const std::string_view id = in.Bytes(in.Byte());
    const std::string_view data = in.Rest();
    const std::vector<uint8_t> record = BuildTunnelData(id, AsBytes(data));
    const TunnelData parsed = ParseTunnelData(record);
    FUZZ_CHECK(parsed.id == id);
    FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(parsed.data.data()), parsed.data.size()) == data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    ConfigData& config = ConfigManager::GetInstance().GetConfig();
    config.tcpForwardingAllowed = 0;
    DiscardQueue queue;
    SessionsMap sessions;
    Session session(queue, sessions, [] { return 0; });

    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        const std::string_view bytes = in.Record();
        PacketType type = PT_ANY;
        switch (op % 8) {
            case 0: Unescape(bytes); continue;
            case 1: DecodeOutput(bytes); continue;
            case 2: {
                std::string text(bytes);
                SysShell::RewritePrompt(text);
                continue;
            }
            case 3: TunnelRecord(bytes); continue;
            case 4: type = PT_TCP_TUNNEL_OPEN; break;
            case 5: type = PT_TCP_TUNNEL_QUERY; break;
            case 6: type = PT_TCP_TUNNEL_CLOSE; break;
            default: type = PT_TCP_TUNNEL_DATA; break;
        }
        config.rdpForwardingAllowed = (op >> 4) & 1;
        std::unique_ptr<IPacket> packet = MakePacket(session, type, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        if (!packet) continue;
        std::vector<uint8_t> reply;
        PacketType expected = PT_ANY;
        packet->Process(reply, expected);
    }
    return 0;
}
