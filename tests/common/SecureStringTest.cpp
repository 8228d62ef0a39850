#include "common/SecureString.h"

#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Everything logged, one message a line.
std::string Logged(const LogCapture& log) {
    std::string all;
    for (const std::string& m : log.Messages()) all += m + "\n";
    return all;
}

const std::string kKeyText = "daemon-built-key";
const std::vector<uint8_t> kKey(kKeyText.begin(), kKeyText.end());

}  // namespace

// Secure texts were produced with Python: base64(RC4(key, "%08X%08X" % (len,
// adler32) + payload)), with the noted fields altered.
TEST(SecureString, DecryptsValidTexts) {
    struct Case {
        const char* what;
        const char* text;
        const char* payload;
    } cases[] = {
        {"'=' padding", "PrE+tJ+v94xMwE6BRfiR6VNXpPmaK/I=", "S3cr3t!"},
        {"'-' padding", "PrE+tJ+v94xMwE6BRfiR6VNXpPmaK/I-", "S3cr3t!"},
        {"no padding", "PrE+tJ+v94lMyT+PRfrm5XAT", "pw"},
        {"lower-case hex fields", "PrE+tJ+v99hNwWyGRf6X7FNXpPmaK/KKu+BX9w==", "S3cr3t!value"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(DecryptString(kKey, c.text), c.payload) << c.what;
        EXPECT_EQ(Logged(log), "") << c.what;
    }
}

TEST(SecureString, FailuresGiveAnEmptyText) {
    struct Case {
        const char* what;
        const char* text;
        const char* logged;  // nullptr: nothing may be logged
    } cases[] = {
        {"empty text", "", nullptr},
        {"no Base64 characters", "!!!***", nullptr},
        // Empty payload: "00000000" "00000001".
        {"empty payload", "PrE+tJ+v94tMyDqGRfqT7A==", nullptr},
        {"payload changed", "PrE+tJ+v94xMwE6BRfiR6VNXpPmaKvI=", "Error decrypting secure string in CRC mismatch"},
        {"length field 9", "PrE+tJ+v94JMwE6BRfiR6VNXpPmaK/I=",
         "Error decrypting secure string in length mismatch: 7 -ne 9"},
        {"12-character block", "PrE+tJ+v94w9ukny", "Exception caught while decrypting secure string: "},
        {"fields without hex digits", "dPt0/tXlvcFMyDqGRfqT7A==", "Exception caught while decrypting secure string: "},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(DecryptString(kKey, c.text), "") << c.what;
        if (c.logged == nullptr)
            EXPECT_EQ(Logged(log), "") << c.what;
        else
            EXPECT_NE(Logged(log).find(c.logged), std::string::npos) << c.what << ": " << Logged(log);
    }
}

TEST(SecureString, ChecksumsOfTheSecretStayOutOfTheLog) {
    LogCapture log;
    EXPECT_EQ(DecryptString(kKey, "PrE+tJ+v94xMwE6BRfiR6VNXpPmaKvI="), "");
    // Adler-32 of "S3cr3t!" and of the altered payload, in decimal.
    EXPECT_EQ(Logged(log).find("148308516"), std::string::npos) << Logged(log);
    EXPECT_EQ(Logged(log).find("148439589"), std::string::npos) << Logged(log);
    EXPECT_EQ(Logged(log).find("-ne"), std::string::npos) << Logged(log);
}

TEST(SecureString, WrongOrEmptyKeyGivesNothing) {
    const std::string other = "another-key";
    EXPECT_EQ(DecryptString(std::vector<uint8_t>(other.begin(), other.end()), "PrE+tJ+v94xMwE6BRfiR6VNXpPmaK/I="), "");
    EXPECT_EQ(DecryptString({}, "PrE+tJ+v94xMwE6BRfiR6VNXpPmaK/I="), "");
}
