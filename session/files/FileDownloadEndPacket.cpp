#include "session/files/FileDownloadEndPacket.h"

#include "common/LittleEndian.h"
#include "common/Log.h"
#include "session/files/FileTransferRecord.h"
#include "session/files/FileTransfers.h"
#include "session/Session.h"

bool FileDownloadEndPacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_INFO("Received FILE_DOWNLOAD_END.");
    nextExpected = PT_ANY;
    reply.assign(kReplySize, 0);
    const uint8_t* data = PayloadBytes();
    const size_t size = PayloadSize();
    if (const auto failed = CheckRecord("Download end", data, size, kRequestSize, kCrcOffset,
                                        {FileResult::kBadSize, FileResult::kBadRequestCrc})) {
        StoreLe16(reply.data() + 4, *failed);
        return false;
    }
    SendFileCom& download = GetSession().GetFileTransfers().Download();
    StoreLe32(reply.data(), download.GetMagicId());
    const uint16_t result = download.Close() ? FileResult::kSuccess : FileResult::kEndFailed;
    StoreLe16(reply.data() + 4, result);
    return result == FileResult::kSuccess;
}
