// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers of the chart server tests: the server thread and the blocking client.
#include "ServerTestSupport.h"

#include "Util/Log.h"
#include "tests/support/Files.h"

#include <QMetaObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

ServerThread::ServerThread(quint32 firstPort) {
    m_context.moveToThread(&m_thread);
    m_thread.start();
    QMetaObject::invokeMethod(
        &m_context,
        [this, firstPort] {
            m_server = new CMiniHttpd;
            m_listening = m_server->Start(firstPort);
            m_port = m_server->serverPort();
            m_secret = std::string(m_server->Secret());
        },
        Qt::BlockingQueuedConnection);
}

void ServerThread::Sync() {
    QMetaObject::invokeMethod(
        &m_context, [] {}, Qt::BlockingQueuedConnection);
}

ServerThread::~ServerThread() {
    QMetaObject::invokeMethod(
        &m_context,
        [this] {
            m_server->Close();
            delete m_server;
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

TestClient::TestClient(quint16 port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Close();
    }
}

TestClient::~TestClient() {
    Close();
}

bool TestClient::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string TestClient::ReadToClose(int timeoutMs) {
    std::string received;
    char buffer[65536];
    for (;;) {
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, timeoutMs) <= 0) {
            return received + "<timeout>";
        }
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return received;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

void TestClient::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

std::string Exchange(quint16 port, std::string_view request) {
    TestClient client(port);
    if (!client.Connected()) {
        return "<no connection>";
    }
    client.Send(request);
    return client.ReadToClose();
}

int OpenDescriptorCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

std::string ReadFileBytes(const std::string& path) {
    return testsupport::ReadFile(path);
}

std::string ReadLog() {
    return ReadFileBytes(LogFilePath().string());
}
