#include "session/files/FileDownloadRequestPacket.h"

#include <string>

#include <sys/stat.h>

#include "common/LittleEndian.h"
#include "common/Log.h"
#include "common/TextUtils.h"
#include "common/TimeUtils.h"
#include "session/files/FileTransferRecord.h"
#include "session/files/FileTransfers.h"
#include "session/Session.h"

namespace fs = std::filesystem;

namespace {

void SetResult(std::vector<uint8_t>& reply, uint16_t code) {
    StoreLe16(reply.data() + FileRecordReply::kResultCode, code);
}

uint64_t ToFileTime(const timespec& ts) {
    return UnixNsToFileTime(ToNanoseconds(ts.tv_sec, ts.tv_nsec));
}

}  // namespace

bool FileDownloadRequestPacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_INFO("Received FILE_DOWNLOAD_REQ.");
    nextExpected = PT_ANY;
    reply.assign(FileRecordReply::kSize, 0);
    SetResult(reply, FileResult::kInitial);
    SendFileCom& download = GetSession().GetFileTransfers().Download();
    // The earlier transfer ends here, so that no later block is read from
    // the earlier file.
    download.Arm({}, 0);

    const uint8_t* data = PayloadBytes();
    const size_t size = PayloadSize();
    TransferRequestHead head;
    if (const auto failed = ReadTransferRequest("Download request", data, size, kHeaderSize, kCrcOffset, head)) {
        SetResult(reply, *failed);
        return false;
    }
    const auto [fileSize, pathSize, nameSize] = head;
    fs::path folder;
    std::string name;
    if (!DecodeFolderAndName(data + kHeaderSize, pathSize, nameSize, folder, name)) {
        SetResult(reply, FileResult::kBadSize);
        return false;
    }
    const fs::path path = folder / name;
    download.Arm(path, fileSize);
    LOG_INFO("Transferring File - {}", LogSafe(path.string()));
    StoreLe32(reply.data() + FileRecordReply::kMagicId, download.GenerateMagicId());

    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        LOG_ERROR("Requested local file not found.");
        return false;
    }
    reply[FileRecordReply::kFileExists] = 1;
    // Opened without blocking and kept only when it is a regular file: a
    // FIFO, a device or a folder under the name is refused.
    if (!download.OpenAndDescribe(st)) {
        LOG_ERROR("Local file exists but is inaccessible.");
        SetResult(reply, FileResult::kCannotOpen);
        return false;
    }
    const FileTimes times{ToFileTime(st.st_atim), ToFileTime(st.st_mtim), ToFileTime(st.st_ctim)};
    download.SetLocalSize(static_cast<uint64_t>(st.st_size));
    download.SetPosition(0);
    StoreFileDescription(reply, static_cast<uint64_t>(st.st_size), times, 0);
    SetResult(reply, FileResult::kSuccess);
    return true;
}
