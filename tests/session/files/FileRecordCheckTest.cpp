// The size and checksum checks every file record shares: each failure maps
// to the code its packet names, and the size is settled before the checksum
// field is read, so a short record never has its checksum read past its end.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/LittleEndian.h"
#include "session/files/FileTransferRecord.h"

namespace {

constexpr size_t kCrcAt = 8;
constexpr RecordCodes kCodes{0x8003, 0x8007};

// A 16-byte record whose checksum field at kCrcAt holds its own checksum.
std::vector<uint8_t> SealedRecord() {
    std::vector<uint8_t> record{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 9, 10, 11, 12};
    StoreLe32(record.data() + kCrcAt, RecordChecksum(record.data(), record.size(), kCrcAt));
    return record;
}

TEST(FileRecordCheck, MapsEachFailureToThePacketsOwnCode) {
    struct Case {
        std::string name;
        std::vector<uint8_t> record;
        uint64_t expectedSize;
        std::optional<uint16_t> result;
    };
    std::vector<uint8_t> badCrc = SealedRecord();
    badCrc[kCrcAt] ^= 1;
    std::vector<uint8_t> badBody = SealedRecord();
    badBody[15] ^= 0x80;
    // Short by more than the checksum field: only the size may be looked at.
    const std::vector<uint8_t> shortRecord(4, 0xFF);
    const std::vector<Case> cases = {
        {"sealed", SealedRecord(), 16, std::nullopt},
        {"longer than declared", SealedRecord(), 15, 0x8003},
        {"shorter than declared", SealedRecord(), 17, 0x8003},
        {"short of the checksum field", shortRecord, 16, 0x8003},
        {"checksum field changed", badCrc, 16, 0x8007},
        {"body changed", badBody, 16, 0x8007},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckRecord("Test record", c.record.data(), c.record.size(), c.expectedSize, kCrcAt, kCodes),
                  c.result)
            << c.name;
    }
}

TEST(FileRecordCheck, AFailureWithoutCodesStillFails) {
    std::vector<uint8_t> record = SealedRecord();
    EXPECT_FALSE(CheckRecord("Test record", record.data(), record.size(), 16, kCrcAt).has_value());
    record[0] ^= 1;
    EXPECT_TRUE(CheckRecord("Test record", record.data(), record.size(), 16, kCrcAt).has_value());
}

}  // namespace
