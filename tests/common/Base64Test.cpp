#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/Base64.h"

namespace {

std::string Decode(std::string_view text) {
    std::vector<std::uint8_t> out = {1, 2, 3};
    const std::size_t n = Base64Decode(text, out);
    EXPECT_EQ(n, out.size());
    return std::string(out.begin(), out.end());
}

}  // namespace

TEST(Base64, EncodePadsWithDashes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "---"},
        {"M", "TQ--"},
        {"Ma", "TWE-"},
        {"Man", "TWFu"},
        {"ABCDEF", "QUJDREVG"},
        {std::string("\xFB\xFF\xBF", 3), "+/+/"},
    };
    for (const auto& [plain, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Base64Encode(plain), text);
    }
}

TEST(Base64, DecodeTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"---", ""},
        {"", ""},
        {"TQ--", "M"},
        {"TWE-", "Ma"},
        {"TWFu", "Man"},
        {"TQ", ""},              // open group without '-' is dropped
        {"TQ==", ""},            // '=' is skipped, the group stays open
        {"TWE=", ""},
        {"TWFuTWE=", "Man"},
        {"TW Fu", "Man"},
        {"T\r\nW\tF=u", "Man"},
        {"QUJD-REVG", "ABC"},    // the first '-' ends the text
        {"QUJDREVG", "ABCDEF"},
        {"+/+/", "\xFB\xFF\xBF"},
    };
    for (const auto& [text, plain] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Decode(text), plain);
    }
}

TEST(Base64, SinglePendingSymbolBeforeDashGivesOneByte) {
    EXPECT_EQ(Decode("TWFuT-").size(), 4u);
    EXPECT_EQ(Decode("TWFuT-")[0], 'M');
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::vector<std::uint8_t> data;
    for (int len = 0; len < 300; ++len) {
        const std::string text = Base64Encode(data);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        std::vector<std::uint8_t> back;
        EXPECT_EQ(Base64Decode(text, back), data.size());
        ASSERT_EQ(back, data) << len;
        data.push_back(static_cast<std::uint8_t>(len * 7 + 3));
    }
}

TEST(Base64, DecodeTextTrimsWhiteSpace) {
    EXPECT_EQ(Base64DecodeText("  TWFu\r\n"), "Man");
    EXPECT_EQ(Base64DecodeText(" \t\n"), "");
    EXPECT_EQ(Base64DecodeText("AAE-"), std::string("\x00\x01", 2));
}
