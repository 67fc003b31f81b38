// SPDX-License-Identifier: GPL-3.0-or-later
// CStoreChooserDlg: the "Mail store" dialog. It lists every store the discovery finds (the one a run
// would read marked), lets the user pick a folder or fill in an IMAP account, and writes the choice to
// the store setting file, or removes that file so that the discovery chooses again. The work is the
// mail-store layer's (StoreCandidates, StoreSettingWriter, CheckImapLogin); this is its window.
#pragma once

#include "app/ButtonST.h"
#include "app/DragDialog.h"
#include "app/ShellServices.h"
#include "mailstore/StoreCandidates.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTreeWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the chooser reaches outside itself; null or empty members mean the real ones.
struct StoreChooserServices {
    // The folder picked for a store (empty: cancelled), and the CA file picked for an account.
    std::function<QString(QWidget* owner)> chooseFolder;
    std::function<QString(QWidget* owner)> chooseCaFile;
    PasswordKeeper* passwordKeeper = nullptr;
    const mailstore::Environment* environment = nullptr; // where the setting file is: the process's
};

class CStoreChooserDlg : public CDragDialog {
public:
    explicit CStoreChooserDlg(const StoreChooserServices& services = {}, QWidget* parent = nullptr);

    // Buttons of the list page; each is also what a click on it runs.
    void OnChooseFolder();
    void OnImapAccount();
    void OnFindAutomatically();
    void OnOK();
    // Buttons of the account page.
    void OnConnect();
    void OnBack();
    void OnChooseCaFile();

    // The account's password typed in the form after a login that worked, for this session's runs
    // when it was not kept in the keyring; empty otherwise.
    const std::string& SessionPassword() const { return m_sessionPassword; }
    ~CStoreChooserDlg() override;

    QStackedWidget m_pages;
    // The list page.
    QTreeWidget m_list;
    QLabel m_lblDetail; // the selected store in full, or why it cannot be used; what went wrong
    CButtonST m_btnFolder;
    CButtonST m_btnImap;
    CButtonST m_btnAutomatic;
    CButtonST m_btnOK;
    CButtonST m_btnCancel;
    // The account page.
    QLineEdit m_edServer;
    QLineEdit m_edPort;
    QComboBox m_cbSecurity; // TLS, STARTTLS, plain (this machine only)
    QLineEdit m_edUser;
    QLineEdit m_edPassword;
    QLineEdit m_edCaFile;
    CButtonST m_btnCaFile;
    QCheckBox m_chkKeyring;
    QLabel m_lblAccountStatus; // what the connection and login did, in the server's words
    CButtonST m_btnConnect;
    CButtonST m_btnBack;

private:
    void BuildListPage(QWidget* page);
    void BuildAccountPage(QWidget* page);
    // Lists the stores afresh (off the window's thread) and selects the one a run would read.
    void Reload();
    void AddRow(const mailstore::StoreCandidate& candidate, int index, bool top);
    void ShowSelected();
    const mailstore::StoreCandidate* Selected() const;
    void ShowProblem(QLabel& label, const QString& text);
    // Runs a job that waits (the server, the keyring) on a thread of its own while the dialog goes on
    // painting; false when the dialog was closed meanwhile.
    bool WaitOffWindowThread(const std::function<void()>& job);
    // Writes the setting and closes the dialog; false (told in `status`) when it could not be written.
    bool SaveAndClose(const mailstore::StoreLocation& location, QLabel& status);

    StoreChooserServices m_services;
    std::vector<mailstore::StoreCandidate> m_candidates; // the rows, by their index
    std::string m_sessionPassword;
    bool m_bWaiting = false;
};

// The account's fields as the form holds them; false with the reason shown to the user when one is
// missing or wrong (a port that is no number, plain IMAP to another machine).
bool AccountFromForm(const QString& server, const QString& port, int security, const QString& user,
                     const QString& caFile, mailstore::ImapAccount& account, QString& error);
