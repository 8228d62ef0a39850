#include "session/files/FileDownloadTransferPacket.h"

#include <span>

#include "common/Digests.h"
#include "common/LittleEndian.h"
#include "common/Log.h"
#include "session/files/FileTransferRecord.h"
#include "session/files/FileTransfers.h"
#include "session/Session.h"

namespace {

constexpr size_t kBlockSizeAt = 8;
constexpr size_t kBlockCrcAt = 12;
constexpr size_t kResultAt = 16;

void SetResult(std::vector<uint8_t>& reply, uint16_t code) {
    StoreLe16(reply.data() + kResultAt, code);
}

}  // namespace

bool FileDownloadTransferPacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_INFO("Received FILE_DOWNLOAD_TRANSF.");
    nextExpected = PT_ANY;
    SendFileCom& download = GetSession().GetFileTransfers().Download();
    reply.assign(kReplyHeaderSize, 0);

    const uint8_t* data = PayloadBytes();
    const size_t size = PayloadSize();
    if (const auto failed = CheckRecord("Download block request", data, size, kRequestSize, kCrcOffset,
                                        {FileResult::kBadSize, FileResult::kBadRequestCrc})) {
        SetResult(reply, *failed);
        download.Close();
        return false;
    }
    const uint32_t block = LoadLe32(data + 4);
    const uint64_t blockStart = LoadLe64(data + 8);
    const uint32_t blockSize = LoadLe32(data + 16);
    StoreLe32(reply.data(), download.GetMagicId());
    StoreLe32(reply.data() + 4, block);
    SetResult(reply, FileResult::kInitial);

    if (blockSize > kMaxBlockSize) {
        LOG_ERROR("Requested block of {} bytes is above the limit of {} bytes.", blockSize, kMaxBlockSize);
        SetResult(reply, FileResult::kBadSize);
        download.Close();
        return false;
    }
    if (!download.CheckAndOpenFile()) {
        LOG_ERROR("Error opening local file.");
        SetResult(reply, FileResult::kCannotOpen);
        download.Close();
        return false;
    }
    if (blockStart != download.GetPosition()) {
        LOG_ERROR("File position out of sync.");
        SetResult(reply, FileResult::kPositionOutOfSync);
        download.Close();
        return false;
    }
    // The block goes straight into the reply, after its header; what the
    // file does not fill stays zero.
    reply.resize(kReplyHeaderSize + blockSize, 0);
    uint8_t* blockData = reply.data() + kReplyHeaderSize;
    const int64_t count = download.Read(blockData, blockSize);
    if (count < 0) {
        LOG_ERROR("Block read failed.");
        reply.resize(kReplyHeaderSize);
        SetResult(reply, FileResult::kPositionOutOfSync);
        download.Close();
        return false;
    }
    const auto read = static_cast<uint32_t>(count);
    StoreLe32(reply.data() + kBlockSizeAt, read);
    StoreLe32(reply.data() + kBlockCrcAt, Checksum(std::span<const uint8_t>(blockData, read)));
    SetResult(reply, FileResult::kSuccess);
    if (blockStart + blockSize == download.GetFileSize() && !download.Close()) {
        LOG_ERROR("Error closing the file.");
    }
    return true;
}
