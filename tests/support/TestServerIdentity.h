#pragma once
// Gives the process-wide server identity the id and password of a verified
// daemon for the life of a test, and clears them again afterwards, so that
// no test sees another's credentials.

#include "session/handshake/ServerIdentity.h"

class TestServerIdentity {
public:
    TestServerIdentity() {
        ServerIdentity::GetInstance().SetServerId("test-server");
        ServerIdentity::GetInstance().SetServerPassword("test-password");
    }
    ~TestServerIdentity() {
        ServerIdentity::GetInstance().SetServerId("");
        ServerIdentity::GetInstance().SetServerPassword("");
    }
    TestServerIdentity(const TestServerIdentity&) = delete;
    TestServerIdentity& operator=(const TestServerIdentity&) = delete;
};
