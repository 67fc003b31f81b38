// SPDX-License-Identifier: GPL-3.0-or-later
// CAboutDlg: the about box (template 131) with the program's name and version, a support mail button
// and a button that opens the folder of the diagnostics log.
#pragma once

#include "app/ButtonST.h"
#include "app/DragDialog.h"
#include "app/ShellServices.h"

class CAboutDlg : public CDragDialog {
public:
    // The box opens links through shell (which must outlive the box).
    CAboutDlg(ShellOpener& shell, QWidget* parent);

    void OnSupportMail();
    void OnOpenLogFolder();

    CButtonST m_btnOK;
    CButtonST m_btnSupportMail;
    CButtonST m_btnLogFile;

private:
    void OnInitDialog();

    ShellOpener& m_shell;
};

// The support mail link: "mailto:" and the build's support address.
QUrl SupportMailUrl();
