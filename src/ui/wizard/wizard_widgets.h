#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/theme.h"
#include "ui/widgets/icons.h"
#include "ui/wizard/add_printer_wizard_model.h"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QToolButton;
class QVBoxLayout;

// The small pieces the wizard's steps are built from.
namespace wizard_ui {

using Model = AddPrinterWizardModel;

// The width of the wizard's content column.
constexpr int contentWidth = 640;

// A wrapped plain-text label, measured with its own font from the start.
QLabel* label(const QString& text, QWidget* parent,
              const QString& style = ThemeStyles::text({.size = 13}), const QString& objectName = {});
// 12 px secondary text.
QLabel* small(const QString& text, QWidget* parent, const QString& objectName = {});
// A bold 14 px line over a group.
QLabel* heading(const QString& text, QWidget* parent);
QPushButton* button(const QString& text, ButtonVariant variant, const QString& objectName, QWidget* parent);
// Sets a button's text as shown ("&" stays an ampersand) and its accessible name.
void setText(QPushButton* button, const QString& text);
// A line of text after a small icon; `textOut` gets the text.
QWidget* iconLine(IconKind icon, const QColor& colour, QLabel** textOut, QWidget* parent);
// A vertical layout without margins.
QVBoxLayout* column(QWidget* widget, int spacing = 10);
// "rgba(r, g, b, 0.08)" for tints.
QString rgba(const QColor& colour, double alpha);
// The sheet's card with `tint` laid over it.
QColor surfaceUnder(const QColor& tint);

// The steps' bars: one per step, the ones reached in the brand's colour.
class ProgressBars : public QWidget {
 public:
  explicit ProgressBars(QWidget* parent);
  void set(int count, int reached, const QColor& colour);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int _count = 0;
  int _reached = 0;
  QColor _colour;
};

// Pages of which one shows. Unlike QStackedWidget it is only as tall as the page shown
// (a stack asks every page for its height for a width, and takes the largest).
class PageStack : public QWidget {
 public:
  explicit PageStack(QWidget* parent);
  void addWidget(QWidget* page);
  void show(QWidget* page);
  QWidget* current() const;

 private:
  QVBoxLayout* _layout;
  QList<QWidget*> _pages;
};

// The credential text field with its label, help and the eye that shows or masks it.
struct CredentialField {
  QWidget* root = nullptr;
  QLabel* title = nullptr;
  QLineEdit* edit = nullptr;
  QToolButton* toggle = nullptr;
  QLabel* help = nullptr;

  CredentialField(Model* model, QWidget* parent);
  void refresh(const Model& m);
};

// The collapsible setup help of the brand with the guide link.
struct HelpSection {
  QWidget* root = nullptr;
  QToolButton* header = nullptr;
  QWidget* body = nullptr;
  QLabel* title = nullptr;
  QWidget* lines = nullptr;
  QVBoxLayout* linesLayout = nullptr;
  QStringList shown;
  QPushButton* guide = nullptr;

  explicit HelpSection(QWidget* parent);
  void refresh(const Model& m);
};

// The chosen printer in a box tinted with the brand's colour.
struct Recap {
  QFrame* root = nullptr;
  QLabel* icon = nullptr;
  QLabel* caption = nullptr;
  QLabel* title = nullptr;
  QLabel* subtitle = nullptr;

  explicit Recap(QWidget* parent);
  void refresh(const Model& m);
};

// "Saved … available for …" with its Use saved button.
struct SavedBanner {
  QFrame* root = nullptr;
  QLabel* text = nullptr;
  QPushButton* use = nullptr;

  SavedBanner(Model* model, QWidget* parent);
  void refresh(const Model& m);
};

// A model drop-down: "Select model" until something is chosen.
QComboBox* modelChoice(const QString& objectName, QWidget* parent);
void fillChoice(QComboBox* combo, const QStringList& options, const std::optional<QString>& value, bool enabled);

// Radio buttons are announced as radio buttons only while auto-exclusive, and such a
// button cannot simply be unchecked; each row's button is alone in its row, and the
// model says which one is chosen.
void setRadioChecked(QRadioButton* radio, bool checked);

}  // namespace wizard_ui
