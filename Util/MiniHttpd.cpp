// SPDX-License-Identifier: GPL-3.0-or-later
// Util/MiniHttpd: the listening chart server and its one-request connections. The request logic is
// Util/ClientSock's; this layer only accepts, reads once, sends and closes.
#include "Util/MiniHttpd.h"

#include "Util/ClientSock.h"
#include "core/ChartScript.h"

#include <QHostAddress>
#include <QResource>

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>

CMiniHttpd* g_pChartServer = nullptr;
int g_nChartPort = 20000;

namespace {

// A connection that has sent nothing, or has not taken its answer, after this long is dropped, so that
// silent peers cannot pile up open sockets.
std::atomic<int> g_nConnectionIdleMs{30000};

// The pause after a failed accept before the next try.
constexpr int ACCEPT_RETRY_MS = 100;

// The program's built-in files are Qt resources named /res/<type in lower case>/<id>, stored
// uncompressed so that their bytes can be sent from where they are.
class ServerEnvironment : public RequestEnvironment {
public:
    explicit ServerEnvironment(std::string_view secret) : m_secret(secret) {}

    bool FindBuiltinFile(std::string_view type, int id, std::string_view& bytes) const override {
        const QString name = QStringLiteral(":/res/%1/%2")
                                 .arg(QString::fromLatin1(type.data(), static_cast<qsizetype>(type.size())).toLower())
                                 .arg(id);
        const QResource resource(name);
        if (!resource.isValid() || resource.compressionAlgorithm() != QResource::NoCompression ||
            resource.data() == nullptr) {
            return false;
        }
        bytes =
            std::string_view(reinterpret_cast<const char*>(resource.data()), static_cast<std::size_t>(resource.size()));
        return true;
    }

    std::unique_ptr<std::u16string> TakeChartScript() override { return g_chartScriptSlot.Take(); }

    std::string_view Secret() const override { return m_secret; }

private:
    std::string_view m_secret;
};

// 128 bits from the kernel's random source as 32 hex digits; empty when none could be had, which
// makes every request for the chart data script a 404 rather than guessable.
std::string DrawSecret() {
    unsigned char random[16];
    std::size_t have = 0;
    while (have < sizeof random) {
        const ssize_t n = getrandom(random + have, sizeof random - have, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {};
        }
        have += static_cast<std::size_t>(n);
    }
    std::string secret;
    for (const unsigned char byte : random) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        secret += digits;
    }
    return secret;
}

} // namespace

CClientSock::CClientSock(std::string_view secret, QObject* parent) : QTcpSocket(parent), m_secret(secret) {
    connect(this, &QTcpSocket::readyRead, this, &CClientSock::OnReceive);
    // A peer that closes before it has sent anything gets no answer; the object goes either way.
    connect(this, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        abort();
        deleteLater();
    });
    m_idle.start(g_nConnectionIdleMs.load());
}

CClientSock::~CClientSock() = default;

void CClientSock::OnReceive() {
    // Exactly one request per connection: whatever arrives after the one read is not looked at.
    if (m_bAnswered) {
        return;
    }
    m_bAnswered = true;
    // Out of memory while answering: the connection is dropped without an answer instead of letting
    // the exception into the event loop.
    try {
        HandleRequest();
    } catch (const std::bad_alloc&) {
        abort();
        deleteLater();
        return;
    }
    Finish();
}

void CClientSock::HandleRequest() {
    const qint64 n = read(g_szRequest, static_cast<qint64>(REQUEST_BUFFER_SIZE));
    const std::string_view bytesRead = n > 0 ? std::string_view(g_szRequest, static_cast<std::size_t>(n)) : "";
    ServerEnvironment environment(m_secret);
    const RequestAnswer answer = ::HandleRequest(bytesRead, environment);
    WriteLogBeforeAnswer(answer);
    const std::string_view body = answer.Body();
    write(answer.header.data(), static_cast<qint64>(answer.header.size()));
    write(body.data(), static_cast<qint64>(body.size()));
    // A refusal's entry is written once its answer has gone to the network (as far as the socket's
    // buffer takes it without waiting).
    flush();
    WriteLogAfterAnswer(answer);
}

void CClientSock::Finish() {
    // Closes once everything written has gone out; the disconnected signal then destroys the object.
    // Until then the idle limit still applies, to a peer that never takes its answer.
    m_idle.start(g_nConnectionIdleMs.load());
    disconnectFromHost();
}

CMiniHttpd::CMiniHttpd(QObject* parent) : QTcpServer(parent), m_secret(DrawSecret()) {
    // The kernel's backlog of the listening socket (not Qt's queue of accepted connections).
    setListenBacklogSize(5);
    // A failed accept must not end the serving: the base stops accepting for good after any accept
    // error it does not count as temporary, so accepting is taken up again a little later.
    connect(this, &QTcpServer::acceptError, this, [this] {
        QTimer::singleShot(ACCEPT_RETRY_MS, this, [this] {
            if (isListening()) {
                resumeAccepting();
            }
        });
    });
}

CMiniHttpd::~CMiniHttpd() = default;

void CMiniHttpd::SetConnectionIdleLimit(int milliseconds) {
    g_nConnectionIdleMs.store(milliseconds);
}

bool CMiniHttpd::Start(quint32 firstPort) {
    for (m_nPort = firstPort; m_nPort <= 0xFFFF; ++m_nPort) {
        if (listen(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(m_nPort))) {
            return true;
        }
    }
    // The base keeps the socket of its last failed try open; none is to be left.
    close();
    return false;
}

void CMiniHttpd::Close() {
    close();
}

void CMiniHttpd::incomingConnection(qintptr socketDescriptor) {
    OnAccept(socketDescriptor);
}

void CMiniHttpd::OnAccept(qintptr socketDescriptor) {
    auto* connection = new CClientSock(m_secret, this);
    if (!connection->setSocketDescriptor(socketDescriptor)) {
        delete connection;
        ::close(static_cast<int>(socketDescriptor));
    }
}

int StartChartServer() {
    g_pChartServer = new CMiniHttpd;
    if (g_pChartServer->Start(20000)) {
        g_nChartPort = static_cast<int>(g_pChartServer->m_nPort);
    }
    return 0;
}

QString ChartPageUrl(unsigned long stamp) {
    if (g_pChartServer == nullptr) {
        return {};
    }
    const std::string_view secret = g_pChartServer->Secret();
    return QStringLiteral("Http://127.0.0.1:%1/%2l/%3/index.html")
        .arg(g_nChartPort)
        .arg(stamp)
        .arg(QString::fromLatin1(secret.data(), static_cast<qsizetype>(secret.size())));
}
