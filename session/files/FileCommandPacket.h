#pragma once
// FILE_SYS_CMDS: delete, rename, create and delete folders, existence tests
// and permission bits, each answered with one success word.

#include <cstdint>
#include <filesystem>

#include "session/PacketBase.h"

class FileCommandPacket : public PacketBase {
public:
    static constexpr PacketType kType = PT_FILE_SYS_CMDS;
    static constexpr size_t kShortHeaderSize = 16;
    static constexpr size_t kLongHeaderSize = 20;
    // Folders made for the viewer are not left writable by every user.
    static constexpr mode_t kNewFolderMode = 0755;

    enum Command : uint32_t {
        kDeleteFile = 1,
        kRename = 2,
        kNewFolder = 3,
        kFileExists = 4,
        kFolderExists = 5,
        kDeleteFolder = 6,
        kSetAttributes = 7,
        kGetAttributes = 8,
        kMove = 9,
    };

    struct CommandRecord {
        uint32_t command = 0;
        uint32_t flags = 0;
        std::filesystem::path first;
        std::filesystem::path second;
    };

    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }

    // Fills the record from a request; false, logged, for a malformed one.
    static bool ParseCommand(const uint8_t* data, size_t size, CommandRecord& record);
    // Carries the command out; true on success.
    static bool ExecuteCommand(const CommandRecord& record);
};
