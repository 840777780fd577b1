#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"

class BridgeManagerApi;

// The credentials page's rules: the two fields, whether they differ from what is
// stored, the save button's look, the confirmation before replacing stored credentials
// and the save itself (store, then restart every session).
class CredentialsPageModel : public QObject {
  Q_OBJECT
 public:
  enum class ButtonLook { saved, filled };
  struct SaveButton {
    ButtonLook look;
    QString label;
    bool enabled;
    bool operator==(const SaveButton&) const = default;
  };
  struct SavedPanel {
    QString title;
    QString text;
    bool offersAddPrinter;
  };
  // Answers whether to go on, given the confirmation's text.
  using Confirm = std::function<QCoro::Task<bool>(QString text)>;

  // The fields start from the credentials stored now, read once.
  explicit CredentialsPageModel(BridgeManagerApi& manager, QObject* parent = nullptr);

  const QString& email() const { return _email; }
  const QString& pin() const { return _pin; }
  const QString& savedEmail() const { return _savedEmail; }
  const QString& savedPin() const { return _savedPin; }
  bool saving() const { return _saving; }
  bool justSaved() const { return _justSaved; }

  bool canSave() const;
  bool isDirty() const;
  bool hasStoredCredentials() const;
  SaveButton saveButton() const;
  // Enter in the PIN field saves exactly when the filled button would be enabled.
  bool canSubmit() const;

  // A field changed: the button follows, and the saved panel goes.
  void setFields(const QString& email, const QString& pin);

  // The confirmation asked before replacing stored credentials while printers are
  // configured; none when no confirmation is needed.
  std::optional<QString> confirmationText() const;
  SavedPanel savedPanel() const;

  // Asks for confirmation when needed, then stores the trimmed texts and restarts every
  // session. Once started, the manager's work runs to its end even if the model goes.
  QCoro::Task<> save(Confirm confirm);

  static inline const QString confirmationTitle = QStringLiteral("Change Halcy Cloud credentials?");
  static QString failureNotice(const QString& error);

 signals:
  void changed();
  // A save failed; the page shows this text as a notice.
  void noticeRequested(const QString& text);

 private:
  int _printerCount() const;

  QPointer<BridgeManagerApi> _manager;
  QString _email;
  QString _pin;
  QString _savedEmail;
  QString _savedPin;
  bool _saving = false;
  bool _justSaved = false;
};
