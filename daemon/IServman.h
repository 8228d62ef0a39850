#pragma once
// What the discovery and gateway servers may ask of the server manager.

#include <cstdint>

class IServman {
public:
    virtual ~IServman() = default;

    // Starts a TCP server on the first free direct port and returns that
    // port, or -1 when none could be started. The server is listening when
    // this returns, so the port may be announced at once.
    virtual int SpawnTcpServer() = 0;

    // Runs a viewer session over `socket`, a connection the gateway has
    // already attached to a viewer; `port` is recorded as the server's port.
    // On true the socket is taken: a new server owns it, or it was closed at
    // once because too many connections wait for authentication. On false
    // it stays the caller's.
    virtual bool SpawnTcpServer(int socket, uint16_t port) = 0;

    // Ends every viewer session, direct and relayed alike.
    virtual void StopAllActiveTcpSessions() = 0;
};
