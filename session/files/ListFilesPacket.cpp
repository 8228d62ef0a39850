#include "session/files/ListFilesPacket.h"

#include "common/Log.h"
#include "common/TextUtils.h"
#include "session/files/FileListing.h"
#include "session/handshake/HandshakeSession.h"

bool ListFilesPacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_INFO("Received LIST_FILES.");
    LOG_DEBUG("Received: {}", LogSafe(PayloadText()));
    nextExpected = PT_ANY;
    const std::string files = BuildFileList(FolderOfMaskedRequest(PayloadText()));
    LOG_INFO("Files response: {}", LogSafe(files));
    AppendReply(reply, files);
    return true;
}
