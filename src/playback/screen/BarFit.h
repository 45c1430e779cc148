// Fits the text buttons of the player's bottom bar to the room the bar has:
// when their labels do not all fit, the buttons with an icon show it alone,
// then the labels that still do not fit are elided ("…"). Labels are never
// cut.
#pragma once

#include <QString>

#include <vector>

class QToolButton;

namespace barfit {

// The widths of labels of the natural widths `natural` that share `room`:
// a label narrower than its share keeps its width, the rest share what is
// left equally (never below 0).
std::vector<int> shareWidths(const std::vector<int>& natural, int room);

// Sets the label of a text button; the bar fits it at its next fit().
void setLabel(QToolButton* button, const QString& text);

// Fits `buttons` into `room` pixels: each gets a fixed width, their sum at
// most `room` when eliding can reach it.
void fit(const std::vector<QToolButton*>& buttons, int room);

}  // namespace barfit
