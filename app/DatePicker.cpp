// SPDX-License-Identifier: GPL-3.0-or-later
// The range's date field: Qt's section editing for the arrow keys, the wheel and the popup, and a
// typing of its own for digits, since Qt's keeps the sections before the cursor and the century of a
// two-digit year.
#include "app/DatePicker.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>

#include <algorithm>
#include <array>

namespace {

enum class Part { Day, Month, Year };

// The parts in the order the display format shows them.
std::array<Part, 3> PartOrder(const QString& format) {
    std::array<std::pair<qsizetype, Part>, 3> found = {{{format.indexOf(QLatin1Char('d')), Part::Day},
                                                        {format.indexOf(QLatin1Char('M')), Part::Month},
                                                        {format.indexOf(QLatin1Char('y')), Part::Year}}};
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return {found[0].second, found[1].second, found[2].second};
}

constexpr qsizetype kLongestTyping = 24;

bool TypedCharacter(const QKeyEvent& event) {
    const QString text = event.text();
    if (text.size() != 1 || (event.modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) != 0) {
        return false;
    }
    const QChar c = text.front();
    // Printable: Enter's "\r" is no part of a date.
    return c.isPrint() && (c.isDigit() || c.isPunct() || c.isSpace() || c.isSymbol());
}

} // namespace

CDatePicker::CDatePicker(QWidget* parent) : QDateEdit(parent), m_pivotYear(QDate::currentDate().year()) {
    lineEdit()->installEventFilter(this);
}

bool CDatePicker::DateOfTyping(const QString& typed, int first, QDate& date) const {
    QStringList groups;
    QString group;
    for (const QChar c : typed) {
        if (c.isDigit()) {
            group += QChar(QLatin1Char(static_cast<char>('0' + c.digitValue())));
        } else if (!group.isEmpty()) {
            groups << group;
            group.clear();
        }
    }
    if (!group.isEmpty()) {
        groups << group;
    }
    const std::array<Part, 3> order = PartOrder(displayFormat());
    if (groups.size() == 1 && (groups.front().size() == 6 || groups.front().size() == 8)) {
        // A whole date without separators: two digits a part, the year two or four.
        const QString digits = groups.front();
        const qsizetype yearWidth = digits.size() - 4;
        groups.clear();
        qsizetype at = 0;
        for (const Part part : order) {
            const qsizetype width = part == Part::Year ? yearWidth : 2;
            groups << digits.mid(at, width);
            at += width;
        }
    }
    if (groups.isEmpty() || groups.size() > 3) {
        return false;
    }
    if (groups.size() == 3) {
        first = 0;
    }
    if (first < 0 || first + groups.size() > 3) {
        return false;
    }
    int day = this->date().day();
    int month = this->date().month();
    int year = this->date().year();
    for (qsizetype i = 0; i < groups.size(); ++i) {
        const QString& digits = groups[i];
        const int value = digits.toInt();
        switch (order[static_cast<std::size_t>(first + i)]) {
        case Part::Day:
            if (digits.size() > 2) {
                return false;
            }
            day = value;
            break;
        case Part::Month:
            if (digits.size() > 2) {
                return false;
            }
            month = value;
            break;
        case Part::Year:
            if (digits.size() == 4) {
                year = value;
            } else if (digits.size() <= 2) {
                // The year ending in these digits within the hundred years up to ten years ahead.
                const int last = m_pivotYear + 10;
                year = last - (((last - value) % 100) + 100) % 100;
            } else {
                return false;
            }
            break;
        }
    }
    const QDate typedDate(year, month, day);
    if (!typedDate.isValid() || typedDate < minimumDate() || typedDate > maximumDate()) {
        return false;
    }
    date = typedDate;
    return true;
}

void CDatePicker::CommitTyping() {
    if (!m_typing) {
        return;
    }
    m_typing = false;
    QDate typed;
    if (DateOfTyping(m_typed, m_typedFrom, typed)) {
        setDate(typed);
    }
    m_typed.clear();
    // The value's own text again, also when the typing named no date or the one shown already.
    ShowText(textFromDateTime(dateTime()));
    setCurrentSectionIndex(std::min(m_typedFrom, sectionCount() - 1));
}

void CDatePicker::ShowText(const QString& text) {
    // Past the validator and the section tracking of the edit, which would take a typing under way
    // for a broken date and put the value's text back.
    QLineEdit* edit = lineEdit();
    const QSignalBlocker blocker(edit);
    const QValidator* validator = edit->validator();
    edit->setValidator(nullptr);
    edit->setText(text);
    edit->setValidator(validator);
    edit->deselect();
    edit->setCursorPosition(static_cast<int>(text.size()));
}

void CDatePicker::keyPressEvent(QKeyEvent* event) {
    if (m_typing) {
        switch (event->key()) {
        case Qt::Key_Backspace:
            m_typed.chop(1);
            ShowText(m_typed);
            event->accept();
            return;
        case Qt::Key_Escape:
            // The typing is dropped; the value stays as it was.
            m_typed.clear();
            CommitTyping();
            event->accept();
            return;
        default:
            break;
        }
        if (TypedCharacter(*event)) {
            if (m_typed.size() < kLongestTyping) {
                m_typed += event->text();
                ShowText(m_typed);
            }
            event->accept();
            return;
        }
        if (!event->text().isEmpty() && event->text().front().isLetter() &&
            (event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) == 0) {
            event->accept();
            return;
        }
        // Enter, the arrows and the rest act on the date typed.
        CommitTyping();
    } else if (TypedCharacter(*event) && event->text().front().isDigit()) {
        m_typing = true;
        m_typedFrom = 0;
        const QDateTimeEdit::Section section = currentSection();
        for (int index = 0; index < sectionCount(); ++index) {
            if (sectionAt(index) == section) {
                m_typedFrom = index;
            }
        }
        m_typed = event->text();
        ShowText(m_typed);
        event->accept();
        return;
    }
    QDateEdit::keyPressEvent(event);
}

void CDatePicker::focusOutEvent(QFocusEvent* event) {
    CommitTyping();
    QDateEdit::focusOutEvent(event);
}

void CDatePicker::mousePressEvent(QMouseEvent* event) {
    // The popup opens on the date typed.
    CommitTyping();
    QDateEdit::mousePressEvent(event);
}

void CDatePicker::wheelEvent(QWheelEvent* event) {
    CommitTyping();
    QDateEdit::wheelEvent(event);
}

bool CDatePicker::focusNextPrevChild(bool next) {
    CommitTyping();
    return QDateEdit::focusNextPrevChild(next);
}

bool CDatePicker::eventFilter(QObject* watched, QEvent* event) {
    // A click into the text ends a typing first, so that it places the cursor in the date's text.
    if (watched == lineEdit() &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)) {
        CommitTyping();
    }
    return QDateEdit::eventFilter(watched, event);
}
