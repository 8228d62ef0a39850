#include "session/handshake/SessionKeyExchange.h"

#include "common/Base64.h"
#include "tests/support/HexBytes.h"
#include "tests/support/ProgramRun.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Decode(const std::string& text) {
    std::vector<uint8_t> out;
    Base64Decode(text, out);
    return out;
}

std::vector<uint8_t> Secret(const SessionKeyExchange& kx) {
    const auto s = kx.GetSharedSecret();
    return {s.begin(), s.end()};
}

// Runs the Python peer against our public key; its lines as a map.
std::map<std::string, std::string> RunPythonPeer(const std::string& curve, const std::string& ourKey,
                                                 int& exitCode) {
    const ProgramResult r =
        RunProgram(VLM_PYTHON, {std::string(VLM_SUPPORT_DIR) + "/ecdh_peer.py", curve, ourKey}, ::testing::TempDir());
    exitCode = r.exitCode;
    std::map<std::string, std::string> fields;
    std::istringstream lines(r.out);
    std::string name;
    std::string value;
    while (lines >> name >> value) fields[name] = value;
    return fields;
}

}  // namespace

TEST(SessionKeyExchange, TwoPartiesDeriveTheSameSecret) {
    SessionKeyExchange a;
    SessionKeyExchange b;
    ASSERT_TRUE(a.GenerateKey());
    ASSERT_TRUE(b.GenerateKey());
    const std::string aKey = a.GetPublicKey();
    const std::string bKey = b.GetPublicKey();
    ASSERT_EQ(aKey.size(), 180u);
    EXPECT_EQ(aKey.substr(178), "--") << "dash padding";
    const auto point = Decode(aKey);
    ASSERT_EQ(point.size(), 133u);
    EXPECT_TRUE(point[0] == 6 || point[0] == 7);
    EXPECT_EQ(point[0] & 1, point.back() & 1) << "first byte tells Y's parity";

    ASSERT_TRUE(a.SetPeerPublicKey(bKey));
    ASSERT_TRUE(b.SetPeerPublicKey(aKey));
    ASSERT_TRUE(a.GenSharedSecret());
    ASSERT_TRUE(b.GenSharedSecret());
    EXPECT_EQ(a.GetSharedSecret().size(), 66u);
    EXPECT_EQ(Secret(a), Secret(b));

    SessionKeyExchange c;
    ASSERT_TRUE(c.GenerateKey());
    ASSERT_TRUE(c.SetPeerPublicKey(bKey));
    ASSERT_TRUE(c.GenSharedSecret());
    EXPECT_NE(Secret(c), Secret(b));
}

// The Python peer checks our hybrid bytes, offers its key in all three
// encodings and computes the secret on its side.
TEST(SessionKeyExchange, AgreesWithAnIndependentPeerInEveryEncoding) {
    SessionKeyExchange ours;
    ASSERT_TRUE(ours.GenerateKey());
    int exitCode = -1;
    auto peer = RunPythonPeer("secp521r1", ours.GetPublicKey(), exitCode);
    ASSERT_EQ(exitCode, 0);
    ASSERT_EQ(peer.count("secret"), 1u);
    const auto expected = FromHex(peer["secret"]);
    ASSERT_EQ(expected.size(), 66u);

    for (const char* form : {"hybrid", "uncompressed", "compressed"}) {
        ASSERT_TRUE(ours.SetPeerPublicKey(peer[form])) << form;
        ASSERT_TRUE(ours.GenSharedSecret()) << form;
        EXPECT_EQ(Secret(ours), expected) << form;
    }
    // A hybrid point whose first byte claims the wrong parity is refused.
    auto hybrid = Decode(peer["hybrid"]);
    hybrid[0] ^= 1;
    EXPECT_FALSE(ours.SetPeerPublicKey(Base64Encode(hybrid)));
}

// Both first bytes occur and both are read back: a decoder that only knew one
// parity, or a writer that got it backwards, fails here.
TEST(SessionKeyExchange, HybridKeysOfBothParitiesAreAccepted) {
    std::map<int, int> seen;
    SessionKeyExchange reader;
    ASSERT_TRUE(reader.GenerateKey());
    for (int i = 0; i < 64 && seen.size() < 2; ++i) {
        SessionKeyExchange kx;
        ASSERT_TRUE(kx.GenerateKey());
        const std::string key = kx.GetPublicKey();
        ++seen[Decode(key)[0]];
        EXPECT_TRUE(reader.SetPeerPublicKey(key));
    }
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.count(6) + seen.count(7), 2u);
}

TEST(SessionKeyExchange, RefusesPointsThatAreNotOnTheCurve) {
    SessionKeyExchange other;
    ASSERT_TRUE(other.GenerateKey());
    auto offCurve = Decode(other.GetPublicKey());
    offCurve.back() ^= 0x02;  // same parity, different Y

    SessionKeyExchange p256(NID_X9_62_prime256v1);
    ASSERT_TRUE(p256.GenerateKey());
    SessionKeyExchange p384(NID_secp384r1);
    ASSERT_TRUE(p384.GenerateKey());

    const std::vector<uint8_t> junk(133, 0x42);
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty text", ""},
        {"no Base64 characters", "***"},
        {"bytes that are no point", Base64Encode(junk)},
        {"Y changed", Base64Encode(offCurve)},
        {"point at infinity", Base64Encode(std::vector<uint8_t>{0x00})},
        {"point of P-256", p256.GetPublicKey()},
        {"point of P-384", p384.GetPublicKey()},
    };
    for (const Case& c : cases) {
        SessionKeyExchange kx;
        ASSERT_TRUE(kx.GenerateKey());
        // A good key first: a refused one must not leave it in use.
        ASSERT_TRUE(kx.SetPeerPublicKey(other.GetPublicKey()));
        EXPECT_FALSE(kx.SetPeerPublicKey(c.text)) << c.what;
        EXPECT_FALSE(kx.GenSharedSecret()) << c.what;
        EXPECT_TRUE(kx.GetSharedSecret().empty()) << c.what;
    }
}

TEST(SessionKeyExchange, MissingPiecesFail) {
    SessionKeyExchange empty;
    EXPECT_EQ(empty.GetPublicKey(), "");
    EXPECT_FALSE(empty.GenSharedSecret());

    SessionKeyExchange other;
    ASSERT_TRUE(other.GenerateKey());
    ASSERT_TRUE(empty.SetPeerPublicKey(other.GetPublicKey()));
    EXPECT_FALSE(empty.GenSharedSecret()) << "no key pair of its own";

    SessionKeyExchange noPeer;
    ASSERT_TRUE(noPeer.GenerateKey());
    EXPECT_FALSE(noPeer.GenSharedSecret());

    SessionKeyExchange badCurve(-5);
    EXPECT_FALSE(badCurve.GenerateKey());
    EXPECT_EQ(badCurve.GetPublicKey(), "");
}
