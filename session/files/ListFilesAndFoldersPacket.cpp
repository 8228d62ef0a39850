#include "session/files/ListFilesAndFoldersPacket.h"

#include "common/FileUtils.h"
#include "common/Log.h"
#include "common/TextUtils.h"
#include "session/files/FileListing.h"
#include "session/handshake/HandshakeSession.h"

bool ListFilesAndFoldersPacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_INFO("Received LIST_FILES_AND_FOLDERS.");
    LOG_INFO("Received {}.", LogSafe(PayloadText()));
    nextExpected = PT_ANY;
    const std::string items = BuildItemList(ToLocalPath(PayloadText()));
    LOG_TRACE("Files & Folders response: {}", LogSafe(items));
    AppendReply(reply, items);
    return true;
}
