// SPDX-License-Identifier: GPL-3.0-or-later
// Util/MiniHttpd: the chart server, a minimal HTTP/1.0 server on 127.0.0.1 that serves the chart page,
// its files and the chart data script to the chart view, one request per connection, on the event loop
// of the thread that creates it.
#pragma once

#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <string>
#include <string_view>

class CMiniHttpd : public QTcpServer {
    Q_OBJECT
public:
    // Draws the secret path segment (128 bits from getrandom).
    explicit CMiniHttpd(QObject* parent = nullptr);
    ~CMiniHttpd() override;

    // Binds 127.0.0.1 at the first free port from firstPort to 65535 and listens (backlog 5). Returns
    // true when listening; m_nPort is then the bound port.
    bool Start(quint32 firstPort = 20000);
    // Stops listening; open connections are left to finish.
    void Close();

    // How long a connection may stay without sending its request or taking its answer before it is
    // dropped (30 s unless set; tests shorten it). Applies to connections accepted afterwards.
    static void SetConnectionIdleLimit(int milliseconds);

    // The secret path segment, 32 lower-case hex digits; never logged or written anywhere.
    std::string_view Secret() const { return m_secret; }

    // The port being tried while starting, afterwards the bound port.
    quint32 m_nPort = 20000;

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void OnAccept(qintptr socketDescriptor);

    std::string m_secret;
};

// One accepted connection: answers exactly one request, then closes and destroys itself. A connection
// that closes first, or stays silent past its idle limit, is closed and destroyed without an answer.
class CClientSock : public QTcpSocket {
    Q_OBJECT
public:
    // The secret is the server's path segment that a request for the chart data script must carry.
    CClientSock(std::string_view secret, QObject* parent);
    ~CClientSock() override;

    // Reads the request once and sends its answer (Util/ClientSock's HandleRequest).
    void HandleRequest();

private:
    void OnReceive();
    void Finish();

    std::string m_secret;
    QTimer m_idle;
    bool m_bAnswered = false;
};

// The one chart server, set by StartChartServer; null before.
extern CMiniHttpd* g_pChartServer;
// The chart server's port: 20000 until the server listens, then its port.
extern int g_nChartPort;

// Creates the chart server on the calling thread's event loop and starts it listening. Returns 0.
int StartChartServer();

// The chart view's page URL for a stamp: "Http://127.0.0.1:PORT/<stamp>l/<secret>/index.html"
// (the page's relative links then carry the stamp and the secret). Empty before StartChartServer.
QString ChartPageUrl(unsigned long stamp);
