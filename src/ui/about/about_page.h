#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class QAbstractButton;

// What the application is, which version runs, six frequent questions (all closed
// when the page opens) and two links to web pages.
class AboutPage : public QWidget {
  Q_OBJECT
 public:
  struct Faq {
    QString question;
    QString answer;
  };

  // `closeKeepsRunning`: a tray icon keeps the application running when its window is
  // closed; without one, closing quits, and the answer about closing says so.
  explicit AboutPage(bool closeKeepsRunning, QWidget* parent = nullptr);

  static QList<Faq> questions(bool closeKeepsRunning, const QString& cloudServer);

  // The question buttons, in order; checked while the answer shows.
  QList<QAbstractButton*> questionButtons() const { return _questions; }
  QList<QWidget*> answers() const { return _answers; }

 private:
  QList<QAbstractButton*> _questions;
  QList<QWidget*> _answers;
};
