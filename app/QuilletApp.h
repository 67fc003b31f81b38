// SPDX-License-Identifier: GPL-3.0-or-later
// CQuilletApp: the application object. It shows the main dialog modally; the program ends with it.
#pragma once

#include <QApplication>

class CQuilletApp : public QApplication {
public:
    CQuilletApp(int& argc, char** argv);

    // Shows the main dialog and returns when it has ended, with the "Mail store" dialog over it first
    // when `chooseStore`. Always false: there is nothing to run after it.
    bool InitInstance(bool chooseStore = false);
};
