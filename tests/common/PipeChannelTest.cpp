#include "common/PipeClient.h"
#include "common/PipeServer.h"
#include "common/UniqueFd.h"
#include "tests/support/StdoutLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

using namespace std::chrono_literals;

namespace {

constexpr uid_t kOtherUid = 65534;

std::string UniqueChannel()
{
    static int counter = 0;
    return "h5test_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_";
}

std::string FifoPath(const std::string& channel, char digit)
{
    return std::string(Ipc::kPipePathPrefix) + channel + digit;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    }
    return v;
}

std::array<uint8_t, 32> Sha256Of(const std::vector<uint8_t>& data)
{
    std::array<uint8_t, 32> out{};
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// The tag as the wire defines it, built here independently of the channel
// code: SHA-256 over (key ^ 0x5C) and SHA-256 over (key ^ 0x36, payload).
std::array<uint8_t, 32> HandTag(const Ipc::PipeKey& key, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> inner;
    for (uint8_t k : key) inner.push_back(k ^ 0x36);
    inner.insert(inner.end(), payload.begin(), payload.end());
    const auto innerHash = Sha256Of(inner);
    std::vector<uint8_t> outer;
    for (uint8_t k : key) outer.push_back(k ^ 0x5C);
    outer.insert(outer.end(), innerHash.begin(), innerHash.end());
    return Sha256Of(outer);
}

std::vector<uint8_t> HandFrame(uint32_t length, const std::vector<uint8_t>& payload, const std::array<uint8_t, 32>& tag)
{
    std::vector<uint8_t> frame(4);
    std::memcpy(frame.data(), &length, 4);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.insert(frame.end(), tag.begin(), tag.end());
    return frame;
}

bool WriteAll(int fd, const std::vector<uint8_t>& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> ReadExactly(int fd, size_t n)
{
    std::vector<uint8_t> out(n);
    size_t done = 0;
    while (done < n) {
        const ssize_t got = read(fd, out.data() + done, n - done);
        if (got <= 0) return {};
        done += static_cast<size_t>(got);
    }
    return out;
}

// Runs body in a forked process; its result is the exit status.
pid_t Spawn(const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        int rc = 100;
        try {
            rc = body();
        } catch (...) {
        }
        _exit(rc);
    }
    return pid;
}

int Reap(pid_t pid, std::chrono::seconds limit = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Echoes every message back until the channel ends.
template <typename Endpoint>
int EchoUntilEnd(Endpoint& endpoint)
{
    for (;;) {
        const auto message = endpoint.Receive();
        if (message.empty()) return 0;
        if (!endpoint.Send(message)) return 2;
    }
}

class PipeChannelTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A write to a FIFO whose reader is gone must fail, not end the test.
        std::signal(SIGPIPE, SIG_IGN);
        m_channel = UniqueChannel();
    }
    void TearDown() override
    {
        unlink(FifoPath(m_channel, '1').c_str());
        unlink(FifoPath(m_channel, '2').c_str());
    }
    std::string m_channel;
};

// A raw peer in place of a client: reads N + "2" and writes N + "1" with
// plain file calls, so the server's bytes can be checked one by one.
struct RawClient {
    int readFd = -1;
    int writeFd = -1;
    ~RawClient()
    {
        if (readFd >= 0) close(readFd);
        if (writeFd >= 0) close(writeFd);
    }
    void Open(const std::string& channel)
    {
        mkfifo(FifoPath(channel, '1').c_str(), 0600);
        mkfifo(FifoPath(channel, '2').c_str(), 0600);
        readFd = open(FifoPath(channel, '2').c_str(), O_RDONLY | O_NONBLOCK);
        writeFd = open(FifoPath(channel, '1').c_str(), O_WRONLY);
        fcntl(readFd, F_SETFL, 0);
    }
};

}  // namespace

TEST_F(PipeChannelTest, ProcessesConnectInEitherOrderAndExchangeUpToTheLimit)
{
    const std::vector<size_t> sizes = {1, 37, 65536 + 3, Ipc::kMaxPipeMessageSize};
    for (const bool serverFirst : {true, false}) {
        SCOPED_TRACE(serverFirst ? "server starts first" : "client starts first");
        const std::string channel = UniqueChannel();
        const pid_t child = Spawn([&] {
            if (!serverFirst) std::this_thread::sleep_for(100ms);
            Ipc::PipeServer server;
            if (!server.Connect(channel)) return 1;
            return EchoUntilEnd(server);
        });
        if (serverFirst) std::this_thread::sleep_for(100ms);
        Ipc::PipeClient client;
        ASSERT_TRUE(client.Connect(channel));
        for (size_t n : sizes) {
            const auto message = Pattern(n, static_cast<uint8_t>(n));
            ASSERT_TRUE(client.Send(message));
            EXPECT_EQ(client.Receive(), message) << n << " bytes";
        }
        client.Disconnect();
        EXPECT_EQ(Reap(child), 0) << "the server's Receive ends on the end-of-channel word";
        struct stat st {};
        EXPECT_NE(lstat(FifoPath(channel, '1').c_str(), &st), 0) << "the server removes its FIFOs";
        EXPECT_NE(lstat(FifoPath(channel, '2').c_str(), &st), 0);
    }
}

TEST_F(PipeChannelTest, ConcurrentSendsKeepEachMessageWhole)
{
    const pid_t child = Spawn([&] {
        Ipc::PipeServer server;
        if (!server.Connect(m_channel)) return 1;
        return EchoUntilEnd(server);
    });
    Ipc::PipeClient client;
    ASSERT_TRUE(client.Connect(m_channel));
    constexpr int kThreads = 4;
    constexpr int kEach = 30;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&client, t] {
            for (int i = 0; i < kEach; ++i) {
                // Far above the size a pipe writes in one piece.
                const auto message = Pattern(100000 + 997 * i, static_cast<uint8_t>(t * kEach + i));
                EXPECT_TRUE(client.Send(message));
            }
        });
    }
    std::vector<bool> seen(kThreads * kEach, false);
    for (int n = 0; n < kThreads * kEach; ++n) {
        const auto echo = client.Receive();
        ASSERT_FALSE(echo.empty());
        ASSERT_EQ(echo, Pattern(echo.size(), echo[0])) << "message " << n << " was cut or mixed";
        seen[echo[0]] = true;
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kEach);
    client.Disconnect();
    EXPECT_EQ(Reap(child), 0);
}

TEST_F(PipeChannelTest, WireFormatMatchesFramesBuiltByHand)
{
    Ipc::PipeServer server;
    RawClient raw;
    std::thread peer([&] { raw.Open(m_channel); });
    ASSERT_TRUE(server.Connect(m_channel));
    peer.join();

    // Server to client: length in host order, payload, tag under the server key.
    const auto out = Pattern(100, 3);
    ASSERT_TRUE(server.Send(out));
    EXPECT_EQ(ReadExactly(raw.readFd, 4 + 100 + 32), HandFrame(100, out, HandTag(Ipc::ServerTagKey(), out)));

    // The tag is not HMAC-SHA256: the key is not padded to the block.
    std::array<uint8_t, 32> hmac{};
    unsigned hmacLen = 0;
    HMAC(EVP_sha256(), Ipc::ServerTagKey().data(), 32, out.data(), out.size(), hmac.data(), &hmacLen);
    EXPECT_NE(hmac, HandTag(Ipc::ServerTagKey(), out));

    // Client to server: a hand-made frame under the client key is delivered.
    const auto in = Pattern(5000, 9);
    ASSERT_TRUE(WriteAll(raw.writeFd, HandFrame(5000, in, HandTag(Ipc::ClientTagKey(), in))));
    EXPECT_EQ(server.Receive(), in);
}

TEST_F(PipeChannelTest, RefusedFramesGiveAnEmptyMessage)
{
    const auto payload = Pattern(64, 1);
    auto flipped = payload;
    flipped[10] ^= 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        const char* logLine;  // nullptr: no line expected
    };
    // A tag compared only in part would pass a change at one end of it.
    auto tagChangedAt = [&](size_t pos) {
        auto tag = HandTag(Ipc::ClientTagKey(), payload);
        tag[pos] ^= 0x80;
        return HandFrame(64, payload, tag);
    };
    const Case cases[] = {
        {"tag made with the server's own key", HandFrame(64, payload, HandTag(Ipc::ServerTagKey(), payload)),
         nullptr},
        {"first tag byte changed", tagChangedAt(0), nullptr},
        {"middle tag byte changed", tagChangedAt(16), nullptr},
        {"last tag byte changed", tagChangedAt(31), nullptr},
        {"one payload byte changed", HandFrame(64, flipped, HandTag(Ipc::ClientTagKey(), payload)), nullptr},
        {"length above the limit", HandFrame(Ipc::kMaxPipeMessageSize + 1, {}, {}),
         "Wrong packet size (too big - 0x00800001) came in."},
        {"zero length word", std::vector<uint8_t>(4, 0),
         "Packet size of 0 bytes came in - endpoint is probably dead."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string channel = UniqueChannel();
        Ipc::PipeServer server;
        RawClient raw;
        std::thread peer([&] { raw.Open(channel); });
        ASSERT_TRUE(server.Connect(channel));
        peer.join();
        ASSERT_TRUE(WriteAll(raw.writeFd, c.frame));
        StdoutLogCapture log;
        EXPECT_TRUE(server.Receive().empty());
        if (c.logLine) {
            EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
        } else {
            EXPECT_EQ(log.Text().find("Receive"), std::string::npos) << log.Text();
        }
    }
}

TEST_F(PipeChannelTest, PeerClosingWithoutEndWordEndsReceive)
{
    Ipc::PipeServer server;
    auto raw = std::make_unique<RawClient>();
    std::thread peer([&] { raw->Open(m_channel); });
    ASSERT_TRUE(server.Connect(m_channel));
    peer.join();
    raw.reset();
    EXPECT_TRUE(server.Receive().empty());
    EXPECT_FALSE(server.Send(Pattern(10, 0))) << "the reader is gone";
}

TEST_F(PipeChannelTest, DisconnectFromAnotherThreadReleasesBlockedCalls)
{
    // A Connect blocked on a peer that never comes.
    {
        Ipc::PipeServer server;
        StdoutLogCapture log;
        auto connecting = std::async(std::launch::async, [&] { return server.Connect(m_channel); });
        ASSERT_EQ(connecting.wait_for(200ms), std::future_status::timeout);
        server.Disconnect();
        ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(connecting.get());
        EXPECT_TRUE(log.Contains("Connection process to pipe \"" + FifoPath(m_channel, '2') + "\" interrupted."))
            << log.Text();
    }
    // A Receive waiting for a message, and a Send blocked on a full pipe.
    Ipc::PipeServer server;
    RawClient raw;
    std::thread peer([&] { raw.Open(m_channel); });
    ASSERT_TRUE(server.Connect(m_channel));
    peer.join();

    auto receiving = std::async(std::launch::async, [&] { return server.Receive(); });
    auto sending = std::async(std::launch::async, [&] {
        const auto big = Pattern(Ipc::kMaxPipeMessageSize, 5);
        return server.Send(big);  // nobody reads: blocks once the pipe is full
    });
    ASSERT_EQ(receiving.wait_for(200ms), std::future_status::timeout);
    ASSERT_EQ(sending.wait_for(10ms), std::future_status::timeout);
    const auto start = std::chrono::steady_clock::now();
    server.Disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_EQ(receiving.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(receiving.get().empty());
    ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(sending.get());
}

TEST_F(PipeChannelTest, ReconnectsAfterDisconnectWithAFreshBreaker)
{
    // Each side says when its side of a round is closed, and neither starts
    // the next round before the other has: an end word written after the
    // FIFO has been opened again, or a write end opened against the other
    // side's still-open old read end, would end the next round at once.
    int roundDone[2];
    int serverClosed[2];
    ASSERT_EQ(pipe(roundDone), 0);
    ASSERT_EQ(pipe(serverClosed), 0);
    const pid_t child = Spawn([&] {
        close(roundDone[0]);
        close(serverClosed[1]);
        Ipc::PipeClient client;
        for (int round = 0; round < 2; ++round) {
            if (!client.Connect(m_channel)) return 1;
            const auto message = client.Receive();
            if (message.empty() || !client.Send(message)) return 2;
            if (!client.Receive().empty()) return 3;  // the server's end word
            client.Disconnect();
            const char done = 1;
            if (write(roundDone[1], &done, 1) != 1) return 4;
            char closed = 0;
            if (read(serverClosed[0], &closed, 1) != 1) return 5;
        }
        return 0;
    });
    close(roundDone[1]);
    close(serverClosed[0]);
    Ipc::PipeServer server;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(server.Connect(m_channel));
        const auto message = Pattern(300, static_cast<uint8_t>(round));
        ASSERT_TRUE(server.Send(message));
        EXPECT_EQ(server.Receive(), message);
        server.Disconnect();
        char done = 0;
        ASSERT_EQ(read(roundDone[0], &done, 1), 1);
        const char closed = 1;
        ASSERT_EQ(write(serverClosed[1], &closed, 1), 1);
    }
    close(roundDone[0]);
    close(serverClosed[1]);
    EXPECT_EQ(Reap(child), 0);
}

// A peer that leaves has closed its read end by the time its end word
// arrives, even with a thread of its own still receiving: an endpoint that
// connects again at once then waits for the next peer instead of opening
// its write end against the departing one.
TEST_F(PipeChannelTest, EndWordComesAfterTheLeavingPeerStoppedReading)
{
    Ipc::PipeServer server;
    Ipc::PipeClient client;
    std::thread connector([&] { EXPECT_TRUE(client.Connect(m_channel)); });
    ASSERT_TRUE(server.Connect(m_channel));
    connector.join();
    std::thread reader([&] { EXPECT_TRUE(client.Receive().empty()); });
    std::thread leaving([&] { client.Disconnect(); });
    EXPECT_TRUE(server.Receive().empty());
    const int fd = open(FifoPath(m_channel, '2').c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) close(fd);
    EXPECT_EQ(fd, -1) << "the leaving peer still reads";
    EXPECT_EQ(error, ENXIO);
    leaving.join();
    reader.join();
}

// Whatever another user put at a channel's name (a link, a file, a FIFO
// of his) would keep the channel down for good: it is removed, never
// followed or used, and the channel comes up on a fresh FIFO of its own.
TEST_F(PipeChannelTest, PlantedPathsAreReplacedByAFreshFifoAndNeverFollowed)
{
    char dirTemplate[] = "/tmp/h5test_dir_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string target = std::string(dirTemplate) + "/victim";
    auto writeVictim = [&] {
        const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Pattern(10, 1)));
        close(fd);
    };
    auto victimIntact = [&] {
        const int fd = open(target.c_str(), O_RDONLY);
        auto content = ReadExactly(fd, 10);
        char extra;
        const bool atEnd = read(fd, &extra, 1) == 0;
        close(fd);
        return content == Pattern(10, 1) && atEnd;
    };
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;  // at the server's read FIFO
        bool client;
    };
    const Case cases[] = {
        {"symbolic link to a file", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
         false},
        {"symbolic link, client side", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
         true},
        {"regular file", [&](const std::string& p) {
             const int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0666);
             ASSERT_GE(fd, 0);
             close(fd);
         }, false},
        {"FIFO of another user", [&](const std::string& p) {
             ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
             ASSERT_EQ(chown(p.c_str(), kOtherUid, kOtherUid), 0);
         }, false},
        {"FIFO of another user, client side", [&](const std::string& p) {
             ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
             ASSERT_EQ(chown(p.c_str(), kOtherUid, kOtherUid), 0);
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeVictim();
        const std::string channel = UniqueChannel();
        // Each end opens its read FIFO first: "1" for the server, "2" for the client.
        const std::string planted = FifoPath(channel, c.client ? '2' : '1');
        c.plant(planted);
        StdoutLogCapture log;
        Ipc::PipeServer server;
        Ipc::PipeClient client;
        // The planted side first: it replaces the entry as it opens its
        // read end, then waits for its peer.
        auto first = std::async(std::launch::async, [&] { return c.client ? client.Connect(channel) : server.Connect(channel); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        struct stat now {};
        while (!(lstat(planted.c_str(), &now) == 0 && S_ISFIFO(now.st_mode) && now.st_uid == geteuid()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const bool second = c.client ? server.Connect(channel) : client.Connect(channel);
        if (!second) {
            // Releases the first side's wait for its peer.
            (c.client ? static_cast<Ipc::PipeEndpoint&>(client) : static_cast<Ipc::PipeEndpoint&>(server)).Disconnect();
        }
        ASSERT_TRUE(first.get());
        ASSERT_TRUE(second);
        ASSERT_TRUE(client.Send(Pattern(5, 3)));
        EXPECT_EQ(server.Receive(), Pattern(5, 3));
        EXPECT_TRUE(log.Contains("Removed \"" + planted + "\"")) << log.Text();
        EXPECT_TRUE(victimIntact());
        struct stat st {};
        ASSERT_EQ(lstat(planted.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        client.Disconnect();
        server.Disconnect();
        unlink(planted.c_str());
        unlink(FifoPath(channel, c.client ? '1' : '2').c_str());
    }
    {
        SCOPED_TRACE("a folder cannot be removed: refused, and left");
        const std::string channel = UniqueChannel();
        const std::string planted = FifoPath(channel, '1');
        ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
        StdoutLogCapture log;
        Ipc::PipeServer server;
        EXPECT_FALSE(server.Connect(channel));
        EXPECT_TRUE(log.Contains("Refusing pipe \"" + planted + "\"")) << log.Text();
        rmdir(planted.c_str());
    }
    unlink(target.c_str());
    rmdir(dirTemplate);
}

TEST_F(PipeChannelTest, RootClientHandsNewFifosToTheServerUser)
{
    // The daemon (root) reaches an agent that runs as a session user; the
    // client may come first and create both FIFOs. The agent is forked
    // before the client's thread exists (a child forked beside a running
    // thread can inherit a lock that thread held, and hang on it) and starts
    // once the client has made both FIFOs.
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const pid_t agent = Spawn([&] {
        close(go[1]);
        char word = 0;
        if (read(go[0], &word, 1) != 1) return 3;
        if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) return 1;
        Ipc::PipeServer server;
        if (!server.Connect(m_channel)) return 2;
        return EchoUntilEnd(server);
    });
    close(go[0]);
    UniqueFd goAgent(go[1]);
    Ipc::PipeClient client;
    auto connecting = std::async(std::launch::async, [&] { return client.Connect(m_channel, kOtherUid); });
    const auto fifoMade = [this](char digit) {
        struct stat st {};
        return lstat(FifoPath(m_channel, digit).c_str(), &st) == 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(fifoMade('1') && fifoMade('2')) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    const char word = 1;
    EXPECT_EQ(write(goAgent.Get(), &word, 1), 1);
    goAgent.Reset();
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(connecting.get());
    for (char digit : {'1', '2'}) {
        struct stat st {};
        ASSERT_EQ(lstat(FifoPath(m_channel, digit).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_uid, kOtherUid);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    const auto message = Pattern(1000, 4);
    ASSERT_TRUE(client.Send(message));
    EXPECT_EQ(client.Receive(), message);
    client.Disconnect();
    EXPECT_EQ(Reap(agent), 0);
}

TEST_F(PipeChannelTest, LeftoverFifoOfTheOwnerIsReusedAndNarrowed)
{
    ASSERT_EQ(mkfifo(FifoPath(m_channel, '1').c_str(), 0600), 0);
    ASSERT_EQ(chmod(FifoPath(m_channel, '1').c_str(), 0666), 0);
    bool created = true;
    EXPECT_TRUE(Ipc::CreatePipe(FifoPath(m_channel, '1'), created));
    EXPECT_FALSE(created);

    const pid_t child = Spawn([&] {
        Ipc::PipeClient client;
        if (!client.Connect(m_channel)) return 1;
        return EchoUntilEnd(client);
    });
    Ipc::PipeServer server;
    ASSERT_TRUE(server.Connect(m_channel));
    struct stat st {};
    ASSERT_EQ(lstat(FifoPath(m_channel, '1').c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto message = Pattern(10, 2);
    ASSERT_TRUE(server.Send(message));
    EXPECT_EQ(server.Receive(), message);
    server.Disconnect();
    EXPECT_EQ(Reap(child), 0);
}

TEST(PipeSendTest, RefusesEmptyAndOversizedMessagesWithoutWriting)
{
    Ipc::PipeClient client;
    const std::vector<uint8_t> tooBig(Ipc::kMaxPipeMessageSize + 1);
    EXPECT_FALSE(client.Send(nullptr, 0));
    EXPECT_FALSE(client.Send(tooBig));
}

TEST(PipeOpenCheck, DescriptorOfAnotherTypeOrOwnerIsRefusedAfterTheOpen)
{
    // The look at the path before the open refuses these already; what is
    // tried here is the check on the opened descriptor, which alone holds
    // when the path is swapped between that look and the open.
    char dirTemplate[] = "/tmp/h19test_dir_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string file = dir + "/file";
    const std::string ownFifo = dir + "/own";
    const std::string otherFifo = dir + "/other";
    UniqueFd fileFd(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(mkfifo(ownFifo.c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(otherFifo.c_str(), 0644), 0);
    ASSERT_EQ(chown(otherFifo.c_str(), kOtherUid, kOtherUid), 0);
    UniqueFd ownFd(open(ownFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    UniqueFd otherFd(open(otherFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fileFd.Get() >= 0 && dirFd.Get() >= 0 && ownFd.Get() >= 0 && otherFd.Get() >= 0);

    const struct Case {
        const char* name;
        int fd;
        uid_t expectedOwner;
        bool accepted;
    } cases[] = {
        {"regular file", fileFd.Get(), geteuid(), false},
        {"folder", dirFd.Get(), geteuid(), false},
        {"own FIFO where another user's is expected", ownFd.Get(), kOtherUid, false},
        {"another user's FIFO where ours is expected", otherFd.Get(), geteuid(), false},
        {"another user's FIFO, expected", otherFd.Get(), kOtherUid, true},
        {"own FIFO, expected", ownFd.Get(), geteuid(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StdoutLogCapture log;
        EXPECT_EQ(Ipc::CheckOpenedFifo(c.fd, "/tmp/vlm_ipc_pipe_x1", c.expectedOwner, "Connect"), c.accepted);
        EXPECT_EQ(log.Contains("Refusing pipe \"/tmp/vlm_ipc_pipe_x1\": wrong type or owner"), !c.accepted)
            << log.Text();
    }
    struct stat st {};
    ASSERT_EQ(fstat(ownFd.Get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "our own FIFO is narrowed";
    ASSERT_EQ(fstat(otherFd.Get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "another user's FIFO is not ours to change";

    unlink(file.c_str());
    unlink(ownFifo.c_str());
    unlink(otherFifo.c_str());
    rmdir(dirTemplate);
}
