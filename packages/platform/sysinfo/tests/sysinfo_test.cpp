// Facts read from prepared roots, and from this machine against uname.

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/testing/temp_dir.hpp"
#include "platform/sysinfo/sysinfo.hpp"

namespace {

namespace fs = std::filesystem;
using tavro::platform::sysinfo::read_system_facts;
using tavro::platform::sysinfo::SystemFacts;

// Writes each text to its relative path under a temporary folder, making the parent folders first,
// and returns the folder to be read as a root.
fs::path root_with(const std::map<std::string, std::string>& files) {
    fs::path root = tavro::testing::make_temp_dir("tavro-sysinfo");
    for (const auto& [name, text] : files) {
        fs::create_directories((root / name).parent_path());
        // The unnamed stream is closed at the end of this statement, so the text is written out
        // before anything reads the root. Binary mode leaves the bytes as given.
        std::ofstream(root / name, std::ios::binary) << text;
    }
    return root;
}

using Opt = std::optional<std::string>;

// Runs a table of prepared roots. A file that a case does not list is absent from its root, and {}
// as an expected value means the fact must be nothing, which differs from an empty string.
TEST(SystemFacts, ReadUnderARoot) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        Opt host, version, name, kernel, cpu;
    };
    // Texts with a NUL are given with their length, since a C string would stop there. The kernel
    // text is split into two literals because "\01" would be read as one octal escape.
    const Case cases[] = {
        {"everything",
         {{"proc/sys/kernel/hostname", "box\n"},
          {"etc/os-release",
           "PRETTY_NAME=\"Debian 12\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"},
          {"proc/sys/kernel/osrelease", "6.1.0-13-amd64\n"},
          {"proc/cpuinfo",
           "processor\t: 0\nmodel name\t: Ryzen 9\nprocessor\t: 1\nmodel name\t: Other\n"}},
         "box",
         "12",
         "Debian GNU/Linux",
         "6.1.0-13-amd64",
         "Ryzen 9"},
        {"lsb-release fills what os-release lacks",
         {{"etc/os-release", "NAME=Arch\n"},
          {"etc/lsb-release", "DISTRIB_ID=\"Ubuntu\"\nDISTRIB_RELEASE=22.04\n"}},
         {},
         "22.04",
         "Arch",
         {},
         {}},
        {"only lsb-release",
         {{"etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=\"2\"2\n"}},
         {},
         "22",
         "Ubuntu",
         {},
         {}},
        {"nothing", {}, {}, {}, {}, {}, {}},
        {"host name up to NUL, kernel without NUL, high bytes as characters",
         {{"proc/sys/kernel/hostname", std::string("ho\0st", 5)},
          {"proc/sys/kernel/osrelease", std::string("6.\0"
                                                    "1\xe9",
                                                    5)}},
         "ho",
         {},
         {},
         "6.1\xc3\xa9",
         {}},
        {"a host name that is no UTF-8 is unknown",
         {{"proc/sys/kernel/hostname", "b\xffx\n"}},
         {},
         {},
         {},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SystemFacts f = read_system_facts(root_with(c.files));
        // The case's text is added to each check, as a failing row could not be told from the line
        // number alone.
        EXPECT_EQ(f.host_name, c.host) << c.what;
        EXPECT_EQ(f.os_version, c.version) << c.what;
        EXPECT_EQ(f.os_name, c.name) << c.what;
        EXPECT_EQ(f.kernel_release, c.kernel) << c.what;
        EXPECT_EQ(f.cpu_brand, c.cpu) << c.what;
    }
}

// Reads the real root. uname() and the files under /proc report the same kernel values, so the two
// sources must agree.
TEST(SystemFacts, ThisMachineAgreesWithUname) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    SystemFacts f = read_system_facts();
    // Wrapping the expected text in Opt makes a fact that was not found fail the comparison too.
    EXPECT_EQ(f.host_name, Opt(u.nodename));
    EXPECT_EQ(f.kernel_release, Opt(u.release));
}

}  // namespace
