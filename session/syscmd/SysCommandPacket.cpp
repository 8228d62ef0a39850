#include "session/syscmd/SysCommandPacket.h"

#include <array>
#include <span>
#include <string>
#include <vector>

#include "common/CommandRunner.h"
#include "common/Digests.h"
#include "common/LittleEndian.h"
#include "common/Log.h"
#include "session/syscmd/IPowerCommands.h"

namespace {

enum SysCmdId : uint32_t {
    kReboot = 1,
    kShutDown = 2,
    kCtrlAltDel = 3,
    kStartAsService = 4,
    kRebootAlias = 5,
    kInstallBaseService = 6,
    kStartAsServiceEx = 7,
    kCheckUserCredentials = 8,
    kRequestUserCredentials = 9,
    kLockStation = 10,
    kBlankScreen = 11,
    kRebootForced = 12,
    kRebootUnforced = 13,
    kDisableHwAccel = 14,
    kRestoreHwAccel = 15,
    kEnableRemotePrinting = 16,
    kDisableRemotePrinting = 17,
    kClearClipboard = 18,
    kSetHwAccelDefaults = 19,
};

// Names of the ids this system knows but does not carry out.
const char* NotImplementedName(uint32_t id) {
    switch (id) {
        case kCtrlAltDel: return "CTRL+ALT+DEL";
        case kStartAsService: return "STARTASSERVICE";
        case kInstallBaseService: return "INSTALLBASESERVICE";
        case kStartAsServiceEx: return "STARTASSERVICEEX";
        case kCheckUserCredentials: return "CHECK_USER_CREDENTIALS";
        case kRequestUserCredentials: return "REQUEST_USER_CREDENTIALS";
        case kBlankScreen: return "BLANKSCREEN";
        case kDisableHwAccel: return "DISABLE_HW_ACCEL";
        case kRestoreHwAccel: return "RESTORE_HW_ACCEL";
        case kEnableRemotePrinting: return "ENABLE_REMOTE_PRINTING";
        case kDisableRemotePrinting: return "DISABLE_REMOTE_PRINTING";
        case kClearClipboard: return "CLEAR_CLIPBOARD";
        case kSetHwAccelDefaults: return "SET_HW_ACCEL_DEFAULTS_ON_INI";
        default: return nullptr;
    }
}

bool Reboot(bool force) {
    IPowerCommands* commands = GetPowerCommands();
    return commands != nullptr && commands->Reboot(force);
}

bool ShutDown(bool force) {
    IPowerCommands* commands = GetPowerCommands();
    return commands != nullptr && commands->ShutDown(force);
}

}  // namespace

bool HandleSysCmdExecute(uint32_t commandId, uint8_t flag) {
    const bool force = flag != 0;
    bool ok = false;
    switch (commandId) {
        case kReboot:
        case kRebootAlias:
            ok = Reboot(force);
            break;
        case kShutDown:
            ok = ShutDown(force);
            break;
        case kRebootForced:
            ok = Reboot(true);
            break;
        case kRebootUnforced:
            ok = Reboot(false);
            break;
        case kLockStation: {
            LOG_INFO("System command LOCKSTATION");
            std::vector<std::string> output;
            ExecuteCommand("loginctl lock-sessions", output);
            break;
        }
        default:
            if (const char* name = NotImplementedName(commandId)) {
                LOG_INFO("System command {} - Not implemented.", name);
            } else {
                LOG_WARNING("Unknown system command.");
            }
            break;
    }
    if (ok) {
        LOG_TRACE("Sys.command successful.");
        return true;
    }
    LOG_ERROR("Sys.command failed.");
    return false;
}

bool SysCommandPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    LOG_INFO("Received SYS_CMD.");
    const size_t size = PayloadSize();
    LOG_TRACE("cmdRequestSize - {}", size);
    if (size < kShortSize) {
        LOG_ERROR("Command packet is too small: {}.", size);
        return false;
    }
    if (size > kShortSize && size < kExtendedHeadSize) {
        LOG_ERROR("Invalid remote command received. expectedCmdSize == {} or >= {} but received {}.", kShortSize,
                  kExtendedHeadSize, size);
        return false;
    }
    const uint8_t* p = PayloadBytes();
    const std::array<ExcludedRange, 1> checksumField{{{kChecksumOffset, kChecksumOffset + 4}}};
    const uint32_t localCrc = RangeChecksum(std::span<const uint8_t>(p, size), checksumField);
    const uint32_t remoteCrc = LoadLe32(p + kChecksumOffset);
    if (remoteCrc != localCrc) {
        LOG_ERROR("Command CRC check failed. remoteCrc: {} != localCrc: {}.", remoteCrc, localCrc);
        return false;
    }
    if (size == kShortSize) {
        LOG_TRACE("SysCmd detected.");
    } else {
        const uint32_t dataSize = LoadLe32(p + kShortSize);
        // 64 bits: a size near 2^32 must not wrap round to a small total.
        const uint64_t expected = uint64_t{dataSize} + kExtendedHeadSize;
        LOG_TRACE("requestHeaderEx.CmdDataSize - {}.", dataSize);
        LOG_TRACE("cmdRequestSize - {}; expectedCmdExSize - {}.", size, expected);
        if (size != expected) {
            LOG_ERROR("Invalid SysCmdEx packet length.");
            return false;
        }
        LOG_TRACE("SysCmdEx detected. CommandData: {}",
                  std::string(reinterpret_cast<const char*>(p + kExtendedHeadSize), dataSize));
    }
    return HandleSysCmdExecute(LoadLe32(p), p[4]);
}
