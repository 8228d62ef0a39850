// Upload and download of a 256 MiB file (half text that compresses, half
// random bytes) between a viewer and a Session over loopback TCP, with the
// session's zlib level, AES-CTR and SHA-256 tags on, against the floor of the
// same work measured in the same run: the codec's encode plus decode of those
// bytes and a raw loopback TCP copy of them. Prints both throughputs and
// their ratio for each direction.
//
// The daemon's side is the session's packet path as the connection's reader
// and writer drive it (CreatePacket, Process, SendPacket, the chunk queue);
// the viewer's side uses a second Session's encoder and decoder with the
// mirrored keys. Blocks of 1 MiB, four in flight, each acknowledged.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Digests.h"
#include "common/StreamCipher.h"
#include "session/ChunkQueue.h"
#include "session/codec/PacketDecoder.h"
#include "session/codec/PacketEncoder.h"
#include "session/PacketFactory.h"
#include "session/PacketType.h"
#include "session/Session.h"
#include "session/SessionsMap.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFileSize = 256u * 1024 * 1024;
constexpr uint32_t kBlock = 1024 * 1024;
constexpr uint32_t kWindow = 4;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

std::vector<uint8_t> MakeContent() {
    std::vector<uint8_t> data(kFileSize);
    const std::string line = "-rw-r--r--  1 user staff  18234 Dec 17 04:21 quarterly-report-final.odt\n";
    for (size_t i = 0; i < kFileSize / 2; ++i) data[i] = static_cast<uint8_t>(line[i % line.size()]);
    RAND_bytes(data.data() + kFileSize / 2, static_cast<int>(kFileSize / 2));
    return data;
}

void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
void Seal(std::vector<uint8_t>& b, size_t at) {
    const ExcludedRange field[] = {{at, at + 4}};
    const uint32_t crc = RangeChecksum(std::span<const uint8_t>(b), field);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(crc >> (8 * i));
}
std::vector<uint8_t> Utf16(const std::string& text) {
    std::vector<uint8_t> b;
    for (char c : text) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(0);
    }
    b.push_back(0);
    b.push_back(0);
    return b;
}

void SendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        data += n;
        size -= static_cast<size_t>(n);
    }
}
bool ReadAll(int fd, uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
bool ReadFrame(int fd, std::vector<uint8_t>& frame) {
    uint8_t len[4];
    if (!ReadAll(fd, len, 4)) return false;
    frame.resize(uint32_t{len[0]} << 24 | uint32_t{len[1]} << 16 | uint32_t{len[2]} << 8 | len[3]);
    return ReadAll(fd, frame.data(), frame.size());
}

// A connected loopback pair with TCP_NODELAY on both ends.
void LoopbackPair(int& a, int& b) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("loopback listener");
    }
    b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(b, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) throw std::runtime_error("connect");
    a = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    const int one = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Drains a session's chunk queue into its socket, as the connection's
// writer does.
std::thread Writer(ChunkQueue& queue, int fd, std::atomic<bool>& running) {
    return std::thread([&queue, fd, &running] {
        while (running) {
            const std::vector<uint8_t> chunk = queue.Pop();
            if (!chunk.empty()) SendAll(fd, chunk.data(), chunk.size());
        }
    });
}

// One viewer connection to one daemon session.
class Link {
public:
    Link() {
        LoopbackPair(m_daemonFd, m_viewerFd);
        std::vector<uint8_t> toDaemon(Session::kKeyMaterialSize), toViewer(Session::kKeyMaterialSize);
        RAND_bytes(toDaemon.data(), static_cast<int>(toDaemon.size()));
        RAND_bytes(toViewer.data(), static_cast<int>(toViewer.size()));
        const std::vector<uint8_t> salt1{1, 2, 3, 4}, salt2{5, 6, 7, 8};
        m_daemon.SetReceiveAuthParams("secret-v", salt1, 20000);
        m_viewer.SetSendAuthParams("secret-v", salt1, 20000);
        m_daemon.SetSendAuthParams("secret-d", salt2, 20000);
        m_viewer.SetReceiveAuthParams("secret-d", salt2, 20000);
        m_daemon.ApplyAuthenticationKeys();
        m_viewer.ApplyAuthenticationKeys();
        m_daemon.SetEncoderCipher(toViewer.data(), toViewer.size(), 3, true);
        m_viewer.SetDecoderCipher(toViewer.data(), toViewer.size(), 3, true);
        m_viewer.SetEncoderCipher(toDaemon.data(), toDaemon.size(), 3, true);
        m_daemon.SetDecoderCipher(toDaemon.data(), toDaemon.size(), 3, true);
        m_daemonWriter = Writer(m_daemonQueue, m_daemonFd, m_running);
        m_viewerWriter = Writer(m_viewerQueue, m_viewerFd, m_running);
        m_daemonReader = std::thread([this] { DaemonReader(); });
        m_viewerReader = std::thread([this] { ViewerReader(); });
    }
    ~Link() {
        m_running = false;
        m_daemonQueue.Stop();
        m_viewerQueue.Stop();
        shutdown(m_daemonFd, SHUT_RDWR);
        shutdown(m_viewerFd, SHUT_RDWR);
        m_daemonWriter.join();
        m_viewerWriter.join();
        m_daemonReader.join();
        m_viewerReader.join();
        close(m_daemonFd);
        close(m_viewerFd);
    }

    void Send(PacketType type, const std::vector<uint8_t>& payload) {
        m_viewer.SendPacket(type, payload.data(), payload.size());
    }
    // The next reply, in order.
    std::vector<uint8_t> Receive() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [&] { return !m_replies.empty() || m_failed; });
        if (m_replies.empty()) throw std::runtime_error("connection failed");
        std::vector<uint8_t> reply = std::move(m_replies.front());
        m_replies.erase(m_replies.begin());
        return reply;
    }

private:
    void DaemonReader() {
        std::vector<uint8_t> frame;
        while (m_running && ReadFrame(m_daemonFd, frame)) {
            auto packet = CreatePacket(m_daemon, frame, PT_ANY);
            if (!packet) continue;
            std::vector<uint8_t> reply;
            PacketType next = PT_ANY;
            packet->Process(reply, next);
            if (!reply.empty()) m_daemon.SendPacket(packet->GetType(), reply.data(), reply.size());
        }
    }
    void ViewerReader() {
        std::vector<uint8_t> frame;
        PacketDecoder& decoder = m_viewer.GetDecoder();
        while (m_running && ReadFrame(m_viewerFd, frame)) {
            const std::vector<uint8_t> plain = decoder.ReadPacket(frame);
            uint32_t type = 0;
            std::vector<uint8_t> payload;
            const bool ok = decoder.DecodePacket(plain.data(), plain.size(), type, payload, PT_ANY);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!ok) {
                m_failed = true;
            } else {
                m_replies.push_back(std::move(payload));
            }
            m_cond.notify_all();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failed = true;
        m_cond.notify_all();
    }

    SessionsMap m_sessions;
    ChunkQueue m_daemonQueue;
    ChunkQueue m_viewerQueue;
    Session m_daemon{m_daemonQueue, m_sessions, [] { return 0; }};
    Session m_viewer{m_viewerQueue, m_sessions, [] { return 0; }};
    int m_daemonFd = -1;
    int m_viewerFd = -1;
    std::atomic<bool> m_running{true};
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::vector<uint8_t>> m_replies;
    bool m_failed = false;
    std::thread m_daemonWriter, m_viewerWriter, m_daemonReader, m_viewerReader;
};

// An upload or download request: the size, the two name lengths, the rest
// of the header zero, the names, and the checksum at `crcAt`.
std::vector<uint8_t> NamedRequest(uint64_t size, const fs::path& folder, const std::string& name, size_t header,
                                  size_t crcAt) {
    const std::vector<uint8_t> f = Utf16(folder.string()), n = Utf16(name);
    std::vector<uint8_t> request;
    Put64(request, size);
    Put32(request, static_cast<uint32_t>(f.size()));
    Put32(request, static_cast<uint32_t>(n.size()));
    request.resize(header, 0);
    request.insert(request.end(), f.begin(), f.end());
    request.insert(request.end(), n.begin(), n.end());
    Seal(request, crcAt);
    return request;
}

std::vector<uint8_t> EndRequest(uint32_t magic) {
    std::vector<uint8_t> end;
    Put32(end, magic);
    Put32(end, 0);
    Seal(end, 4);
    return end;
}

double Upload(const std::vector<uint8_t>& data, const fs::path& folder, const std::string& name) {
    Link link;
    const auto start = Clock::now();
    link.Send(PT_FILE_UPLOAD_REQ, NamedRequest(data.size(), folder, name, 48, 44));
    const auto reply = link.Receive();
    if (Get16(reply, 44) != 0) throw std::runtime_error("upload refused");
    const uint32_t magic = Get32(reply, 0);
    const uint32_t blocks = static_cast<uint32_t>((data.size() + kBlock - 1) / kBlock);
    uint32_t acked = 0;
    for (uint32_t i = 0; i < blocks; ++i) {
        if (i >= acked + kWindow) {
            if (Get16(link.Receive(), 8) != 0) throw std::runtime_error("block refused");
            ++acked;
        }
        const size_t at = size_t{i} * kBlock;
        const size_t size = std::min<size_t>(kBlock, data.size() - at);
        std::vector<uint8_t> block;
        block.reserve(32 + size);
        Put32(block, magic);
        Put32(block, i + 1);
        Put64(block, at);
        Put32(block, static_cast<uint32_t>(size));
        Put32(block, Checksum(std::span<const uint8_t>(data.data() + at, size)));
        block.push_back(1);  // overwrite
        block.push_back(1);  // acknowledge
        block.resize(32, 0);
        block.insert(block.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + size));
        Seal(block, 28);
        link.Send(PT_FILE_UPLOAD_TRANSF, block);
    }
    for (; acked < blocks; ++acked) {
        if (Get16(link.Receive(), 8) != 0) throw std::runtime_error("block refused");
    }
    link.Send(PT_FILE_UPLOAD_END, EndRequest(magic));
    if (Get32(link.Receive(), 4) != 0) throw std::runtime_error("upload end failed");
    return Seconds(start);
}

double Download(const std::vector<uint8_t>& data, const fs::path& folder, const std::string& name) {
    Link link;
    const auto start = Clock::now();
    link.Send(PT_FILE_DOWNLOAD_REQ, NamedRequest(data.size(), folder, name, 24, 16));
    const auto reply = link.Receive();
    if (Get16(reply, 44) != 0) throw std::runtime_error("download refused");
    const uint32_t magic = Get32(reply, 0);
    const uint32_t blocks = static_cast<uint32_t>((data.size() + kBlock - 1) / kBlock);
    uint32_t received = 0;
    auto take = [&] {
        const auto r = link.Receive();
        const size_t at = size_t{received} * kBlock;
        const uint32_t size = Get32(r, 8);
        if (Get16(r, 16) != 0 || r.size() < 20 + size ||
            std::memcmp(r.data() + 20, data.data() + at, size) != 0) {
            throw std::runtime_error("block wrong");
        }
        ++received;
    };
    for (uint32_t i = 0; i < blocks; ++i) {
        if (i >= received + kWindow) take();
        const size_t at = size_t{i} * kBlock;
        std::vector<uint8_t> ask;
        Put32(ask, magic);
        Put32(ask, i + 1);
        Put64(ask, at);
        Put32(ask, static_cast<uint32_t>(std::min<size_t>(kBlock, data.size() - at)));
        Put32(ask, 0);
        Seal(ask, 20);
        link.Send(PT_FILE_DOWNLOAD_TRANSF, ask);
    }
    while (received < blocks) take();
    link.Send(PT_FILE_DOWNLOAD_END, EndRequest(magic));
    if (Get16(link.Receive(), 4) != 0) throw std::runtime_error("download end failed");
    return Seconds(start);
}

class BenchOwner : public IPacketCodecOwner {
public:
    uint32_t GetSessionStartAttempts() const override { return 0; }
    void AddImageBytesInFlight(uint64_t) override {}
    bool IsHmacRequired() const override { return required; }
    void SetHmacRequired(bool on) override { required = on; }
    const std::vector<uint8_t>& GetReceiveHmacKey() const override { return key; }
    void SetReceiveHmacKey(std::vector<uint8_t> k) override { key = std::move(k); }
    bool required = false;
    std::vector<uint8_t> key;
};

// The codec's work for the file's bytes: encode and decode in blocks, at the
// session's zlib level, with AES-CTR and tags.
double CodecFloor(const std::vector<uint8_t>& data) {
    BenchOwner sendOwner, receiveOwner;
    PacketEncoder encoder(sendOwner);
    PacketDecoder decoder(receiveOwner);
    const std::vector<uint8_t> salt{1, 2, 3};
    encoder.SetHmacKey("secret", salt, 20000);
    decoder.SetKeys("secret", salt, 20000, true);
    std::vector<uint8_t> iv(16, 7), key(32, 9);
    encoder.SetCipherMode(3);
    encoder.SetCipher(std::make_unique<StreamCipher>(iv.data(), key.data(), key.size(), true));
    decoder.SetCipher(std::make_unique<StreamCipher>(iv.data(), key.data(), key.size(), true));
    std::vector<uint8_t> frame, payload;
    uint32_t type = 0;
    const auto start = Clock::now();
    for (size_t at = 0; at < data.size(); at += kBlock) {
        const size_t size = std::min<size_t>(kBlock, data.size() - at);
        encoder.EncodePacket(PT_FILE_UPLOAD_TRANSF, data.data() + at, size, frame);
        const auto plain = decoder.ReadPacket(frame);
        if (!decoder.DecodePacket(plain.data(), plain.size(), type, payload, PT_ANY)) {
            throw std::runtime_error("codec floor: decode failed");
        }
    }
    return Seconds(start);
}

// A plain copy of the bytes through a loopback TCP connection.
double TcpFloor(const std::vector<uint8_t>& data) {
    int a = -1, b = -1;
    LoopbackPair(a, b);
    const auto start = Clock::now();
    std::thread sender([&] { SendAll(a, data.data(), data.size()); });
    std::vector<uint8_t> buffer(kBlock);
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = recv(b, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    sender.join();
    const double seconds = Seconds(start);
    close(a);
    close(b);
    return seconds;
}

fs::path WorkFolder() {
    // Memory-backed when possible, so that the disk does not enter the figures.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    char name[] = "vlm-bench-XXXXXX";
    fs::path folder = base / name;
    std::string text = folder.string();
    if (!mkdtemp(text.data())) throw std::runtime_error("mkdtemp");
    return text;
}

void BM_FileTransfer256MiB(benchmark::State& state) {
    const std::vector<uint8_t> data = MakeContent();
    const fs::path folder = WorkFolder();
    const double mib = static_cast<double>(kFileSize) / (1024 * 1024);
    for (auto _ : state) {
        try {
            const double codec = CodecFloor(data);
            const double tcp = TcpFloor(data);
            const double up = Upload(data, folder, "file.bin");
            const double down = Download(data, folder, "file.bin");
            const double floor = mib / (codec + tcp);
            state.counters["floor_MiBps"] = floor;
            state.counters["upload_MiBps"] = mib / up;
            state.counters["download_MiBps"] = mib / down;
            state.counters["upload_ratio"] = (mib / up) / floor;
            state.counters["download_ratio"] = (mib / down) / floor;
            std::printf("floor (codec %.2f s + loopback copy %.2f s): %.1f MiB/s\n", codec, tcp, floor);
            std::printf("upload   %.2f s: %.1f MiB/s, ratio %.2f\n", up, mib / up, (mib / up) / floor);
            std::printf("download %.2f s: %.1f MiB/s, ratio %.2f\n", down, mib / down, (mib / down) / floor);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
    fs::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_FileTransfer256MiB)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
