#pragma once

enum class ComServerOperation : int {
    RegisterComputer = 0,
    UpdaterCheck = 1,
    VerifyServer = 2,
    DeleteServer = 3,
    SessionEnd = 4,
    UpdateIp = 5,
};
