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
    if (!RecordHoldsHeader(size, kMinimumSize)) {
        StoreLe32(reply.data() + 4, FileResult::kBadSize);
        return false;
    }
    // Bytes past the record are tolerated: the checksum covers the record.
    if (const auto failed = CheckRecord("Upload end", data, kMinimumSize, kMinimumSize, kCrcOffset,
                                        {FileResult::kBadSize, FileResult::kBadRequestCrc})) {
        StoreLe32(reply.data() + 4, *failed);
        return false;
    }
    ReceiveFileCom& upload = GetSession().GetFileTransfers().Upload();
    StoreLe32(reply.data(), upload.GetMagicId());
    const uint16_t result = upload.Finish();
    StoreLe32(reply.data() + 4, result);
    return result == FileResult::kSuccess;
}
