#include "session/PacketFactory.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "session/ChunkQueue.h"
#include "session/SessionsMap.h"
#include "session/PacketBase.h"
#include "session/Session.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ViewerFrames.h"

namespace {

// Every type the daemon receives from a viewer.
const std::vector<PacketType> kReceivedTypes = {
    0x1,        0x2,        0x3,        0x4,        0x5,        0x6,        0x7,        0x8,
    0x9,        0x10,       0x11,       0x12,       0x20,       0x21,       0x22,       0x51,
    0x54,       0x55,       0x58,       0x66,       0x100,      0x102,      0x103,      0x104,
    0x110,      0x112,      0x113,      0x140,      0x141,      0x8001,     0x8002,     0x80000001,
    0x80000002, 0x80000003, 0x80000004, 0x80000011, 0x81000000, 0x82000002, 0x82000003,
};

class PacketFactoryTest : public ::testing::Test {
protected:
    // Runs one frame through the factory the way the reader does.
    std::unique_ptr<IPacket> Receive(uint32_t type, uint32_t sequence, PacketType expected,
                                     std::string_view payload = "<HELLO/>") {
        const auto encoded = EncodeViewerPacket(type, sequence, payload);
        return CreatePacket(session, encoded, expected);
    }

    ChunkQueue queue;
    SessionsMap sessions;
    Session session{queue, sessions, [] { return 0; }};
};

TEST_F(PacketFactoryTest, TableKnowsEveryReceivedTypeAndNothingElse) {
    ASSERT_EQ(kReceivedTypes.size(), 39u);
    for (PacketType type : kReceivedTypes) {
        auto packet = MakePacket(session, type, {1, 2, 3});
        ASSERT_NE(packet, nullptr) << std::hex << type;
        EXPECT_EQ(packet->GetType(), type);
    }
    // Types the daemon only sends, neighbours of real ones, and "any".
    for (PacketType type : {0x0u, 0x53u, 0x59u, 0x5Bu, 0x5Eu, 0x65u, 0x111u, 0x101u, 0x80000000u, 0x80000005u,
                            0x82000001u, 0xFFFFFFFFu}) {
        EXPECT_EQ(MakePacket(session, type, {}), nullptr) << std::hex << type;
    }
}

TEST_F(PacketFactoryTest, PacketKeepsItsPayloadAndSession) {
    auto packet = Receive(0x80000001, 0, PT_HELLO, "HELLO there");
    ASSERT_NE(packet, nullptr);
    auto* base = dynamic_cast<PacketBase*>(packet.get());
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->PayloadText(), "HELLO there");
    EXPECT_EQ(base->PayloadSize(), 11u);
    EXPECT_EQ(&base->GetSession(), &session);
}

TEST_F(PacketFactoryTest, UnexpectedTypeIsRefusedBeforeItIsReadAndSequenceStays) {
    LogCapture log;
    EXPECT_EQ(Receive(0x80000001, 0, PT_AUTH_STAGE1), nullptr);
    EXPECT_TRUE(log.Contains("Unknown packet received (type: 0XFFFFFFFF) -> ignored."));
    // The refused frame consumed no sequence number.
    auto packet = Receive(0x80000002, 0, PT_AUTH_STAGE1);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->GetType(), PT_AUTH_STAGE1);
}

TEST_F(PacketFactoryTest, AnyTypeStillIgnoresTypesTheDaemonOnlySends) {
    LogCapture log;
    EXPECT_EQ(Receive(0x53, 0, PT_ANY), nullptr);
    EXPECT_TRUE(log.Contains("Unknown packet received (type: 0X00000053) -> ignored."));
    // It was decoded, so the next packet carries the next number.
    auto packet = Receive(0x9, 1, PT_ANY, "");
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->GetType(), 0x9u);
}

TEST_F(PacketFactoryTest, BrokenFramesGiveNoPacket) {
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
    };
    auto good = EncodeViewerPacket(0x80000001, 0, std::string_view("HELLO"));
    auto badChecksum = good;
    badChecksum[36] ^= 0x01;
    auto badDigest = good;
    badDigest[40] ^= 0x01;
    auto shortBody = good;
    shortBody.pop_back();
    const std::vector<Case> cases = {
        {"empty", {}},
        {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 39)},
        {"header checksum", badChecksum},
        {"payload digest", badDigest},
        {"payload cut short", shortBody},
        {"wrong sequence", EncodeViewerPacket(0x80000001, 5, std::string_view("HELLO"))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CreatePacket(session, c.frame, PT_HELLO), nullptr) << c.name;
    }
    // None of them moved the receive sequence.
    EXPECT_NE(CreatePacket(session, good, PT_HELLO), nullptr);
}

TEST(DeriveSessionKeyTest, LowModesGiveUpperCaseHexMd5AndHighModesPbkdf2) {
    // Computed here with OpenSSL directly, apart from the daemon's helpers.
    std::array<uint8_t, 16> md5{};
    unsigned int n = 0;
    const std::string text = "abc:def:ghi";
    EVP_Digest(text.data(), text.size(), md5.data(), &n, EVP_md5(), nullptr);
    std::string hex;
    for (uint8_t b : md5) {
        char buf[3];
        std::snprintf(buf, sizeof(buf), "%02X", b);
        hex += buf;
    }
    for (int32_t mode : {0, 1, -1}) {
        const auto key = DeriveSessionKey(mode, "abc", "def", "ghi");
        EXPECT_EQ(std::string(key.begin(), key.end()), hex) << "mode " << mode;
    }

    std::vector<uint8_t> expected(256);
    const std::string password = "def:ghi";
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                reinterpret_cast<const unsigned char*>("abc"), 3, 1024, EVP_sha256(),
                                static_cast<int>(expected.size()), expected.data()),
              1);
    for (int32_t mode : {2, 3}) {
        EXPECT_EQ(DeriveSessionKey(mode, "abc", "def", "ghi"), expected) << "mode " << mode;
    }
}

}  // namespace
