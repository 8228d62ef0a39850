#include "session/Session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "common/GeneralMessage.h"
#include "session/ChunkQueue.h"
#include "session/SessionsMap.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ViewerFrames.h"

namespace {

// Keeps every byte the session queues, in queue order.
class RecordingQueue : public ChunkQueue {
public:
    void Push(const uint8_t* data, size_t size) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.insert(m_bytes.end(), data, data + size);
        m_pushes.push_back(size);
    }
    std::vector<ViewerPacket> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return TakeViewerPackets(m_bytes);
    }
    size_t BytesQueued() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes.size();
    }
    std::vector<uint8_t> RawBytes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    std::vector<size_t> Pushes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pushes;
    }

private:
    std::mutex m_mutex;
    std::vector<uint8_t> m_bytes;
    std::vector<size_t> m_pushes;
};

SessionInfo X11(const std::string& user, const std::string& sid, bool active = true, int agentPid = 0) {
    SessionInfo info;
    info.active = active;
    info.user = user;
    info.sid = sid;
    info.graphics = kGraphicsX11;
    info.agentPid = agentPid;
    return info;
}

class SessionTest : public ::testing::Test {
protected:
    RecordingQueue queue;
    SessionsMap sessions;
    Session session{queue, sessions, [] { return 0; }};
};

// A frame as the agent sends it: 60-byte header, then pixels.
std::vector<uint8_t> AgentFrame(size_t size, uint8_t fill = 0xA5) {
    return std::vector<uint8_t>(size, fill);
}

// Pixels that do not compress, so that the bytes on the wire are as many.
std::vector<uint8_t> NoisyFrame(size_t size) {
    std::mt19937 rng(42);
    std::vector<uint8_t> frame(size);
    for (auto& b : frame) {
        b = static_cast<uint8_t>(rng());
    }
    return frame;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(SessionTest, SendPacketQueuesLengthWordThenPacketWithRisingSequence) {
    session.SendPacket(0x66, "<A>1</A>");
    session.SendPacket(0x65, std::string(100, 'x'));
    session.SendPacket(0x65, "");

    const auto pushes = queue.Pushes();
    ASSERT_EQ(pushes.size(), 6u);
    for (size_t i = 0; i < pushes.size(); i += 2) {
        EXPECT_EQ(pushes[i], 4u) << "every packet starts with its own length word";
    }
    const auto packets = queue.Take();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].type, 0x66u);
    EXPECT_EQ(packets[0].Text(), "<A>1</A>");
    EXPECT_EQ(packets[1].Text(), std::string(100, 'x'));
    EXPECT_TRUE(packets[2].payload.empty());
    for (uint32_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].sequence, i);
    }
    EXPECT_EQ(queue.BytesQueued(), 0u) << "no stray bytes after the last frame";
}

TEST_F(SessionTest, ConcurrentSendersKeepSequenceNumbersInQueueOrder) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i) {
                session.SendPacket(0x65, std::string(static_cast<size_t>(1 + (i * 7 + t) % 90), 'a' + t));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const auto packets = queue.Take();
    ASSERT_EQ(packets.size(), static_cast<size_t>(kThreads * kPerThread));
    for (uint32_t i = 0; i < packets.size(); ++i) {
        ASSERT_EQ(packets[i].sequence, i) << "a frame was queued out of its encoding order";
        ASSERT_NE(packets[i].type, 0xFFFFFFFFu) << "frames of two senders interleaved";
    }
}

TEST_F(SessionTest, RelayedFramesCarryCounterAndHeaderChecksum) {
    for (uint32_t expected = 1; expected <= 2; ++expected) {
        auto frame = AgentFrame(200);
        session.SendImage(frame.data(), frame.size());
        const auto packets = queue.Take();
        ASSERT_EQ(packets.size(), 1u);
        const auto& p = packets[0];
        EXPECT_EQ(p.type, 1u);
        ASSERT_EQ(p.payload.size(), 200u);
        EXPECT_EQ(ViewerGetLe32(p.payload.data()), expected);
        EXPECT_EQ(ViewerGetLe32(p.payload.data() + 56),
                  ViewerChecksum(std::span<const uint8_t>(p.payload.data(), 56)))
            << "the checksum covers bytes 0 to 55 after the counter was written";
        EXPECT_EQ(p.payload[100], 0xA5);
    }
}

TEST_F(SessionTest, FrameShorterThanItsHeaderIsDropped) {
    auto frame = AgentFrame(59);
    session.SendImage(frame.data(), frame.size());
    EXPECT_TRUE(queue.Take().empty());
}

// The window admits up to 65535 unacknowledged bytes: with 70000 sent, an
// acknowledgement of 4464 leaves 65536 outstanding and keeps the sender
// waiting; 4465 releases it.
TEST_F(SessionTest, ImageWindowHoldsSenderUntilBacklogIsWithinWindow) {
    session.AddImageBytesInFlight(70000);
    std::atomic<bool> sent{false};
    std::thread imageThread([&] {
        auto frame = AgentFrame(100);
        session.SendImage(frame.data(), frame.size());
        sent = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(sent);
    session.AckImageBytes(4464);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(sent) << "65536 bytes outstanding is one more than the window";
    session.AckImageBytes(4465);
    EXPECT_TRUE(WaitFor([&] { return sent.load(); }));
    imageThread.join();
    EXPECT_EQ(queue.Take().size(), 1u);
}

TEST_F(SessionTest, AcknowledgementAboveSentCountDoesNotBlock) {
    session.AddImageBytesInFlight(1000);
    session.AckImageBytes(1'000'000);
    auto frame = AgentFrame(100);
    session.SendImage(frame.data(), frame.size());  // would hang on an unsigned underflow
    EXPECT_EQ(queue.Take().size(), 1u);
}

TEST_F(SessionTest, ImageBytesOfSentFramesCountAgainstTheWindow) {
    // Frames big enough to fill the window on their own: the second one
    // must wait for an acknowledgement.
    std::atomic<int> sent{0};
    std::thread imageThread([&] {
        for (int i = 0; i < 2; ++i) {
            auto frame = NoisyFrame(70000);
            session.SendImage(frame.data(), frame.size());
            ++sent;
        }
    });
    EXPECT_TRUE(WaitFor([&] { return sent.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(sent.load(), 1);
    session.AckImageBytes(70000);
    EXPECT_TRUE(WaitFor([&] { return sent.load() == 2; }));
    imageThread.join();
}

TEST_F(SessionTest, ClosingReleasesWaitingSenderAndSendsNothingMore) {
    session.AddImageBytesInFlight(1'000'000);
    std::atomic<bool> returned{false};
    std::thread imageThread([&] {
        auto frame = AgentFrame(100);
        session.SendImage(frame.data(), frame.size());
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned);
    session.BeginClose();
    EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
    imageThread.join();

    // A frame offered after the close neither waits nor goes out.
    auto frame = AgentFrame(100);
    session.SendImage(frame.data(), frame.size());
    EXPECT_TRUE(queue.Take().empty());
}

TEST_F(SessionTest, InitWithoutAgentEnablesShellOnlyAndSendsNoMonitorRequest) {
    sessions.Update({X11("alice", "c1", true, 0)});
    LogCapture log;
    EXPECT_TRUE(session.Init(0));
    EXPECT_TRUE(session.IsInitialized());
    EXPECT_TRUE(log.Contains("Could not find any agent to connect to. Enabling only Shell."));
    session.RequestMonitorList();
    EXPECT_TRUE(queue.Take().empty());
}

TEST_F(SessionTest, ActiveGraphicsNeedsAnActiveX11Session) {
    struct Case {
        const char* name;
        std::vector<SessionInfo> sessions;
        uint32_t expected;
    };
    SessionInfo wayland = X11("bob", "w1");
    wayland.graphics = kGraphicsWayland;
    const std::vector<Case> cases = {
        {"none", {}, 0},
        {"online X11 only", {X11("alice", "c1", false)}, 0},
        {"active Wayland only: the viewer is told so", {wayland}, 2},
        {"active X11 behind Wayland", {wayland, X11("alice", "c2")}, 1},
    };
    for (const auto& c : cases) {
        sessions.Update(c.sessions);
        EXPECT_EQ(session.GetActiveSessionGraphics(), c.expected) << c.name;
    }
}

TEST_F(SessionTest, SessionListNamesX11SessionsOnlyAndIsSentOnceWhileUnchanged) {
    SessionInfo wayland = X11("bob", "w1");
    wayland.graphics = kGraphicsWayland;
    sessions.Update({X11("root", "c1"), wayland, X11("no-such-user-xyz", "c3", false)});

    char host[65] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    const std::string expected = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<WTSSessions>") +
                                 "<WTSSession><id>1</id><name>" + host +
                                 "</name><state>1</state><username>root</username><home_path>/root</home_path>"
                                 "</WTSSession>"
                                 "<WTSSession><id>3</id><name>" +
                                 host +
                                 "</name><state>1</state><username>no-such-user-xyz</username><home_path>"
                                 "</home_path></WTSSession></WTSSessions>";
    LogCapture log;
    EXPECT_EQ(session.GetTsSessionInfoXml(), expected);
    EXPECT_TRUE(log.Contains("Error getting home directory for the user no-such-user-xyz."));

    // The guardian asks every turn: the list is built (two X11 entries, two
    // user lookups) and sent at the first, and neither built nor sent while
    // the map stays as it is, also through refreshes that change nothing.
    const auto builds = [&] {
        const auto messages = log.Messages();
        return std::count_if(messages.begin(), messages.end(),
                             [](const std::string& m) { return m.rfind("Retrieving item ", 0) == 0; });
    };
    const auto before = builds();
    session.SendSessionInfo();
    EXPECT_EQ(builds(), before + 2);
    for (int turn = 0; turn < 20; ++turn) {
        session.SendSessionInfo();
        if (turn == 10) {
            sessions.Update({X11("root", "c1"), wayland, X11("no-such-user-xyz", "c3", false)});
        }
    }
    EXPECT_EQ(builds(), before + 2) << "built again although nothing changed";
    auto packets = queue.Take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, 0x59u);
    EXPECT_EQ(packets[0].Text(), expected);

    sessions.Update({X11("root", "c1")});
    session.SendSessionInfo();
    packets = queue.Take();
    ASSERT_EQ(packets.size(), 1u) << "a changed list goes out again";
    EXPECT_EQ(packets[0].type, 0x59u);
    EXPECT_EQ(builds(), before + 3);
}

TEST_F(SessionTest, SessionChangedCarriesViewId) {
    session.SendSessionChanged(7);
    const auto packets = queue.Take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, 0x5Bu);
    EXPECT_EQ(packets[0].Text(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<sessionid>7</sessionid>");
}

TEST_F(SessionTest, AgentMessagesForTheViewerAreRelayedUnchanged) {
    LogCapture log;
    session.ForwardGeneralMsgToTcp(GeneralMessage{8, {}});
    session.ForwardGeneralMsgToTcp(GeneralMessage{10, {1, 2, 3}});
    session.ForwardGeneralMsgToTcp(GeneralMessage{5, {9, 9}});
    const auto packets = queue.Take();
    ASSERT_EQ(packets.size(), 2u) << "other agent messages are not the viewer's business";
    EXPECT_EQ(packets[0].type, 0x53u);
    EXPECT_TRUE(packets[0].payload.empty());
    EXPECT_EQ(packets[1].type, 0x9u);
    EXPECT_EQ(packets[1].payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(log.Contains("Received monitor info packet from agent - sending out."));
    EXPECT_TRUE(log.Contains("Received clipboard packet from agent - sending out."));
}

// An agent (or anyone who writes into its channel) may send monitor lists
// and clipboards without end while the viewer reads nothing: each waits
// for room in the send queue, so the queue stays near its mark; the wait
// ends when the link is being stopped or the session closes.
TEST(SessionAgentMessagesTest, WaitForRoomInTheSendQueueAndGiveUpAtALinkStopOrClose) {
    constexpr size_t kMark = 256 * 1024;
    const std::vector<uint8_t> list = NoisyFrame(128 * 1024);  // as large on the wire
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "session closes" : "link stops");
        ChunkQueue queue(kMark);
        SessionsMap sessions;
        Session session{queue, sessions, [] { return 0; }};
        std::atomic<int> forwarded{0};
        std::atomic<bool> done{false};
        std::thread agentReader([&] {
            for (int i = 0; i < 40; ++i) {
                session.ForwardGeneralMsgToTcp(GeneralMessage{8, list});
                ++forwarded;
            }
            done = true;
        });
        // Full: the reader waits with at most one message above the mark.
        // Counted by what the queue holds: the reader's own count follows
        // each push a moment later.
        EXPECT_TRUE(WaitFor([&] { return queue.QueuedBytes() > kMark; }));
        const size_t queued = queue.QueuedBytes();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(queue.QueuedBytes(), queued) << "it waits, it does not queue on";
        const int before = forwarded.load();
        EXPECT_LT(before, 40);
        EXPECT_LE(queue.QueuedBytes(), kMark + list.size() + 4096);
        // The viewer reads a little: the reader goes on.
        while (queue.QueuedBytes() > kMark / 2) {
            queue.Pop();
        }
        EXPECT_TRUE(WaitFor([&] { return forwarded.load() > before; }));
        LogCapture log;
        if (close) {
            session.BeginClose();
        } else {
            session.ReleaseImageWait(true);
        }
        EXPECT_TRUE(WaitFor([&] { return done.load(); })) << "released";
        agentReader.join();
        EXPECT_TRUE(log.Contains("Agent message 8 of 131072 bytes dropped: the desktop link is ending."));
        EXPECT_LE(queue.QueuedBytes(), kMark + list.size() + 4096);
    }
}

// AES-ECB of one block, computed apart from the daemon's cipher classes.
std::vector<uint8_t> AesEcbBlock(const std::vector<uint8_t>& key, const uint8_t* block) {
    const EVP_CIPHER* type = key.size() == 32 ? EVP_aes_256_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_128_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(32);
    int n = 0;
    EVP_EncryptInit_ex(ctx, type, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, block, 16);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(16);
    return out;
}

TEST_F(SessionTest, EncoderCipherComesFromBothPartsOfTheKeyMaterialAndIsSetOnce) {
    std::vector<uint8_t> material(256);
    for (size_t i = 0; i < material.size(); ++i) {
        material[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    ASSERT_TRUE(session.SetEncoderCipher(material.data(), material.size(), 2, true));
    std::vector<uint8_t> other(256, 0x55);
    EXPECT_FALSE(session.SetEncoderCipher(other.data(), other.size(), 3, false)) << "the first cipher stays";

    session.SendPacket(0x65, "abc");
    std::vector<uint8_t> raw;
    // Take the raw frame: length word, ciphertext, 32-byte tag.
    auto packets = queue.Take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, 0xFFFFFFFFu) << "an enciphered packet does not decode in the clear";

    // Counter block: MD5 of bytes 0..63; key: first 24 bytes of SHA-256 of
    // bytes 64..255 (AES mode 2). The first block of the packet is the
    // header's start: type 0x65, payload size 3.
    std::array<uint8_t, 16> iv{};
    unsigned int n = 0;
    EVP_Digest(material.data(), 64, iv.data(), &n, EVP_md5(), nullptr);
    std::vector<uint8_t> digest(32);
    EVP_Digest(material.data() + 64, 192, digest.data(), &n, EVP_sha256(), nullptr);
    const std::vector<uint8_t> key(digest.begin(), digest.begin() + 24);
    const auto keystream = AesEcbBlock(key, iv.data());

    RecordingQueue rawQueue;
    Session plain(rawQueue, sessions, nullptr);
    ASSERT_TRUE(plain.SetEncoderCipher(material.data(), material.size(), 2, true));
    plain.SendPacket(0x65, "abc");
    const auto pushes = rawQueue.Pushes();
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[1], 40u + 3u + 32u) << "ciphertext plus a 32-byte tag";
    raw = rawQueue.RawBytes();
    ASSERT_GE(raw.size(), 4u + 16u);
    std::vector<uint8_t> head(16);
    for (size_t i = 0; i < 16; ++i) {
        head[i] = raw[4 + i] ^ keystream[i];
    }
    EXPECT_EQ(ViewerGetLe32(&head[0]), 0x65u);
    EXPECT_EQ(ViewerGetLe32(&head[4]), 3u);
    EXPECT_EQ(ViewerGetLe32(&head[12]), 0u) << "sequence";
}

TEST_F(SessionTest, DecoderCipherIsSetOnce) {
    std::vector<uint8_t> material(256, 0x11);
    EXPECT_TRUE(session.SetDecoderCipher(material.data(), material.size(), 3, true));
    EXPECT_FALSE(session.SetDecoderCipher(material.data(), material.size(), 3, true));
}

TEST_F(SessionTest, SwitchingToAnUnknownViewIdFails) {
    sessions.Update({X11("alice", "c1")});
    LogCapture log;
    EXPECT_FALSE(session.SwitchVt("abc"));
    EXPECT_TRUE(log.Contains("Requested (Viewer's) Session ID (0) not found in our sessions map."));
    EXPECT_FALSE(session.SwitchVt("7"));
    EXPECT_TRUE(log.Contains("Requested (Viewer's) Session ID (7) not found in our sessions map."));
}

TEST(SessionConstructionTest, StartsWithZeroedKeyMaterialAndReportsTheCounter) {
    RecordingQueue queue;
    SessionsMap sessions;
    LogCapture log;
    Session withCounter(queue, sessions, [] { return 3; });
    Session without(queue, sessions, nullptr);
    EXPECT_TRUE(log.Contains("Constr. TCP (UDP) server - fn: true"));
    EXPECT_TRUE(log.Contains("Constr. TCP (UDP) server - fn: false"));
    EXPECT_EQ(withCounter.GetReadySessionCount(), 3);
    EXPECT_EQ(without.GetReadySessionCount(), 0);
    EXPECT_EQ(withCounter.GetEncoderKeyMaterial(), std::vector<uint8_t>(256, 0));
    EXPECT_EQ(withCounter.GetDecoderKeyMaterial(), std::vector<uint8_t>(256, 0));
}

}  // namespace
