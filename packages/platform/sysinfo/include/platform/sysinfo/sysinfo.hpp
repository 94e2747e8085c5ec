#pragma once
// A snapshot of a few facts about the machine, read from files under a root folder
// ("/" for the machine itself; tests give a folder of their own):
//   host name       proc/sys/kernel/hostname, up to the first NUL or line end
//   OS version/name etc/os-release VERSION_ID= and NAME=, else etc/lsb-release
//                   DISTRIB_RELEASE= and DISTRIB_ID=; double quotes removed
//   kernel release  proc/sys/kernel/osrelease
//   CPU brand       the first "model name" of proc/cpuinfo
// A fact that cannot be found is nothing.

#include <filesystem>
#include <optional>
#include <string>

namespace tavro::platform::sysinfo {

struct SystemFacts {
    std::optional<std::string> host_name;  // valid UTF-8 only
    std::optional<std::string> os_version;
    std::optional<std::string> os_name;
    std::optional<std::string> kernel_release;  // NUL bytes dropped, bytes read as Latin-1
    std::optional<std::string> cpu_brand;
};

SystemFacts read_system_facts(const std::filesystem::path& root = "/");

}  // namespace tavro::platform::sysinfo
