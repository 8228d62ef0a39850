#include "session/files/FileUploadEndPacket.h"

#include "common/LittleEndian.h"
#include "common/Log.h"
#include "session/files/FileTransferRecord.h"
#include "session/files/FileTransfers.h"
#include "session/Session.h"

bool FileUploadEndPacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_INFO("Received FILE_UPLOAD_END.");
    nextExpected = PT_ANY;
    reply.assign(kReplySize, 0);
    const uint8_t* data = PayloadBytes();
    const size_t size = PayloadSize();
    if (size < kMinimumSize) {
        LOG_ERROR("Packet too small ({}).", size);
        StoreLe32(reply.data() + 4, FileResult::kBadSize);
        return false;
    }
    const uint32_t remoteCrc = LoadLe32(data + kCrcOffset);
    const uint32_t localCrc = RecordChecksum(data, kMinimumSize, kCrcOffset);
    if (remoteCrc != localCrc) {
        LOG_ERROR("Invalid request CRC. remoteCrc - {} != localCrc - {}.", remoteCrc, localCrc);
        StoreLe32(reply.data() + 4, FileResult::kBadRequestCrc);
        return false;
    }
    ReceiveFileCom& upload = GetSession().GetFileTransfers().Upload();
    StoreLe32(reply.data(), upload.GetMagicId());
    const uint16_t result = upload.Finish();
    StoreLe32(reply.data() + 4, result);
    return result == FileResult::kSuccess;
}
