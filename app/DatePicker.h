// SPDX-License-Identifier: GPL-3.0-or-later
// CDatePicker: the date field of the main dialog's range, a date edit with a calendar popup that also
// takes a whole date typed in one go ("15.06.26", "15.06.2026", "2026-06-15", "15062026"), whatever
// section the cursor was in when the typing began.
#pragma once

#include <QDateEdit>
#include <QString>

class CDatePicker : public QDateEdit {
public:
    explicit CDatePicker(QWidget* parent = nullptr);

    // Two-digit years typed are taken in the hundred years that end ten years after this one.
    void SetPivotYear(int year) { m_pivotYear = year; }

    // Ends a typing in progress: a date typed becomes the value, anything else shows the value again.
    // Whoever reads the value while the field may still have the focus (the Start command) calls it.
    void CommitTyping();

    // The date a typing gives, read in the order of the display format's day, month and year; the
    // groups of digits fill the sections from the one numbered first (0 to 2) and the value gives the
    // sections left out. False when the text names no date of the picker's range.
    bool DateOfTyping(const QString& typed, int first, QDate& date) const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowText(const QString& text);

    bool m_typing = false;
    QString m_typed;
    int m_typedFrom = 0; // the section the typing began in
    int m_pivotYear;
};
