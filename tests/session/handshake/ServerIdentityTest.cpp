#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "session/handshake/ServerIdentity.h"

namespace {

TEST(ServerIdentityTest, EmptyAtFirstThenHoldsWhatWasSet)
{
    ServerIdentity identity;
    EXPECT_EQ(identity.GetServerId(), "");
    EXPECT_EQ(identity.GetServerPassword(), "");
    identity.SetServerId("100200300");
    identity.SetServerPassword("secret");
    EXPECT_EQ(identity.GetServerId(), "100200300");
    EXPECT_EQ(identity.GetServerPassword(), "secret");
    identity.SetServerPassword("other");
    EXPECT_EQ(identity.GetServerPassword(), "other");
}

TEST(ServerIdentityTest, GetInstanceIsOneObject)
{
    EXPECT_EQ(&ServerIdentity::GetInstance(), &ServerIdentity::GetInstance());
}

// Readers on other threads see either the old or the new text, never a mixture.
TEST(ServerIdentityTest, ReadersNeverSeeAMixedValue)
{
    ServerIdentity identity;
    const std::string a(200, 'a');
    const std::string b(300, 'b');
    identity.SetServerPassword(a);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            std::string p = identity.GetServerPassword();
            if (p != a && p != b) {
                ++bad;
            }
        }
    });
    for (int i = 0; i < 20000; ++i) {
        identity.SetServerPassword(i % 2 ? a : b);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
