// SPDX-License-Identifier: GPL-3.0-or-later
// The about box.
#include "app/AboutDlg.h"

#include "Util/Log.h"
#include "app/AppIcons.h"
#include "app/ControlIds.h"

#include <QFile>
#include <QLabel>

#include <filesystem>

#ifndef QUILLET_SUPPORT_ADDRESS
#error "QUILLET_SUPPORT_ADDRESS must be set by the build"
#endif

CAboutDlg::CAboutDlg(ShellOpener& shell, QWidget* parent)
    : CDragDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), m_shell(shell) {
    SetTemplateSize(kAboutDialogWidthDu, kAboutDialogHeightDu);

    // Template order, which is also the tab order.
    m_btnOK.setParent(this);
    m_btnOK.setText(QStringLiteral("OK"));
    m_btnOK.setDefault(true);
    PlaceControl(&m_btnOK, IDOK, 22, 48, 40, 14);

    auto* icon = new QLabel(this);
    icon->setPixmap(LoadAppIcon(IDR_MAINFRAME).pixmap(32, 32));
    MakeStatic(icon);
    // A static icon control takes the icon's own size.
    icon->setGeometry(QRect(MapDialogRect(32, 14, 20, 20).topLeft(), QSize(32, 32)));

    auto* name = new QLabel(QStringLiteral("Visual Quillet 1.0"), this);
    MakeStatic(name);
    PlaceControl(name, 0, 14, 32, 70, 8);

    m_btnSupportMail.setParent(this);
    m_btnSupportMail.setText(QStringLiteral("Send Support Mail"));
    PlaceControl(&m_btnSupportMail, IDC_SUPPORT_MAIL, 106, 33, 68, 14);

    m_btnLogFile.setParent(this);
    m_btnLogFile.setText(QStringLiteral("Get Log File"));
    PlaceControl(&m_btnLogFile, IDC_LOG_FILE, 106, 14, 68, 14);

    connect(&m_btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(&m_btnSupportMail, &QPushButton::clicked, this, &CAboutDlg::OnSupportMail);
    connect(&m_btnLogFile, &QPushButton::clicked, this, &CAboutDlg::OnOpenLogFolder);
    AdoptDialogStyle();
    OnInitDialog();
}

void CAboutDlg::OnInitDialog() {
    const QColor blue(40, 182, 249);
    const QColor lightGreen(167, 218, 60);
    const QColor darkGreen(20, 120, 80);
    const QColor white(255, 255, 255);
    const QColor black(0, 0, 0);
    struct Colours {
        CButtonST* button;
        QColor bkOut, bkIn, bkFocus, fgOut, fgIn, fgFocus;
    };
    const Colours table[] = {
        {&m_btnOK, blue, lightGreen, blue, white, black, white},
        {&m_btnSupportMail, lightGreen, darkGreen, lightGreen, black, white, black},
        {&m_btnLogFile, darkGreen, lightGreen, darkGreen, white, black, white},
    };
    for (const Colours& c : table) {
        c.button->SetColor(CButtonST::BTNST_COLOR_BK_OUT, c.bkOut);
        c.button->SetColor(CButtonST::BTNST_COLOR_BK_IN, c.bkIn);
        c.button->SetColor(CButtonST::BTNST_COLOR_BK_FOCUS, c.bkFocus);
        c.button->SetColor(CButtonST::BTNST_COLOR_FG_OUT, c.fgOut);
        c.button->SetColor(CButtonST::BTNST_COLOR_FG_IN, c.fgIn);
        c.button->SetColor(CButtonST::BTNST_COLOR_FG_FOCUS, c.fgFocus);
    }
}

void CAboutDlg::OnSupportMail() {
    m_shell.Open(SupportMailUrl());
}

void CAboutDlg::OnOpenLogFolder() {
    std::filesystem::path folder;
    GetLogFolder(folder);
    // Opened even when the folder could not be created; the file browser then says so itself.
    m_shell.Open(QUrl::fromLocalFile(QFile::decodeName(folder.c_str())));
}

QUrl SupportMailUrl() {
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setPath(QStringLiteral(QUILLET_SUPPORT_ADDRESS));
    return url;
}
