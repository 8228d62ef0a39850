#pragma once
// Server end of a named-pipe channel: reads N + "1", writes N + "2". The
// FIFOs are this process's user's; it removes them when it is destroyed.

#include "common/PipeChannel.h"

#include <string>

namespace Ipc {

class PipeServer : public PipeEndpoint {
public:
    PipeServer();
    ~PipeServer();

    // Blocks until the client has opened its read end, or until
    // Disconnect is called.
    bool Connect(const std::string& channel);
};

}  // namespace Ipc
