// The desktop program quillet: the application object and its one dialog.
#include "app/QuilletApp.h"
#include "core/RunRecords.h"

#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
    // The web view shares its GL contexts with the widgets; this must be set before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    {
        CQuilletApp app(argc, argv);
        app.InitInstance();
    }
    // A dialog ended by Escape leaves its worker running; the process ends with it, without running the
    // destructors of the state that worker still uses.
    if (const std::shared_ptr<WorkerHandle> worker = g_hAnalyseThread; worker && !worker->HasEnded()) {
        std::_Exit(0);
    }
    return 0;
}
