// Alert, confirmation and prompt dialogs of the application for the page.
#include "app/shell/ScriptDialogs.h"

#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "platform/Shared.h"

namespace scriptdialogs {

namespace {
// Escape characters around the action name: no message the page shows starts so.
const QString kMark = QStringLiteral("\x1b" "action:");
const QChar kEnd = QChar(0x1b);

QString ui(std::string_view zh, std::string_view en) { return QString::fromStdString(L(zh, en)); }
}  // namespace

QString withAction(const QString& action, const QString& message) {
  return kMark + action + kEnd + message;
}

Confirmation readConfirmation(const QString& text) {
  if (!text.startsWith(kMark)) return {text, {}};
  const qsizetype end = text.indexOf(kEnd, kMark.size());
  if (end < 0) return {text, {}};
  const QString action = text.mid(kMark.size(), end - kMark.size()).simplified();
  const QString message = text.mid(end + 1);
  if (action.size() > kMaxAction) return {message, {}};
  return {message, action};
}

void alert(QWidget* parent, const QString& title, const QString& message) {
  QMessageBox box(QMessageBox::Information, title, message, QMessageBox::NoButton, parent);
  box.setTextFormat(Qt::PlainText);
  QPushButton* ok = box.addButton(ui("好", "OK"), QMessageBox::AcceptRole);
  box.setDefaultButton(ok);
  box.setEscapeButton(ok);
  box.exec();
}

bool confirm(QWidget* parent, const QString& title, const QString& text) {
  const Confirmation c = readConfirmation(text);
  QMessageBox box(QMessageBox::Question, title, c.message, QMessageBox::NoButton, parent);
  box.setTextFormat(Qt::PlainText);
  QPushButton* go = box.addButton(c.action.isEmpty() ? ui("确定", "OK") : c.action, QMessageBox::AcceptRole);
  QPushButton* cancel = box.addButton(ui("取消", "Cancel"), QMessageBox::RejectRole);
  // A confirmation guards a change (removing files, replacing an address):
  // Enter alone keeps things as they are; the change takes a deliberate choice.
  box.setDefaultButton(cancel);
  box.setEscapeButton(cancel);
  box.exec();
  return box.clickedButton() == go;
}

bool prompt(QWidget* parent, const QString& title, const QString& message, const QString& defaultValue,
            QString* result) {
  QInputDialog dialog(parent);
  dialog.setWindowTitle(title);
  dialog.setInputMode(QInputDialog::TextInput);
  dialog.setLabelText(message);
  for (auto* label : dialog.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
  dialog.setTextValue(defaultValue);
  dialog.setOkButtonText(ui("确定", "OK"));
  dialog.setCancelButtonText(ui("取消", "Cancel"));
  if (dialog.exec() != QDialog::Accepted) return false;
  if (result) *result = dialog.textValue();
  return true;
}

}  // namespace scriptdialogs
