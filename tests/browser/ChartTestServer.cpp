// SPDX-License-Identifier: GPL-3.0-or-later
// The real chart server for the page tests: stores the chart data script of a file (UTF-8) as a run
// would, starts the server, prints the chart view's page URL on one line and serves until its
// standard input closes.
//   chart_test_server [script-file]
#include "Util/Log.h"
#include "Util/MiniHttpd.h"
#include "core/ChartScript.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    InitLog();
    if (argc > 1) {
        QFile file(QString::fromLocal8Bit(argv[1]));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 1;
        }
        g_chartScriptSlot.Store(std::make_unique<std::u16string>(QString::fromUtf8(file.readAll()).toStdU16String()));
    }
    StartChartServer();
    if (g_pChartServer == nullptr || !g_pChartServer->isListening()) {
        std::fprintf(stderr, "the chart server is not listening\n");
        return 1;
    }
    std::printf("%s\n", ChartPageUrl(4242).toUtf8().constData());
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&input] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    const int result = QCoreApplication::exec();
    g_pChartServer->Close();
    delete g_pChartServer;
    return result;
}
