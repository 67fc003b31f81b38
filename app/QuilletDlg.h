// SPDX-License-Identifier: GPL-3.0-or-later
// CQuilletDlg: the main dialog (template 102). It starts the log, the chart server and the hidden chart
// view in a fixed order, turns the period choice into a run, follows the run through the worker's
// messages, exports, shows the about box and stops everything on its close button.
#pragma once

#include "app/ButtonST.h"
#include "app/DatePicker.h"
#include "app/DragDialog.h"
#include "app/ShellServices.h"
#include "app/TextProgressCtrl.h"
#include "mailstore/MailSource.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QButtonGroup>
#include <QCheckBox>
#include <QIcon>
#include <QLabel>
#include <QRadioButton>

class CUIContainer;

namespace mailstore {
struct ImapAccount;
}

class CQuilletDlg : public CDragDialog {
public:
    // Null members of services mean the real ones. Runs the whole initialisation (log, server, first
    // navigation of the hidden chart view) before it returns.
    explicit CQuilletDlg(const ShellServices& services = {}, QWidget* parent = nullptr);
    ~CQuilletDlg() override;

    // Control handlers; each is also what a click on its control runs.
    void OnSelectTimeRange();
    void OnPeriodChoice();
    void OnStartAnalyse();
    void OnExport();
    void OnAbout();
    void OnCloseButton();
    void OnMinimizeButton();
    // Opens the "Mail store" dialog (the link under the chart, the no-store box's button and
    // --choose-store); a password typed there for an IMAP account serves this session's runs.
    void OnChooseStore();

    // The worker's messages.
    void OnAnalyseProgress(int total, int current);
    void OnAnalyseFolder(int folder, std::intptr_t storeParam = 0);
    void OnAnalyseDone();

    QIcon m_hIcon;
    CTextProgressCtrl m_progress;
    CButtonST m_btnClose;
    CButtonST m_btnMinimize;
    CButtonST m_btnAbout;
    CButtonST m_btnStart;
    CButtonST m_btnExport;
    CDatePicker m_dtFrom;
    CDatePicker m_dtTo;
    QRadioButton m_rbWholePeriod;
    QRadioButton m_rbThisMonth;
    QRadioButton m_rbThisWeek;
    QRadioButton m_rbToday;
    QCheckBox m_chkTimeRange;
    QLabel m_lblFrom;
    QLabel m_lblTo;
    QLabel m_lblStore;       // the store the last run read, and which of its folders it did not find
    QLabel m_lblChooseStore; // the link to the store chooser beside it; not in the tab chain
    QFrame m_rule;
    int m_nCurFolder = 0;
    QString m_szCurStore; // " (store 2 of 3)" in a run over several stores, else empty
    int m_bAnalysing = 0;
    CUIContainer* m_pChartView = nullptr;

protected:
    // Catches the worker's messages before any other handling (OnWndMsg).
    bool event(QEvent* event) override;

private:
    bool OnWndMsg(QEvent* event);
    void BuildTemplate();
    void OnInitDialog();
    void SetPeriodRadiosUnchecked();
    void ShowRangeControls(bool show);
    bool BeginRun(FileTime start, FileTime end, AnalysisType type);
    // For an IMAP account whose password is in no keyring, ~/.netrc or command: asks for it here, on
    // the window's thread before the run (so the worker never waits for the window), offers to keep
    // it in the keyring, and hands it to the store. The keyring is asked off the window's thread. False
    // when the user cancelled or the dialog was closed or destroyed meanwhile (then touch nothing of it).
    bool AskForMailPassword();
    // Runs a job that may block (the keyring) on a thread of its own while the window's events go on.
    // False when the run must not go on: the dialog was closed or destroyed meanwhile (then nothing of
    // it may be touched any more), or the application is quitting.
    bool WaitOffWindowThread(const std::function<void()>& job);
    void PlacePickers();
    // Takes the run's store report, when the worker left one, and shows it.
    void ShowRunStore();
    // The store label of a run over several stores.
    void ShowRunStores(const std::vector<mailstore::StoreInfo>& stores);
    // The store line of the store the run read (m_runStore), with `status` before it when the run was
    // not a whole one with mail ("Stopped: partial counts  ·  ", "No mail in this period  ·  ", ...).
    void ShowStoreLine(const QString& status);
    // Before the first run: the store a run would read, as the setting or the discovery names it.
    void ShowStoreToRead();
    // The label's two lines: `lead` (what the line says, never shortened) and the store's `place`,
    // shortened in the middle to the room left, then `second`, shortened to the label's width.
    void SetStoreLabel(const QString& lead, const QString& place, const QString& second);
    // An error box that leads to the store chooser: its button "Choose mail store…" opens it.
    void ShowStoreError(const QString& text);
    // Keeps a password typed for a named IMAP account for this session's runs; each account's password
    // goes to that account only.
    void KeepSessionPassword(const mailstore::ImapAccount& account, std::string& password);
    // Wipes every password kept for the session, or the one of an account.
    void ForgetSessionPasswords();
    void ForgetSessionPassword(const mailstore::ImapAccount& account);
    // Hands the passwords kept to the runs' stores, each for its own account (none kept: no prompt).
    void InstallPasswordPrompt();
    // Asks for the password of one named IMAP account where it has none; false when the run is not to
    // start.
    bool AskForAccountPassword(const mailstore::ImapAccount& account);

    QString m_szLastExport;  // the file the last export command chose, for the save dialog's folder
    QString m_szSkippedNote; // the stores the run passed over, told when it is done
    QString m_szRunSkipped;  // the same, one indented line each, for the store line's tooltip
    std::optional<mailstore::StoreInfo> m_runStore; // the store the latest run opened, for its line
    std::vector<mailstore::StoreInfo> m_runStores;  // all of them, when it read more than one
    bool m_bRunEveryFolder = false;                 // the latest run read every folder of them

    ShellServices m_services;
    QButtonGroup m_periodGroup;
    // The passwords given in the dialog for the session, each with the account it is for
    // ("user@host:port"); forgotten when a server refuses one.
    struct SessionPassword {
        std::string account;
        std::string user;
        std::string host;
        std::shared_ptr<std::string> password;
    };
    std::vector<SessionPassword> m_mailPasswords;
    bool m_bWaiting = false; // WaitOffWindowThread runs: no run or export may start meanwhile
};
