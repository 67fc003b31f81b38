// SPDX-License-Identifier: GPL-3.0-or-later
// The chart server when other programs hold ports 20000 to 20009, some on the loopback address and
// some on every address: it must listen on 20010, serve the page there to a real client, and leave
// the other programs' ports alone.
#include "Util/MiniHttpd.h"

#include <QCoreApplication>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A listening socket of "another program", bound as most servers bind (SO_REUSEADDR, so that old
// connections in TIME_WAIT do not keep it out); -1 when the port could not be taken.
int TakePort(in_addr_t address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(address);
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 5) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// Connects to 127.0.0.1:port, sends the request and reads until the peer closes (at most 10 s).
std::string Exchange(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// True when a connection to the port is accepted by the socket `listener` (and not by anyone else).
bool AcceptedBy(int listener, int port) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    bool accepted = false;
    if (::connect(client, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) {
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        accepted = peer >= 0;
        if (peer >= 0) {
            ::close(peer);
        }
    }
    ::close(client);
    return accepted;
}

} // namespace

class ChartPortsFaultTest : public QObject {
    Q_OBJECT
private slots:
    void takenPortsArePassedOverAndLeftAlone();
};

void ChartPortsFaultTest::takenPortsArePassedOverAndLeftAlone() {
    std::vector<int> blockers;
    for (int port = 20000; port < 20010; ++port) {
        const int fd = TakePort(port < 20005 ? INADDR_LOOPBACK : INADDR_ANY, port);
        if (fd < 0) {
            for (const int taken : blockers) {
                ::close(taken);
            }
            QSKIP("a port from 20000 to 20009 is in use by another program");
        }
        blockers.push_back(fd);
    }

    QCOMPARE(StartChartServer(), 0);
    QVERIFY(g_pChartServer != nullptr);
    QCOMPARE(g_nChartPort, 20010);
    const QString url = ChartPageUrl(7);
    QVERIFY2(url.startsWith(QStringLiteral("Http://127.0.0.1:20010/7l/")), qPrintable(url));

    // The page, fetched the way the chart view fetches it, by a client on another thread while this
    // thread's event loop runs the server.
    const std::string path = url.mid(QStringLiteral("Http://127.0.0.1:20010").size()).toStdString();
    std::atomic<bool> done{false};
    std::string answer;
    std::thread client([&] {
        answer = Exchange(20010, "GET " + path + " HTTP/1.0\r\n\r\n");
        done = true;
    });
    const bool finished = QTest::qWaitFor([&] { return done.load(); }, 20000);
    client.join();
    QVERIFY(finished);
    QVERIFY2(answer.starts_with("HTTP/1.0 200 OK\r\n"), answer.substr(0, 200).c_str());
    QVERIFY(answer.find("<html") != std::string::npos || answer.find("<!DOCTYPE") != std::string::npos);

    for (std::size_t i = 0; i < blockers.size(); ++i) {
        QVERIFY2(AcceptedBy(blockers[i], 20000 + static_cast<int>(i)), "a taken port was not left to its owner");
        ::close(blockers[i]);
    }
    g_pChartServer->Close();
}

QTEST_GUILESS_MAIN(ChartPortsFaultTest)
#include "ChartPortsFaultTest.moc"
