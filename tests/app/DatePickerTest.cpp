// SPDX-License-Identifier: GPL-3.0-or-later
// The range's date field on its own: dates typed in one go or a section at a time from wherever the
// click left the cursor, two-digit years, what is not a date, and the keys that end a typing.
#include "AppTestSupport.h"

#include "app/DatePicker.h"

#include <QLineEdit>
#include <QSignalSpy>
#include <QtTest>

namespace {

enum Where { AtStart, InTheMiddle, AtTheEnd };

QLineEdit& EditOf(CDatePicker& picker) {
    return *picker.findChild<QLineEdit*>();
}

// A click into the text: before its first character, on its middle one, after its last.
void ClickInto(CDatePicker& picker, Where where) {
    QLineEdit& edit = EditOf(picker);
    const QString text = edit.text();
    const QFontMetrics metrics = edit.fontMetrics();
    // The line edit keeps a margin of two pixels and the frame one more.
    const int left = 4;
    int x = left;
    if (where == InTheMiddle) {
        x += metrics.horizontalAdvance(text.left(text.size() / 2)) - metrics.horizontalAdvance(QLatin1Char('0')) / 2;
    } else if (where == AtTheEnd) {
        x += metrics.horizontalAdvance(text) + 2;
    }
    QTest::mouseClick(&edit, Qt::LeftButton, {}, QPoint(x, edit.height() / 2));
}

} // namespace

class DatePickerTest : public QObject {
    Q_OBJECT

private:
    // A shown picker in the format, at the date, with 2027 as this year.
    std::unique_ptr<CDatePicker> Make(const QString& format, QDate date = QDate(2027, 1, 4)) {
        auto picker = std::make_unique<CDatePicker>();
        picker->setTimeSpec(Qt::UTC);
        picker->setMinimumDate(QDate(1601, 1, 1));
        picker->setCalendarPopup(true);
        picker->setDisplayFormat(format);
        picker->SetPivotYear(2027);
        picker->setDate(date);
        picker->resize(picker->fontMetrics().horizontalAdvance(QStringLiteral("28.12.2088")) + 60, 28);
        picker->show();
        picker->activateWindow();
        picker->setFocus();
        return picker;
    }

private slots:
    void aTypingGivesTheDateTyped_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("where");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QDate>("date"); // invalid: the value stays 2027-01-04
        const QString german = QStringLiteral("dd.MM.yyyy");
        const QString iso = QStringLiteral("yyyy-MM-dd");
        const QString american = QStringLiteral("M/d/yyyy");
        const QDate june15(2026, 6, 15);
        const auto row = [](const char* name, const QString& format, Where where, const char* typed, QDate date) {
            QTest::newRow(name) << format << int(where) << QString::fromLatin1(typed) << date;
        };
        // A whole date, wherever the click put the cursor; the typed year is the year.
        for (const Where where : {AtStart, InTheMiddle, AtTheEnd}) {
            const QByteArray at = where == AtStart ? "start" : where == InTheMiddle ? "middle" : "end";
            row(QByteArray("de two-digit year, " + at).constData(), german, where, "15.06.26", june15);
            row(QByteArray("de four-digit year, " + at).constData(), german, where, "15.06.2026", june15);
            row(QByteArray("de without separators, " + at).constData(), german, where, "15062026", june15);
            row(QByteArray("C four-digit year, " + at).constData(), iso, where, "2026-06-15", june15);
            row(QByteArray("C two-digit year, " + at).constData(), iso, where, "26-06-15", june15);
            row(QByteArray("C without separators, " + at).constData(), iso, where, "260615", june15);
            row(QByteArray("en_US, " + at).constData(), american, where, "6/15/2026", june15);
        }
        row("de single digits", german, AtStart, "1.6.26", QDate(2026, 6, 1));
        row("de other separators", german, InTheMiddle, "15/06 2026", june15);
        row("de a year long ago", german, AtTheEnd, "15.06.1999", QDate(1999, 6, 15));
        row("de the first day there is", german, AtStart, "01.01.1601", QDate(1601, 1, 1));
        // Two-digit years: the hundred years up to ten years after this one (2027).
        row("de year 37", german, AtStart, "1.1.37", QDate(2037, 1, 1));
        row("de year 38", german, AtStart, "1.1.38", QDate(1938, 1, 1));
        row("de year 99", german, AtStart, "1.1.99", QDate(1999, 1, 1));
        row("de year 00", german, AtStart, "1.1.00", QDate(2000, 1, 1));
        // Fewer parts fill the sections from the one clicked into; the others keep their value.
        row("de the day alone", german, AtStart, "15", QDate(2027, 1, 15));
        row("de day and month", german, AtStart, "15.6", QDate(2027, 6, 15));
        row("de the year alone", german, AtTheEnd, "2026", QDate(2026, 1, 4));
        row("C the year alone", iso, AtStart, "1999", QDate(1999, 1, 4));
        row("C the day alone", iso, AtTheEnd, "9", QDate(2027, 1, 9));
        // What names no date leaves the value as it was.
        row("de no such day", german, AtStart, "31.02.2026", QDate());
        row("de month 13", german, AtStart, "1.13.2026", QDate());
        row("de too many parts", german, AtStart, "1.2.2026.4", QDate());
        row("de before 1601", german, AtStart, "31.12.1600", QDate());
        row("de a three-digit year", german, AtStart, "1.2.999", QDate());
        row("de more parts than sections left", german, AtTheEnd, "15.6", QDate());
        row("de seven digits", german, AtStart, "1506202", QDate());
        row("de a day and separators", german, AtStart, "1..", QDate(2027, 1, 1));
    }
    void aTypingGivesTheDateTyped() {
        QFETCH(QString, format);
        QFETCH(int, where);
        QFETCH(QString, typed);
        QFETCH(QDate, date);
        const auto picker = Make(format);
        QVERIFY(QTest::qWaitForWindowExposed(picker.get()));
        QSignalSpy changed(picker.get(), &QDateEdit::dateChanged);
        ClickInto(*picker, static_cast<Where>(where));
        QTest::keyClicks(picker.get(), typed);
        // The field shows what was typed until the typing ends.
        QCOMPARE(EditOf(*picker).text(), typed);
        QCOMPARE(picker->date(), QDate(2027, 1, 4));
        QTest::keyClick(picker.get(), Qt::Key_Return);
        const QDate expected = date.isValid() ? date : QDate(2027, 1, 4);
        QCOMPARE(picker->date(), expected);
        QCOMPARE(EditOf(*picker).text(), expected.toString(format));
        // No date in between: the parts typed so far never became a value of their own.
        for (const QList<QVariant>& signal : changed) {
            QCOMPARE(signal.front().toDate(), expected);
        }
    }

    void eachWayOfLeavingATypingKeepsTheDate_data() {
        QTest::addColumn<int>("way");
        QTest::newRow("enter") << 0;
        QTest::newRow("tab") << 1;
        QTest::newRow("focus elsewhere") << 2;
        QTest::newRow("arrow up, on the section the typing began in") << 3;
        QTest::newRow("click into the text") << 4;
        QTest::newRow("asked by the reader") << 5;
    }
    void eachWayOfLeavingATypingKeepsTheDate() {
        QFETCH(int, way);
        QWidget window;
        auto* picker = new CDatePicker(&window);
        auto* other = new QLineEdit(&window);
        other->move(0, 40);
        picker->setTimeSpec(Qt::UTC);
        picker->setCalendarPopup(true);
        picker->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
        picker->SetPivotYear(2027);
        picker->setDate(QDate(2027, 1, 4));
        picker->resize(160, 28);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        ClickInto(*picker, AtStart);
        QTRY_VERIFY(picker->hasFocus());
        QTest::keyClicks(picker, QStringLiteral("15.06.26"));
        QDate expected(2026, 6, 15);
        switch (way) {
        case 0:
            QTest::keyClick(picker, Qt::Key_Return);
            break;
        case 1:
            QTest::keyClick(picker, Qt::Key_Tab);
            break;
        case 2:
            other->setFocus();
            QTRY_VERIFY(other->hasFocus());
            break;
        case 3:
            // The typing began in the day.
            QTest::keyClick(picker, Qt::Key_Up);
            expected = QDate(2026, 6, 16);
            break;
        case 4:
            ClickInto(*picker, AtTheEnd);
            break;
        case 5:
            picker->CommitTyping();
            break;
        }
        QCOMPARE(picker->date(), expected);
        QCOMPARE(EditOf(*picker).text(), expected.toString(QStringLiteral("dd.MM.yyyy")));
    }

    void backspaceAndEscapeWorkOnTheTyping() {
        const auto picker = Make(QStringLiteral("dd.MM.yyyy"));
        QVERIFY(QTest::qWaitForWindowExposed(picker.get()));
        ClickInto(*picker, InTheMiddle);
        QTest::keyClicks(picker.get(), QStringLiteral("15.07"));
        QTest::keyClick(picker.get(), Qt::Key_Backspace);
        QCOMPARE(EditOf(*picker).text(), QStringLiteral("15.0"));
        QTest::keyClicks(picker.get(), QStringLiteral("6.2026"));
        QTest::keyClick(picker.get(), Qt::Key_Return);
        QCOMPARE(picker->date(), QDate(2026, 6, 15));
        // Escape drops a typing: the value stays and shows again.
        ClickInto(*picker, AtStart);
        QTest::keyClicks(picker.get(), QStringLiteral("01.01.2000"));
        QTest::keyClick(picker.get(), Qt::Key_Escape);
        QCOMPARE(picker->date(), QDate(2026, 6, 15));
        QCOMPARE(EditOf(*picker).text(), QStringLiteral("15.06.2026"));
        // Letters are no part of a date and change nothing.
        ClickInto(*picker, AtStart);
        QTest::keyClicks(picker.get(), QStringLiteral("1x6y.06.2026"));
        QCOMPARE(EditOf(*picker).text(), QStringLiteral("16.06.2026"));
        QTest::keyClick(picker.get(), Qt::Key_Return);
        QCOMPARE(picker->date(), QDate(2026, 6, 16));
    }
};

QUILLET_QTEST_MAIN(DatePickerTest)
#include "DatePickerTest.moc"
