// The player screen's menus: menus given as data rendered into Qt menus, kept inside the player's window.
#include "playback/screen/PlayerScreen.h"

#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QToolButton>

#include <algorithm>
#include <functional>

#include "playback/screen/BarFit.h"
#include "playback/screen/PlayerScreenParts.h"

using playerui::q;

void PlayerScreen::applyMenu(QToolButton* b, const std::string& title, const player::MenuSpec& spec) {
  barfit::setLabel(b, q(title));
  fitBar();
  QMenu* m = b->menu();
  if (!m) {
    m = new QMenu(b);
    b->setMenu(m);
  }
  renderMenu(m, spec);
  renderMoreEntry(b, spec);
}

void PlayerScreen::renderMoreEntry(const QToolButton* b, const player::MenuSpec& spec) {
  QMenu* entry = moreEntry(b);
  if (!entry) return;
  renderMenu(entry, spec);
  // Named in the "More" menu as the button is.
  entry->setTitle(b->toolTip());
}

namespace {

// A menu entry given as data: runs its action (a copy, as the action may
// rebuild the menu that holds it).
class SpecAction final : public QAction {
 public:
  explicit SpecAction(QObject* parent) : QAction(parent) {
    connect(this, &QAction::triggered, this, [this] {
      auto f = run;
      if (f) f();
    });
  }
  std::function<void()> run;
  bool keepsOpen = false;
};

// A menu whose keeps-open entries run without closing it.
class SpecMenu final : public QMenu {
 public:
  using QMenu::QMenu;

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    auto* a = dynamic_cast<SpecAction*>(activeAction());
    if (a && a->keepsOpen && a->isEnabled() && rect().contains(e->position().toPoint())) {
      a->trigger();
      return;
    }
    QMenu::mouseReleaseEvent(e);
  }
  void keyPressEvent(QKeyEvent* e) override {
    auto* a = dynamic_cast<SpecAction*>(activeAction());
    if (a && a->keepsOpen && a->isEnabled() && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
      a->trigger();
      return;
    }
    QMenu::keyPressEvent(e);
  }
};

// The kinds of a menu's entries: "s" a section, "a" an action, "m" a submenu.
QString shapeOf(const player::MenuSpec& spec) {
  QString shape = spec.title.empty() ? "" : "s";
  for (const auto& a : spec.actions) shape += a.submenu ? "m" : "a";
  return shape;
}

QString entryText(const player::MenuAction& a) {
  QString t = q(a.title);
  if (!a.subtitle.empty()) t += QString::fromUtf8(" — ") + q(a.subtitle);
  return t;
}

}  // namespace

void PlayerScreen::renderMenu(QMenu* menu, const player::MenuSpec& spec) {
  const QString shape = shapeOf(spec);
  const bool inPlace = menu->property("shape").toString() == shape && menu->actions().size() == shape.size();
  menu->setTitle(q(spec.title));
  if (!inPlace) {
    for (QAction* old : menu->actions()) {
      menu->removeAction(old);
      if (old->menu()) old->menu()->deleteLater();
      if (old->parent() == menu) old->deleteLater();
    }
    menu->setToolTipsVisible(true);
    if (!spec.title.empty()) menu->addSection(q(spec.title));
  }
  const QList<QAction*> acts = menu->actions();
  int i = spec.title.empty() ? 0 : 1;
  if (inPlace && !spec.title.empty()) acts[0]->setText(q(spec.title));
  for (const auto& a : spec.actions) {
    if (a.submenu) {
      QMenu* sub = inPlace ? acts[i]->menu() : nullptr;
      if (!sub) {
        sub = new SpecMenu(menu);
        menu->addMenu(sub);
      }
      player::MenuSpec child{"", a.children};
      renderMenu(sub, child);
      sub->setTitle(q(a.title));
      sub->menuAction()->setText(q(a.title));
    } else {
      auto* act = inPlace ? dynamic_cast<SpecAction*>(acts[i]) : nullptr;
      if (!act) {
        act = new SpecAction(menu);
        menu->addAction(act);
      }
      act->setText(entryText(a));
      act->setToolTip(q(a.subtitle));
      if (!a.symbol.empty()) act->setIcon(playerSymbolIcon(a.symbol, 14));
      act->setCheckable(a.checked);
      act->setChecked(a.checked);
      act->setEnabled(!a.disabled);
      act->keepsOpen = a.keepsOpen;
      act->run = a.disabled ? std::function<void()>() : a.run;
    }
    ++i;
  }
  menu->setProperty("shape", shape);
  // A section title does not widen a menu by itself: the menu makes room for it.
  const QFontMetrics fm(menu->font());
  menu->setMinimumWidth(spec.title.empty() ? 0 : fm.horizontalAdvance(q(spec.title)) + 32);
}

bool PlayerScreen::ownsMenu(const QMenu* menu) const {
  // Menus are windows of their own: the parent chain crosses windows.
  for (const QObject* p = menu->parent(); p; p = p->parent())
    if (p == this) return true;
  return false;
}

void PlayerScreen::keepMenuInWindow(QObject* shown) {
  auto* menu = qobject_cast<QMenu*>(shown);
  if (!menu || !ownsMenu(menu)) return;
  // A submenu opens beside its menu, where the window system puts it: moved
  // into a small window it would cover the menu's own entries.
  if (qobject_cast<QMenu*>(menu->parentWidget())) return;
  const QRect area = window()->geometry();
  QRect r = menu->geometry();
  if (r.width() <= area.width() && r.height() <= area.height()) {
    r.moveLeft(std::clamp(r.left(), area.left(), area.right() + 1 - r.width()));
    r.moveTop(std::clamp(r.top(), area.top(), area.bottom() + 1 - r.height()));
    menu->move(r.topLeft());
  }
}
