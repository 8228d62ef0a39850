#include "session/files/FileUploadRequestPacket.h"

#include <string>

#include <sys/stat.h>

#include "common/FileUtils.h"
#include "common/LittleEndian.h"
#include "common/Log.h"
#include "common/TextUtils.h"
#include "session/files/FileTransferRecord.h"
#include "session/files/FileTransfers.h"
#include "session/Session.h"

namespace fs = std::filesystem;

namespace {

// The name must stay inside the folder: no separator and no dot entry.
bool IsPlainFileName(const std::string& name) {
    return name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

uint16_t SetResult(std::vector<uint8_t>& reply, uint16_t code) {
    StoreLe16(reply.data() + FileRecordReply::kResultCode, code);
    return code;
}

}  // namespace

bool FileUploadRequestPacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_INFO("Received FILE_UPLOAD_REQ.");
    nextExpected = PT_ANY;
    reply.assign(FileRecordReply::kSize, 0);
    SetResult(reply, FileResult::kInitial);
    ReceiveFileCom& upload = GetSession().GetFileTransfers().Upload();
    // Whatever this request turns out to be, the earlier transfer ends here,
    // so that no later block reaches the earlier file.
    upload.Arm({}, 0, 0, 0, 0);

    const uint8_t* data = PayloadBytes();
    const size_t size = PayloadSize();
    TransferRequestHead head;
    if (const auto failed = ReadTransferRequest("Upload request", data, size, kHeaderSize, kCrcOffset, head)) {
        SetResult(reply, *failed);
        return false;
    }
    const auto [fileSize, pathSize, nameSize] = head;
    const uint64_t creationTime = LoadLe64(data + 16);
    const uint64_t lastWriteTime = LoadLe64(data + 24);
    const uint64_t lastAccessTime = LoadLe64(data + 32);
    const uint32_t attributes = LoadLe32(data + 40);
    LOG_TRACE("Request FileSize: {}, FilePathSize: {}, FileNameSize: {}, FileCreationTime: {}, FileLastWriteTime: {}, "
              "FileLastAccessTime: {}, FileAttributes: {}",
              fileSize, pathSize, nameSize, creationTime, lastWriteTime, lastAccessTime, attributes);
    LOG_TRACE("Header is OK");

    fs::path folder;
    std::string name;
    if (!DecodeFolderAndName(data + kHeaderSize, pathSize, nameSize, folder, name)) {
        SetResult(reply, FileResult::kBadSize);
        return false;
    }
    if (!IsPlainFileName(name)) {
        LOG_ERROR("Refusing the upload file name {}: it must name a file inside the folder.", LogSafe(name));
        SetResult(reply, FileResult::kBadSize);
        return false;
    }
    const fs::path target = folder / name;
    upload.Arm(name, fileSize, lastWriteTime, lastAccessTime, attributes);
    upload.SetPath(target);
    LOG_INFO("Transferring file: {}", LogSafe(target.string()));
    StoreLe32(reply.data() + FileRecordReply::kMagicId, upload.GenerateMagicId());

    if (FolderExists(target)) {
        LOG_ERROR("Received an upload request for a file with the same name as a local folder");
        SetResult(reply, FileResult::kTargetIsFolder);
        return false;
    }
    if (!FolderExists(folder) && !CreateDirectory(folder, kNewFolderMode)) {
        LOG_ERROR("Unable to create folder: {}", LogSafe(folder.string()));
        SetResult(reply, FileResult::kCannotCreateFolder);
        return false;
    }
    if (!HasPermissionToCreateAtPath(folder)) {
        LOG_ERROR("Doesn't have permissions to write in folder: {}", LogSafe(folder.string()));
        SetResult(reply, FileResult::kNoCreatePermission);
        return false;
    }
    if (!upload.OpenFolder(folder)) {
        LOG_ERROR("Cannot open the folder {}.", LogSafe(folder.string()));
        SetResult(reply, FileResult::kCannotOpen);
        return false;
    }

    struct stat st {};
    const bool exists = upload.StatTarget(st);
    reply[FileRecordReply::kFileExists] = exists ? 1 : 0;
    const uint64_t freeSpace = FreeDiskSpaceFromPath(folder);
    if (exists) {
        // Only a regular file is written to: a link could send the data
        // elsewhere, and a FIFO or device would block the session.
        if (!S_ISREG(st.st_mode)) {
            LOG_ERROR("Local file {} exists but is not a regular file.", LogSafe(target.string()));
            SetResult(reply, FileResult::kCannotOpen);
            return false;
        }
        LOG_INFO("Local file exists: {}. Sending it's attributes.", LogSafe(target.string()));
        FileInfo info;
        try {
            info = GetFileInfo(fs::directory_entry(target));
        } catch (const fs::filesystem_error& e) {
            LOG_ERROR("Cannot describe {}: {}", LogSafe(target.string()), e.what());
            SetResult(reply, FileResult::kCannotOpen);
            return false;
        }
        FileTimes times;
        if (!GetFileTimes(target, times)) {
            times = FileTimes{};
        }
        StoreFileDescription(reply, info.size, times, info.attributes);
    } else {
        LOG_INFO("Local file does not exists yet. We are safe to upload one.");
    }
    SetResult(reply, FileResult::kSuccess);
    LOG_TRACE("Response MagicId: {}, FileExists: {}, FileSize: {}, FileCreationTime: {}, FileLastWriteTime: {}, "
              "FileLastAccessTime: {}, FileAttributes: {}, ResultCode: {}, FreeDiskSpace: {}",
              upload.GetMagicId(), exists, LoadLe64(reply.data() + FileRecordReply::kFileSize),
              LoadLe64(reply.data() + FileRecordReply::kCreationTime),
              LoadLe64(reply.data() + FileRecordReply::kLastWriteTime),
              LoadLe64(reply.data() + FileRecordReply::kLastAccessTime),
              LoadLe32(reply.data() + FileRecordReply::kAttributes), 0, freeSpace);
    return true;
}
