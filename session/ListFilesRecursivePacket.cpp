#include "session/ListFilesRecursivePacket.h"

#include "common/FileUtils.h"
#include "common/Log.h"
#include "session/FileListing.h"
#include "session/HandshakeSession.h"

bool ListFilesRecursivePacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_TRACE("Received LIST_FILES_RECURSIVE.");
    LOG_TRACE("Received {}.", PayloadText());
    nextExpected = PT_ANY;
    const std::string files = BuildRecursiveFileList(ToLocalPath(PayloadText()));
    LOG_INFO("Recursive Files response: {}", files);
    AppendReply(reply, files);
    return true;
}
