// The shade behind a bar: black at 65 % at one edge, clear at the other.
#pragma once

#include <QLinearGradient>
#include <QPainter>
#include <QWidget>

class GradientView final : public QWidget {
 public:
  GradientView(bool top, QWidget* parent = nullptr) : QWidget(parent), top_(top) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient g(0, 0, 0, height());
    QColor dark(0, 0, 0, 166), clear(0, 0, 0, 0);
    g.setColorAt(0, top_ ? dark : clear);
    g.setColorAt(1, top_ ? clear : dark);
    p.fillRect(rect(), g);
  }

 private:
  bool top_;
};
