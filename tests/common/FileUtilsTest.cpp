#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "common/TimeUtils.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StubTools.h"

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kEpoch = 116444736000000000ULL;

void WriteFile(const fs::path& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void SetTimes(const fs::path& path, timespec access, timespec modification) {
    const timespec times[2] = {access, modification};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec TimesOf(const fs::path& path, bool access) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return access ? st.st_atim : st.st_mtim;
}

// A bound Unix socket stays a socket file after its descriptor is closed.
void MakeSocketFile(const fs::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
}

}  // namespace

TEST(FileUtils, ViewerPathsBecomeLocalPaths) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Users\\x", "C:/Users/x"},
        {"a/\\b", "a/b"},
        {"dir\\*.*", "dir/"},
        {"a\\\\b", "a/b"},
        {"a\\\\\\b", "a//b"},
        {"/\\\\x", "//x"},
        {"*.*x\\*.*", "x/*.*"},
        {"/home/u/a b.txt", "/home/u/a b.txt"},
        {"", ""},
    };
    for (const auto& [viewer, local] : cases) {
        EXPECT_EQ(ToLocalPath(viewer).string(), local) << viewer;
    }
}

TEST(FileUtils, LocalPathsBecomeWindowsPaths) {
    const std::pair<const char*, const char*> cases[] = {
        {"/home/u/a.txt", "\\home\\u\\a.txt"},
        {"relative/dir/", "relative\\dir\\"},
        {"plain", "plain"},
    };
    for (const auto& [local, windows] : cases) {
        EXPECT_EQ(ToWindowsPath(local), windows) << local;
    }
}

TEST(FileUtils, FileInfoOfEachKindOfEntry) {
    TempFolder tmp;
    const fs::path& d = tmp.Path();
    ASSERT_EQ(mkdir((d / ".cache").c_str(), 0755), 0);
    ASSERT_EQ(chmod((d / ".cache").c_str(), 0555), 0);
    ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0);
    WriteFile(d / "a.txt", "hello");
    WriteFile(d / ".hidden", "abc", 0444);
    WriteFile(d / "owner-read-only", "x", 0400);
    fs::create_symlink(d / ".cache", d / "link-to-dir");
    fs::create_symlink(d / "a.txt", d / "link-to-file");
    fs::create_symlink(d / "missing", d / "dangling");
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    MakeSocketFile(d / "sock");

    struct Expected {
        uint32_t attributes;
        uint64_t size;
    };
    const std::map<std::string, Expected> expected = {
        {".cache", {19, 0}},
        {"sub", {16, 0}},
        {"a.txt", {0, 5}},
        {".hidden", {3, 3}},
        {"owner-read-only", {1, 1}},
        {"link-to-dir", {17, 0}},
        {"link-to-file", {0, 5}},
    };
    const std::map<std::string, std::string> failures = {
        {"dangling", "cannot get file time"},
        {"fifo", "cannot get file size"},
        {"sock", "cannot get file size"},
    };

    std::map<std::string, Expected> seen;
    std::map<std::string, std::string> failed;
    // A failing entry must not stop the listing of the others.
    for (const fs::directory_entry& entry : fs::directory_iterator(d)) {
        const std::string name = entry.path().filename().string();
        try {
            const FileInfo info = GetFileInfo(entry);
            seen[name] = {info.attributes, info.size};
        } catch (const fs::filesystem_error& e) {
            failed[name] = e.what();
        }
    }
    for (const auto& [name, want] : expected) {
        ASSERT_EQ(seen.count(name), 1u) << name;
        EXPECT_EQ(seen[name].attributes, want.attributes) << name;
        EXPECT_EQ(seen[name].size, want.size) << name;
    }
    EXPECT_EQ(seen.size(), expected.size());
    for (const auto& [name, text] : failures) {
        ASSERT_EQ(failed.count(name), 1u) << name;
        EXPECT_NE(failed[name].find(text), std::string::npos) << failed[name];
    }
    EXPECT_THROW(GetFileInfo(fs::directory_entry("/dev/null")), fs::filesystem_error);
}

TEST(FileUtils, FileInfoAndFileTimesCarryTheModificationTime) {
    TempFolder tmp;
    const fs::path file = tmp.Path() / "f";
    WriteFile(file, "x");
    SetTimes(file, {1600000000, 5}, {1700000000, 123456789});

    FileTimes times;
    ASSERT_TRUE(GetFileTimes(file, times));
    EXPECT_EQ(times.lastAccess, kEpoch + 16000000000000000ULL);
    EXPECT_EQ(times.lastModification, 133444736001234567ULL);
    EXPECT_GT(times.lastStatusChange, kEpoch + 16000000000000000ULL);
    EXPECT_EQ(GetFileInfo(fs::directory_entry(file)).lastWriteTime, times.lastModification);

    EXPECT_FALSE(GetFileTimes(tmp.Path() / "missing", times));
}

TEST(FileUtils, SetFileTimesInWholeSecondsAndZeroKeepsATime) {
    TempFolder tmp;
    const fs::path file = tmp.Path() / "f";
    WriteFile(file, "x");
    const timespec access{1500000000, 777};
    SetTimes(file, access, {1500000001, 0});

    // 2023-11-14 22:13:20.9 UTC; the fraction is dropped.
    const uint64_t modification = UnixNsToFileTime(1700000000900000000);
    ASSERT_TRUE(SetFileTimes(file, 0, modification));
    EXPECT_EQ(TimesOf(file, true).tv_sec, access.tv_sec);
    EXPECT_EQ(TimesOf(file, true).tv_nsec, access.tv_nsec);
    EXPECT_EQ(TimesOf(file, false).tv_sec, 1700000000);
    EXPECT_EQ(TimesOf(file, false).tv_nsec, 0);

    ASSERT_TRUE(SetFileTimes(file, UnixNsToFileTime(1000000000000000000), 0));
    EXPECT_EQ(TimesOf(file, true).tv_sec, 1000000000);
    EXPECT_EQ(TimesOf(file, false).tv_sec, 1700000000);

    EXPECT_FALSE(SetFileTimes(tmp.Path() / "missing", modification, modification));
}

TEST(FileUtils, CreateDirectoryGivesExactlyTheModeAndRefusesWhatExists) {
    TempFolder tmp;
    const mode_t modes[] = {0777, 0750, 0700, 0};
    for (mode_t mode : modes) {
        const fs::path dir = tmp.Path() / ("d" + std::to_string(mode));
        ASSERT_TRUE(CreateDirectory(dir, mode)) << mode;
        EXPECT_EQ(ModeOf(dir), mode);  // whatever the umask
    }

    WriteFile(tmp.Path() / "file", "x");
    fs::create_symlink(tmp.Path() / "d0", tmp.Path() / "link");
    LogCapture log;
    EXPECT_FALSE(CreateDirectory(tmp.Path() / "d0", 0700));
    EXPECT_TRUE(log.Contains("Failed to create directory '" + (tmp.Path() / "d0").string() + "'"));
    EXPECT_FALSE(CreateDirectory(tmp.Path() / "file", 0700));
    EXPECT_FALSE(CreateDirectory(tmp.Path() / "link", 0700));
    EXPECT_EQ(ModeOf(tmp.Path() / "d0"), 0u);  // the link's target was not touched
    EXPECT_FALSE(CreateDirectory(tmp.Path() / "no" / "parent", 0700));
}

TEST(FileUtils, DeleteDirectoryRemovesExactlyTheTreeAndNeverFollowsLinks) {
    TempFolder tmp;
    const fs::path outside = tmp.Path() / "outside";
    fs::create_directory(outside);
    WriteFile(outside / "keep", "precious");
    WriteFile(tmp.Path() / "pwned-not", "");

    const fs::path tree = tmp.Path() / "a b; rm -rf $(echo ..) `x` 'q'";
    fs::create_directories(tree / "deep" / "deeper");
    WriteFile(tree / "file", "1");
    WriteFile(tree / "deep" / "deeper" / "file", "2", 0000);
    fs::create_symlink(outside, tree / "link-to-outside");
    fs::create_symlink(outside / "keep", tree / "deep" / "link-to-file");
    ASSERT_EQ(mkdir((tree / "empty-no-rights").c_str(), 0), 0);

    ASSERT_TRUE(DeleteDirectory(tree));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_TRUE(fs::exists(tmp.Path() / "pwned-not"));

    // A link at the path itself is removed, its target stays.
    fs::create_symlink(outside, tmp.Path() / "top-link");
    ASSERT_TRUE(DeleteDirectory(tmp.Path() / "top-link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.Path() / "top-link")));
    EXPECT_TRUE(fs::exists(outside / "keep"));

    ASSERT_EQ(mkdir((tmp.Path() / "mode0").c_str(), 0), 0);
    EXPECT_TRUE(DeleteDirectory(tmp.Path() / "mode0"));

    LogCapture log;
    EXPECT_FALSE(DeleteDirectory(tmp.Path() / "missing"));
    EXPECT_TRUE(log.Contains("Failed to delete '" + (tmp.Path() / "missing").string() + "' directory."));
}

TEST(FileUtils, PermissionProbeLeavesNothingBehind) {
    TempFolder tmp;
    fs::create_directory(tmp.Path() / "target");
    EXPECT_TRUE(HasPermissionToCreateAtPath(tmp.Path() / "target"));
    EXPECT_TRUE(fs::is_empty(tmp.Path() / "target"));

    WriteFile(tmp.Path() / "file", "x");
    EXPECT_FALSE(HasPermissionToCreateAtPath(tmp.Path() / "missing"));
    EXPECT_FALSE(HasPermissionToCreateAtPath(tmp.Path() / "file"));
}

TEST(FileUtils, ExistenceDeletionModeAndFreeSpace) {
    TempFolder tmp;
    const fs::path& d = tmp.Path();
    fs::create_directory(d / "dir");
    fs::create_directory(d / "full");
    WriteFile(d / "full" / "f", "x");
    WriteFile(d / "file", "x");
    fs::create_symlink(d / "dir", d / "link");

    struct Case {
        const char* name;
        bool folder;
        bool file;
    };
    const Case cases[] = {
        {"dir", true, true}, {"file", false, true}, {"link", true, true}, {"missing", false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(FolderExists(d / c.name), c.folder) << c.name;
        EXPECT_EQ(FileExists(d / c.name), c.file) << c.name;
    }

    EXPECT_TRUE(SetFileMode(d / "file", 0600));
    EXPECT_EQ(ModeOf(d / "file"), 0600u);
    EXPECT_FALSE(SetFileMode(d / "missing", 0600));

    EXPECT_TRUE(DeleteFile(d / "file"));
    EXPECT_TRUE(DeleteFile(d / "dir"));
    EXPECT_FALSE(DeleteFile(d / "full"));
    EXPECT_FALSE(DeleteFile(d / "missing"));
    EXPECT_FALSE(fs::exists(d / "file"));

    EXPECT_GT(FreeDiskSpaceFromPath(d), 0u);
    EXPECT_EQ(FreeDiskSpaceFromPath(d / "missing"), 0u);
}
