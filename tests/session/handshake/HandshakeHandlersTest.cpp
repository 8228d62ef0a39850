// What the handshake handlers decide on a real Session, seen from the keys,
// ciphers and counters they leave behind: the session mode and the
// ready-session limit of AuthStage1, the keys its answer hands out, the
// settings AuthStage2 takes, the ciphers SessionStart installs and its count
// of password attempts. The viewer's side is computed here with OpenSSL and
// the string cipher, as a viewer would.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "common/PacketElements.h"
#include "common/StreamCipher.h"
#include "common/StringCipher.h"
#include "common/TextUtils.h"
#include "session/ChunkQueue.h"
#include "config/ConfigManager.h"
#include "session/handshake/LoginChecks.h"
#include "session/handshake/ServerIdentity.h"
#include "session/SessionsMap.h"
#include "session/PacketBase.h"
#include "session/codec/PacketDecoder.h"
#include "session/PacketFactory.h"
#include "session/Session.h"
#include "session/handshake/SessionKeyExchange.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PacketRun.h"

namespace {

constexpr char kServerPassword[] = "test-password";
// The payloads built here do not carry the account name. It enters only the digests and keys, so
// it must equal the name the daemon uses or nothing will match.
constexpr char kAccount[] = "Administrator";

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Keeps the encoded packets the session queues, without their length words.
class FrameQueue : public ChunkQueue {
public:
    // Only collects bytes. A push need not be a whole packet, because TakeFrames finds the borders
    // from the length words. Both methods take the mutex, so the buffer cannot change while it is
    // being split.
    void Push(const uint8_t* data, size_t size) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.insert(m_bytes.end(), data, data + size);
    }
    // Splits the collected bytes at their length words, which are big-endian, unlike the packet
    // type inside. For 00 00 00 2D the frame is the next 45 bytes and pos moves on by 49. An
    // unfinished packet at the end stays in the buffer for the next call.
    std::vector<Bytes> TakeFrames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Bytes> frames;
        size_t pos = 0;
        while (m_bytes.size() - pos >= 4) {
            const uint32_t n = (uint32_t{m_bytes[pos]} << 24) | (uint32_t{m_bytes[pos + 1]} << 16) |
                               (uint32_t{m_bytes[pos + 2]} << 8) | uint32_t{m_bytes[pos + 3]};
            // Because of this check pos never passes the end of the buffer, so the unsigned
            // subtraction in the loop condition cannot wrap.
            if (m_bytes.size() - pos - 4 < n) break;
            frames.emplace_back(m_bytes.begin() + static_cast<long>(pos + 4),
                                m_bytes.begin() + static_cast<long>(pos + 4 + n));
            pos += 4 + n;
        }
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<long>(pos));
        return frames;
    }

private:
    std::mutex m_mutex;
    Bytes m_bytes;
};

// Calls OpenSSL directly, as do the SHA-256, HMAC and PBKDF2 helpers below, so these steps of an
// expected value do not come from the daemon's code. The result is raw bytes, and UpperHex makes
// the text form.
Bytes Md5Of(std::span<const uint8_t> data) {
    Bytes out(16);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
}

Bytes Sha256Of(std::span<const uint8_t> data) {
    Bytes out(32);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

Bytes HmacOf(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    Bytes out(32);
    unsigned n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
    return out;
}

// A round count below 1 is raised to 1, the least PBKDF2 allows.
Bytes Pbkdf2Of(std::span<const uint8_t> password, std::span<const uint8_t> salt, int rounds, size_t length) {
    Bytes out(length);
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()), salt.data(),
                      static_cast<int>(salt.size()), rounds < 1 ? 1 : rounds, EVP_sha256(), static_cast<int>(length),
                      out.data());
    return out;
}

// Capitals are required: the daemon compares the hex digits of an answer with their case.
std::string UpperHex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The published RC4, once over the data.
Bytes Rc4Of(std::string_view key, std::span<const uint8_t> data) {
    // The key must not be empty, since its length is used as a divisor below. The first loop fills
    // the table, the second mixes the key into it.
    std::array<uint8_t, 256> s{};
    for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        // Without the cast a key byte above 127 could count as negative where char is signed, and
        // j would become a wrong or negative index.
        j = (j + s[i] + static_cast<uint8_t>(key[i % key.size()])) % 256;
        std::swap(s[i], s[j]);
    }
    Bytes out(data.begin(), data.end());
    // Each byte is XORed with the key stream, so the same call enciphers and deciphers.
    for (size_t k = 0, i = 0, j = 0; k < out.size(); ++k) {
        i = (i + 1) % 256;
        j = (j + s[i]) % 256;
        std::swap(s[i], s[j]);
        out[k] ^= s[(s[i] + s[j]) % 256];
    }
    return out;
}

// A missing element fails the test by name but does not stop it, so the caller goes on with the
// value as it stands.
std::string Element(std::string_view text, std::string_view name) {
    std::string value;
    EXPECT_TRUE(GetElementValue(text, name, value)) << name;
    return value;
}

// The handshake's text ciphers: mode 0 up to answer mode 1, mode 1 beyond.
std::string Seal(int32_t answerMode, const Bytes& key, std::string_view text) {
    StringCipher cipher(key, answerMode > 1 ? 1 : 0);
    cipher.Encrypt(text);
    return cipher.GetEncryptedBase64();
}

// Returns nothing when the text does not decipher, so callers assert that there is a value before
// they read it.
std::optional<std::string> Open(int32_t answerMode, const Bytes& key, std::string_view text) {
    StringCipher cipher(key, answerMode > 1 ? 1 : 0);
    if (!cipher.DecryptBase64(text)) return std::nullopt;
    return cipher.GetDecryptedText();
}

// A salt text "<Base64>:<n>" split into its bytes and number.
std::pair<Bytes, uint32_t> SplitSalt(const std::string& salt) {
    // The text must hold a colon and a number after it. "AQID:7" gives the bytes 1, 2, 3 and the
    // number 7.
    const size_t colon = salt.find(':');
    Bytes bytes;
    Base64Decode(std::string_view(salt).substr(0, colon), bytes);
    return {bytes, static_cast<uint32_t>(std::stoul(salt.substr(colon + 1)))};
}

// Whether a frame deciphers under the stream cipher made from the key
// material with a key of keyLength bytes, and if so the packet type inside.
std::optional<uint32_t> DecipherType(const Bytes& frame, const Bytes& material, size_t keyLength) {
    // The first quarter of the material makes the IV through MD5, and the rest makes the key
    // through SHA-256. For 256 bytes that is 64 and 192.
    const size_t quarter = material.size() / 4;
    const Bytes iv = Md5Of(std::span<const uint8_t>(material.data(), quarter));
    const Bytes key = Sha256Of(std::span<const uint8_t>(material.data() + quarter, material.size() - quarter));
    // The digest always has 32 bytes. keyLength says how many of them the cipher uses, which is
    // how the tests tell 16, 24 and 32 apart.
    StreamCipher cipher(iv.data(), key.data(), keyLength, true);
    Bytes plain(frame.size());
    size_t n = 0;
    // Fewer than four bytes cannot hold a type. The length is tested after the deciphering because
    // n is set by it.
    if (!cipher.DecryptData(frame.data(), frame.size(), plain.data(), plain.size(), n) || n < 4) return std::nullopt;
    return uint32_t{plain[0]} | uint32_t{plain[1]} << 8 | uint32_t{plain[2]} << 16 | uint32_t{plain[3]} << 24;
}

// Fills the material from a seed in steps of 13, wrapping at 256: seed 1 gives 1, 14, 27.
// Different seeds give the two directions different material, so mixing them up would show.
Bytes Pattern(uint8_t seed) {
    Bytes b(Session::kKeyMaterialSize);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

using Outcome = PacketOutcome;

// Tests that make their own session call this one as ::Run, since the fixture's member of the same
// name hides it.
Outcome Run(Session& session, PacketType type, std::string_view payload, PacketType expectedBefore) {
    return RunPacket(session, type, payload, expectedBefore);
}

// The next packet the session sends carries the tag of `key`.
void ExpectSentWithTagOf(Session& session, FrameQueue& queue, const Bytes& key) {
    // Throws away what was queued before, so that the one frame expected below is the keep-alive.
    queue.TakeFrames();
    session.SendPacket(PT_KEEPALIVE, "<OK/>");
    const auto frames = queue.TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    Bytes frame = frames[0];
    // The tag is a 32-byte HMAC-SHA-256 at offsets 40 to 71, right after a 40-byte header, so a
    // tagged frame has at least 72 bytes.
    ASSERT_GE(frame.size(), 72u);
    const Bytes tag(frame.begin() + 40, frame.begin() + 72);
    // The tag was computed with its own field set to zero, so the field is cleared again before
    // the HMAC is repeated. The copy above has to be taken first.
    std::fill(frame.begin() + 40, frame.begin() + 72, 0);
    EXPECT_EQ(HmacOf(key, frame), tag);
}

class HandshakeHandlersTest : public ::testing::Test {
protected:
    // The server password and the configuration live in singletons shared by the whole test
    // program. The configuration is saved here because several tests change its authentication
    // method.
    void SetUp() override {
        ServerIdentity::GetInstance().SetServerPassword(kServerPassword);
        m_savedConfig = ConfigManager::GetInstance().GetConfig();
    }
    void TearDown() override {
        ServerIdentity::GetInstance().SetServerPassword("");
        // GetConfig returns a reference, so this assignment puts the old settings back in place
        // for the tests that follow.
        ConfigManager::GetInstance().GetConfig() = m_savedConfig;
    }

    Outcome Run(PacketType type, std::string_view payload, PacketType expectedBefore) {
        return ::Run(session, type, payload, expectedBefore);
    }

    // Hello, then the viewer's AuthStage1: a Legacy answer (answer mode 0) or
    // an Enhanced II one (answer mode 2) and a session request naming mode.
    Outcome Authenticate(int32_t answerMode, std::string_view mode) {
        // Hello has to come first, since it makes the challenge and the salt that the answer is
        // computed from. Starting with it also lets a test authenticate several times on one
        // session.
        EXPECT_TRUE(Run(PT_HELLO, "HELLO", PT_HELLO).result);
        const std::string challenge = session.GetChallenge();
        std::string answer;
        std::string password = kServerPassword;
        if (answerMode <= 1) {
            const std::string text = challenge + ":" + kAccount + ":" + kServerPassword;
            // The Legacy answer is the MD5 of challenge, account and password joined by colons,
            // written as 32 hex digits.
            answer = UpperHex(Md5Of(ToBytes(text)));
        } else {
            // The Enhanced II answer first stretches the server password with the salt from Hello.
            // The number in the salt is added to 20000 to give the rounds, so a salt ending in 7
            // means 20007.
            const auto [saltBytes, number] = SplitSalt(session.GetHelloSalt());
            const Bytes derived =
                Pbkdf2Of(ToBytes(kServerPassword), saltBytes, static_cast<int>(number + 20000), 32);
            // From here on the password is 32 raw bytes, not text. Both the answer and the request
            // key below use it in that form.
            password.assign(derived.begin(), derived.end());
            answer = UpperHex(HmacOf(ToBytes(std::string(kAccount) + ":" + password), ToBytes(challenge)));
        }
        // The request is enciphered with a key made from the challenge, because the viewer has no
        // session id at this point. Later steps use the id in its place.
        const Bytes requestKey = DeriveSessionKey(answerMode, challenge, kAccount, password);
        const std::string payload = "<ANSWER>" + Base64Encode(answer) + "</ANSWER><ANSWER_MODE>" +
                                    std::to_string(answerMode) + "</ANSWER_MODE><SESSION_REQ>" +
                                    Seal(answerMode, requestKey, "<MODE>" + std::string(mode) + "</MODE>") +
                                    "</SESSION_REQ>";
        return Run(PT_AUTH_STAGE1, payload, PT_AUTH_STAGE1);
    }

    // Session state as a successful AuthStage1 in answer mode 0 leaves it.
    void PretendAuthenticated() {
        // Sets what the AuthStage2 keys are derived from: answer mode, session id, account and
        // password. Any fixed id will do, as long as Stage2 reads it back from the session.
        session.SetAnswerMode(0);
        session.SetSessionId(std::string(64, '7'));
        session.SetAccountName(kAccount);
        session.SetAccountPassword(kServerPassword);
    }

    // An AuthStage2 payload carrying a base key and, when given, settings.
    std::string Stage2(const std::string& base, std::optional<std::string> params) {
        // The keys form a chain. The session id gives the key that seals the base, and the base
        // gives the key that seals the settings. Settings sealed for another base would not
        // decipher.
        const Bytes sessionKey = DeriveSessionKey(0, session.GetSessionId(), kAccount, kServerPassword);
        std::string payload = "<SESSION>" + Seal(0, sessionKey, base) + "</SESSION>";
        // No settings means that the element is left out, not sent empty.
        if (params) {
            const Bytes paramsKey = DeriveSessionKey(0, base, kAccount, kServerPassword);
            payload += "<PARAMS>" + Seal(0, paramsKey, *params) + "</PARAMS>";
        }
        return payload;
    }

    ConfigData m_savedConfig;
    // The session reads this through its callback, so a test can change the number of ready
    // sessions between two packets.
    int ready = 0;
    FrameQueue queue;
    SessionsMap sessions;
    // Declared last because it is built with the queue and the map above, and has to be destroyed
    // before them.
    Session session{queue, sessions, [this] { return ready; }};
};

// The rows share one session. Each starts again from Hello, which works after an accepted login as
// well as after a refused one.
TEST_F(HandshakeHandlersTest, SessionRequestChoosesTheModeByExactNameAndHandsOutTheSessionKey) {
    struct Case {
        const char* mode;
        const char* reply;  // nullptr: the session answer
        uint32_t sessionMode;
    };
    const Case cases[] = {
        {"ftp", nullptr, 1},
        {"FTP", nullptr, 0},
        {"chat", nullptr, 5},
        {"usermanager", "<FAILED/><SESSION_MODE_NOT_ALLOWED/>", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        LogCapture log;
        const Outcome out = Authenticate(0, c.mode);
        // A challenge serves for one answer, and is gone whether the session request was granted
        // or not.
        EXPECT_TRUE(session.GetChallenge().empty());
        // The mode is recorded before the right to it is judged, so the refused user manager still
        // leaves 3 here.
        EXPECT_EQ(session.GetStatistics().GetSessionMode(), c.sessionMode);
        if (c.reply != nullptr) {
            EXPECT_FALSE(out.result);
            EXPECT_EQ(out.reply, c.reply);
            EXPECT_EQ(out.next, PT_HELLO);
            EXPECT_TRUE(log.Contains("LOGIN - Step 2a: Failed to validate session type."));
            continue;
        }
        ASSERT_TRUE(out.result);
        EXPECT_EQ(out.next, PT_AUTH_STAGE2);
        const std::string id = Element(out.reply, "id");
        EXPECT_EQ(id, session.GetSessionId());
        EXPECT_EQ(id.size(), 64u);
        EXPECT_EQ(out.reply.rfind("<response><validated/><id>" + id + "</id><version>7.00.32</version>"
                                  "<proto_version>7.00.32</proto_version><service>1</service><session>",
                                  0),
                  0u);
        // The viewer recovers the base and derives the daemon's key from it.
        const auto base = Open(0, DeriveSessionKey(0, id, kAccount, kServerPassword), Element(out.reply, "session"));
        ASSERT_TRUE(base.has_value());
        ASSERT_EQ(base->size(), 256u);
        // The base is ciphered once with RC4, keyed by account and password joined by a colon. The
        // result is the material for the packets the daemon sends.
        const Bytes material = Rc4Of(std::string(kAccount) + ":" + kServerPassword, ToBytes(*base));
        EXPECT_EQ(session.GetEncoderKeyMaterial(), material);
        // The session parameters are sealed with the new material itself, so a viewer can read
        // them only after it has recovered the base.
        const auto inner = Open(0, material, Element(out.reply, "sessioninfo"));
        ASSERT_TRUE(inner.has_value());
        EXPECT_EQ(inner->rfind("<b>", 0), 0u);
        EXPECT_NE(inner->find("<manage_users value=\"False\"/><aes_supported>true</aes_supported>"),
                  std::string::npos);
    }
}

TEST_F(HandshakeHandlersTest, OneReadySessionIsAdmittedTwoAreTooMany) {
    // The count comes from the session's callback. The answer itself is right in both halves of
    // the test, so the limit alone decides.
    ready = 2;
    {
        LogCapture log;
        const Outcome out = Authenticate(0, "ftp");
        EXPECT_FALSE(out.result);
        EXPECT_EQ(out.reply, "<FAILED/><TOO_MANY_SESSIONS/>");
        EXPECT_EQ(out.next, PT_HELLO);
        EXPECT_TRUE(log.Contains("LOGIN - Step 2a: Only one active session allowed"));
        EXPECT_FALSE(session.IsInitialized()) << "a refused session never binds to the desktop";
    }
    ready = 1;
    const Outcome out = Authenticate(0, "ftp");
    // The same session is let in once the count has dropped to 1, so an earlier refusal has no
    // lasting effect.
    EXPECT_TRUE(out.result);
    EXPECT_EQ(out.next, PT_AUTH_STAGE2);
    EXPECT_TRUE(session.IsInitialized());
}

// Enhanced II: the session keys come from the derived password, never the
// server password itself, and the packet tags of each direction from the
// send salt the answer gave for it.
TEST_F(HandshakeHandlersTest, EnhancedTwoAnswerKeysTheSessionAndTheTagsFromItsSalts) {
    const Outcome out = Authenticate(2, "ftp");
    ASSERT_TRUE(out.result) << out.reply;
    const auto [helloSalt, helloNumber] = SplitSalt(session.GetHelloSalt());
    const Bytes derived = Pbkdf2Of(ToBytes(kServerPassword), helloSalt, static_cast<int>(helloNumber + 20000), 32);
    // After an Enhanced II login the session keeps the derived bytes as its account password, so
    // later keys follow from them.
    EXPECT_EQ(session.GetAccountPassword(), std::string(derived.begin(), derived.end()));

    const std::string id = Element(out.reply, "id");
    const std::string password(derived.begin(), derived.end());
    const auto base = Open(2, DeriveSessionKey(2, id, kAccount, password), Element(out.reply, "session"));
    ASSERT_TRUE(base.has_value());
    const Bytes material =
        Pbkdf2Of(ToBytes(std::string(kAccount) + ":" + password), ToBytes(*base), 4096, 256);
    // In this mode the material comes from PBKDF2 with 4096 rounds and the base as the salt, where
    // answer mode 0 uses RC4.
    EXPECT_EQ(session.GetEncoderKeyMaterial(), material);
    const auto inner = Open(2, material, Element(out.reply, "sessioninfo"));
    ASSERT_TRUE(inner.has_value());
    // The answer names the public key of both exchanges, one for each direction. The names in the
    // elements have to match the session's own keys, or the two sides would compute different
    // secrets.
    EXPECT_EQ(Element(*inner, "agent_enc_key_dhkx_agent_pk"), session.GetAgentPublicKey());
    EXPECT_EQ(Element(*inner, "viewer_enc_key_dhkx_agent_pk"), session.GetViewerPublicKey());
    EXPECT_EQ(Element(*inner, "agent_enc_key_deriv_rounds"), std::to_string(session.GetAgentKeyRounds()));

    // Puts the tag keys of both directions into force, so it has to run before either of them is
    // checked.
    session.ApplyAuthenticationKeys();
    // The vss salt belongs to the packets the daemon receives and the ass salt to those it sends.
    // Both keys stretch the server password itself, not the derived one, with 20000 plus the
    // salt's own number as rounds.
    const auto [viewerSalt, viewerNumber] = SplitSalt(Element(*inner, "vss"));
    EXPECT_EQ(session.GetReceiveHmacKey(),
              Pbkdf2Of(ToBytes(kServerPassword), viewerSalt, static_cast<int>(viewerNumber + 20000), 32));

    const auto [agentSalt, agentNumber] = SplitSalt(Element(*inner, "ass"));
    ExpectSentWithTagOf(session, queue,
                        Pbkdf2Of(ToBytes(kServerPassword), agentSalt, static_cast<int>(agentNumber + 20000), 32));
}

// A failed answer still leaves tag keys behind: in answer mode 2 those of
// the server password with zero salts, otherwise those of nothing at all.
TEST_F(HandshakeHandlersTest, FailedAnswerLeavesTheTagKeysOfItsAnswerMode) {
    // Stands in for a salt of 64 zero bytes with the number 0, so the rounds come to exactly
    // 20000. In answer mode 0 password and salt are both empty and one round is made.
    const Bytes zeros(64, 0);
    struct Case {
        const char* mode;
        Bytes key;
    };
    const Case cases[] = {
        {"2", Pbkdf2Of(ToBytes(kServerPassword), zeros, 20000, 32)},
        {"0", Pbkdf2Of({}, {}, 1, 32)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        FrameQueue q;
        // A new session for each row, since the tag keys are state that stays behind, with its own
        // queue so that the frames do not mix.
        Session fresh(q, sessions, [] { return 0; });
        EXPECT_TRUE(::Run(fresh, PT_HELLO, "HELLO", PT_HELLO).result);
        // 64 characters is the length of an Enhanced digest, so the answer is not turned away for
        // having an unknown length.
        const std::string wrong = Base64Encode(std::string(64, 'A'));
        const Outcome out = ::Run(fresh, PT_AUTH_STAGE1,
                                  "<ANSWER>" + wrong + "</ANSWER><ANSWER_MODE>" + c.mode + "</ANSWER_MODE>",
                                  PT_AUTH_STAGE1);
        EXPECT_EQ(out.reply, "<FAILED/><AUTH_FAILURE/>");
        EXPECT_EQ(out.next, PT_HELLO);
        EXPECT_TRUE(fresh.GetChallenge().empty());
        // Twice: the second time the keys come from memory, and must be the
        // same, in both directions.
        for (int round = 0; round < 2; ++round) {
            fresh.ApplyAuthenticationKeys();
            EXPECT_EQ(fresh.GetReceiveHmacKey(), c.key);
            // Tags become compulsory even though the login failed.
            EXPECT_TRUE(fresh.IsHmacRequired());
            ExpectSentWithTagOf(fresh, q, c.key);
        }
    }
}

TEST_F(HandshakeHandlersTest, EachStageTwoSetsTheSettingsItCarriesAndAbsentAesSupportTurnsAesOff) {
    PretendAuthenticated();
    const std::string base(256, 'k');
    {
        LogCapture log;
        const Outcome out = Run(PT_AUTH_STAGE2,
                                Stage2(base, "<aes_supported>TRUE</aes_supported><aes_key_size>192</aes_key_size>"
                                             "<aes_hmac_supported>1</aes_hmac_supported>"
                                             "<client_supports_diffie_hellman_key_exchange>true"
                                             "</client_supports_diffie_hellman_key_exchange>"
                                             "<agent_enc_key_dhkx_viewer_pk>AGENTPK</agent_enc_key_dhkx_viewer_pk>"
                                             "<viewer_enc_key_dhkx_viewer_pk>VIEWERPK</viewer_enc_key_dhkx_viewer_pk>"
                                             "<viewer_version>9.1</viewer_version><request_id>R-7</request_id>"),
                                PT_AUTH_STAGE2);
        EXPECT_TRUE(out.result);
        EXPECT_EQ(out.reply, "<OK/>");
        EXPECT_EQ(out.next, PT_SESSION_START);
        const std::vector<std::string> expectedTrace = {"AES_Supported: true", "AES_Key_Size: 192",
                                                        "HMAC Supported: true", "Viewer_version: 9.1",
                                                        "Viewer Request ID: R-7"};
        // Logged lines may end in a line break, and the search below compares whole strings, so
        // the endings are cut off first.
        std::vector<std::string> messages = log.Messages();
        for (std::string& line : messages) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        }
        // Each search starts at the line found last, which checks the order while allowing other
        // lines between. Once a line is missing the iterator stays at the end, so the lines after
        // it are reported as well.
        auto it = messages.begin();
        for (const std::string& line : expectedTrace) {
            it = std::find(it, messages.end(), line);
            EXPECT_NE(it, messages.end()) << "missing or out of order: " << line;
        }
    }
    // Both "TRUE" and "1" were sent for flags that are now on, so the reading of truth values is
    // not tied to one spelling.
    EXPECT_TRUE(session.IsAesEnabled());
    EXPECT_EQ(session.GetAesKeySize(), 192u);
    EXPECT_TRUE(session.IsAesTagEnabled());
    EXPECT_TRUE(session.IsKeyExchangeAccepted());
    EXPECT_EQ(session.GetAgentKeyViewerPk(), "AGENTPK");
    EXPECT_EQ(session.GetViewerKeyViewerPk(), "VIEWERPK");
    EXPECT_EQ(session.GetStatistics().GetRequestId(), "R-7");
    // The base from the viewer goes through the same RC4 step as the daemon's own, but ends up as
    // material for the packets received.
    EXPECT_EQ(session.GetDecoderKeyMaterial(), Rc4Of(std::string(kAccount) + ":" + kServerPassword, ToBytes(base)));

    // Settings without aes_supported turn AES off; the others keep their
    // values unless named again.
    EXPECT_TRUE(Run(PT_AUTH_STAGE2, Stage2(base, "<aes_key_size>256</aes_key_size>"), PT_AUTH_STAGE2).result);
    EXPECT_FALSE(session.IsAesEnabled());
    EXPECT_EQ(session.GetAesKeySize(), 256u);
    EXPECT_TRUE(session.IsAesTagEnabled());
    EXPECT_EQ(session.GetStatistics().GetRequestId(), "R-7");

    // Settings that do not decipher, or none at all, change nothing and do
    // not fail the packet.
    session.SetAesEnabled(true);
    const Outcome garbled = Run(PT_AUTH_STAGE2, Stage2(base, std::nullopt) + "<PARAMS>QUJDRA--</PARAMS>",
                                PT_AUTH_STAGE2);
    EXPECT_EQ(garbled.reply, "<OK/>");
    EXPECT_EQ(Run(PT_AUTH_STAGE2, Stage2(base, std::nullopt), PT_AUTH_STAGE2).reply, "<OK/>");
    // The flag was switched on directly before these two packets. Had either been treated as
    // settings without aes_supported, it would be off again.
    EXPECT_TRUE(session.IsAesEnabled());
}

TEST_F(HandshakeHandlersTest, StageTwoBaseKeyOfTheWrongLengthIsAKeyFailure) {
    PretendAuthenticated();
    // A recognisable value put in beforehand, so the last check can tell that the failed packet
    // left the old material alone. The base sent is one byte short of 256.
    session.GetDecoderKeyMaterial() = Pattern(3);
    LogCapture log;
    const Outcome out = Run(PT_AUTH_STAGE2, Stage2(std::string(255, 'k'), std::nullopt), PT_AUTH_STAGE2);
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.reply, "<FAILED/><KEY_FAILURE/>");
    EXPECT_EQ(out.next, PT_HELLO);
    EXPECT_TRUE(log.Contains("Failed to generate remote session key."));
    EXPECT_EQ(session.GetDecoderKeyMaterial(), Pattern(3));
}

// The AES key size the viewer named picks the length of the cipher key
// installed in both directions; without AES nothing is enciphered.
TEST_F(HandshakeHandlersTest, SessionStartInstallsCiphersWhoseKeyLengthFollowsTheAesKeySize) {
    // With no second password to ask for, SessionStart goes straight on to installing the ciphers.
    ConfigManager::GetInstance().GetConfig().authenticationMethod = kAuthMethodNone;
    struct Case {
        bool aes;
        uint32_t bits;
        size_t keyLength;  // 0: no cipher
    };
    // Bits map to bytes for 128, 192 and 256. A size outside these, here 512, falls back to 16
    // bytes. With AES off the size has no effect.
    const Case cases[] = {{true, 128, 16}, {true, 512, 16}, {true, 192, 24}, {true, 256, 32}, {false, 256, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "aes " << c.aes << " bits " << c.bits);
        FrameQueue q;
        Session fresh(q, sessions, [] { return 0; });
        fresh.SetAesEnabled(c.aes);
        fresh.SetAesKeySize(c.bits);
        fresh.SetAesTagEnabled(true);
        fresh.GetEncoderKeyMaterial() = Pattern(1);
        fresh.GetDecoderKeyMaterial() = Pattern(2);
        LogCapture log;
        const Outcome out = ::Run(fresh, PT_SESSION_START, "", PT_SESSION_START);
        EXPECT_TRUE(out.result);
        EXPECT_EQ(out.reply, "<OK/>");
        EXPECT_EQ(out.next, PT_CLIENT_READY);
        EXPECT_EQ(fresh.GetSessionStartAttempts(), 0u);
        EXPECT_EQ(log.Contains("Encryption Is On..."), c.aes);
        // This covers the receiving direction. The sending one is checked below by deciphering a
        // real frame.
        EXPECT_EQ(fresh.GetDecoder().HasCipher(), c.aes);

        fresh.SendPacket(PT_KEEPALIVE, "<OK/>");
        const auto frames = q.TakeFrames();
        ASSERT_EQ(frames.size(), 1u);
        // Each length is tried, and the frame must open under the expected one and fail under the
        // other two. With AES off the expected length is 0, so none may open it.
        for (size_t length : {16u, 24u, 32u}) {
            const auto type = DecipherType(frames[0], Pattern(1), length);
            EXPECT_EQ(type.has_value(), length == c.keyLength) << "key length " << length;
            if (type) {
                EXPECT_EQ(*type, PT_KEEPALIVE);
            }
        }
        if (!c.aes) {
            // An unenciphered packet is the 40-byte header and the five characters of "<OK/>",
            // with no tag because no tag keys were applied to this session.
            EXPECT_EQ(frames[0].size(), 40u + 5u);
        }
    }
}

// With the key exchange accepted, each direction's key material is mixed
// with the shared secret of its own exchange before the ciphers are made;
// a viewer key that cannot be used leaves the material as it was.
TEST_F(HandshakeHandlersTest, KeyExchangeMixesEachSharedSecretIntoItsDirection) {
    ConfigManager::GetInstance().GetConfig().authenticationMethod = kAuthMethodNone;
    for (const bool usableKeys : {true, false}) {
        SCOPED_TRACE(usableKeys ? "usable viewer keys" : "unusable viewer keys");
        FrameQueue q;
        Session fresh(q, sessions, [] { return 0; });
        ASSERT_TRUE(fresh.GenerateDhKeys());
        // The two peers play the viewer's side, one for each direction. Sharing one pair would
        // hide a swap between the two secrets.
        SessionKeyExchange agentPeer;
        SessionKeyExchange viewerPeer;
        ASSERT_TRUE(agentPeer.GenerateKey());
        ASSERT_TRUE(viewerPeer.GenerateKey());
        // Only the agent key is made unusable, while the viewer key stays good. The expected
        // values below still leave both directions unmixed, so one failure stops the mixing as a
        // whole.
        fresh.SetAgentKeyViewerPk(usableKeys ? agentPeer.GetPublicKey() : "AAAA");
        fresh.SetViewerKeyViewerPk(viewerPeer.GetPublicKey());
        fresh.SetKeyExchangeAccepted(true);
        fresh.SetAesEnabled(true);
        fresh.SetAesKeySize(256);
        fresh.SetAesTagEnabled(true);
        fresh.GetEncoderKeyMaterial() = Pattern(1);
        fresh.GetDecoderKeyMaterial() = Pattern(2);

        ASSERT_TRUE(agentPeer.SetPeerPublicKey(fresh.GetAgentPublicKey()));
        ASSERT_TRUE(agentPeer.GenSharedSecret());
        ASSERT_TRUE(viewerPeer.SetPeerPublicKey(fresh.GetViewerPublicKey()));
        ASSERT_TRUE(viewerPeer.GenSharedSecret());
        // The old material is the PBKDF2 password, the shared secret is the salt and the announced
        // count gives the rounds. The result is again 256 bytes, so the ciphers are built from it
        // as before.
        const Bytes encoderMaterial =
            usableKeys ? Pbkdf2Of(Pattern(1), agentPeer.GetSharedSecret(), static_cast<int>(fresh.GetAgentKeyRounds()),
                                  256)
                       : Pattern(1);
        const Bytes decoderMaterial =
            usableKeys ? Pbkdf2Of(Pattern(2), viewerPeer.GetSharedSecret(),
                                  static_cast<int>(fresh.GetViewerKeyRounds()), 256)
                       : Pattern(2);

        LogCapture log;
        EXPECT_EQ(::Run(fresh, PT_SESSION_START, "", PT_SESSION_START).reply, "<OK/>");
        EXPECT_EQ(fresh.GetEncoderKeyMaterial(), encoderMaterial);
        EXPECT_EQ(fresh.GetDecoderKeyMaterial(), decoderMaterial);
        EXPECT_EQ(log.Contains("Successfully derived encryption keys..."), usableKeys);
        EXPECT_EQ(log.Contains("Unable to derive local encryption key..."), !usableKeys);
        // Encryption is switched on in both runs. When the exchange fails it works with the
        // material from the login.
        EXPECT_TRUE(log.Contains("Encryption Is On..."));

        fresh.SendPacket(PT_KEEPALIVE, "<OK/>");
        const auto frames = q.TakeFrames();
        ASSERT_EQ(frames.size(), 1u);
        // Opening a real frame shows that the cipher was made after the mixing, not merely that
        // the stored material changed.
        EXPECT_EQ(DecipherType(frames[0], encoderMaterial, 32), std::optional<uint32_t>(PT_KEEPALIVE));
    }
}

TEST_F(HandshakeHandlersTest, UnknownMethodAsksForItselfAndCountsNoAttempt) {
    ConfigManager::GetInstance().GetConfig().authenticationMethod = 3;
    // Six rounds are one more than the five that exhaust the master password attempts, so counting
    // here would show up as a refusal.
    for (int i = 0; i < 6; ++i) {
        const Outcome out = Run(PT_SESSION_START, "<CRED/><USER>u</USER><PASS>p</PASS>", PT_SESSION_START);
        EXPECT_TRUE(out.result);
        EXPECT_EQ(out.reply, "<AUTH_REQUIRED/><AUTH_TYPE>3</AUTH_TYPE>");
        EXPECT_EQ(out.next, PT_SESSION_START);
    }
    EXPECT_EQ(session.GetSessionStartAttempts(), 0u);
    EXPECT_FALSE(session.IsCloseAfterReplyRequested());
}

// Every master-password SessionStart counts, credentials or not; the fifth
// failure ends the connection after its reply. A right password passes
// whatever the count.
TEST_F(HandshakeHandlersTest, MasterPasswordAttemptsRunOutIntoTooManyRetriesAndAClose) {
    std::string hash;
    Bytes salt;
    ASSERT_TRUE(HashMasterPassword("secret", hash, salt));
    // A reference to the live configuration, so the assignments below take effect for the handler
    // at once.
    ConfigData& config = ConfigManager::GetInstance().GetConfig();
    config.authenticationMethod = kAuthMethodMasterPassword;
    config.masterPasswordHash = hash;
    config.masterPasswordSalt = Base64Encode(salt);
    // The viewer sends the SHA-256 of the master password as upper-case hex, not the password
    // itself.
    const std::string right = UpperHex(Sha256Of(ToBytes("secret")));

    struct Step {
        std::string payload;
        const char* reply;
        const char* log;
    };
    // Kept in a variable of its own because the steps hold pointers into it through c_str().
    const std::string requireCreds = "Required master password authentication, but password not found. "
                                     "Requesting credentials from viewer";
    // The first step carries the right password but no CRED element, so the password is not
    // considered and the attempt still counts. The third has no password at all. Steps without
    // credentials and steps with wrong ones run up the same count.
    const Step steps[] = {
        {"<PASS>" + right + "</PASS>", "<AUTH_REQUIRED/><AUTH_TYPE>1</AUTH_TYPE>", requireCreds.c_str()},
        {"<CRED/><PASS>wrong</PASS>", "<AUTH_REQUIRED/><AUTH_TYPE>1</AUTH_TYPE>",
         "Authentication with master password failed"},
        {"<CRED>x</CRED>", "<AUTH_REQUIRED/><AUTH_TYPE>1</AUTH_TYPE>", requireCreds.c_str()},
        {"<CRED/><PASS>wrong</PASS>", "<AUTH_REQUIRED/><AUTH_TYPE>1</AUTH_TYPE>",
         "Authentication with master password failed"},
        {"<CRED/><PASS>wrong</PASS>", "<FAILED/><TOO_MANY_RETRIES/>",
         "Too many retries during secondary authentication"},
    };
    uint32_t attempts = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.payload);
        LogCapture log;
        const Outcome out = Run(PT_SESSION_START, s.payload, PT_SESSION_START);
        ++attempts;
        // The table has five steps, and the fifth is the one that reaches the limit. Adding or
        // removing a step breaks this link.
        const bool last = attempts == std::size(steps);
        EXPECT_TRUE(out.result);
        EXPECT_EQ(out.reply, s.reply);
        EXPECT_EQ(out.next, last ? PT_HELLO : PT_SESSION_START);
        EXPECT_EQ(session.GetSessionStartAttempts(), attempts);
        EXPECT_EQ(session.IsCloseAfterReplyRequested(), last);
        EXPECT_TRUE(log.Contains(s.log));
    }

    FrameQueue q;
    Session late(q, sessions, [] { return 0; });
    // Four attempts are already used, so a wrong password here would be the fifth and end the
    // connection.
    late.SetSessionStartAttempts(4);
    const Outcome out = ::Run(late, PT_SESSION_START, "<CRED/><PASS>" + right + "</PASS>", PT_SESSION_START);
    EXPECT_EQ(out.reply, "<OK/>");
    EXPECT_EQ(out.next, PT_CLIENT_READY);
    EXPECT_FALSE(late.IsCloseAfterReplyRequested());
}

TEST_F(HandshakeHandlersTest, OsPasswordWithoutUserCountsAsNoCredentials) {
    ConfigManager::GetInstance().GetConfig().authenticationMethod = kAuthMethodSystemPassword;
    LogCapture log;
    // A password without a user name gives the system nothing to check, so the viewer is asked
    // again. The attempt is counted all the same.
    const Outcome out = Run(PT_SESSION_START, "<CRED/><PASS>p</PASS>", PT_SESSION_START);
    EXPECT_EQ(out.reply, "<AUTH_REQUIRED/><AUTH_TYPE>2</AUTH_TYPE>");
    EXPECT_EQ(session.GetSessionStartAttempts(), 1u);
    EXPECT_TRUE(log.Contains(
        "Required OS authentication, but user or password not found. Requesting credentials from viewer"));
}

TEST_F(HandshakeHandlersTest, ViewerChatHiddenSysInfoIsTakenWithoutReply) {
    const Outcome out = Run(PT_CHAT_HIDDEN_SYS_INFO, "<USER_HAS_ADMIN_PRIVILEGES>TRUE</USER_HAS_ADMIN_PRIVILEGES>",
                            PT_ANY);
    EXPECT_TRUE(out.result);
    EXPECT_EQ(out.reply, "");
    EXPECT_EQ(out.next, PT_ANY);
    // The empty reply could still hide a packet sent directly through the session, so the queue is
    // checked as well.
    EXPECT_TRUE(queue.TakeFrames().empty());
}

}  // namespace
