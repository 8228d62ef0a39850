// fuzz-links: vlm_session
// The desktop relay packets through their real Process calls, on a Session
// whose agent side is recorded: input, image request, flow control, quality
// and zlib level, monitor choice, clipboard, suspend and resume, session
// choice and the transfer pause packets. Input: records, each an operation
// byte and its bytes. The low four bits of the operation pick the packet
// (12 and up build an image request with a right checksum from the bytes);
// bits 4 and 5 pick the graphics type of the active user session. After
// each packet the harness checks what reached the agent and the viewer.

#include <string>
#include <vector>

#include "common/GeneralMessage.h"
#include "session/PacketFactory.h"
#include "session/PacketType.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/RecordingSession.h"
#include "tests/support/ViewerFrames.h"

namespace {

constexpr PacketType kTypes[] = {
    PT_IMAGE,         PT_CONTROL,           PT_SET_CLIPBOARD,         PT_GET_CLIPBOARD,
    PT_SET_ACTIVE_DISPLAY, PT_SUSPEND_REMOTE_DESKTOP, PT_RESUME_REMOTE_DESKTOP, PT_SET_SESSION,
    PT_RESUME_FTP,    PT_SUSPEND_FTP,       PT_SESSION_PERF_PARAMS,   PT_IMAGE_FLOW_CONTROL,
};
constexpr size_t kTypeCount = sizeof(kTypes) / sizeof(kTypes[0]);

std::vector<uint8_t> BuiltImageRequest(std::string_view bytes) {
    FuzzReader in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ImageRequest r;
    r.width = in.U32();
    r.height = in.U32();
    r.formatId = in.Byte();
    r.forceFullFrame = in.Byte();
    r.checksum = r.ComputeChecksum();
    const auto out = r.Serialize();
    return {out.begin(), out.end()};
}

bool Forwards(PacketType type) {
    return type == PT_CONTROL || type == PT_SET_CLIPBOARD || type == PT_SET_ACTIVE_DISPLAY;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    KeepingQueue queue;
    SessionsMap sessions;
    sessions.Update({SessionInfo{true, "alice", "c1", kGraphicsX11, 0}});
    RecordingSession session(queue, sessions);

    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        const std::string_view bytes = in.Record();
        const size_t pick = op & 15;
        const PacketType type = pick < kTypeCount ? kTypes[pick] : PT_IMAGE;
        std::vector<uint8_t> payload = pick < kTypeCount ? ToByteVector(bytes) : BuiltImageRequest(bytes);
        const std::vector<uint8_t> sent = payload;
        const uint32_t graphics = (op >> 4) & 3;
        session.graphics = graphics;
        session.agentMessages.clear();
        session.acks.clear();
        session.levels.clear();

        auto packet = MakePacket(session, type, std::move(payload));
        FUZZ_CHECK(packet != nullptr);
        std::vector<uint8_t> reply;
        PacketType next = PT_ANY;
        packet->Process(reply, next);
        FUZZ_CHECK(reply.empty());

        const auto& messages = session.agentMessages;
        FUZZ_CHECK(messages.size() <= 1);
        if (Forwards(type)) {
            FUZZ_CHECK(messages.size() == 1 && messages[0].data == sent);
        }
        if (type == PT_IMAGE) {
            FUZZ_CHECK(messages.size() == (sent.size() == ImageRequest::kSize ? 1u : 0u));
        }
        if (type == PT_IMAGE_FLOW_CONTROL) {
            FUZZ_CHECK(session.acks.size() == (sent.size() >= 8 ? 1u : 0u));
        }
        for (uint32_t level : session.levels) {
            const auto signedLevel = static_cast<int32_t>(level);
            FUZZ_CHECK(signedLevel >= -1 && signedLevel <= 9);
        }
        if (!messages.empty() && messages[0].type == static_cast<uint32_t>(GeneralMessageType::ImageQuality)) {
            FUZZ_CHECK(graphics == kGraphicsX11 && messages[0].data.size() == ImageQualityRecord::kSize);
        }

        // What the viewer gets must decode; only a resume outside X11 sends.
        auto stream = queue.TakeBytes();
        const auto packets = TakeViewerPackets(stream);
        FUZZ_CHECK(stream.empty());
        for (const auto& p : packets) {
            FUZZ_CHECK(p.type == PT_CAPTURE_STATUS && type == PT_RESUME_REMOTE_DESKTOP && graphics != kGraphicsX11);
        }
    }
    return 0;
}
