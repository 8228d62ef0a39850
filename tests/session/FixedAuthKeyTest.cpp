// Keys without a random salt come from memory, but only while every input
// is the same: a new server password (a verification) or other rounds must
// give the key of those inputs, never the remembered one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Digests.h"
#include "session/FixedAuthKey.h"

namespace {

TEST(FixedAuthKeyTest, EqualsTheDerivationOfItsOwnInputs) {
    const std::vector<uint8_t> zeros(64, 0);
    const std::vector<uint8_t> shortZeros(16, 0);
    struct Case {
        std::string secret;
        std::vector<uint8_t> salt;
        uint32_t rounds;
    };
    const Case cases[] = {
        {"server-password", zeros, 20000},
        {"server-password", zeros, 20000},  // from memory
        {"server-passwore", zeros, 20000},  // the password changed
        {"server-passwore", zeros, 20001},
        {"server-passwore", shortZeros, 20001},
        {"", {}, 0},                         // cheap: derived, not remembered
        {"server-passwore", shortZeros, 20001},
        {"server-password", zeros, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secret + "/" + std::to_string(c.salt.size()) + "/" + std::to_string(c.rounds));
        EXPECT_EQ(FixedAuthKey::Derive(c.secret, c.salt, c.rounds, 32), Pbkdf2(c.secret, c.salt, c.rounds, 32));
    }
}

TEST(FixedAuthKeyTest, OnlySaltsWithoutRandomBytesAreFixed) {
    EXPECT_TRUE(FixedAuthKey::IsFixed({}));
    EXPECT_TRUE(FixedAuthKey::IsFixed(std::vector<uint8_t>(64, 0)));
    std::vector<uint8_t> salt(64, 0);
    salt[63] = 1;
    EXPECT_FALSE(FixedAuthKey::IsFixed(salt));
}

}  // namespace
