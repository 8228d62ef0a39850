#pragma once
// Client end of a named-pipe channel: writes N + "1", reads N + "2".

#include "common/PipeChannel.h"

#include <string>
#include <sys/types.h>

namespace Ipc {

class PipeClient : public PipeEndpoint {
public:
    PipeClient();
    ~PipeClient();

    // The FIFOs must belong to the user of the server end; by default that
    // is this process's own user (the helper channel). The daemon passes an
    // agent's uid for the agent's channels. Blocks until the server has
    // opened its read end, or until Disconnect is called.
    bool Connect(const std::string& channel);
    bool Connect(const std::string& channel, uid_t serverOwner);
    // As above, but gives up as soon as keepWaiting answers false while the
    // server has not opened its end yet.
    bool Connect(const std::string& channel, uid_t serverOwner, const KeepWaiting& keepWaiting);
};

}  // namespace Ipc
