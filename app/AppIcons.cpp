// SPDX-License-Identifier: GPL-3.0-or-later
// Painted icons at 16, 20, 32 and 48 pixels, so each size is drawn sharp rather than scaled.
#include "app/AppIcons.h"

#include "app/ControlIds.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

void PaintApplication(QPainter& p, int s) {
    const qreal u = s / 16.0;
    // Envelope
    p.setPen(QPen(QColor(20, 120, 80), u));
    p.setBrush(QColor(255, 255, 255));
    const QRectF envelope(1 * u, 4 * u, 14 * u, 10 * u);
    p.drawRect(envelope);
    QPainterPath flap;
    flap.moveTo(envelope.topLeft());
    flap.lineTo(8 * u, 10 * u);
    flap.lineTo(envelope.topRight());
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
    // Three bars over it, in the button colours
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 182, 249));
    p.drawRect(QRectF(3 * u, 1 * u, 2.5 * u, 6 * u));
    p.setBrush(QColor(167, 218, 60));
    p.drawRect(QRectF(6.75 * u, 0 * u, 2.5 * u, 7 * u));
    p.setBrush(QColor(255, 0, 0));
    p.drawRect(QRectF(10.5 * u, 2.5 * u, 2.5 * u, 4.5 * u));
}

void PaintMinimize(QPainter& p, int s) {
    const qreal u = s / 16.0;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 0, 0));
    p.drawRect(QRectF(3 * u, 10 * u, 10 * u, 3 * u));
}

void PaintClose(QPainter& p, int s) {
    const qreal u = s / 16.0;
    p.setPen(QPen(QColor(64, 64, 64), 2 * u, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(4 * u, 4 * u), QPointF(12 * u, 12 * u));
    p.drawLine(QPointF(12 * u, 4 * u), QPointF(4 * u, 12 * u));
}

} // namespace

QIcon LoadAppIcon(int id) {
    void (*paint)(QPainter&, int) = nullptr;
    switch (id) {
    case IDR_MAINFRAME:
        paint = PaintApplication;
        break;
    case IDI_MINIMIZE:
        paint = PaintMinimize;
        break;
    case IDI_CLOSE:
        paint = PaintClose;
        break;
    default:
        return {};
    }
    QIcon icon;
    for (const int size : {16, 20, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        paint(painter, size);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
