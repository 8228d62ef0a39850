#include "common/PipeClient.h"

#include <unistd.h>

namespace Ipc {

PipeClient::PipeClient() : PipeEndpoint(PipeRole::Client) {}

PipeClient::~PipeClient() = default;

bool PipeClient::Connect(const std::string& channel) { return ConnectEnds(channel, geteuid()); }

bool PipeClient::Connect(const std::string& channel, uid_t serverOwner) { return ConnectEnds(channel, serverOwner); }

bool PipeClient::Connect(const std::string& channel, uid_t serverOwner, const KeepWaiting& keepWaiting)
{
    return ConnectEnds(channel, serverOwner, keepWaiting);
}

}  // namespace Ipc
