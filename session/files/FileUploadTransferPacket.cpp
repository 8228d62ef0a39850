#include "session/files/FileUploadTransferPacket.h"

#include <span>

#include "common/Digests.h"
#include "common/LittleEndian.h"
#include "common/Log.h"
#include "common/TextUtils.h"
#include "session/files/FileTransferRecord.h"
#include "session/files/FileTransfers.h"
#include "session/Session.h"

namespace {

constexpr size_t kBlockNumberAt = 4;
constexpr size_t kResultAt = 8;

void SetResult(std::vector<uint8_t>& reply, uint16_t code) {
    StoreLe16(reply.data() + kResultAt, code);
}

}  // namespace

bool FileUploadTransferPacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_INFO("Received FILE_UPLOAD_TRANSF.");
    nextExpected = PT_ANY;
    ReceiveFileCom& upload = GetSession().GetFileTransfers().Upload();
    reply.assign(kReplySize, 0);
    StoreLe32(reply.data(), upload.GetMagicId());
    SetResult(reply, FileResult::kInitial);

    const uint8_t* data = PayloadBytes();
    const size_t size = PayloadSize();
    if (!RecordHoldsHeader(size, kHeaderSize)) {
        SetResult(reply, FileResult::kBadSize);
        return false;
    }
    const uint32_t magicId = LoadLe32(data);
    const uint32_t block = LoadLe32(data + 4);
    const uint64_t blockStart = LoadLe64(data + 8);
    const uint32_t blockSize = LoadLe32(data + 16);
    const uint32_t blockCrc = LoadLe32(data + 20);
    const bool overwrite = data[24] != 0;
    const bool ackBlock = data[25] != 0;
    LOG_TRACE("Request MagicId: {}, FileBlock: {}, BlockStart: {}, BlockSize: {}, BlockCrc: {}, Overwrite: {}, "
              "ACKBlock: {}",
              magicId, block, blockStart, blockSize, blockCrc, overwrite, ackBlock);
    if (const auto failed = CheckRecord("Upload block", data, size, kHeaderSize + uint64_t{blockSize}, kCrcOffset,
                                        {FileResult::kBadSize, FileResult::kBadRequestCrc})) {
        SetResult(reply, *failed);
        return false;
    }
    const uint64_t expectedBlock = uint64_t{upload.GetLastBlock()} + 1;
    if (block != expectedBlock) {
        LOG_ERROR("Invalid or repeated block received. Received BlockID {} expected {}", block, expectedBlock);
        SetResult(reply, FileResult::kOutOfSequence);
        return false;
    }
    const uint8_t* blockData = data + kHeaderSize;
    if (Checksum(std::span<const uint8_t>(blockData, blockSize)) != blockCrc) {
        LOG_ERROR("Invalid block CRC");
        SetResult(reply, FileResult::kBadBlockCrc);
        return false;
    }
    LOG_INFO("Header is all correct");
    StoreLe32(reply.data() + kBlockNumberAt, block);

    if (!upload.CheckAndOpenFile(overwrite)) {
        LOG_ERROR("Failed to create or open file: {}", LogSafe(upload.GetPath().string()));
        SetResult(reply, FileResult::kCannotOpen);
        return false;
    }
    // Blocks append in order; viewers fill the offset field in their own
    // ways (some leave it zero), so it is only noted.
    if (blockStart != upload.GetLength()) {
        LOG_DEBUG("Block {} names the offset {}; it is appended at {}.", block, blockStart, upload.GetLength());
    }
    if (!upload.Write(blockData, blockSize)) {
        LOG_ERROR("Failed to write block {} to file: {}", block, LogSafe(upload.GetPath().string()));
        SetResult(reply, FileResult::kCannotOpen);
        return false;
    }
    upload.SetLastBlock(block);
    SetResult(reply, FileResult::kSuccess);
    LOG_TRACE("Response MagicId: {}, BlockNumber: {}, ResultCode: {}", upload.GetMagicId(), block, 0);
    if (!ackBlock) {
        LOG_INFO("ACK is not required, clearing response");
        reply.clear();
    }
    return true;
}
