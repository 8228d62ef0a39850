#include "common/NetworkInfo.h"

#include "common/Base64.h"
#include "common/Log.h"
#include "common/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct InterfaceListDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

std::optional<NetworkInfo::HardwareAddress> QueryHardwareAddress(int sock, const std::string& interfaceName) {
    if (sock < 0) {
        return std::nullopt;
    }
    ifreq request{};
    // The kernel reads at most IFNAMSIZ bytes including the NUL.
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    if (ioctl(sock, SIOCGIFHWADDR, &request) != 0) {
        return std::nullopt;
    }
    NetworkInfo::HardwareAddress address{};
    std::memcpy(address.data(), request.ifr_hwaddr.sa_data, address.size());
    return address;
}

}  // namespace

NetworkInfo::NetworkInfo() {
    UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        LOG_WARNING("Cannot list the network interfaces (errno={})", errno);
        return;
    }
    std::unique_ptr<ifaddrs, InterfaceListDeleter> list(raw);
    const int fd = sock.Get();
    Collect(list.get(), [fd](const std::string& name) { return QueryHardwareAddress(fd, name); });
}

std::string NetworkInfo::GetMacCsvBase64() const {
    return Base64Encode(std::string_view(m_macText));
}

NetworkInfo::NetworkInfo(const ifaddrs* interfaces, const HardwareAddressQuery& query) {
    Collect(interfaces, query);
}

void NetworkInfo::Collect(const ifaddrs* interfaces, const HardwareAddressQuery& query) {
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)) != nullptr) {
                m_ipAddresses.emplace_back(text);
            }
        } else if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (inet_ntop(AF_INET, &in4->sin_addr, text, sizeof(text)) == nullptr) {
                continue;
            }
            const std::string address(text);
            if (address == "127.0.0.1") {
                continue;
            }
            m_ipAddresses.push_back(address);
            const std::optional<HardwareAddress> hw =
                query(entry->ifa_name != nullptr ? std::string(entry->ifa_name) : std::string());
            if (!hw) {
                continue;
            }
            if (!m_macText.empty()) {
                m_macText += ';';
            }
            m_macText += fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (*hw)[0], (*hw)[1], (*hw)[2],
                                     (*hw)[3], (*hw)[4], (*hw)[5]);
        }
    }
}
