// fuzz-links: vlm_common
// The pipe channel's message reader, on a real FIFO pair: the fuzzer's bytes
// are written by a raw peer into the server end's read FIFO, and the server
// receives until the stream ends; every message is then read as a general
// message. Input: a byte choosing the form, then the stream. In the framed
// form the harness frames each record (length, bytes, the peer's tag) so
// that the reader gets past the tag check; such messages come out whole.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/GeneralMessage.h"
#include "common/PipeChannel.h"
#include "common/PipeServer.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// Stays below a FIFO's capacity, so the writes never wait for the reader.
constexpr size_t kMaxStream = 60000;

std::string g_channel;

std::string FifoPath(char direction) { return std::string(Ipc::kPipePathPrefix) + g_channel + direction; }

void RemoveFifos() {
    unlink(FifoPath('1').c_str());
    unlink(FifoPath('2').c_str());
}

void Append(std::vector<uint8_t>& stream, const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    stream.insert(stream.end(), p, p + n);
}

}  // namespace

extern "C" void FuzzTargetSetUp() {
    g_channel = "fuzz_pipe_messages_" + std::to_string(getpid()) + "_";
    RemoveFifos();
    std::atexit(RemoveFifos);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    const uint8_t form = in.Byte();
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> sent;
    if (form & 1) {
        while (!in.Empty()) {
            const std::vector<uint8_t> record = ToByteVector(in.Record());
            const bool spoil = (in.Byte() & 7) == 0;
            const uint32_t length = static_cast<uint32_t>(record.size());
            Ipc::PipeTag tag{};
            Ipc::ComputePipeTag(Ipc::ClientTagKey(), record.data(), record.size(), tag);
            if (spoil) tag[record.size() % tag.size()] ^= 1;
            Append(stream, &length, sizeof(length));
            Append(stream, record.data(), record.size());
            Append(stream, tag.data(), tag.size());
            if (stream.size() > kMaxStream) break;
            if (!spoil && !record.empty()) sent.push_back(record);
        }
    } else {
        const std::string_view rest = in.Rest();
        Append(stream, rest.data(), rest.size());
    }
    if (stream.size() > kMaxStream) return -1;  // not worth keeping

    static Ipc::PipeServer server;
    mkfifo(FifoPath('1').c_str(), 0600);
    mkfifo(FifoPath('2').c_str(), 0600);
    const int peerRead = open(FifoPath('2').c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    FUZZ_CHECK(peerRead >= 0);
    FUZZ_CHECK(server.Connect(g_channel));
    const int peerWrite = open(FifoPath('1').c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    FUZZ_CHECK(peerWrite >= 0);
    FUZZ_CHECK(write(peerWrite, stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()));
    close(peerWrite);

    std::vector<std::vector<uint8_t>> received;
    for (;;) {
        std::vector<uint8_t> message = server.Receive();
        if (message.empty()) break;
        FUZZ_CHECK(message.size() <= Ipc::kMaxPipeMessageSize);
        (void)GeneralMessage::Parse(message);
        received.push_back(std::move(message));
    }
    server.Disconnect();
    close(peerRead);

    // Whole, well-tagged messages up to the first spoiled one come through.
    if (form & 1) {
        for (size_t i = 0; i < received.size() && i < sent.size(); ++i) FUZZ_CHECK(received[i] == sent[i]);
    }
    return 0;
}
