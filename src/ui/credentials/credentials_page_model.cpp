#include "ui/credentials/credentials_page_model.h"

#include "core/errors.h"
#include "services/bridge_manager_api.h"

CredentialsPageModel::CredentialsPageModel(BridgeManagerApi& manager, QObject* parent)
    : QObject(parent), _manager(&manager) {
  const Credentials stored = manager.credentials();
  _email = stored.email;
  _pin = stored.pin;
  _savedEmail = stored.email.trimmed();
  _savedPin = stored.pin.trimmed();
}

bool CredentialsPageModel::canSave() const { return !_email.trimmed().isEmpty() && !_pin.trimmed().isEmpty(); }

bool CredentialsPageModel::isDirty() const { return _email.trimmed() != _savedEmail || _pin.trimmed() != _savedPin; }

bool CredentialsPageModel::hasStoredCredentials() const { return !_savedEmail.isEmpty() && !_savedPin.isEmpty(); }

CredentialsPageModel::SaveButton CredentialsPageModel::saveButton() const {
  if (hasStoredCredentials() && !isDirty() && !_saving) return {ButtonLook::saved, QStringLiteral("Saved"), false};
  QString label;
  if (_saving) {
    label = QStringLiteral("Saving\u2026");
  } else if (hasStoredCredentials()) {
    label = QStringLiteral("Update credentials");
  } else {
    label = QStringLiteral("Save");
  }
  return {ButtonLook::filled, label, canSubmit()};
}

bool CredentialsPageModel::canSubmit() const { return canSave() && isDirty() && !_saving; }

void CredentialsPageModel::setFields(const QString& email, const QString& pin) {
  _email = email;
  _pin = pin;
  _justSaved = false;
  emit changed();
}

int CredentialsPageModel::_printerCount() const { return _manager ? int(_manager->printerCount()) : 0; }

std::optional<QString> CredentialsPageModel::confirmationText() const {
  const int count = _printerCount();
  if (!hasStoredCredentials() || count < 1) return std::nullopt;
  const QString which = count == 1 ? QStringLiteral("your printer") : QStringLiteral("all %1 printers").arg(count);
  return QStringLiteral("This will reconnect ") + which +
         QStringLiteral(" to Halcy Cloud. Printing in progress may be interrupted.");
}

CredentialsPageModel::SavedPanel CredentialsPageModel::savedPanel() const {
  if (_printerCount() > 0) {
    return {QStringLiteral("Credentials saved"), QStringLiteral("Reconnecting your printers to Halcy Cloud\u2026"),
            false};
  }
  return {QStringLiteral("Credentials saved"),
          QStringLiteral("Next step: add your printer. The bridge connects to Halcy Cloud once your first printer "
                         "is added."),
          true};
}

QString CredentialsPageModel::failureNotice(const QString& error) {
  return QStringLiteral("Could not save credentials: ") + error;
}

QCoro::Task<> CredentialsPageModel::save(Confirm confirm) {
  QPointer<CredentialsPageModel> self(this);
  if (const std::optional<QString> text = confirmationText()) {
    const bool yes = co_await confirm(*text);
    if (!self || !yes) co_return;
  }
  // Held apart from the model: the manager's work goes on should the page close.
  const QPointer<BridgeManagerApi> manager = _manager;
  if (!manager) co_return;
  _saving = true;
  _justSaved = false;
  emit changed();

  Credentials credentials;
  credentials.email = _email.trimmed();
  credentials.pin = _pin.trimmed();
  std::exception_ptr failure;
  try {
    co_await manager->saveCredentials(credentials);
    if (!manager) throw BridgeException(QStringLiteral("The bridge manager is gone"));
    co_await manager->restartAll();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    emit noticeRequested(failureNotice(describeException(failure)));
  } else {
    _savedEmail = credentials.email;
    _savedPin = credentials.pin;
    _justSaved = true;
  }
  _saving = false;
  emit changed();
}
