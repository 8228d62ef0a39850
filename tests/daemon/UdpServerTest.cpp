#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/UdpServer.h"
#include "tests/support/FakeServman.h"

using namespace std::chrono_literals;

namespace {

// SHA-256 of "abc" (FIPS 180-2 example), the form a viewer's query carries.
const std::string kAbcHash = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

std::string Query(const std::string& hash) {
    return "<query><cmd>tcp_p2p_discovery</cmd><shuid>" + hash + "</shuid></query>";
}

class UdpSocket {
public:
    UdpSocket() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~UdpSocket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool Bind(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        return ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    void SendTo(uint16_t port, const std::string& data) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // The next datagram, or nothing after the time-out.
    std::optional<std::string> Receive(std::chrono::milliseconds timeout = 5s) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return std::nullopt;
        }
        char b[8192];
        const ssize_t n = ::recv(m_fd, b, sizeof(b), 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(b, static_cast<size_t>(n)));
    }

private:
    int m_fd;
};

std::string Answer(const std::string& hash, int port) {
    return "<response><shuid>" + hash + "</shuid><ip>0.0.0.0</ip><port>" + std::to_string(port) +
           "</port></response>";
}

std::unique_ptr<UdpServer> StartServer(FakeServman& servman, const std::string& id = "abc") {
    auto server = std::make_unique<UdpServer>(servman, [id] { return id; });
    return server;
}

}  // namespace

TEST(UdpServer, HashIsUpperCaseHexOfTheServerUniqueId) {
    EXPECT_EQ(UdpServer::ServerHash("abc"), kAbcHash);
}

TEST(UdpServer, AnswersEachQueryToItsOwnSender) {
    FakeServman servman;
    servman.SetDirectPort(5950);
    auto server = StartServer(servman);
    ASSERT_TRUE(server->IsRunning());
    ASSERT_GE(server->GetPort(), UdpServer::kFirstPort);
    ASSERT_LT(server->GetPort(), UdpServer::kFirstPort + UdpServer::kPortCount);

    // Two viewers ask at the same moment; each must get its own answer.
    UdpSocket a, b;
    a.SendTo(server->GetPort(), Query(kAbcHash));
    b.SendTo(server->GetPort(), "garbage before " + Query(kAbcHash) + " and after");
    EXPECT_EQ(a.Receive(), Answer(kAbcHash, 5950));
    EXPECT_EQ(b.Receive(), Answer(kAbcHash, 5950));
    EXPECT_EQ(servman.DirectSpawns(), 2);
}

// Nothing is answered and no TCP server started for what is not a query for
// this computer; an empty datagram does not end discovery either.
TEST(UdpServer, IgnoresWhatIsNotItsQuery) {
    FakeServman servman;
    auto server = StartServer(servman);
    ASSERT_TRUE(server->IsRunning());

    std::string lower = kAbcHash;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::vector<std::string> refused = {
        "",                                                                // empty datagram
        Query(lower),                                                      // own hash in lower case
        Query(kAbcHash.substr(1)),                                         // one digit short
        Query(kAbcHash + "0"),                                             // one digit more
        Query(std::string(64, '0')),                                       // another computer
        "<query><cmd>tcp_p2p_discovery</cmd><shuid>" + kAbcHash,           // no closing tag
        "<query><cmd>other</cmd><shuid>" + kAbcHash + "</shuid></query>",  // another command
        "</shuid>" + std::string("<query><cmd>tcp_p2p_discovery</cmd><shuid>") + kAbcHash,  // end before start
    };
    UdpSocket viewer;
    for (const auto& d : refused) {
        viewer.SendTo(server->GetPort(), d);
    }
    // A good query after them: its answer is the only one.
    viewer.SendTo(server->GetPort(), Query(kAbcHash));
    EXPECT_EQ(viewer.Receive(), Answer(kAbcHash, 5948));
    EXPECT_EQ(viewer.Receive(300ms), std::nullopt);
    EXPECT_EQ(servman.DirectSpawns(), 1);
    EXPECT_TRUE(server->IsRunning());
}

TEST(UdpServer, OnlyTheWholeHashNamesThisComputer) {
    // The comparison itself, without sockets: a query that holds only part
    // of the hash, at either end, or none of it, names nobody.
    std::string lower = kAbcHash;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const struct Case {
        const char* what;
        std::string query;
        bool ours;
    } cases[] = {
        {"own hash", Query(kAbcHash), true},
        {"own hash, text around the query", "junk" + Query(kAbcHash) + "junk", true},
        {"last digit missing", Query(kAbcHash.substr(0, 63)), false},
        {"first digit missing", Query(kAbcHash.substr(1)), false},
        {"first half only", Query(kAbcHash.substr(0, 32)), false},
        {"empty hash", Query(""), false},
        {"one digit more", Query(kAbcHash + "0"), false},
        {"one digit changed at the end", Query(kAbcHash.substr(0, 63) + "A"), false},
        {"lower case", Query(lower), false},
        {"no closing tag", "<query><cmd>tcp_p2p_discovery</cmd><shuid>" + kAbcHash, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UdpServer::IsQueryFor(c.query, "abc"), c.ours);
    }
    // Without an id nothing is ours, not even the hash of the empty text.
    EXPECT_FALSE(UdpServer::IsQueryFor(Query(UdpServer::ServerHash("")), ""));
    EXPECT_FALSE(UdpServer::IsQueryFor(Query(""), ""));
}

TEST(UdpServer, NoAnswerWithoutATcpServerOrAnId) {
    {
        FakeServman servman;
        servman.SetDirectPort(-1);
        auto server = StartServer(servman);
        UdpSocket viewer;
        viewer.SendTo(server->GetPort(), Query(kAbcHash));
        EXPECT_TRUE(servman.WaitForDirectSpawns(1));
        EXPECT_EQ(viewer.Receive(300ms), std::nullopt);
    }
    {
        // Without a configuration the id is empty, which matches nobody.
        FakeServman servman;
        auto server = StartServer(servman, "");
        UdpSocket viewer;
        viewer.SendTo(server->GetPort(), Query(UdpServer::ServerHash("")));
        EXPECT_EQ(viewer.Receive(300ms), std::nullopt);
        EXPECT_EQ(servman.DirectSpawns(), 0);
    }
}

// The server takes the first free port of the range: hold the first one we
// can get and it must move past it; hold all and it must not run.
TEST(UdpServer, TakesTheFirstFreePortOfTheRange) {
    std::vector<std::unique_ptr<UdpSocket>> held;
    uint16_t firstHeld = 0;
    for (uint16_t p = UdpServer::kFirstPort; p < UdpServer::kFirstPort + UdpServer::kPortCount; ++p) {
        auto s = std::make_unique<UdpSocket>();
        if (s->Bind(p)) {
            firstHeld = p;
            held.push_back(std::move(s));
            break;
        }
    }
    ASSERT_NE(firstHeld, 0) << "every discovery port is taken by someone else";
    {
        FakeServman servman;
        auto server = StartServer(servman);
        EXPECT_GT(server->GetPort(), firstHeld);
        EXPECT_LT(server->GetPort(), UdpServer::kFirstPort + UdpServer::kPortCount);
    }

    for (uint16_t p = firstHeld + 1; p < UdpServer::kFirstPort + UdpServer::kPortCount; ++p) {
        auto s = std::make_unique<UdpSocket>();
        if (s->Bind(p)) {
            held.push_back(std::move(s));
        }
    }
    FakeServman servman;
    auto server = StartServer(servman);
    EXPECT_FALSE(server->IsRunning());
    EXPECT_EQ(server->GetPort(), 0);

    // Once a port is free again, a new server takes it.
    const uint16_t freed = firstHeld;
    held.erase(held.begin());
    auto again = StartServer(servman);
    EXPECT_TRUE(again->IsRunning());
    EXPECT_EQ(again->GetPort(), freed);
}

TEST(UdpServer, StopsPromptly) {
    FakeServman servman;
    auto server = StartServer(servman);
    ASSERT_TRUE(server->IsRunning());
    const auto start = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}
