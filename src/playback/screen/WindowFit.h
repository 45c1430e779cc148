// Windows that fit the screen at any scale: the client rectangle of a new
// top-level window whose frame (the client area plus the window manager's
// decoration) lies fully inside the screen's available area.
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace windowfit {

// The decoration the window manager draws around `sample`, a shown window;
// a usual title bar's worth when it has none yet (or there is no sample).
QMargins expectedDecoration(const QWidget* sample);

// The client rectangle of at most `preferred` (shrunk, keeping its aspect
// ratio, when the frame would not fit) whose frame with `deco` lies inside
// `area` at `inset` from the edges named in `where` (centred otherwise).
QRect fitInside(QSize preferred, const QRect& area, const QMargins& deco, Qt::Alignment where, int inset = 0);

// The available area of the screen the window is on (else the primary one).
QRect availableArea(const QWidget* window);

// Gives a window about to be shown its geometry by fitInside, decorated as
// `sample` is (see expectedDecoration).
void place(QWidget* window, QSize preferred, const QRect& area, const QWidget* sample, Qt::Alignment where,
           int inset = 0);

}  // namespace windowfit
