// Background drag, template placement and painting shared by the main dialog and the about box.
#include "app/DragDialog.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QWindow>

CDragDialog::CDragDialog(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
    setFont(DialogTemplateFont());
    m_units = TemplateBaseUnits(font());
    QPalette colours = palette();
    colours.setColor(QPalette::Window, kBackground);
    colours.setColor(QPalette::WindowText, Qt::black);
    colours.setColor(QPalette::Base, Qt::white);
    colours.setColor(QPalette::Text, Qt::black);
    setPalette(colours);
    setAutoFillBackground(true);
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
