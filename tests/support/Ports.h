// SPDX-License-Identifier: GPL-3.0-or-later
// A server a test started on this machine: whether its port takes connections, and waiting until every
// port of it does while it still runs, so a test talks to it only once it listens.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

namespace testsupport {

// Whether a connection to 127.0.0.1:port is accepted (closed again at once).
bool PortAccepts(int port);

// Tries every 100 ms until each port accepts, for at most `timeout`, and gives up early once `running`
// says the server ended; true once all ports accept.
bool WaitForPorts(const std::vector<int>& ports, std::chrono::milliseconds timeout,
                  const std::function<bool()>& running);

} // namespace testsupport
