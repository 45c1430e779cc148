// The page's script dialogs (alert, confirm, prompt) as the application's own
// dialogs: the application's name as the title, the page's message as plain
// text, never the address of the bundle, and buttons in the UI language. A
// confirmation may name its action ("Remove"), which then labels the button
// that goes ahead; the host page carries that name in front of the message
// (see withAction).
#pragma once

#include <QString>

class QWidget;

namespace scriptdialogs {

// A confirmation's message and the name of its action ("" when it names none).
struct Confirmation {
  QString message;
  QString action;
};

// The longest action name a button takes; a longer one is no action name.
inline constexpr int kMaxAction = 40;

// The text the host page hands to the engine for a confirmation that names its
// action, and its reading back. A text without the mark is a message alone.
QString withAction(const QString& action, const QString& message);
Confirmation readConfirmation(const QString& text);

void alert(QWidget* parent, const QString& title, const QString& message);
// True when the user goes ahead.
bool confirm(QWidget* parent, const QString& title, const QString& text);
// True with the entered text in `result` when the user accepts.
bool prompt(QWidget* parent, const QString& title, const QString& message, const QString& defaultValue,
            QString* result);

}  // namespace scriptdialogs
