#pragma once
// The computer's addresses as reported to the ComServer, collected once.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct ifaddrs;

class NetworkInfo {
public:
    using HardwareAddress = std::array<uint8_t, 6>;
    // Asks for the hardware address of an interface by name.
    using HardwareAddressQuery = std::function<std::optional<HardwareAddress>(const std::string& interfaceName)>;

    // Lists the system's interfaces.
    NetworkInfo();
    // Builds the lists from a given interface list; the system constructor
    // uses it with getifaddrs and SIOCGIFHWADDR.
    NetworkInfo(const ifaddrs* interfaces, const HardwareAddressQuery& query);

    // IPv4 (but not 127.0.0.1) and IPv6 addresses in the system's order.
    const std::vector<std::string>& GetIpAddresses() const { return m_ipAddresses; }
    // "aa:bb:cc:dd:ee:ff" per listed IPv4 address whose interface answered,
    // joined by ";".
    const std::string& GetMacText() const { return m_macText; }
    // The MAC text in the system's Base64, as sent in "macaddress_csv".
    std::string GetMacCsvBase64() const;

private:
    void Collect(const ifaddrs* interfaces, const HardwareAddressQuery& query);

    std::vector<std::string> m_ipAddresses;
    std::string m_macText;
};
