// SPDX-License-Identifier: GPL-3.0-or-later
// CStoreChooserDlg: the "Mail store" dialog. It lists every store the discovery finds (the ones a run
// would read marked), lets the user pick a folder or fill in an IMAP account, tick several stores to be
// summed and choose the folders read, and writes the choice to the store setting file, or removes that
// file so that the discovery chooses again. The work is the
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
    QLabel m_lblDetail;    // the selected store in full, or why it cannot be used; what went wrong
    QComboBox m_cbFolders; // "Inbox and Sent folder", "Every folder"
    QLabel m_lblReads;     // what OK reads, or why it cannot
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
    QCheckBox m_chkSum;        // the account read with the stores ticked in the list, summed
    QLabel m_lblAccountStatus; // what the connection and login did, in the server's words
    CButtonST m_btnConnect;
    CButtonST m_btnBack;

protected:
    // Space ticks or unticks the selected store, whichever of its columns has the focus; a double-click
    // on a tick box is a click on it, not OK.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What OK would do now: the stores in their order, or why it cannot.
    struct Reading {
        std::vector<const mailstore::StoreCandidate*> stores;
        bool keep = false;      // the stores read now, as they are
        bool automatic = false; // kept, and that is the store found automatically: no store is named
        bool refused = false;   // the selected store cannot be chosen (OK is off)
        QString problem;        // OK refuses: why
    };
    Reading WhatOkReads() const;
    // The candidates ticked, by index, in the list's order.
    std::vector<int> TickedRows() const;
    mailstore::FolderScope ChosenFolders() const;
    // Why every folder of these stores cannot be read, one line each; empty when it can (or the
    // Inbox and Sent folder are chosen). `named`: the stores go into the setting file by their names,
    // else the one is the store found automatically.
    QString FolderProblems(const std::vector<const mailstore::StoreCandidate*>& stores, bool named = true) const;
    void ShowReads();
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
    // Writes the setting (the stores in their order, each once) and closes the dialog; false (told in
    // `status`) when it could not be written.
    bool SaveAndClose(const std::vector<mailstore::StoreLocation>& locations, QLabel& status);

    StoreChooserServices m_services;
    std::vector<mailstore::StoreCandidate> m_candidates; // the rows, by their index
    std::vector<int> m_initialTicks;                     // the stores read now that can be named
    mailstore::FolderScope m_initialFolders = mailstore::FolderScope::InboxAndSent;
    bool m_automatic = true; // the setting names no store (none, or a folders line alone)
    std::string m_sessionPassword;
    bool m_bWaiting = false;
    bool m_bDoubleClickOnTick = false; // the release that ends it is the list's no more
};

// The account's fields as the form holds them; false with the reason shown to the user when one is
// missing or wrong (a port that is no number, plain IMAP to another machine).
bool AccountFromForm(const QString& server, const QString& port, int security, const QString& user,
                     const QString& caFile, mailstore::ImapAccount& account, QString& error);
