#pragma once
// What a test needs from the namespaces tests/support/vlm-sandbox runs it in
// (ctest starts the programs of the black-box suites through it): the
// ComServer stand-in on its real port under its real host names, the
// operating-system passwords of a fixture file, and the daemon's pid file.
// Everything here refuses to act outside the sandbox, so that no test can
// touch the machine's own /etc/shadow or /etc/hosts.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ComServerStandIn.h"

namespace Sandbox {

// Empty when this process runs in the sandbox; otherwise why not (a test
// then fails with this text).
std::string WhyNotInside();

// Names `hosts` as 127.0.0.1 for every program of the sandbox.
void AddHosts(const std::vector<std::string>& hosts);

// The ComServer stand-in on 127.0.0.1 at the build's ComServer port, its
// certificate and the sandbox's hosts naming `options.dnsNames`. Throws
// outside the sandbox.
std::unique_ptr<ComServerStandIn> StartComServer(ComServerStandIn::Options options);

// Where vlmdaemon --daemon writes its pid (the sandbox's private /run).
std::filesystem::path PidFile();

// Binds a file in the format of /etc/shadow over /etc/shadow for as long as
// it lives: the daemon's operating-system password check then reads it.
class ShadowFile {
public:
    explicit ShadowFile(const std::filesystem::path& fixture);
    ~ShadowFile();
    ShadowFile(const ShadowFile&) = delete;
    ShadowFile& operator=(const ShadowFile&) = delete;

private:
    bool m_mounted = false;
};

// Binds `fixture` over the system file `target` for as long as it lives. A
// `target` that is a link keeps being one: the fixture lands on the file it
// leads to, so a program still reaches it through the link. Throws outside
// the sandbox.
class BoundFile {
public:
    BoundFile(const std::filesystem::path& fixture, const std::filesystem::path& target);
    ~BoundFile();
    BoundFile(const BoundFile&) = delete;
    BoundFile& operator=(const BoundFile&) = delete;

private:
    std::filesystem::path m_mountPoint;
};

}  // namespace Sandbox
