#include "common/PipeServer.h"

#include <unistd.h>

namespace Ipc {

PipeServer::PipeServer() : PipeEndpoint(PipeRole::Server) {}

PipeServer::~PipeServer()
{
    m_writePipe.Close();
    m_readPipe.Close();
    m_readPipe.UnlinkIfOurs();
    m_writePipe.UnlinkIfOurs();
}

bool PipeServer::Connect(const std::string& channel) { return ConnectEnds(channel, geteuid()); }

}  // namespace Ipc
