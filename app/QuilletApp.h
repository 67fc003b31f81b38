// CQuilletApp: the application object. It shows the main dialog modally; the program ends with it.
#pragma once

#include <QApplication>

class CQuilletApp : public QApplication {
public:
    CQuilletApp(int& argc, char** argv);

    // Shows the main dialog and returns when it has ended. Always false: there is nothing to run after it.
    bool InitInstance();
};

// The desktop program reads ahead on the cores less two: its window thread, which takes a message per
// mail, needs a core of its own beside the walk's. Call before the first run.
void UseDesktopReadAhead();
