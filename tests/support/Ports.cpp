// SPDX-License-Identifier: GPL-3.0-or-later
// Connecting to the loopback ports of a test's own servers.
#include "tests/support/Ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

// Probes loopback ports with real TCP connections, so a listening server sees one short connection
// per probe. WaitForPorts repeats PortAccepts until a single pass finds every port open, the
// server has ended or the time is up.
bool PortAccepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool WaitForPorts(const std::vector<int>& ports, std::chrono::milliseconds timeout,
                  const std::function<bool()>& running) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool all = true;
        for (const int port : ports) {
            if (!PortAccepts(port)) {
                all = false;
                break;
            }
        }
        if (all) {
            return true;
        }
        // Tested only after a pass, so even a zero timeout tries the ports once. With 250 ms and
        // quick probes, passes start near 0, 100, 200 and 300 ms, and success in the last still
        // counts.
        if (!running() || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace testsupport
