// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop program quillet: the command line, then the application object and its one dialog.
#include "app/DesktopOptions.h"
#include "app/QuilletApp.h"
#include "core/RunRecords.h"

#include <cstdlib>
#include <iostream>
#include <memory>

int main(int argc, char** argv) {
    // Read before the application object exists: the help, the version and a usage error need no display.
    DesktopOptions options;
    if (const int code = ParseDesktopOptions(argc, argv, options, std::cout, std::cerr); code >= 0) {
        return code;
    }
    if (options.store) {
        mailstore::SetStoreLocation(*options.store);
    }
    // The web view shares its GL contexts with the widgets; this must be set before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The installed menu entry, by which a Wayland desktop finds the window's name and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(QUILLET_APP_ID));
    {
        // Qt sees the program name only: the options above are the whole command line.
        int qtArgc = 1;
        CQuilletApp app(qtArgc, argv);
        app.InitInstance(options.chooseStore);
    }
    // A dialog ended by Escape leaves its worker running; the process ends with it, without running the
    // destructors of the state that worker still uses.
    if (const std::shared_ptr<WorkerHandle> worker = g_hAnalyseThread; worker && !worker->HasEnded()) {
        std::_Exit(0);
    }
    return 0;
}
