// SPDX-License-Identifier: GPL-3.0-or-later
// The chart server over real TCP: the exact answer bytes to a table of raw requests, the log entries
// that go with them, the chart data script and its secret, the port search, and load and silent peers.
#include "ServerTestSupport.h"

#include "Util/Log.h"
#include "base/CalendarTime.h"
#include "core/ChartScript.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace {

const std::string FORBIDDEN_BODY =
    "<html><head>\n<title>403 Forbidden</title>\n</head><body>\n<h1>Forbidden</h1>\nThe requested URL, file type or "
    "operation is not allowed on this simple static file webserver.\n</body></html>\n";
const std::string NOT_FOUND_BODY = "<html><head>\n<title>404 Not Found</title>\n</head><body>\n<h1>Not Found</h1>\nThe "
                                   "requested URL was not found on this server.\n</body></html>\n";

std::string Forbidden() {
    return "HTTP/1.0 403 Forbidden\r\nServer: MiniHttpd\r\nContent-Length: 185\r\nConnection: close\r\n"
           "Content-Type: text/html\r\n\r\n" +
           FORBIDDEN_BODY;
}

std::string NotFound() {
    return "HTTP/1.0 404 Not Found\r\nServer: MiniHttpd\r\nContent-Length: 138\r\nConnection: close\r\n"
           "Content-Type: text/html\r\n\r\n" +
           NOT_FOUND_BODY;
}

std::string Ok(const std::string& body, const char* type) {
    return "HTTP/1.0 200 OK\r\nServer: MiniHttpd\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: " + type + "\r\n\r\n" + body;
}

// The files the server must serve, from where the build takes them.
std::string PageFile(const std::string& name) {
    if (name == "min.js" || name == "Chart.js") {
        return ReadFileBytes(std::string(QUILLET_PAGE_DIR) + "/" + name);
    }
    return ReadFileBytes(std::string(QUILLET_SOURCE_DIR) + "/res/" + name);
}

std::string Get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
}

// The log text added since a mark.
std::string LogSince(std::size_t mark) {
    const std::string log = ReadLog();
    return mark <= log.size() ? log.substr(mark) : log;
}

// The log's clock, used to look at the client's side at the moment an entry is written: how many
// bytes of the answer the client could read then, waiting up to a limit for the first `want` bytes.
// While it waits the server's thread is inside the log call, so nothing sent after the entry arrives.
class PeekingClock : public Clock {
public:
    PeekingClock(int fd, std::size_t want, int waitMs) : m_fd(fd), m_want(want), m_waitMs(waitMs) {}
    SystemTime LocalNow() const override {
        std::string buffer(m_want, '\0');
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_waitMs);
        long have = 0;
        do {
            const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
            have = n > 0 ? static_cast<long>(n) : 0;
            if (static_cast<std::size_t>(have) >= m_want) {
                break;
            }
            pollfd ready{m_fd, POLLIN, 0};
            ::poll(&ready, 1, 10);
        } while (std::chrono::steady_clock::now() < end);
        seen.store(have);
        return CurrentLocalTime();
    }
    // The client must not read before the entry is written, or it would take what the clock looks at.
    bool WaitForEntry() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen.load() < 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return seen.load() >= 0;
    }
    mutable std::atomic<long> seen{-1};

private:
    int m_fd;
    std::size_t m_want;
    int m_waitMs;
};

const QRegularExpression STAMP(QStringLiteral("^\\[\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d\\]"));

} // namespace

class ChartServerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void portTakenMovesToNext();
    void noFreePortLeavesServerClosed();
    void answers_data();
    void answers();
    void pageFilesHaveCrLfLineEnds();
    void firstReadOfFullBufferIsRefused();
    void longestRequestIsServed();
    void chartScriptServedOnceThenSample();
    void chartScriptNeedsSecret();
    void logEntriesAroundTheAnswer();
    void silentAndEarlyClosingPeersHoldNobodyUp();
    void silentPeerIsDroppedAfterIdleLimit();
    void acceptResumesAfterDescriptorsRunOut();
    void sequentialLoad();
    void concurrentLoad();
    void cleanupTestCase();

private:
    // The server the other tests share, made on first use (after the port test, which needs 20000 free).
    ServerThread* Server();

    std::unique_ptr<ServerThread> m_server;
};

void ChartServerTest::initTestCase() {
    InitLog();
}

ServerThread* ChartServerTest::Server() {
    if (!m_server) {
        m_server = std::make_unique<ServerThread>(20000);
        if (!m_server->Listening()) {
            qFatal("the test server could not listen");
        }
    }
    return m_server.get();
}

// Runs before the shared server exists, so that 20000 is free for the blocker.
void ChartServerTest::portTakenMovesToNext() {
    QTcpServer blocker;
    if (!blocker.listen(QHostAddress(QHostAddress::LocalHost), 20000)) {
        QSKIP("port 20000 is in use by another program");
    }
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress(QHostAddress::LocalHost), 20001)) {
            QSKIP("port 20001 is in use by another program");
        }
    }
    QCOMPARE(g_nChartPort, 20000);
    QCOMPARE(StartChartServer(), 0);
    QVERIFY(g_pChartServer != nullptr);
    QCOMPARE(g_nChartPort, 20001);
    QCOMPARE(g_pChartServer->serverPort(), quint16(20001));
    QCOMPARE(g_pChartServer->serverAddress(), QHostAddress(QHostAddress::LocalHost));

    const QString url = ChartPageUrl(4294967295UL);
    const QRegularExpression form(
        QStringLiteral("^Http://127\\.0\\.0\\.1:20001/4294967295l/([0-9a-f]{32})/index\\.html$"));
    const auto match = form.match(url);
    QVERIFY2(match.hasMatch(), qPrintable(url));
    QCOMPARE(match.captured(1).toStdString(), std::string(g_pChartServer->Secret()));
    // Every server draws its own secret.
    CMiniHttpd other;
    QVERIFY(other.Secret() != g_pChartServer->Secret());

    g_pChartServer->Close();
    delete g_pChartServer;
    g_pChartServer = nullptr;
    // Closed: nothing listens there any more.
    TestClient late(20001);
    QVERIFY(!late.Connected());
}

void ChartServerTest::noFreePortLeavesServerClosed() {
    QTcpServer blocker;
    if (!blocker.listen(QHostAddress(QHostAddress::LocalHost), 65535)) {
        QSKIP("port 65535 is in use by another program");
    }
    const int before = OpenDescriptorCount();
    CMiniHttpd server;
    QVERIFY(!server.Start(65535));
    QVERIFY(!server.isListening());
    QCOMPARE(server.m_nPort, quint32(65536));
    // No socket of the failed search is left open.
    QCOMPARE(OpenDescriptorCount(), before);
}

void ChartServerTest::answers_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QByteArray>("logged"); // the refusal's 8-bit entry, empty when none

    const auto row = [](const char* name, const std::string& request, const std::string& expected,
                        const char* logged = "") {
        QTest::newRow(name) << QByteArray::fromStdString(request) << QByteArray::fromStdString(expected)
                            << QByteArray(logged);
    };
    const std::string page = PageFile("index.html");
    const char* js = "application/javascript";
    row("root", Get("/"), Ok(page, "text/html"));
    row("root lower-case get", "get / HTTP/1.0\r\n\r\n", Ok(page, "text/html"));
    row("stamp page", Get("/1234l/index.html"), Ok(page, "text/html"));
    row("x page", Get("/x/index.html"), Ok(page, "text/html"));
    row("style sheet", Get("/1234l/abc/chart.css"), Ok(PageFile("chart.css"), "text/css"));
    row("min.js", Get("/1234l/min.js"), Ok(PageFile("min.js"), js));
    row("Chart.js", Get("/1234l/Chart.js"), Ok(PageFile("Chart.js"), js));
    row("query dropped", Get("/index.html?x=1"), Ok(page, "text/html"));
    row("bare question mark", Get("/index.html?"), Forbidden(), "file extension type not supported");
    row("root with query", Get("/?x=1"), Forbidden(), "file extension type not supported");
    row("mixed-case method", "Get / HTTP/1.0\r\n\r\n", Forbidden(), "Only simple GET operation supported");
    row("POST", "POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", Forbidden(), "Only simple GET operation supported");
    row("GET without space", "GET/index.html HTTP/1.0\r\n\r\n", Forbidden(), "Only simple GET operation supported");
    row("parent folder", Get("/a/../index.html"), Forbidden(), "Parent directory (..) path names not supported");
    row("two dots anywhere", Get("/a..b/index.html"), Forbidden(), "Parent directory (..) path names not supported");
    row("lower-case chart.js", Get("/chart.js"), NotFound());
    row("picture", Get("/picture.png"), NotFound());
    row("text file", Get("/readme.txt"), Forbidden(), "file extension type not supported");
    row("page with css ending", Get("/index.html.css"), Ok(page, "text/css"));
    row("ending without dot", Get("/index.htmlhtm"), Ok(page, "text/html"));
    row("headers are not the path", "GET /readme.txt HTTP/1.0\r\nX: /index.html\r\n\r\n", Forbidden(),
        "file extension type not supported");
    row("path to end of request", "GET /x/chart.css", Ok(PageFile("chart.css"), "text/css"));
    // The order of the steps: dots count in the query but not in the headers, the query goes before
    // the ending is looked at, and a request line without a version runs on into the headers.
    row("two dots in the query", Get("/index.html?a..b"), Forbidden(),
        "Parent directory (..) path names not supported");
    row("two dots in a header", "GET /index.html HTTP/1.0\r\nReferer: /a/../b\r\n\r\n", Ok(page, "text/html"));
    row("ending in the query", Get("/index.html?x=1.css"), Ok(page, "text/html"));
    row("no version", "GET /index.html\r\nHost: a\r\n\r\n", Forbidden(), "file extension type not supported");
    row("root alone", "get /", Ok(page, "text/html"));
    row("NUL ends the text", std::string("GET /chart.css\0/index.html HTTP/1.0\r\n\r\n", 39),
        Ok(PageFile("chart.css"), "text/css"));
}

void ChartServerTest::answers() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);
    QFETCH(QByteArray, logged);
    const std::size_t mark = ReadLog().size();
    const std::string answer = Exchange(Server()->Port(), request.toStdString());
    QCOMPARE(QByteArray::fromStdString(answer), expected);
    const std::string added = LogSince(mark);
    if (logged.isEmpty()) {
        QCOMPARE(QByteArray::fromStdString(added), QByteArray());
    } else {
        QVERIFY2(QString::fromStdString(added).contains(STAMP), added.c_str());
        QVERIFY2(added.ends_with(" Quorvane:" + logged.toStdString() + "\r\n"), added.c_str());
        QCOMPARE(std::count(added.begin(), added.end(), '\n'), 1L);
    }
}

void ChartServerTest::pageFilesHaveCrLfLineEnds() {
    for (const char* name : {"index.html", "chart.css", "min.js", "Chart.js", "SampleData.js"}) {
        const std::string text = PageFile(name);
        QVERIFY2(text.size() > 100, name);
        QVERIFY2(text.ends_with("\r\n"), name);
        for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) {
            QVERIFY2(i > 0 && text[i - 1] == '\r', name);
        }
    }
    // The served libraries are the installed ones, the chart library followed by its value axis.
    const std::string chart = PageFile("Chart.js");
    QVERIFY(chart.find(" * Version: 1.1.1") != std::string::npos);
    QVERIFY(chart.rfind("helpers.calculateScaleRange = function") > chart.find("Chart.Scale = Chart.Element.extend"));
    const std::string min = PageFile("min.js");
    QVERIFY(min.find("Modernizr v2.6.2") < min.find("G_vmlCanvasManager"));
}

void ChartServerTest::firstReadOfFullBufferIsRefused() {
    std::string request = Get("/index.html");
    request += "X-Padding: " + std::string(8096 - request.size() - 2 - 11, 'a') + "\r\n";
    QCOMPARE(request.size(), std::size_t(8096));
    const std::size_t mark = ReadLog().size();
    QCOMPARE(Exchange(Server()->Port(), request), Forbidden());
    QVERIFY(LogSince(mark).ends_with(" Quorvane:Only simple GET operation supported\r\n"));
}

void ChartServerTest::longestRequestIsServed() {
    std::string request = Get("/index.html");
    request += "X-Padding: " + std::string(8095 - request.size() - 2 - 11, 'a') + "\r\n";
    QCOMPARE(request.size(), std::size_t(8095));
    QCOMPARE(Exchange(Server()->Port(), request), Ok(PageFile("index.html"), "text/html"));
}

void ChartServerTest::chartScriptServedOnceThenSample() {
    const std::string secret = Server()->Secret();
    const std::u16string script = u"var GeneralLabel = ['8-25','8-26',];\r\nvar DataSent = [0,3,];\r\n"
                                  u"var DataReceived = [2,0,];\r\nvar SenderLabel = [\"J\u00fcrgen \U0001F600\",];\r\n"
                                  u"var DataSender = [2,];\r\nvar ReceiverLabel = [\"office\",];\r\n"
                                  u"var DataReceiver = [3,];\r\n";
    g_chartScriptSlot.Store(std::make_unique<std::u16string>(script));
    const std::string utf8 = ChartScriptToUtf8(script);
    QCOMPARE(utf8.size(), script.size() + 1 + 2); // ü takes two bytes, the emoji four for its two units
    const std::size_t mark = ReadLog().size();

    const std::string first = Exchange(Server()->Port(), Get("/77l/" + secret + "/rawdata.js"));
    QCOMPARE(first, Ok(utf8, "application/javascript"));
    QVERIFY(first.ends_with("];\r\n"));
    QCOMPARE(LogSince(mark), std::string());
    QVERIFY(g_chartScriptSlot.Take() == nullptr);

    const std::string second = Exchange(Server()->Port(), Get("/78l/" + secret + "/rawdata.js"));
    QCOMPARE(second, Ok(PageFile("SampleData.js"), "application/javascript"));
    const std::string added = LogSince(mark);
    QVERIFY2(QString::fromStdString(added).contains(STAMP), added.c_str());
    QVERIFY2(added.find("[Util/ClientSock:") != std::string::npos, added.c_str());
    QVERIFY2(added.ends_with("]  No Chart Data found!!!\r\n"), added.c_str());
    QCOMPARE(std::count(added.begin(), added.end(), '\n'), 1L);

    // An empty script counts as none.
    g_chartScriptSlot.Store(std::make_unique<std::u16string>());
    QCOMPARE(Exchange(Server()->Port(), Get("/79l/" + secret + "/rawdata.js")),
             Ok(PageFile("SampleData.js"), "application/javascript"));

    // The secret is never written to the log.
    QVERIFY(ReadLog().find(secret) == std::string::npos);
}

void ChartServerTest::chartScriptNeedsSecret() {
    const std::string secret = Server()->Secret();
    QCOMPARE(secret.size(), std::size_t(32));
    const std::u16string script = u"var GeneralLabel = ['1601',];\r\n";
    g_chartScriptSlot.Store(std::make_unique<std::u16string>(script));
    std::string wrong = secret;
    wrong[31] = wrong[31] == '0' ? '1' : '0';
    const std::size_t mark = ReadLog().size();
    for (const std::string& path : {std::string("/77l/rawdata.js"), std::string("/rawdata.js"),
                                    "/77l/" + wrong + "/rawdata.js", "/77l/" + secret.substr(0, 31) + "/rawdata.js",
                                    "/77l/" + secret + "x/rawdata.js", "/77l/x" + secret + "/rawdata.js"}) {
        QCOMPARE(Exchange(Server()->Port(), Get(path)), NotFound());
    }
    QCOMPARE(LogSince(mark), std::string());
    // Untouched by all of these: the script is still there for the page that knows the secret.
    QCOMPARE(Exchange(Server()->Port(), Get("/77l/" + secret + "/rawdata.js?v=1")),
             Ok(ChartScriptToUtf8(script), "application/javascript"));
}

// A refusal is logged once its whole answer has gone out; the missing chart data is logged before
// anything of the answer is sent.
void ChartServerTest::logEntriesAroundTheAnswer() {
    const quint16 port = Server()->Port();
    {
        TestClient client(port);
        QVERIFY(client.Connected());
        PeekingClock clock(client.Descriptor(), Forbidden().size(), 3000);
        SetLogClock(&clock);
        QVERIFY(client.Send("POST / HTTP/1.0\r\n\r\n"));
        QVERIFY(clock.WaitForEntry());
        const std::string answer = client.ReadToClose();
        SetLogClock(nullptr);
        QCOMPARE(answer, Forbidden());
        QCOMPARE(clock.seen.load(), static_cast<long>(Forbidden().size()));
    }
    {
        g_chartScriptSlot.Take();
        TestClient client(port);
        QVERIFY(client.Connected());
        PeekingClock clock(client.Descriptor(), 1, 300);
        SetLogClock(&clock);
        QVERIFY(client.Send(Get("/5l/" + Server()->Secret() + "/rawdata.js")));
        QVERIFY(clock.WaitForEntry());
        const std::string answer = client.ReadToClose();
        SetLogClock(nullptr);
        QCOMPARE(answer, Ok(PageFile("SampleData.js"), "application/javascript"));
        QCOMPARE(clock.seen.load(), 0L);
    }
}

void ChartServerTest::silentAndEarlyClosingPeersHoldNobodyUp() {
    const quint16 port = Server()->Port();
    const std::size_t mark = ReadLog().size();
    TestClient silent(port);
    QVERIFY(silent.Connected());
    {
        TestClient early(port);
        QVERIFY(early.Connected());
    }
    TestClient halfRequest(port);
    QVERIFY(halfRequest.Connected());
    QVERIFY(halfRequest.Send("GET /x/chart.css HTTP/1.1\r\nHo"));
    // The others still get their answers while these three are open or gone.
    QCOMPARE(Exchange(port, Get("/x/chart.css")), Ok(PageFile("chart.css"), "text/css"));
    // A request sent in parts is answered from its first read, as it stood then.
    QCOMPARE(halfRequest.ReadToClose(), Ok(PageFile("chart.css"), "text/css"));
    // A client that sends a request and keeps its end open gets one answer, then the server closes.
    TestClient keepsOpen(port);
    QVERIFY(keepsOpen.Send(Get("/index.html")));
    QCOMPARE(keepsOpen.ReadToClose(), Ok(PageFile("index.html"), "text/html"));
    QVERIFY(!keepsOpen.Send(Get("/index.html")) || keepsOpen.ReadToClose() == std::string());
    // The peer that closed before sending got no answer, so nothing was refused or logged.
    QCOMPARE(LogSince(mark), std::string());
}

void ChartServerTest::silentPeerIsDroppedAfterIdleLimit() {
    const int before = OpenDescriptorCount();
    CMiniHttpd::SetConnectionIdleLimit(300);
    {
        TestClient silent(Server()->Port());
        QVERIFY(silent.Connected());
        const auto start = std::chrono::steady_clock::now();
        QCOMPARE(silent.ReadToClose(3000), std::string());
        QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500));
    }
    CMiniHttpd::SetConnectionIdleLimit(30000);
    QTRY_VERIFY_WITH_TIMEOUT(OpenDescriptorCount() <= before, 5000);
}

// A connection that arrives while the process has no free descriptor cannot be accepted; once
// descriptors are free again it and every later one are answered.
void ChartServerTest::acceptResumesAfterDescriptorsRunOut() {
    const quint16 port = Server()->Port();
    const std::string expected = Ok(PageFile("chart.css"), "text/css");
    QCOMPARE(Exchange(port, Get("/x/chart.css")), expected);
    // The descriptors of this process run out: a low limit, all of it taken by place holders.
    struct Exhaustion {
        rlimit old{};
        std::vector<int> fillers;
        void Release() {
            for (const int fd : fillers) {
                ::close(fd);
            }
            fillers.clear();
            setrlimit(RLIMIT_NOFILE, &old);
        }
        ~Exhaustion() { Release(); }
    } exhaustion;
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &exhaustion.old), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit low = exhaustion.old;
    low.rlim_cur = static_cast<rlim_t>(highest + 1 + 16);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        exhaustion.fillers.push_back(fd);
    }
    QVERIFY(!exhaustion.fillers.empty());
    // One descriptor for the client; none is left for the server's accept.
    ::close(exhaustion.fillers.back());
    exhaustion.fillers.pop_back();
    TestClient early(port);
    QVERIFY(early.Connected());
    QVERIFY(early.Send(Get("/early/chart.css")));
    // The connection waits in the listening socket's queue once connect returned: two turns of the
    // server's event loop after that, it has tried to accept it.
    Server()->Sync();
    Server()->Sync();
    exhaustion.Release();
    QCOMPARE(early.ReadToClose(), expected);
    QCOMPARE(Exchange(port, Get("/late/chart.css")), expected);
}

void ChartServerTest::sequentialLoad() {
    const quint16 port = Server()->Port();
    const std::string expected = Ok(PageFile("chart.css"), "text/css");
    QCOMPARE(Exchange(port, Get("/x/chart.css")), expected); // warm-up: the descriptors Qt keeps open
    const int before = OpenDescriptorCount();
    int good = 0;
    for (int i = 0; i < 2000; ++i) {
        good += Exchange(port, Get("/" + std::to_string(i) + "l/chart.css")) == expected ? 1 : 0;
    }
    QCOMPARE(good, 2000);
    QTRY_VERIFY_WITH_TIMEOUT(OpenDescriptorCount() <= before, 5000);
}

void ChartServerTest::concurrentLoad() {
    const quint16 port = Server()->Port();
    const std::string expected = Ok(PageFile("index.html"), "text/html");
    const int before = OpenDescriptorCount();
    {
        std::vector<std::unique_ptr<TestClient>> silent;
        for (int i = 0; i < 5; ++i) {
            silent.push_back(std::make_unique<TestClient>(port));
            TestClient early(port);
        }
        std::vector<std::unique_ptr<TestClient>> clients;
        for (int i = 0; i < 50; ++i) {
            clients.push_back(std::make_unique<TestClient>(port));
            QVERIFY(clients.back()->Connected());
        }
        // All 50 are open before any sends, then each sends and each reads its one answer.
        for (auto& client : clients) {
            QVERIFY(client->Send(Get("/x/index.html")));
        }
        int good = 0;
        for (auto& client : clients) {
            good += client->ReadToClose() == expected ? 1 : 0;
        }
        QCOMPARE(good, 50);
        // Threads connecting at the same instant, each with its own exchange.
        std::vector<std::thread> threads;
        std::vector<std::string> answers(50);
        for (int i = 0; i < 50; ++i) {
            threads.emplace_back([&answers, i, port] { answers[i] = Exchange(port, Get("/y/index.html")); });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        QCOMPARE(std::count(answers.begin(), answers.end(), expected), 50L);
    }
    // Every connection, the silent ones included, is gone on both sides once the clients have closed.
    QTRY_VERIFY_WITH_TIMEOUT(OpenDescriptorCount() <= before, 5000);
}

void ChartServerTest::cleanupTestCase() {
    m_server.reset();
}

QTEST_GUILESS_MAIN(ChartServerTest)
#include "ChartServerTest.moc"
