#include <gtest/gtest.h>

#include "common/NetworkInfo.h"

#include <deque>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using Lines = std::vector<std::string>;

// An interface list laid out by hand, linked like getifaddrs links it.
class InterfaceList {
public:
    void Add(const char* name, const char* address) {
        Entry& e = m_entries.emplace_back();
        e.name = name;
        e.entry.ifa_name = e.name.data();
        if (address == nullptr) {
            e.entry.ifa_addr = nullptr;
        } else if (inet_pton(AF_INET, address, &e.v4.sin_addr) == 1) {
            e.v4.sin_family = AF_INET;
            e.entry.ifa_addr = reinterpret_cast<sockaddr*>(&e.v4);
        } else if (inet_pton(AF_INET6, address, &e.v6.sin6_addr) == 1) {
            e.v6.sin6_family = AF_INET6;
            e.entry.ifa_addr = reinterpret_cast<sockaddr*>(&e.v6);
        } else {
            e.other.sa_family = AF_PACKET;
            e.entry.ifa_addr = &e.other;
        }
        if (m_entries.size() > 1) {
            m_entries[m_entries.size() - 2].entry.ifa_next = &e.entry;
        }
    }
    const ifaddrs* Head() const { return m_entries.empty() ? nullptr : &m_entries.front().entry; }

private:
    struct Entry {
        std::string name;
        ifaddrs entry{};
        sockaddr_in v4{};
        sockaddr_in6 v6{};
        sockaddr other{};
    };
    std::deque<Entry> m_entries;  // stable addresses for the links
};

}  // namespace

TEST(NetworkInfo, ListsAddressesAndTheMacOfEachIpv4Address) {
    InterfaceList list;
    list.Add("lo", "127.0.0.1");
    list.Add("lo", "::1");
    list.Add("eth0", "packet");
    list.Add("eth0", "192.0.2.2");
    list.Add("eth0", "fe80::fc:ff:fe00:1");
    list.Add("tun0", nullptr);
    list.Add("wlan0", "10.0.0.7");  // its hardware address cannot be read
    list.Add("eth0", "198.51.100.9");
    list.Add("v6only", "fd00::2");

    Lines asked;
    const NetworkInfo info(list.Head(), [&asked](const std::string& name) -> std::optional<NetworkInfo::HardwareAddress> {
        asked.push_back(name);
        if (name == "eth0") {
            return NetworkInfo::HardwareAddress{0x02, 0xfc, 0x00, 0x0a, 0xbc, 0xff};
        }
        return std::nullopt;
    });

    EXPECT_EQ(info.GetIpAddresses(),
              (Lines{"::1", "192.0.2.2", "fe80::fc:ff:fe00:1", "10.0.0.7", "198.51.100.9", "fd00::2"}));
    EXPECT_EQ(asked, (Lines{"eth0", "wlan0", "eth0"}));
    EXPECT_EQ(info.GetMacText(), "02:fc:00:0a:bc:ff;02:fc:00:0a:bc:ff");
    EXPECT_EQ(info.GetMacCsvBase64(), "MDI6ZmM6MDA6MGE6YmM6ZmY7MDI6ZmM6MDA6MGE6YmM6ZmY-");
}

TEST(NetworkInfo, LoopbackOnlyGivesNoMacText) {
    InterfaceList list;
    list.Add("lo", "127.0.0.1");
    list.Add("lo", "::1");
    const NetworkInfo info(list.Head(), [](const std::string&) -> std::optional<NetworkInfo::HardwareAddress> {
        return NetworkInfo::HardwareAddress{};
    });
    EXPECT_EQ(info.GetIpAddresses(), Lines{"::1"});
    EXPECT_EQ(info.GetMacText(), "");
    EXPECT_EQ(info.GetMacCsvBase64(), "---");

    const NetworkInfo none(nullptr, [](const std::string&) { return std::nullopt; });
    EXPECT_TRUE(none.GetIpAddresses().empty());
    EXPECT_EQ(none.GetMacText(), "");
}

TEST(NetworkInfo, SystemListHasNoIpv4LoopbackAndWellFormedMacs) {
    const NetworkInfo info;
    for (const std::string& address : info.GetIpAddresses()) {
        EXPECT_NE(address, "127.0.0.1");
    }
    if (!info.GetMacText().empty()) {
        EXPECT_TRUE(std::regex_match(info.GetMacText(),
                                     std::regex("[0-9a-f]{2}(:[0-9a-f]{2}){5}(;[0-9a-f]{2}(:[0-9a-f]{2}){5})*")))
            << info.GetMacText();
    }
}
