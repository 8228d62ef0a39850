#pragma once
// Rights of the account whose password answered the viewer's challenge.
// Filled during the handshake; all zero and empty until then.

#include <cstdint>
#include <string>

struct AccountRecord {
    std::string name;
    std::string description;
    std::string reserved;  // never filled
    uint8_t disabled = 0;
    uint8_t neverExpires = 0;
    uint8_t alwaysZero = 0;
    uint8_t fileTransferAllowed = 0;
    uint8_t readOnly = 0;
    uint8_t readWrite = 0;
    uint8_t lockInHome = 0;
    std::string homeFolder;
    uint8_t createFileshare = 0;
    uint8_t remoteDesktopAllowed = 0;
    uint8_t keyboard = 0;
    uint8_t mouse = 0;
    uint8_t manageUsers = 0;
};
