// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers of the chart server tests: a server on its own thread and a plain blocking TCP client, so
// that the client's waits never stall the server's event loop.
#pragma once

#include "Util/MiniHttpd.h"

#include <QThread>

#include <string>
#include <string_view>

// A CMiniHttpd living on a thread of its own, started from a given first port.
class ServerThread {
public:
    explicit ServerThread(quint32 firstPort);
    ~ServerThread();
    bool Listening() const { return m_listening; }
    quint16 Port() const { return m_port; }
    std::string Secret() const { return m_secret; }
    // Returns once the server's thread has run an event of ours: what was ready for it before the call
    // (a connection waiting to be accepted) has been seen by then.
    void Sync();

private:
    QThread m_thread;
    QObject m_context; // lives on m_thread: the server is made and destroyed there
    CMiniHttpd* m_server = nullptr;
    bool m_listening = false;
    quint16 m_port = 0;
    std::string m_secret;
};

// A connected client socket (-1 when the connection failed); closed by the destructor.
class TestClient {
public:
    explicit TestClient(quint16 port);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;
    bool Connected() const { return m_fd >= 0; }
    int Descriptor() const { return m_fd; }
    bool Send(std::string_view bytes);
    // Everything the server sends until it closes the connection; stops after timeoutMs without data.
    std::string ReadToClose(int timeoutMs = 5000);
    void Close();

private:
    int m_fd = -1;
};

// One whole exchange: connect, send, read until the server closes.
std::string Exchange(quint16 port, std::string_view request);

// The number of open file descriptors of this process.
int OpenDescriptorCount();

// The contents of the log file (empty when there is none).
std::string ReadLog();

// The contents of a file.
std::string ReadFileBytes(const std::string& path);
