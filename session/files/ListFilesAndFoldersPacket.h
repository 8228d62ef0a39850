#pragma once

#include "session/PacketBase.h"

class ListFilesAndFoldersPacket : public PacketBase {
public:
    static constexpr PacketType kType = PT_LIST_FILES_AND_FOLDERS;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
