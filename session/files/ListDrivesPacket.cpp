#include "session/files/ListDrivesPacket.h"

#include "common/Log.h"
#include "session/files/FileListing.h"
#include "session/handshake/HandshakeSession.h"

namespace {
// Read instead of running df: a mount point with spaces stays whole, and a
// dead network mount cannot stall the reader.
constexpr char kMountTable[] = "/proc/self/mountinfo";
}  // namespace

bool ListDrivesPacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_INFO("Received LIST_DRIVES.");
    nextExpected = PT_ANY;
    LOG_INFO("Listing drives from the mount table {}", kMountTable);
    const std::string drives = BuildDriveList(kMountTable);
    if (drives.empty()) {
        return false;
    }
    LOG_INFO("Drives response: {}", drives);
    AppendReply(reply, drives);
    return true;
}
