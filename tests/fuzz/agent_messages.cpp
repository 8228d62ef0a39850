// fuzz-links: vlm_agent
// The agent's control thread as it handles what the daemon forwards: each
// general message goes through the thread's own dispatch, and each input
// record through its checksum and sequence checks into the keyboard and
// mouse translators. No X server: the screen and the input injection are
// the tests' fakes (the translators' calls are recorded, not sent), the
// command channel is never connected, and without DISPLAY the clipboard
// finds no display. Input: a byte choosing how many monitors the fake
// screen has, then records, each an operation byte and its bytes: a raw
// general message, or a Control message whose input records the harness
// builds from the bytes with right checksums, so that the fuzzer gets past
// them to the translators.

#include <stdlib.h>

#include "agent/GeneralMessageThread.h"
#include "common/PipeServer.h"
#include "tests/agent/FakeControlInput.h"
#include "tests/agent/FakeScreenInfo.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

std::vector<uint8_t> BuiltControl(std::string_view bytes) {
    FuzzReader in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::vector<uint8_t> body;
    while (!in.Empty()) {
        ControlCommand c;
        c.sequence = in.Byte();
        c.type = in.Byte() % 8;
        c.flags = in.U32();
        c.value = in.U32();
        c.data = in.U32();
        c.checksum = c.ComputeChecksum();
        const auto record = c.Serialize();
        body.insert(body.end(), record.begin(), record.end());
    }
    return GeneralMessage::Build(GeneralMessageType::Control, body);
}

}  // namespace

extern "C" void FuzzTargetSetUp() { unsetenv("DISPLAY"); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    FakeScreenInfo screen;
    const uint8_t monitors = in.Byte() % 4;
    const char* names[] = {"DP-1", "HDMI-1", "eDP-1"};
    for (uint8_t i = 0; i < monitors; ++i)
        screen.records.push_back(FakeScreenInfo::Monitor(names[i], i, 1920 * i, 0, 1920, 1080, i == 0));
    FakeControlInput input;
    Ipc::PipeServer channel;
    GeneralMessageThread thread(screen, input, channel, [] {});

    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        const std::string_view bytes = in.Record();
        const std::vector<uint8_t> raw =
            (op & 1) ? BuiltControl(bytes) : std::vector<uint8_t>(bytes.begin(), bytes.end());
        const auto message = GeneralMessage::Parse(raw.data(), raw.size());
        if (!message) continue;
        (void)thread.Dispatch(*message);
    }
    return 0;
}
