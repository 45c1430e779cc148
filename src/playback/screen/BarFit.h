// Fits the text buttons of the player's bottom bar to the room the bar has:
// when their labels do not all fit, the buttons with an icon show it alone,
// then the labels that still do not fit are elided ("…"). Labels are never
// cut. A button has a narrowest width; the bar moves the buttons that do not
// fit even so into its "More" menu.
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

// The narrowest width of a text button in the bar: its icon alone, or its
// label elided to its first two characters and "…" (whole when that is not
// shorter).
int minimumWidth(QToolButton* button);

// Fits `buttons` into `room` pixels: each gets a fixed width, their sum at
// most `room` when eliding can reach it.
void fit(const std::vector<QToolButton*>& buttons, int room);

}  // namespace barfit
