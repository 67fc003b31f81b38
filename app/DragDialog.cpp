// SPDX-License-Identifier: GPL-3.0-or-later
// Background drag, template placement and painting shared by the main dialog and the about box.
#include "app/DragDialog.h"

#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWindow>

QPalette LightDialogPalette() {
    // Every role of a light palette, derived from the button face and the window background, so that
    // a dark platform style draws the dialogs' controls as they were designed: their colours are fixed.
    QPalette colours(QColor(239, 239, 239), CDragDialog::kBackground);
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        colours.setColor(group, QPalette::WindowText, Qt::black);
        colours.setColor(group, QPalette::ButtonText, Qt::black);
        colours.setColor(group, QPalette::Text, Qt::black);
        colours.setColor(group, QPalette::Base, Qt::white);
        colours.setColor(group, QPalette::AlternateBase, QColor(245, 245, 245));
        colours.setColor(group, QPalette::Highlight, QColor(48, 140, 198));
        colours.setColor(group, QPalette::HighlightedText, Qt::white);
        colours.setColor(group, QPalette::ToolTipBase, QColor(255, 255, 220));
        colours.setColor(group, QPalette::ToolTipText, Qt::black);
        colours.setColor(group, QPalette::PlaceholderText, QColor(128, 128, 128));
        colours.setColor(group, QPalette::Link, QColor(0, 0, 238));
        colours.setColor(group, QPalette::BrightText, Qt::white);
    }
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
        colours.setColor(QPalette::Disabled, role, QColor(120, 120, 120));
    }
    colours.setColor(QPalette::Disabled, QPalette::Base, CDragDialog::kBackground);
    return colours;
}

CDragDialog::CDragDialog(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
    setFont(DialogTemplateFont());
    m_units = TemplateBaseUnits(font());
    setPalette(LightDialogPalette());
    setAutoFillBackground(true);
}

void CDragDialog::AdoptDialogStyle() {
    // A style made for dark colours (Adwaita-Dark, for one) draws radio buttons, check boxes and
    // frames in its own dark shades whatever the palette says; the dialog and its controls then take
    // Fusion, which draws with the palette alone. A widget's style is not inherited, so each control
    // gets it, the calendar pop-ups (made here, else only when first opened) included.
    if (style()->standardPalette().color(QPalette::Window).lightness() >= 128) {
        return;
    }
    static QStyle* const light = [] {
        QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
        if (fusion != nullptr) {
            fusion->setParent(QCoreApplication::instance());
        }
        return fusion;
    }();
    if (light == nullptr) {
        return;
    }
    for (QDateTimeEdit* picker : findChildren<QDateTimeEdit*>()) {
        if (picker->calendarPopup()) {
            picker->calendarWidget();
        }
    }
    setStyle(light);
    for (QWidget* child : findChildren<QWidget*>()) {
        child->setStyle(light);
    }
}

void CDragDialog::SetTemplateSize(int widthDu, int heightDu) {
    setFixedSize(MapDialogRect(0, 0, widthDu, heightDu).size());
}

QRect CDragDialog::MapDialogRect(int x, int y, int width, int height) const {
    return ::MapDialogRect(m_units, x, y, width, height);
}

void CDragDialog::PlaceControl(QWidget* control, int id, int x, int y, int width, int height) {
    control->setGeometry(MapDialogRect(x, y, width, height));
    if (id != 0) {
        m_controls.insert(id, control);
        control->setObjectName(QString::number(id));
    }
}

void CDragDialog::MakeStatic(QWidget* control) {
    control->setAttribute(Qt::WA_TransparentForMouseEvents);
    control->setFocusPolicy(Qt::NoFocus);
}

bool CDragDialog::BeginSystemMove() {
    QWindow* window = windowHandle();
    return window && window->startSystemMove();
}

void CDragDialog::mousePressEvent(QMouseEvent* event) {
    // Controls take their own presses; what arrives here hit the background or a static control.
    if (event->button() == Qt::LeftButton && BeginSystemMove()) {
        event->accept();
        return;
    }
    QDialog::mousePressEvent(event);
}

void CDragDialog::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    // The thin border of a window without a caption bar.
    QPainter painter(this);
    painter.setPen(QColor(100, 100, 100));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}
