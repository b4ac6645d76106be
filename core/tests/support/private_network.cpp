/*
 * Moves the process into fresh user and network namespaces, maps its ids there and brings up
 * loopback, with errors returned as text.
 */
#include "support/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace pelmora::test {
namespace {

bool write_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel accepts an id map only as one single write, so a partial write counts as failure
    // instead of being continued.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::string bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        failure = std::string("reading the flags of lo: ") + std::strerror(errno);
    } else {
        // The flags were read first so that adding IFF_UP keeps the others as they are.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
            failure = std::string("bringing lo up: ") + std::strerror(errno);
        }
    }
    ::close(fd);
    return failure;
}

}  // namespace

std::string enter_private_network() {
    static std::mutex mutex;
    static bool inside = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (inside) return "";
    // The ids must be read before unshare: in the new namespace they show as the overflow id until
    // the maps are written. Uid 1000 gives the line "0 1000 1", which makes it root inside.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return std::string("unshare: ") + std::strerror(errno);
    }
    // Map ourselves to root of the new namespace, which owns the new network.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return std::string("writing the id maps: ") + std::strerror(errno);
    }
    if (std::string failure = bring_loopback_up(); !failure.empty()) return failure;
    // Set only after every step succeeded, so a later call returns early only when loopback is up.
    inside = true;
    return "";
}

}  // namespace pelmora::test
