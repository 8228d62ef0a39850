#pragma once
// Pieces the file-command, upload and download records share: their
// little-endian fields, their checksums, the viewer's UTF-16 names and the
// result codes of both transfer directions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/FileUtils.h"

namespace FileResult {
inline constexpr uint16_t kSuccess = 0;
inline constexpr uint16_t kInitial = 0x8000;
inline constexpr uint16_t kBadSize = 0x8003;
inline constexpr uint16_t kBadRequestCrc = 0x8007;
inline constexpr uint16_t kBadBlockCrc = 0x8008;
inline constexpr uint16_t kOutOfSequence = 0x800A;
inline constexpr uint16_t kPositionOutOfSync = 0x8016;
inline constexpr uint16_t kNoCreatePermission = 0x8017;
inline constexpr uint16_t kCannotOpen = 0x8019;
inline constexpr uint16_t kEndFailed = 0x801B;
inline constexpr uint16_t kTargetIsFolder = 0x801E;
inline constexpr uint16_t kCannotCreateFolder = 0x8023;
}  // namespace FileResult

inline uint16_t LoadLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint64_t LoadLe64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}
inline void StoreLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// The record's checksum, its own four-byte field at `fieldOffset` counted as
// zero. The caller has checked that the field lies inside the record.
uint32_t RecordChecksum(const uint8_t* data, size_t size, size_t fieldOffset);

// True when the record is at least as long as its fixed header, so that its
// fields can be read; a shorter one is logged.
bool RecordHoldsHeader(size_t size, size_t headerSize);

// The checks every file record shares, in the order the records are read:
// its size must be exactly `expectedSize` (the header plus the lengths it
// declares, summed in 64 bits by the caller), then its checksum field at
// `crcOffset` must match the record. Each packet names the result codes of
// its own for the two failures; `what` names the record in the log line.
// Nothing when the record passes, else the code for the failed check.
struct RecordCodes {
    uint16_t badSize = 0;
    uint16_t badChecksum = 0;
};
std::optional<uint16_t> CheckRecord(std::string_view what, const uint8_t* data, size_t size, uint64_t expectedSize,
                                    size_t crcOffset, RecordCodes codes = {});

// The start both transfer requests share: the file size, then the byte
// lengths of the folder and of the name that follow the header.
struct TransferRequestHead {
    uint64_t fileSize = 0;
    uint32_t pathSize = 0;
    uint32_t nameSize = 0;
};
// Reads that start from a request whose fixed header is `headerSize` bytes
// (at least 16) and checks the record: its size must be the header plus both
// lengths, then its checksum at `crcOffset` must match. Nothing when the
// request passes, else the requests' code for the failed check (kBadSize,
// kBadRequestCrc).
std::optional<uint16_t> ReadTransferRequest(std::string_view what, const uint8_t* data, size_t size,
                                            size_t headerSize, size_t crcOffset, TransferRequestHead& head);

// A viewer name: `length` bytes of UTF-16LE including the terminating unit,
// decoded to UTF-8 (surrogate pairs joined), so that every name a listing
// shows can be named back. A zero unit before the terminator (it would cut
// the name short) and a lone surrogate are refused. An odd length or a
// length of 1 is refused; a length of 0 is the empty name, refused unless
// `allowEmpty`. False (out untouched) on a refusal.
bool DecodeViewerName(const uint8_t* data, uint32_t length, bool allowEmpty, std::string& out);

// A fresh transfer id, uniform over the whole 32-bit range.
uint32_t GenerateMagicId();

// Offsets of the 48-byte answer to an upload or download request.
struct FileRecordReply {
    static constexpr size_t kSize = 48;
    static constexpr size_t kMagicId = 0;
    static constexpr size_t kFileExists = 4;
    static constexpr size_t kFileSize = 8;
    static constexpr size_t kCreationTime = 16;
    static constexpr size_t kLastWriteTime = 24;
    static constexpr size_t kLastAccessTime = 32;
    static constexpr size_t kAttributes = 40;
    static constexpr size_t kResultCode = 44;
};

// Fills the file description of a request answer: size, the three times
// (creation from the status-change time) and the attributes.
void StoreFileDescription(std::vector<uint8_t>& reply, uint64_t size, const FileTimes& times, uint32_t attributes);

// The folder (through ToLocalPath) and the file name that follow a request
// header; false, logged, when either is malformed or empty.
bool DecodeFolderAndName(const uint8_t* names, uint32_t folderSize, uint32_t nameSize,
                         std::filesystem::path& folder, std::string& name);
