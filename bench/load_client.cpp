// Load client for vlmdaemon: the viewer's side of the handshake, built on the
// session library's own codec and key exchange, run by N connections in
// parallel for a given time. scripts/load-bench.sh runs it by hand.
//
// Each handshake: (discovery,) connect, Hello, AuthStage1 answered with the
// Enhanced II method (answer mode 2), AuthStage2 with both ECDH offers and
// AES-256 with tags, SessionStart without and then with the master password,
// ClientReady, one KeepAlive, close. Every reply is decoded and checked, the
// enciphered ones included, so a counted handshake proves both sides derived
// the same keys.
//
//   bench_load_client --server-password PW --master-password PW
//                     (--unique-id ID | --relay-port N) [--host 127.0.0.1]
//                     [--clients 1] [--seconds 10] [--handshakes N]
//                     [--timeout 10]
//
// --unique-id: a direct connection to the port a UDP discovery answer gives,
// once per handshake, as a viewer does. --relay-port: the viewer port of the
// relay-gateway stand-in, which hands each connection to a waiting daemon
// connection. --handshakes: stop once that many have been done (or failed).
//
// Prints one JSON line: clients, handshakes done, failures, seconds,
// handshakes per second, the client's own CPU per handshake in ms (user +
// system of this process over the run), the median and 95th percentile of
// the time from the ClientReady reply to the last packet after it, and the
// first failure's text.
// Exit status 0 when at least one handshake was done and none failed under
// --handshakes, or at least one was done in a timed run; 1 otherwise; 2 for
// bad arguments. Not a Google Benchmark: the script runs it by hand, and one
// black-box test runs it for a few handshakes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/crypto.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "common/Base64.h"
#include "common/Digests.h"
#include "common/Random.h"
#include "common/StreamCipher.h"
#include "common/StringCipher.h"
#include "common/TagText.h"
#include "common/TextUtils.h"
#include "common/UniqueFd.h"
#include "session/handshake/Handshake.h"
#include "session/codec/IPacketCodecOwner.h"
#include "session/PacketBase.h"
#include "session/codec/PacketDecoder.h"
#include "session/codec/PacketEncoder.h"
#include "session/PacketType.h"
#include "session/handshake/SessionKeyExchange.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kAnswerMode = 2;
constexpr int kStringCipherMode = 1;  // the handshake texts' cipher for answer mode 2
constexpr uint32_t kAesKeyBits = 256;
constexpr size_t kAesKeyBytes = 32;
constexpr uint16_t kFirstDiscoveryPort = 43212;
constexpr uint16_t kDiscoveryPorts = 16;
constexpr size_t kDiscoveryAnswerMax = 4096;
constexpr size_t kFrameLengthBytes = 4;
constexpr uint32_t kMaxFrame = 64u * 1024 * 1024;
// A handshake passes a few packets of other types on its way (system
// information after ClientReady); more than this is a daemon gone astray.
constexpr int kMaxPacketsPerReply = 64;
// What the daemon sends right after its ClientReady reply: two hidden
// system-information packets and two information texts.
constexpr int kPacketsAfterClientReady = 4;
constexpr auto kPauseAfterFailure = std::chrono::milliseconds(50);

class HandshakeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& what) { throw HandshakeError(what); }

// The receive key and tag requirement of the viewer's decoder. The encoder
// asks for the password attempts only to send the daemon's first
// SessionStart reply in the clear; a viewer enciphers every packet once its
// cipher is on, which a count above one gives.
class ViewerCodecOwner : public IPacketCodecOwner {
public:
    ~ViewerCodecOwner() override { OPENSSL_cleanse(m_key.data(), m_key.size()); }
    uint32_t GetSessionStartAttempts() const override { return 2; }
    void AddImageBytesInFlight(uint64_t) override {}
    bool IsHmacRequired() const override { return m_required; }
    void SetHmacRequired(bool on) override { m_required = on; }
    const std::vector<uint8_t>& GetReceiveHmacKey() const override { return m_key; }
    void SetReceiveHmacKey(std::vector<uint8_t> key) override {
        OPENSSL_cleanse(m_key.data(), m_key.size());
        m_key = std::move(key);
    }

private:
    bool m_required = false;
    std::vector<uint8_t> m_key;
};

std::string Tag(std::string_view text, std::string_view name) {
    std::string value;
    FindTag(text, name, value);
    return value;
}

std::string_view Text(const std::vector<uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// "<Base64>:<number>"; a number of 0 is allowed (the session salts have it).
bool ParseSendSalt(std::string_view text, std::vector<uint8_t>& bytes, uint32_t& number) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return false;
    if (Base64Decode(text.substr(0, colon), bytes) == 0) return false;
    const std::string_view digits = text.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
           number <= HandshakeLimits::kSaltNumberMax;
}

// Counter block and key of one direction's cipher from its key material.
std::unique_ptr<StreamCipher> CipherFromKeyMaterial(const std::vector<uint8_t>& material) {
    const size_t quarter = material.size() / 4;
    auto iv = Md5(std::span<const uint8_t>(material.data(), quarter));
    auto key = Sha256(std::span<const uint8_t>(material.data() + quarter, material.size() - quarter));
    if (!iv || !key) Fail("cipher keys: digest failed");
    auto cipher = std::make_unique<StreamCipher>(iv->data(), key->data(), kAesKeyBytes, true);
    OPENSSL_cleanse(key->data(), key->size());
    return cipher;
}

std::string SealText(const std::vector<uint8_t>& key, std::string_view text) {
    StringCipher cipher(key, kStringCipherMode);
    cipher.Encrypt(text);
    return cipher.GetEncryptedBase64();
}

std::string OpenText(const std::vector<uint8_t>& key, std::string_view sealed, const char* what) {
    StringCipher cipher(key, kStringCipherMode);
    if (!cipher.DecryptBase64(sealed)) Fail(std::string("cannot decipher ") + what);
    return cipher.GetDecryptedText();
}

// A blocking TCP connection whose every read and write gives up after the
// time-out.
class Connection {
public:
    Connection(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
        m_fd.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!m_fd.Valid()) Fail("socket: " + std::string(strerror(errno)));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) Fail("bad host " + host);
        timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        setsockopt(m_fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(m_fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        const int one = 1;
        setsockopt(m_fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (connect(m_fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
            Fail("connect to port " + std::to_string(port) + ": " + strerror(errno));
    }

    void SendFrame(const std::vector<uint8_t>& frame) {
        // The length word goes big-endian, in the same write as the frame.
        const auto length = static_cast<uint32_t>(frame.size());
        std::vector<uint8_t> out;
        out.reserve(kFrameLengthBytes + frame.size());
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
        out.insert(out.end(), frame.begin(), frame.end());
        size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t n = send(m_fd.Get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) Fail("send: " + std::string(n < 0 ? strerror(errno) : "nothing sent"));
            sent += static_cast<size_t>(n);
        }
    }

    std::vector<uint8_t> ReceiveFrame() {
        for (;;) {
            uint8_t head[kFrameLengthBytes];
            ReadExact(head, sizeof(head));
            uint32_t length = 0;
            std::memcpy(&length, head, sizeof(length));
            length = ntohl(length);
            if (length == 0) continue;
            if (length > kMaxFrame) Fail("frame of " + std::to_string(length) + " bytes above the cap");
            std::vector<uint8_t> frame(length);
            ReadExact(frame.data(), frame.size());
            return frame;
        }
    }

private:
    void ReadExact(uint8_t* to, size_t n) {
        size_t got = 0;
        while (got < n) {
            const ssize_t r = recv(m_fd.Get(), to + got, n - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) Fail("connection closed by the daemon");
            if (r < 0) Fail(errno == EAGAIN ? "no reply within the time-out" : "recv: " + std::string(strerror(errno)));
            got += static_cast<size_t>(r);
        }
    }

    UniqueFd m_fd;
};

// The TCP port of the daemon's discovery answer for the unique id.
uint16_t Discover(const std::string& host, const std::string& uniqueId, std::chrono::milliseconds timeout) {
    const auto digest = Sha256(AsBytes(uniqueId));
    if (!digest) Fail("discovery: digest failed");
    const std::string shuid = ToHex(std::span<const uint8_t>(digest->data(), digest->size()));
    const std::string query = "<query><cmd>tcp_p2p_discovery</cmd><shuid>" + shuid + "</shuid></query>";
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) Fail("discovery socket: " + std::string(strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) Fail("bad host " + host);
    for (uint16_t i = 0; i < kDiscoveryPorts; ++i) {
        addr.sin_port = htons(static_cast<uint16_t>(kFirstDiscoveryPort + i));
        sendto(fd.Get(), query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) Fail("no discovery answer");
        pollfd p{fd.Get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[kDiscoveryAnswerMax];
        const ssize_t n = recv(fd.Get(), buffer, sizeof(buffer), 0);
        if (n <= 0) continue;
        const std::string_view answer(buffer, static_cast<size_t>(n));
        // Another computer's answer, or another client's query: a client
        // socket may have been given one of the discovery ports as its own.
        if (!answer.starts_with("<response>") || Tag(answer, "shuid") != shuid) continue;
        uint32_t port = 0;
        if (!FindInt(answer, "port", port) || port == 0 || port > 65535) Fail("discovery answer without a port");
        return static_cast<uint16_t>(port);
    }
}

struct Options {
    std::string host = "127.0.0.1";
    std::string uniqueId;
    uint16_t relayPort = 0;
    std::string serverPassword;
    std::string masterPassword;
    unsigned clients = 1;
    double seconds = 10;
    uint64_t handshakes = 0;  // 0: no count, only the time
    std::chrono::milliseconds timeout{10000};
};

// One viewer connection through the handshake.
class LoadViewer {
public:
    LoadViewer(const Options& options, uint16_t port)
        : m_options(options), m_connection(options.host, port, options.timeout), m_encoder(m_owner),
          m_decoder(m_owner) {}

    ~LoadViewer() {
        OPENSSL_cleanse(m_derived.data(), m_derived.size());
        OPENSSL_cleanse(m_sessionKey.data(), m_sessionKey.size());
        OPENSSL_cleanse(m_agentMaterial.data(), m_agentMaterial.size());
        OPENSSL_cleanse(m_viewerMaterial.data(), m_viewerMaterial.size());
    }

    void Run() {
        Hello();
        AuthStage1();
        AuthStage2();
        Login();
        Exchange("clientready", PT_CLIENT_READY,
                 "<SESSION_TOKEN>" + m_sessionId + "</SESSION_TOKEN><VIEWER_UID>load-client</VIEWER_UID>");
        const auto ready = Clock::now();
        while (m_otherPackets < kPacketsAfterClientReady) Receive(PT_ANY);
        m_afterReady = Clock::now() - ready;
        if (Exchange("keepalive", PT_KEEPALIVE, "<seq>1</seq>") != "<OK/><SEQ>1</SEQ>") Fail("keepalive: odd reply");
    }

    // From the ClientReady reply to the last packet the daemon sends after it.
    Clock::duration AfterReady() const { return m_afterReady; }

private:
    std::string_view Account() const { return kBuiltInAccountName; }
    std::string_view Derived() const { return Text(m_derived); }

    void Send(PacketType type, std::string_view payload) {
        std::vector<uint8_t> frame;
        if (!m_encoder.EncodePacket(type, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), frame))
            Fail("cannot encode a packet");
        m_connection.SendFrame(frame);
    }

    // The payload of the next packet of the type; packets of other types
    // that come first are decoded (they use up sequence numbers and cipher
    // blocks), counted and passed over. PT_ANY: one packet, counted.
    std::string Receive(PacketType type) {
        for (int i = 0; i < kMaxPacketsPerReply; ++i) {
            const std::vector<uint8_t> frame = m_connection.ReceiveFrame();
            const std::vector<uint8_t> plain = m_decoder.ReadPacket(frame);
            if (plain.empty()) Fail("the daemon's frame failed its cipher check");
            uint32_t got = 0;
            std::vector<uint8_t> payload;
            if (!m_decoder.DecodePacket(plain.data(), plain.size(), got, payload, PacketDecoder::kAnyType))
                Fail("the daemon's packet failed its checks");
            if (got == type) return std::string(Text(payload));
            ++m_otherPackets;
            if (type == PT_ANY) return {};
        }
        Fail("no reply among " + std::to_string(kMaxPacketsPerReply) + " packets");
    }

    std::string Exchange(const char* step, PacketType type, std::string_view payload) {
        Send(type, payload);
        std::string reply = Receive(type);
        if (reply.starts_with("<FAILED/>")) Fail(std::string(step) + " refused: " + reply);
        return reply;
    }

    void Hello() {
        const std::string reply = Exchange("hello", PT_HELLO, "<HELLO/>");
        m_challenge = Tag(reply, "challenge");
        m_helloSalt = Tag(reply, "salt");
        if (m_challenge.size() != HandshakeLimits::kChallengeLength) Fail("hello: challenge of odd length");
    }

    void AuthStage1() {
        auto derived = GetDerivedPasswd(m_helloSalt, m_options.serverPassword);
        if (!derived) Fail("hello: unusable salt");
        m_derived = std::move(*derived);
        std::string answerKey = std::string(Account()) + ":" + std::string(Derived());
        const auto answer = HmacSha256(AsBytes(m_challenge), AsBytes(answerKey));
        OPENSSL_cleanse(answerKey.data(), answerKey.size());
        if (!answer) Fail("authstage1: digest failed");
        const std::string answerText = Base64Encode(ToHex(std::span<const uint8_t>(answer->data(), answer->size())));
        const std::vector<uint8_t> requestKey = DeriveSessionKey(kAnswerMode, m_challenge, Account(), Derived());
        const std::string payload = "<ANSWER>" + answerText + "</ANSWER><ANSWER_MODE>" +
                                    std::to_string(kAnswerMode) + "</ANSWER_MODE><SESSION_REQ>" +
                                    SealText(requestKey, "<MODE>desktop</MODE>") + "</SESSION_REQ>";
        const std::string reply = Exchange("authstage1", PT_AUTH_STAGE1, payload);

        m_sessionId = Tag(reply, "id");
        // Both directions' key bases travel under the same key.
        m_sessionKey = DeriveSessionKey(kAnswerMode, m_sessionId, Account(), Derived());
        std::string base = OpenText(m_sessionKey, Tag(reply, "session"), "the session key");
        auto material = MakeKeyMaterial(kAnswerMode, Account(), Derived(), AsBytes(base));
        OPENSSL_cleanse(base.data(), base.size());
        if (!material) Fail("authstage1: unusable session key");
        m_agentMaterial = std::move(*material);
        m_sessionInfo = OpenText(m_agentMaterial, Tag(reply, "sessioninfo"), "the session parameters");

        std::vector<uint8_t> agentSalt;
        std::vector<uint8_t> viewerSalt;
        uint32_t agentNumber = 0;
        uint32_t viewerNumber = 0;
        if (!ParseSendSalt(Tag(m_sessionInfo, "ass"), agentSalt, agentNumber) ||
            !ParseSendSalt(Tag(m_sessionInfo, "vss"), viewerSalt, viewerNumber))
            Fail("authstage1: session parameters without usable salts");
        m_encoder.SetHmacKey(m_options.serverPassword, viewerSalt, viewerNumber + HandshakeLimits::kSaltRoundsBase);
        m_decoder.SetKeys(m_options.serverPassword, agentSalt, agentNumber + HandshakeLimits::kSaltRoundsBase, true);
    }

    void AuthStage2() {
        if (Tag(m_sessionInfo, "supports_diffie_hellman_key_exchange") != "true") Fail("daemon offers no key exchange");
        std::string base = RandomString(HandshakeLimits::kKeyBaseLength);
        auto material = MakeKeyMaterial(kAnswerMode, Account(), Derived(), AsBytes(base));
        if (!material) Fail("authstage2: key material failed");
        m_viewerMaterial = std::move(*material);
        if (!m_agentExchange.GenerateKey() || !m_viewerExchange.GenerateKey()) Fail("authstage2: key pair failed");
        const std::string params =
            "<aes_supported>true</aes_supported><aes_key_size>" + std::to_string(kAesKeyBits) +
            "</aes_key_size><aes_hmac_supported>true</aes_hmac_supported>"
            "<client_supports_diffie_hellman_key_exchange>true</client_supports_diffie_hellman_key_exchange>"
            "<agent_enc_key_dhkx_viewer_pk>" +
            m_agentExchange.GetPublicKey() + "</agent_enc_key_dhkx_viewer_pk><viewer_enc_key_dhkx_viewer_pk>" +
            m_viewerExchange.GetPublicKey() +
            "</viewer_enc_key_dhkx_viewer_pk><viewer_version>1.0.0</viewer_version>"
            "<request_id>load-client</request_id>";
        const std::vector<uint8_t> paramsKey = DeriveSessionKey(kAnswerMode, base, Account(), Derived());
        const std::string payload =
            "<SESSION>" + SealText(m_sessionKey, base) + "</SESSION><PARAMS>" + SealText(paramsKey, params) + "</PARAMS>";
        OPENSSL_cleanse(base.data(), base.size());
        Exchange("authstage2", PT_AUTH_STAGE2, payload);
    }

    // One direction's key material mixed with its exchange's shared secret.
    std::vector<uint8_t> Mix(const std::vector<uint8_t>& material, SessionKeyExchange& exchange,
                             const char* peerKeyTag, const char* roundsTag) {
        uint32_t rounds = 0;
        FindInt(m_sessionInfo, roundsTag, rounds);
        if (!exchange.SetPeerPublicKey(Tag(m_sessionInfo, peerKeyTag)) || !exchange.GenSharedSecret())
            Fail("key exchange failed");
        return Pbkdf2(std::span<const uint8_t>(material), exchange.GetSharedSecret(), rounds,
                      static_cast<int64_t>(material.size()));
    }

    void TurnOnEncryption() {
        std::vector<uint8_t> agent =
            Mix(m_agentMaterial, m_agentExchange, "agent_enc_key_dhkx_agent_pk", "agent_enc_key_deriv_rounds");
        std::vector<uint8_t> viewer =
            Mix(m_viewerMaterial, m_viewerExchange, "viewer_enc_key_dhkx_agent_pk", "viewer_enc_key_deriv_rounds");
        m_encoder.SetCipher(CipherFromKeyMaterial(viewer));
        m_encoder.SetCipherMode(AesModeFromKeySize(kAesKeyBits));
        m_decoder.SetCipher(CipherFromKeyMaterial(agent));
        OPENSSL_cleanse(agent.data(), agent.size());
        OPENSSL_cleanse(viewer.data(), viewer.size());
    }

    // The opening SessionStart goes out before encryption is on and its
    // reply, the password request, comes back in the clear; the password
    // and its answer travel enciphered.
    void Login() {
        Send(PT_SESSION_START, "<SESSION_START/>");
        const std::string asked = Receive(PT_SESSION_START);
        TurnOnEncryption();
        if (asked.starts_with("<OK/>")) return;
        if (asked.find("<AUTH_REQUIRED") == std::string::npos) Fail("sessionstart: " + asked);
        const auto hash = Sha256(AsBytes(m_options.masterPassword));
        if (!hash) Fail("sessionstart: digest failed");
        std::string credentials =
            "<CRED>1</CRED><PASS>" + ToHex(std::span<const uint8_t>(hash->data(), hash->size())) + "</PASS>";
        const std::string reply = Exchange("sessionstart", PT_SESSION_START, credentials);
        OPENSSL_cleanse(credentials.data(), credentials.size());
        if (!reply.starts_with("<OK/>")) Fail("sessionstart: master password refused: " + reply);
    }

    const Options& m_options;
    int m_otherPackets = 0;
    Clock::duration m_afterReady{};
    Connection m_connection;
    ViewerCodecOwner m_owner;
    PacketEncoder m_encoder;
    PacketDecoder m_decoder;
    SessionKeyExchange m_agentExchange;
    SessionKeyExchange m_viewerExchange;
    std::string m_challenge;
    std::string m_helloSalt;
    std::string m_sessionId;
    std::string m_sessionInfo;
    std::vector<uint8_t> m_derived;
    std::vector<uint8_t> m_sessionKey;
    std::vector<uint8_t> m_agentMaterial;
    std::vector<uint8_t> m_viewerMaterial;
};

struct Totals {
    std::atomic<uint64_t> started{0};
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> failures{0};
    std::mutex firstFailureMutex;
    std::string firstFailure;
    std::vector<double> afterReadyMs;  // under firstFailureMutex
};

void RunClient(const Options& options, Clock::time_point deadline, Totals& totals) {
    while (Clock::now() < deadline) {
        if (options.handshakes > 0 && totals.started.fetch_add(1) >= options.handshakes) return;
        try {
            const uint16_t port =
                options.relayPort != 0 ? options.relayPort : Discover(options.host, options.uniqueId, options.timeout);
            LoadViewer viewer(options, port);
            viewer.Run();
            totals.done.fetch_add(1);
            std::lock_guard<std::mutex> lock(totals.firstFailureMutex);
            totals.afterReadyMs.push_back(std::chrono::duration<double, std::milli>(viewer.AfterReady()).count());
        } catch (const std::exception& e) {
            totals.failures.fetch_add(1);
            {
                std::lock_guard<std::mutex> lock(totals.firstFailureMutex);
                if (totals.firstFailure.empty()) totals.firstFailure = e.what();
            }
            std::this_thread::sleep_for(kPauseAfterFailure);
        }
    }
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string JsonText(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out + "\"";
}

int Usage(const char* why) {
    std::fprintf(stderr,
                 "%s\nusage: bench_load_client --server-password PW --master-password PW "
                 "(--unique-id ID | --relay-port N) [--host 127.0.0.1] [--clients 1] [--seconds 10] "
                 "[--handshakes N] [--timeout 10]\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string_view name = argv[i];
            if (i + 1 >= argc) return Usage("missing value");
            const std::string value = argv[++i];
            if (name == "--host") options.host = value;
            else if (name == "--unique-id") options.uniqueId = value;
            else if (name == "--relay-port") options.relayPort = static_cast<uint16_t>(std::stoul(value));
            else if (name == "--server-password") options.serverPassword = value;
            else if (name == "--master-password") options.masterPassword = value;
            else if (name == "--clients") options.clients = static_cast<unsigned>(std::stoul(value));
            else if (name == "--seconds") options.seconds = std::stod(value);
            else if (name == "--handshakes") options.handshakes = std::stoull(value);
            else if (name == "--timeout") options.timeout = std::chrono::milliseconds(static_cast<int64_t>(std::stod(value) * 1000));
            else return Usage("unknown option");
        }
    } catch (const std::exception&) {
        return Usage("bad number");
    }
    if (options.serverPassword.empty() || options.masterPassword.empty() ||
        options.uniqueId.empty() == (options.relayPort == 0) || options.clients == 0 || options.seconds <= 0)
        return Usage("missing or conflicting options");

    // The library's lines about refused packets would mix with the figures.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("load", std::make_shared<spdlog::sinks::null_sink_mt>()));

    Totals totals;
    const double cpuBefore = CpuSeconds();
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> clients;
    for (unsigned i = 0; i < options.clients; ++i) clients.emplace_back(RunClient, std::cref(options), deadline, std::ref(totals));
    for (auto& t : clients) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuBefore;

    std::vector<double>& latencies = totals.afterReadyMs;
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double share) {
        if (latencies.empty()) return 0.0;
        const size_t at = static_cast<size_t>(share * static_cast<double>(latencies.size()));
        return latencies[std::min(at, latencies.size() - 1)];
    };
    const uint64_t done = totals.done.load();
    const uint64_t failures = totals.failures.load();
    std::printf("{\"clients\": %u, \"handshakes\": %llu, \"failures\": %llu, \"seconds\": %.3f, "
                "\"handshakes_per_second\": %.2f, \"client_cpu_ms_per_handshake\": %.2f, \"after_ready_ms_median\": %.2f, "
                "\"after_ready_ms_p95\": %.2f, \"first_failure\": %s}\n",
                options.clients, static_cast<unsigned long long>(done), static_cast<unsigned long long>(failures),
                elapsed, static_cast<double>(done) / elapsed, done > 0 ? cpu * 1000 / static_cast<double>(done) : 0.0,
                percentile(0.5), percentile(0.95),
                JsonText(totals.firstFailure).c_str());
    std::fflush(stdout);
    if (done == 0) return 1;
    return options.handshakes > 0 && failures > 0 ? 1 : 0;
}
