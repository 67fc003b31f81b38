// SPDX-License-Identifier: GPL-3.0-or-later
// CTextProgressCtrl: a progress bar that paints its window text followed by its own percentage.
// It repaints only when what it shows changes, since the worker sends one progress message per mail.
#pragma once

#include <QProgressBar>
#include <QString>

class CTextProgressCtrl : public QProgressBar {
public:
    explicit CTextProgressCtrl(QWidget* parent = nullptr);

    void SetRange(int lower, int upper);
    // Clamped to the range. Returns the previous position.
    int SetPos(int pos);
    int GetPos() const { return m_nPos; }
    void SetWindowText(const QString& text);
    QString GetWindowText() const { return m_szText; }
    // On by default: the percentage is drawn right after the text.
    void SetShowPercent(bool show);
    // What the bar draws now: the text followed by the percentage ("Now Analysing Inbox:42%").
    QString DisplayedText() const;
    // How often a repaint was asked for since construction (tests of the cheap progress path).
    int RepaintRequests() const { return m_nRepaintRequests; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int Percent() const;
    void Invalidate();

    int m_nLower = 0;
    int m_nUpper = 100;
    int m_nPos = 0;
    QString m_szText;
    bool m_bShowPercent = true;
    int m_nRepaintRequests = 0;
};
