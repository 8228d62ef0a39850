#include "common/SecureString.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Routes spdlog's default logger into a string for one test.
class SpdlogCapture {
public:
    SpdlogCapture() : m_previous(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_out);
        sink->set_pattern("%v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~SpdlogCapture() { spdlog::set_default_logger(m_previous); }
    std::string Text() const { return m_out.str(); }

private:
    std::ostringstream m_out;
    std::shared_ptr<spdlog::logger> m_previous;
};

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
        SpdlogCapture log;
        EXPECT_EQ(DecryptString(kKey, c.text), c.payload) << c.what;
        EXPECT_EQ(log.Text(), "") << c.what;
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
        SpdlogCapture log;
        EXPECT_EQ(DecryptString(kKey, c.text), "") << c.what;
        if (c.logged == nullptr)
            EXPECT_EQ(log.Text(), "") << c.what;
        else
            EXPECT_NE(log.Text().find(c.logged), std::string::npos) << c.what << ": " << log.Text();
    }
}

TEST(SecureString, ChecksumsOfTheSecretStayOutOfTheLog) {
    SpdlogCapture log;
    EXPECT_EQ(DecryptString(kKey, "PrE+tJ+v94xMwE6BRfiR6VNXpPmaKvI="), "");
    // Adler-32 of "S3cr3t!" and of the altered payload, in decimal.
    EXPECT_EQ(log.Text().find("148308516"), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("148439589"), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("-ne"), std::string::npos) << log.Text();
}

TEST(SecureString, WrongOrEmptyKeyGivesNothing) {
    const std::string other = "another-key";
    EXPECT_EQ(DecryptString(std::vector<uint8_t>(other.begin(), other.end()), "PrE+tJ+v94xMwE6BRfiR6VNXpPmaK/I="), "");
    EXPECT_EQ(DecryptString({}, "PrE+tJ+v94xMwE6BRfiR6VNXpPmaK/I="), "");
}
