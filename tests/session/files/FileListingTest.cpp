// The listing answers built from real folders: the element forms, the dates
// as signed halves, the attributes, rpath, the entries that empty a listing,
// link loops, names that look like markup, the mask rule and the drive list
// read from a mount table.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/TimeUtils.h"
#include "session/files/FileListing.h"
#include "session/files/FileTransferRecord.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// Low half 0xB2D05E00 (3000000000, printed -1294967296), high half 0x01DA0000.
constexpr uint64_t kFileTime = (uint64_t{0x01DA0000} << 32) | 0xB2D05E00u;
constexpr char kLow[] = "-1294967296";
constexpr char kHigh[] = "31064064";

void Touch(const fs::path& path, const std::string& content = "", mode_t mode = 0644) {
    std::ofstream(path) << content;
    fs::permissions(path, static_cast<fs::perms>(mode));
}

void SetFileTime(const fs::path& path, uint64_t fileTime) {
    const int64_t ns = FileTimeToUnixNs(fileTime);
    const timespec times[2] = {{ns / kNanosecondsPerSecond, ns % kNanosecondsPerSecond},
                               {ns / kNanosecondsPerSecond, ns % kNanosecondsPerSecond}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class FileListingTest : public ::testing::Test {
protected:
    fs::path P(const std::string& rel) const { return m_dir.Path() / rel; }
    std::string Root() const { return m_dir.Str() + "/"; }

    TempDir m_dir;
};

TEST_F(FileListingTest, ElementsCarryNameSizeSignedDateHalvesAndAttributes) {
    Touch(P("plain.txt"), "12345");
    Touch(P("readonly.txt"), "", 0444);
    Touch(P(".profile"), "x");
    fs::create_directory(P("sub"));
    fs::create_directory(P(".cache"));
    for (const char* name : {"plain.txt", "readonly.txt", ".profile", "sub", ".cache"}) {
        SetFileTime(P(name), kFileTime);
    }

    const std::string files = BuildFileList(P(""));
    EXPECT_THAT(files, HasSubstr(std::string("<file name=\"plain.txt\" size=\"5\" ldate=\"") + kLow +
                                 "\" hdate=\"" + kHigh + "\" attr=\"0X00000000\"/>"));
    EXPECT_THAT(files, HasSubstr("<file name=\"readonly.txt\" size=\"0\" ldate=\"" + std::string(kLow) +
                                 "\" hdate=\"" + kHigh + "\" attr=\"0X00000001\"/>"));
    EXPECT_THAT(files, HasSubstr("name=\".profile\" size=\"1\""));
    EXPECT_THAT(files, HasSubstr("attr=\"0X00000002\""));
    EXPECT_THAT(files, Not(HasSubstr("sub")));
    EXPECT_EQ(files.rfind("<files version=\"2\">", 0), 0u);
    EXPECT_TRUE(files.ends_with("</files>"));

    const std::string folders = BuildFolderList(P(""));
    EXPECT_THAT(folders, HasSubstr(std::string("<folder name=\"sub\" ldate=\"") + kLow + "\" hdate=\"" + kHigh +
                                   "\" attr=\"0X00000010\"/>"));
    EXPECT_THAT(folders, HasSubstr("<folder name=\".cache\" ldate=\"" + std::string(kLow) + "\" hdate=\"" + kHigh +
                                   "\" attr=\"0X00000012\"/>"));
    EXPECT_THAT(folders, Not(HasSubstr("plain.txt")));

    const std::string items = BuildItemList(P(""));
    EXPECT_EQ(items.rfind("<items version=\"1\">", 0), 0u);
    EXPECT_THAT(items, HasSubstr(std::string("<file name=\"plain.txt\" ldate=\"") + kLow + "\" hdate=\"" + kHigh +
                                 "\" attr=\"0X00000000\" size=\"5\"/>"));
    EXPECT_THAT(items, HasSubstr("<folder name=\"sub\""));
}

TEST_F(FileListingTest, EmptyFolderGivesTheBareContainers) {
    EXPECT_EQ(BuildFolderList(P("")), "<folders version=\"2\"></folders>");
    EXPECT_EQ(BuildFileList(P("")), "<files version=\"2\"></files>");
    EXPECT_EQ(BuildRecursiveFileList(P("")), "<files version=\"3\"></files>");
    EXPECT_EQ(BuildItemList(P("")), "<items version=\"1\"></items>");
}

TEST_F(FileListingTest, RecursiveListingGivesRelativeFoldersWithBackslashes) {
    fs::create_directories(P("a/b"));
    Touch(P("a/b/c.txt"), "abc");
    Touch(P("d.txt"));
    SetFileTime(P("a/b/c.txt"), kFileTime);
    const std::string files = BuildRecursiveFileList(Root());
    EXPECT_THAT(files, HasSubstr(std::string("<file name=\"c.txt\" rpath=\"a\\b\" ldate=\"") + kLow +
                                 "\" hdate=\"" + kHigh + "\" attr=\"0X00000000\" size=\"3\"/>"));
    EXPECT_THAT(files, HasSubstr("<file name=\"d.txt\" rpath=\"\" "));
    EXPECT_THAT(files, Not(HasSubstr("name=\"a\"")));
}

// Links to an ancestor, to the folder itself and a second way into one tree
// are each walked once; every file appears once.
TEST_F(FileListingTest, RecursiveListingFollowsFolderLinksWithoutLooping) {
    fs::create_directories(P("a/b"));
    Touch(P("a/b/only.txt"));
    fs::create_directory_symlink(P(""), P("a/b/up"));
    fs::create_directory_symlink(P("a"), P("again"));
    fs::create_directory(P("x"));
    fs::create_directory_symlink(P("elsewhere"), P("x/dangling-folder"));
    fs::remove(P("x/dangling-folder"));
    fs::create_directory(P("linked-target"));
    Touch(P("linked-target/t.txt"));
    fs::create_directory_symlink(P("linked-target"), P("x/link"));

    const std::string files = BuildRecursiveFileList(P(""));
    size_t count = 0;
    for (size_t at = files.find("only.txt"); at != std::string::npos; at = files.find("only.txt", at + 1)) ++count;
    EXPECT_EQ(count, 1u) << files;
    size_t linked = 0;
    for (size_t at = files.find("t.txt"); at != std::string::npos; at = files.find("t.txt", at + 1)) ++linked;
    EXPECT_EQ(linked, 1u) << files;
}

// What the listings cannot describe empties them, with the error log; the
// folder list never looks at non-folders.
// An entry that cannot be described (a FIFO, a dangling link, a link loop,
// a socket) is left out with a debug line; the rest of the listing stands.
TEST_F(FileListingTest, EntriesThatCannotBeDescribedAreLeftOutAndTheRestStands) {
    struct Case {
        const char* what;
        void (*make)(const fs::path&);
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "missing", p); }},
        {"link loop", [](const fs::path& p) { fs::create_symlink(p, p); }},
        {"link to a link loop", [](const fs::path& p) {
             fs::create_symlink(p.parent_path() / "loop", p);
             fs::create_symlink(p.parent_path() / "loop", p.parent_path() / "loop");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Touch(dir.Path() / "ok.txt");
        fs::create_directory(dir.Path() / "sub");
        Touch(dir.Path() / "sub/deep.txt");
        c.make(dir.Path() / "odd");
        c.make(dir.Path() / "sub/odd");
        LogCapture log;
        const std::string files = BuildFileList(dir.Path());
        EXPECT_THAT(files, HasSubstr("<file name=\"ok.txt\""));
        EXPECT_THAT(files, Not(HasSubstr("odd")));
        const std::string recursive = BuildRecursiveFileList(dir.Path());
        EXPECT_THAT(recursive, HasSubstr("<file name=\"ok.txt\" rpath=\"\""));
        EXPECT_THAT(recursive, HasSubstr("<file name=\"deep.txt\" rpath=\"sub\""));
        EXPECT_THAT(recursive, Not(HasSubstr("odd")));
        const std::string items = BuildItemList(dir.Path());
        EXPECT_THAT(items, HasSubstr("<file name=\"ok.txt\""));
        EXPECT_THAT(items, HasSubstr("<folder name=\"sub\""));
        EXPECT_THAT(items, Not(HasSubstr("odd")));
        EXPECT_THAT(BuildFolderList(dir.Path()), HasSubstr("<folder name=\"sub\""));
        bool failed = false;
        bool noted = false;
        for (const auto& m : log.Messages()) {
            failed = failed || m.rfind("Cannot read directory", 0) == 0;
            noted = noted || m.rfind("Left out of the listing: " + (dir.Path() / "odd").string(), 0) == 0;
        }
        EXPECT_FALSE(failed);
        EXPECT_TRUE(noted);
    }
}

TEST_F(FileListingTest, MissingFolderGivesEmptyContainerAndErrorLog) {
    LogCapture log;
    EXPECT_EQ(BuildFolderList(P("missing")), "<folders version=\"2\"></folders>");
    EXPECT_EQ(BuildRecursiveFileList(P("missing")), "<files version=\"3\"></files>");
    bool logged = false;
    for (const auto& m : log.Messages()) logged = logged || m.rfind("Cannot read directory " + P("missing").string(), 0) == 0;
    EXPECT_TRUE(logged);
}

// A name made to look like markup stays one attribute value.
TEST_F(FileListingTest, NamesAreEscapedSoTheyCannotForgeElements) {
    Touch(P("x\"><file name=\"forged.txt\" size=\"1"));
    Touch(P("a&b<c>.txt"));
    const std::string files = BuildFileList(P(""));
    EXPECT_THAT(files, HasSubstr("name=\"x&quot;&gt;&lt;file name=&quot;forged.txt&quot; size=&quot;1\""));
    EXPECT_THAT(files, HasSubstr("name=\"a&amp;b&lt;c&gt;.txt\""));
    EXPECT_THAT(files, Not(HasSubstr("<file name=\"forged.txt\"")));
    EXPECT_EQ(EscapeAttribute("plain"), "plain");
}

TEST(FolderOfMaskedRequestTest, CutsOnlyATrailingAllFilesMask) {
    struct Case {
        const char* payload;
        const char* folder;
    };
    const Case cases[] = {
        {"/home/ann/*.*", "/home/ann/"},
        {"\\home\\ann\\*.*", "/home/ann/"},
        {"/home/ann/", "/home/ann/"},
        {"/home/ann/*.txt", "/home/ann/*.txt"},
        {"/a/*.*/b/*.*", "/a//b/"},
        {"*.", "*."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FolderOfMaskedRequest(c.payload).string(), c.folder) << c.payload;
    }
}

TEST(DriveListTest, ReadsMountTableInOrderWithDfExclusions) {
    TempDir dir;
    const fs::path table = dir.Path() / "mountinfo";
    std::ofstream(table)
        << "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
           "22 21 0:5 / /dev rw - devtmpfs udev rw\n"
           "23 21 0:20 / /proc rw - proc proc rw\n"
           "24 21 0:21 / /run rw - tmpfs tmpfs rw\n"
           "25 21 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
           "26 21 8:2 / /mnt/My\\040Disk rw - ext4 /dev/sdb1 rw\n"
           "27 21 0:30 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
           "28 21 0:40 / /media/udevstuff rw - ext4 udev-something rw\n"
           "29 21 8:2 /sub /mnt/My\\040Disk/bound rw - ext4 /dev/sdb1 rw\n"
           "30 21 0:50 / /srv/a&b rw - nfs server:/export rw\n"
           "malformed line\n";
    EXPECT_EQ(BuildDriveList(table),
              "<drives><drive type=\"fixed\" name=\"/\"/><drive type=\"fixed\" name=\"/mnt/My Disk\"/>"
              "<drive type=\"fixed\" name=\"/srv/a&amp;b\"/></drives>");

    std::ofstream(table) << "23 21 0:20 / /proc rw - proc proc rw\n";
    EXPECT_EQ(BuildDriveList(table), "");
    EXPECT_EQ(BuildDriveList(dir.Path() / "missing"), "");
}

TEST(ViewerNameTest, DecodesUtf16ToUtf8AndRefusesBrokenUnits) {
    struct Case {
        std::u16string units;  // including the terminator
        uint32_t length;       // bytes announced
        bool allowEmpty;
        bool ok;
        std::string name;
    };
    const Case cases[] = {
        {u"abc", 8, false, true, "abc"},
        {u"\u00fc\u00df", 6, false, true, "\xc3\xbc\xc3\x9f"},
        {u"a\u012fb", 8, false, true, "a\xc4\xaf" "b"},  // stays itself, never '/'
        {u"\u62a5\u544a.txt", 14, false, true, "\xe6\x8a\xa5\xe5\x91\x8a.txt"},
        {u"\U0001F600", 6, false, true, "\xf0\x9f\x98\x80"},  // a surrogate pair
        {u"\uffff", 4, false, true, "\xef\xbf\xbf"},
        {std::u16string(u"a\xd83d", 2), 6, false, false, ""},           // high surrogate at the end
        {std::u16string(u"\xd83d" u"b", 2), 6, false, false, ""},           // high surrogate, no low one
        {std::u16string(u"\xde00" u"a", 2), 6, false, false, ""},           // low surrogate alone
        {std::u16string(u"\xd83d\xd83d", 2), 6, false, false, ""},     // two high surrogates
        {std::u16string(u"\xd83d\xde00", 2), 4, false, false, ""},     // the pair cut by the length
        {std::u16string(u"a\0b", 3), 8, false, false, ""},
        {u"", 2, false, false, ""},
        {u"", 2, true, true, ""},
        {u"", 0, true, true, ""},
        {u"", 0, false, false, ""},
        {u"ab", 5, false, false, ""},  // odd length
        {u"", 1, true, false, ""},
    };
    for (const Case& c : cases) {
        std::u16string with = c.units + u'\0';
        std::vector<uint8_t> bytes;
        for (char16_t u : with) {
            bytes.push_back(static_cast<uint8_t>(u));
            bytes.push_back(static_cast<uint8_t>(u >> 8));
        }
        bytes.resize(std::max<size_t>(bytes.size(), c.length));
        std::string out = "untouched";
        EXPECT_EQ(DecodeViewerName(bytes.data(), c.length, c.allowEmpty, out), c.ok) << c.length;
        EXPECT_EQ(out, c.ok ? c.name : "untouched");
    }
}

}  // namespace
