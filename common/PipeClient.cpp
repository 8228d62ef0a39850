#include "common/PipeClient.h"

#include <unistd.h>

namespace Ipc {

PipeClient::PipeClient() : PipeEndpoint(PipeRole::Client) {}

PipeClient::~PipeClient() = default;

bool PipeClient::Connect(const std::string& channel) { return ConnectEnds(channel, geteuid()); }

bool PipeClient::Connect(const std::string& channel, uid_t serverOwner) { return ConnectEnds(channel, serverOwner); }

}  // namespace Ipc
