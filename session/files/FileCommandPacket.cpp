#include "session/files/FileCommandPacket.h"

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/FileUtils.h"
#include "common/LittleEndian.h"
#include "common/Log.h"
#include "common/TextUtils.h"
#include "session/files/FileTransferRecord.h"

namespace fs = std::filesystem;

namespace {

// Commands whose second name is a path they use.
bool UsesSecondName(uint32_t command) {
    return command == FileCommandPacket::kRename || command == FileCommandPacket::kMove;
}

// Sets permission bits on the object at the path itself; a symbolic link
// there is refused, never followed to whatever it points at.
bool SetModeWithoutFollowing(const fs::path& path, uint32_t flags) {
    return fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(flags & 07777), AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

bool FileCommandPacket::ParseCommand(const uint8_t* data, size_t size, CommandRecord& record) {
    if (size < kShortHeaderSize) {
        LOG_ERROR("ExecuteFileCmd - Command packet is too small {}", size);
        return false;
    }
    const uint32_t firstLength = LoadLe32(data + 4);
    const uint32_t secondLength = LoadLe32(data + 8);
    const uint64_t names = uint64_t{firstLength} + secondLength;
    size_t header = 0;
    if (size == kShortHeaderSize + names) {
        header = kShortHeaderSize;
    } else if (size == kLongHeaderSize + names) {
        header = kLongHeaderSize;
    } else {
        LOG_ERROR("ExecuteFileCmd - Received an invalid remote command. expectedCmdSize is {} but received {}.",
                  kShortHeaderSize + names, size);
        return false;
    }
    if (CheckRecord("ExecuteFileCmd - command", data, size, header + names, header - 4).has_value()) {
        return false;
    }
    const uint32_t command = LoadLe32(data);
    std::string first;
    std::string second;
    if (!DecodeViewerName(data + header, firstLength, false, first) ||
        !DecodeViewerName(data + header + firstLength, secondLength, !UsesSecondName(command), second)) {
        LOG_ERROR("ExecuteFileCmd - Received a malformed file name.");
        return false;
    }
    record.command = command;
    record.flags = header == kLongHeaderSize ? LoadLe32(data + 12) : 0;
    record.first = ToLocalPath(first);
    record.second = ToLocalPath(second);
    return true;
}

bool FileCommandPacket::ExecuteCommand(const CommandRecord& record) {
    const fs::path& path = record.first;
    switch (record.command) {
        case kDeleteFile:
            LOG_INFO("ExecuteFileCmd - Delete file.");
            return DeleteFile(path);
        case kRename:
            LOG_INFO("ExecuteFileCmd - Rename file.");
            return std::rename(path.c_str(), record.second.c_str()) == 0;
        case kNewFolder:
            LOG_INFO("ExecuteFileCmd - New folder.");
            return CreateDirectory(path, kNewFolderMode);
        case kFileExists:
            return FileExists(path);
        case kFolderExists: {
            const bool exists = FolderExists(path);
            LOG_INFO("{} folder exists: {}.", LogSafe(path.string()), exists);
            return exists;
        }
        case kDeleteFolder:
            LOG_INFO("ExecuteFileCmd - Delete folder.");
            return DeleteDirectory(path);
        case kSetAttributes:
            LOG_INFO("ExecuteFileCmd - Set file attributes.");
            return SetModeWithoutFollowing(path, record.flags);
        case kGetAttributes: {
            LOG_INFO("ExecuteFileCmd - Get file attributes.");
            struct stat st {};
            return stat(path.c_str(), &st) == 0;
        }
        case kMove:
            LOG_INFO("ExecuteFileCmd - Move file or folder.");
            LOG_INFO("ExecuteFileCmd - SrcFileName: {}; DestFileName: {}; Flags: {}.", LogSafe(path.string()),
                     LogSafe(record.second.string()), record.flags);
            return std::rename(path.c_str(), record.second.c_str()) == 0;
        default:
            LOG_ERROR("Unknown file command.");
            return false;
    }
}

bool FileCommandPacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_INFO("Received FILE_SYS_CMDS.");
    nextExpected = PT_ANY;
    CommandRecord record;
    bool done = false;
    if (ParseCommand(PayloadBytes(), PayloadSize(), record)) {
        done = ExecuteCommand(record);
    }
    reply.assign(4, 0);
    StoreLe32(reply.data(), done ? 1 : 0);
    return true;
}
