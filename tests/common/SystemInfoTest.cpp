#include <gtest/gtest.h>

#include "common/SystemInfo.h"

#include <cctype>
#include <fstream>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

std::string ReadFirstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// PRETTY_NAME as the release files give it, read without the shell.
std::string PrettyNameFromOsRelease() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=\"", 0) == 0 && line.size() > 14) {
            return line.substr(13, line.size() - 14);
        }
    }
    return "";
}

std::string ThreadName(pthread_t thread) {
    char name[32] = {};
    pthread_getname_np(thread, name, sizeof(name));
    return name;
}

}  // namespace

TEST(SystemInfo, HostNameIsTheKernelsHostName) {
    EXPECT_EQ(GetHostName(), ReadFirstLine("/proc/sys/kernel/hostname"));
}

TEST(SystemInfo, SystemVersionJoinsUnameAndDistribution) {
    utsname info{};
    ASSERT_EQ(uname(&info), 0);
    std::string system(info.sysname);
    for (char& c : system) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::string expected =
        system + " " + PrettyNameFromOsRelease() + " " + info.release + " " + info.machine;
    EXPECT_EQ(GetSystemVersion(), expected);
}

TEST(SystemInfo, ThreadIdIsTheKernelThreadId) {
    EXPECT_EQ(GetThreadId(), getpid());  // gtest runs on the main thread
    pid_t other = 0;
    std::thread([&other] { other = GetThreadId(); }).join();
    EXPECT_NE(other, 0);
    EXPECT_NE(other, getpid());
}

TEST(SystemInfo, ThreadNameUpToFifteenCharacters) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"VLMd-PerTask", "VLMd-PerTask"},
        {"VLMd-SckWriter", "VLMd-SckWriter"},
        {"fifteen-chars-x", "fifteen-chars-x"},
        {"sixteen-chars-xy", "old"},
    };
    for (const Case& c : cases) {
        std::string seen;
        std::thread([&] {
            pthread_setname_np(pthread_self(), "old");
            SetThreadName(c.name);
            seen = ThreadName(pthread_self());
        }).join();
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}
