// SPDX-License-Identifier: GPL-3.0-or-later
// One TCP connection to a mail server, in the clear or over TLS (GnuTLS) with the server's certificate
// checked against the system's trust store (and an extra CA file) and the host name. Every wait is
// bounded by a timeout and ends early when the run's stop flag is set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace mailstore {

enum class NetResult {
    Ok,
    Closed,   // the server closed the connection
    TimedOut, // nothing came or went within the timeout
    Stopped,  // the stop flag was set
    Failed,   // a socket or TLS error
};

class ImapConnection {
public:
    ImapConnection(const std::atomic<int>* stopFlag, std::chrono::milliseconds timeout);
    ~ImapConnection();
    ImapConnection(const ImapConnection&) = delete;
    ImapConnection& operator=(const ImapConnection&) = delete;

    // Connects to host:port. false with a message; `unknownHost` tells a name that does not resolve.
    bool Connect(const std::string& host, std::uint16_t port, bool& unknownHost, std::string& error);
    // Starts TLS on the open connection and checks the server's certificate; false with a message,
    // `untrusted` set when the certificate is the reason.
    bool StartTls(const std::string& host, const std::filesystem::path& caFile, bool& untrusted, std::string& error);

    // Sends all bytes.
    NetResult Write(std::string_view bytes);
    // Appends what arrives (at least one byte) to `buffer`.
    NetResult Read(std::string& buffer);
    // Ends the connection at once (no goodbye); later calls fail.
    void Close();
    bool Open() const { return m_fd >= 0; }
    // The reason of the last Failed result.
    const std::string& LastError() const { return m_error; }

private:
    NetResult WaitFor(short events);

    const std::atomic<int>* m_stop;
    std::chrono::milliseconds m_timeout;
    int m_fd = -1;
    struct Tls;
    std::unique_ptr<Tls> m_tls;
    std::string m_error;
};

} // namespace mailstore
