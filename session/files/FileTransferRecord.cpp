#include "session/files/FileTransferRecord.h"

#include <span>

#include "common/Digests.h"
#include "common/LittleEndian.h"
#include "common/Log.h"
#include "common/Random.h"

namespace {

constexpr uint32_t kHighSurrogateFirst = 0xD800;
constexpr uint32_t kHighSurrogateLast = 0xDBFF;
constexpr uint32_t kLowSurrogateFirst = 0xDC00;
constexpr uint32_t kLowSurrogateLast = 0xDFFF;

// One code point (never a surrogate) as UTF-8.
void AppendUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

}  // namespace

uint32_t RecordChecksum(const uint8_t* data, size_t size, size_t fieldOffset) {
    const ExcludedRange field[] = {{fieldOffset, fieldOffset + 4}};
    return RangeChecksum(std::span<const uint8_t>(data, size), field);
}

bool RecordHoldsHeader(size_t size, size_t headerSize) {
    if (size < headerSize) {
        LOG_ERROR("Packet too small ({}).", size);
        return false;
    }
    return true;
}

std::optional<uint16_t> CheckRecord(std::string_view what, const uint8_t* data, size_t size, uint64_t expectedSize,
                                    size_t crcOffset, RecordCodes codes) {
    if (size != expectedSize) {
        LOG_ERROR("{} has an invalid size: expected {} bytes but received {}.", what, expectedSize, size);
        return codes.badSize;
    }
    const uint32_t remoteCrc = LoadLe32(data + crcOffset);
    const uint32_t localCrc = RecordChecksum(data, size, crcOffset);
    if (remoteCrc != localCrc) {
        LOG_ERROR("{} CRC check failed. RemoteCRC - {} != LocalCRC - {}.", what, remoteCrc, localCrc);
        return codes.badChecksum;
    }
    return std::nullopt;
}

std::optional<uint16_t> ReadTransferRequest(std::string_view what, const uint8_t* data, size_t size,
                                            size_t headerSize, size_t crcOffset, TransferRequestHead& head) {
    constexpr size_t kHeadSize = 16;
    if (headerSize < kHeadSize || !RecordHoldsHeader(size, headerSize)) {
        return FileResult::kBadSize;
    }
    head.fileSize = LoadLe64(data);
    head.pathSize = LoadLe32(data + 8);
    head.nameSize = LoadLe32(data + 12);
    return CheckRecord(what, data, size, headerSize + uint64_t{head.pathSize} + head.nameSize, crcOffset,
                       {FileResult::kBadSize, FileResult::kBadRequestCrc});
}

bool DecodeViewerName(const uint8_t* data, uint32_t length, bool allowEmpty, std::string& out) {
    if (length == 0) {
        if (!allowEmpty) {
            return false;
        }
        out.clear();
        return true;
    }
    if (length % 2 != 0) {
        return false;
    }
    const uint32_t units = length / 2 - 1;
    std::string name;
    name.reserve(units);
    for (uint32_t i = 0; i < units; ++i) {
        uint32_t codePoint = LoadLe16(data + 2 * static_cast<size_t>(i));
        if (codePoint == 0) {
            return false;
        }
        if (codePoint >= kLowSurrogateFirst && codePoint <= kLowSurrogateLast) {
            return false;
        }
        if (codePoint >= kHighSurrogateFirst && codePoint <= kHighSurrogateLast) {
            if (i + 1 >= units) {
                return false;
            }
            const uint32_t low = LoadLe16(data + 2 * static_cast<size_t>(i + 1));
            if (low < kLowSurrogateFirst || low > kLowSurrogateLast) {
                return false;
            }
            codePoint = 0x10000 + ((codePoint - kHighSurrogateFirst) << 10) + (low - kLowSurrogateFirst);
            ++i;
        }
        AppendUtf8(name, codePoint);
    }
    if (name.empty() && !allowEmpty) {
        return false;
    }
    out = std::move(name);
    return true;
}

uint32_t GenerateMagicId() {
    uint32_t id = 0;
    RandomFill(&id, sizeof(id));
    return id;
}

void StoreFileDescription(std::vector<uint8_t>& reply, uint64_t size, const FileTimes& times, uint32_t attributes) {
    StoreLe64(reply.data() + FileRecordReply::kFileSize, size);
    StoreLe64(reply.data() + FileRecordReply::kCreationTime, times.lastStatusChange);
    StoreLe64(reply.data() + FileRecordReply::kLastWriteTime, times.lastModification);
    StoreLe64(reply.data() + FileRecordReply::kLastAccessTime, times.lastAccess);
    StoreLe32(reply.data() + FileRecordReply::kAttributes, attributes);
}

bool DecodeFolderAndName(const uint8_t* names, uint32_t folderSize, uint32_t nameSize,
                         std::filesystem::path& folder, std::string& name) {
    std::string folderText;
    if (!DecodeViewerName(names, folderSize, false, folderText) ||
        !DecodeViewerName(names + folderSize, nameSize, false, name)) {
        LOG_ERROR("Received a malformed folder or file name.");
        return false;
    }
    folder = ToLocalPath(folderText);
    return true;
}
