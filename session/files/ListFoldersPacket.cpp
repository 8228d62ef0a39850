#include "session/files/ListFoldersPacket.h"

#include "common/Log.h"
#include "common/TextUtils.h"
#include "session/files/FileListing.h"
#include "session/handshake/HandshakeSession.h"

bool ListFoldersPacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_INFO("Received LIST_FOLDERS.");
    LOG_INFO("Received: {}", LogSafe(PayloadText()));
    nextExpected = PT_ANY;
    const std::string folders = BuildFolderList(FolderOfMaskedRequest(PayloadText()));
    LOG_INFO("Folders response: {}", LogSafe(folders));
    AppendReply(reply, folders);
    return true;
}
