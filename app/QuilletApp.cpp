// SPDX-License-Identifier: GPL-3.0-or-later
// The application object of the desktop program.
#include "app/QuilletApp.h"

#include "app/QuilletDlg.h"

#include <QTimer>

CQuilletApp::CQuilletApp(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("Quillet"));
    // No display name: the platform would append it to every window title, and the message boxes and
    // the save dialog must be captioned exactly "Error" and "Save As". The main dialog sets "Quillets".
    // The dialog ends the program, not the closing of its last window (the about box is one, too).
    setQuitOnLastWindowClosed(false);
}

bool CQuilletApp::InitInstance(bool chooseStore) {
    // Linux sockets need no start-up call, and the widget classes need no registration.
    CQuilletDlg dialog;
    if (chooseStore) {
        // Once the main dialog shows, so that the chooser has its owner on screen.
        QTimer::singleShot(0, &dialog, &CQuilletDlg::OnChooseStore);
    }
    dialog.exec();
    return false;
}
