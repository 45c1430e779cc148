// The window manager's decoration measured or guessed, a client rectangle fitted inside, placement.
#include "playback/screen/WindowFit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace windowfit {

QMargins expectedDecoration(const QWidget* sample) {
  if (sample && sample->isVisible()) {
    const QRect frame = sample->frameGeometry(), client = sample->geometry();
    // QRect's right() and bottom() lie one short of the true edge, but on both rectangles, so the
    // differences are exact. All zeros count as no decoration known yet.
    const QMargins deco(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                        frame.bottom() - client.bottom());
    if (!deco.isNull()) return deco;
  }
  return QMargins(4, 32, 4, 4);
}

// For example, a 1600x900 window in a 1280x720 area at 0,0 with margins 4, 32, 4, 4 and no inset
// has room for 1272x684. It shrinks to 1216x684, its frame is 1224x720 at 28,0, and the client
// lands at 32,32.
QRect fitInside(QSize preferred, const QRect& area, const QMargins& deco, Qt::Alignment where, int inset) {
  const int roomW = area.width() - 2 * inset - deco.left() - deco.right();
  const int roomH = area.height() - 2 * inset - deco.top() - deco.bottom();
  QSize size = preferred;
  if (size.width() > roomW || size.height() > roomH) size = preferred.scaled(QSize(roomW, roomH), Qt::KeepAspectRatio);
  // Room can be zero or negative in a tiny area; the client then stays at least 1x1, even if the
  // frame sticks out.
  size = size.expandedTo(QSize(1, 1));
  const int frameW = size.width() + deco.left() + deco.right();
  const int frameH = size.height() + deco.top() + deco.bottom();
  // Centred first, then overridden per named edge; right wins over left and bottom over top.
  int x = area.left() + (area.width() - frameW) / 2;
  int y = area.top() + (area.height() - frameH) / 2;
  if (where & Qt::AlignLeft) x = area.left() + inset;
  if (where & Qt::AlignRight) x = area.left() + area.width() - inset - frameW;
  if (where & Qt::AlignTop) y = area.top() + inset;
  if (where & Qt::AlignBottom) y = area.top() + area.height() - inset - frameH;
  return {x + deco.left(), y + deco.top(), size.width(), size.height()};
}

QRect availableArea(const QWidget* window) {
  QScreen* screen = window && window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(0, 0, 1280, 720);
}

void place(QWidget* window, QSize preferred, const QRect& area, const QWidget* sample, Qt::Alignment where,
           int inset) {
  const QMargins deco = expectedDecoration(sample);
  const QRect r = fitInside(preferred, area, deco, where, inset);
  // resize() takes the client size but move() the frame's corner, so the margins fitInside added
  // come off again: 32,32 becomes 28,0.
  window->resize(r.size());
  window->move(r.topLeft() - QPoint(deco.left(), deco.top()));  // move() places the frame
}

}  // namespace windowfit
