// os-release texts as distributions ship them.
#include <gtest/gtest.h>

#include "helper/OsRelease.h"

TEST(HelperOsRelease, SuseByIdOrIdLike)
{
    struct Case {
        const char* text;
        const char* id;
        bool suse;
    } cases[] = {
        {"NAME=\"openSUSE Leap\"\nVERSION=\"15.5\"\nID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n",
         "opensuse-leap", true},
        {"NAME=\"openSUSE Tumbleweed\"\nID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse suse\"\n", "opensuse-tumbleweed",
         true},
        {"NAME=\"SLES\"\nVERSION=\"15-SP5\"\nID=\"sles\"\nID_LIKE=\"suse\"\n", "sles", true},
        {"NAME=\"SLE Micro\"\nID=\"sle-micro\"\n", "sle-micro", true},
        {"ID='sled'\n", "sled", true},
        {"NAME=\"Fedora Linux\"\nID=fedora\n", "fedora", false},
        {"NAME=\"Rocky Linux\"\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "rocky", false},
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", "debian", false},
        // A name alone decides nothing; comments and other keys are ignored.
        {"NAME=\"SUSE\"\n# ID=sles\nVARIANT_ID=suse\n", "", false},
        {"  ID = \"OpenSUSE-Leap\"  \n", "opensuse-leap", true},
        {"ID=\"my\\\"distro\"\n", "my\"distro", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        const OsRelease release = OsRelease::Parse(c.text);
        EXPECT_EQ(release.id, c.id) << c.text;
        EXPECT_EQ(release.IsSuse(), c.suse) << c.text;
    }
    EXPECT_EQ(OsRelease::Parse("ID_LIKE=\"rhel  centos fedora\"\n").idLike,
              (std::vector<std::string>{"rhel", "centos", "fedora"}));
}
