// SPDX-License-Identifier: GPL-3.0-or-later
// The frameless dialog both of Quillet's windows are built on: a light palette of its own, a thin border, and a
// press on the window's own background (or on a static control, which lets presses through) moves the
// window, as a caption bar would.
#pragma once

#include "app/DialogUnits.h"

#include <QColor>
#include <QDialog>
#include <QHash>

class QMouseEvent;
class QPalette;
class QPaintEvent;

// The fixed light palette of both dialogs, whatever the platform style's own.
QPalette LightDialogPalette();

class CDragDialog : public QDialog {
public:
    static inline const QColor kBackground{248, 248, 248};

    CDragDialog(QWidget* parent, Qt::WindowFlags flags);

    // The control of a template id, or null.
    QWidget* GetDlgItem(int id) const { return m_controls.value(id, nullptr); }

protected:
    // Under a style that ignores the light palette, gives the dialog and every control it has now a
    // style that follows it. Call once the controls are made, before anything is measured.
    void AdoptDialogStyle();
    // Sizes the dialog from its template size in dialog units.
    void SetTemplateSize(int widthDu, int heightDu);
    QRect MapDialogRect(int x, int y, int width, int height) const;
    // Places a control by its template rectangle and registers its id (0: no id).
    void PlaceControl(QWidget* control, int id, int x, int y, int width, int height);
    // A static control: presses on it reach the dialog, so the window can be dragged by it.
    static void MakeStatic(QWidget* control);

    // Asks the window system to move the window with the pointer. Returns true when it took over.
    virtual bool BeginSystemMove();

    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    DialogBaseUnits m_units;
    QHash<int, QWidget*> m_controls;
};
