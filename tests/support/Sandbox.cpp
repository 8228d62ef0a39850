#include "tests/support/Sandbox.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "BuildSettings.h"
#include "common/Daemonize.h"

namespace Sandbox {

namespace {

constexpr const char kHostsVariable[] = "VLM_SANDBOX_HOSTS";
constexpr const char kSystemHosts[] = "/etc/hosts";
constexpr const char kSystemShadow[] = "/etc/shadow";
constexpr long kTmpfsMagic = 0x01021994;

void RequireInside() {
    const std::string why = WhyNotInside();
    if (!why.empty()) throw std::runtime_error(why);
}

}  // namespace

std::string WhyNotInside() {
    const char* hosts = std::getenv(kHostsVariable);
    if (hosts == nullptr || *hosts == '\0') {
        return "not running in the test sandbox: run this program through tests/support/vlm-sandbox (as ctest does)";
    }
    // The bind mount over /etc/hosts proves a private mount namespace: the
    // variable alone could have leaked in from a parent.
    struct stat ours {};
    struct stat system {};
    if (::stat(hosts, &ours) != 0 || ::stat(kSystemHosts, &system) != 0 || ours.st_dev != system.st_dev ||
        ours.st_ino != system.st_ino) {
        return std::string("not running in the test sandbox: /etc/hosts is not ") + hosts;
    }
    struct statfs run {};
    if (::statfs("/run", &run) != 0 || run.f_type != kTmpfsMagic) {
        return "not running in the test sandbox: /run is not a private tmpfs";
    }
    return {};
}

void AddHosts(const std::vector<std::string>& hosts) {
    RequireInside();
    std::ofstream out(std::getenv(kHostsVariable), std::ios::app);
    for (const auto& host : hosts) out << "127.0.0.1 " << host << "\n";
    out.flush();
    if (!out) throw std::runtime_error("cannot add host names to the sandbox's hosts file");
}

std::unique_ptr<ComServerStandIn> StartComServer(ComServerStandIn::Options options) {
    AddHosts(options.dnsNames);
    options.port = BuildSettings::VLM_COMSERVER_PORT;
    return std::make_unique<ComServerStandIn>(std::move(options));
}

std::filesystem::path PidFile() { return kDefaultPidFile; }

ShadowFile::ShadowFile(const std::filesystem::path& fixture) {
    RequireInside();
    if (::mount(fixture.c_str(), kSystemShadow, nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error(std::string("cannot bind the shadow fixture over /etc/shadow: ") +
                                 std::strerror(errno));
    }
    m_mounted = true;
}

ShadowFile::~ShadowFile() {
    if (m_mounted) ::umount2(kSystemShadow, MNT_DETACH);
}

BoundFile::BoundFile(const std::filesystem::path& fixture, const std::filesystem::path& target) {
    RequireInside();
    m_mountPoint = std::filesystem::canonical(target);
    if (::mount(fixture.c_str(), m_mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error("cannot bind " + fixture.string() + " over " + m_mountPoint.string() + ": " +
                                 std::strerror(errno));
    }
}

BoundFile::~BoundFile() { ::umount2(m_mountPoint.c_str(), MNT_DETACH); }

}  // namespace Sandbox
