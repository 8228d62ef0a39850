#include <atomic>

#include "session/syscmd/IPowerCommands.h"

namespace {
std::atomic<IPowerCommands*> g_powerCommands{nullptr};
}  // namespace

void SetPowerCommands(IPowerCommands* commands) {
    g_powerCommands = commands;
}

IPowerCommands* GetPowerCommands() {
    return g_powerCommands.load();
}
