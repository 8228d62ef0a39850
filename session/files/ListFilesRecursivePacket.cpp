#include "session/files/ListFilesRecursivePacket.h"

#include "common/FileUtils.h"
#include "common/Log.h"
#include "common/TextUtils.h"
#include "session/files/FileListing.h"
#include "session/handshake/HandshakeSession.h"

bool ListFilesRecursivePacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_TRACE("Received LIST_FILES_RECURSIVE.");
    LOG_TRACE("Received {}.", LogSafe(PayloadText()));
    nextExpected = PT_ANY;
    const std::string files = BuildRecursiveFileList(ToLocalPath(PayloadText()));
    LOG_INFO("Recursive Files response: {}", LogSafe(files));
    AppendReply(reply, files);
    return true;
}
