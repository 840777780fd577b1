#pragma once

#include <QAbstractButton>
#include <QEvent>
#include <QLabel>
#include <QList>
#include <QPainter>
#include <QResizeEvent>
#include <QWidget>
#include <algorithm>

#include "ui/printers/printer_row_model.h"
#include "ui/theme.h"

// Cells placed side by side at the table's column widths, worked out afresh on every
// resize; the row is as tall as its tallest cell at those widths. A cell whose text
// sits inside its own padding (a button with a hover box) reaches that far left into
// the gutter before its column, so its text lines up with the header's.
class ColumnRow : public QWidget {
 public:
  // A cell's padding before its text, in pixels (an int property of the cell).
  static constexpr const char* cellOutsetProperty = "cellOutset";

  ColumnRow(int verticalPadding, bool bottomBorder, QWidget* parent = nullptr)
      : QWidget(parent), _padding(verticalPadding), _border(bottomBorder) {
    // Preferred, not Fixed: a fixed height would make its width-independent size hint
    // its minimum, and the scrolling list would scroll for room it does not need.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }

  // Replaces the cells (six, in column order).
  void setCells(const QList<QWidget*>& cells) {
    for (QWidget* old : std::as_const(_cells)) {
      old->hide();
      old->deleteLater();
    }
    _cells = cells;
    for (QWidget* cell : std::as_const(_cells)) {
      cell->setParent(this);
      cell->show();
    }
    _place();
    updateGeometry();
  }
  const QList<QWidget*>& cells() const { return _cells; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    const auto widths = printerTableColumnWidths(width);
    int height = 0;
    for (int i = 0; i < _cells.size() && i < 6; ++i) height = std::max(height, _cellHeight(_cells[i], widths[size_t(i)]));
    return height + 2 * _padding + (_border ? 1 : 0);
  }
  QSize sizeHint() const override { return {600, heightForWidth(std::max(width(), 600))}; }
  // The least it can need (at any width); its real height follows its width.
  QSize minimumSizeHint() const override { return {0, heightForWidth(4000)}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    _place();
  }
  void paintEvent(QPaintEvent*) override {
    if (!_border) return;
    QPainter painter(this);
    painter.fillRect(QRect(0, height() - 1, width(), 1), ThemeColors::divider);
  }

 private:
  static int _outset(const QWidget* cell) { return cell->property(cellOutsetProperty).toInt(); }
  static int _cellHeight(QWidget* cell, int width) {
    width += _outset(cell);
    const int forWidth = cell->hasHeightForWidth() ? cell->heightForWidth(width) : -1;
    return forWidth >= 0 ? forWidth : cell->sizeHint().height();
  }
  void _place() {
    const auto widths = printerTableColumnWidths(width());
    const int inner = height() - 2 * _padding - (_border ? 1 : 0);
    int x = 0;
    for (int i = 0; i < _cells.size() && i < 6; ++i) {
      const int w = widths[size_t(i)];
      // Each cell sits in the middle of the row, at most as tall as it needs.
      const int h = std::min(inner, std::max(0, _cellHeight(_cells[i], w)));
      const int outset = _outset(_cells[i]);
      _cells[i]->setGeometry(x - outset, _padding + (inner - h) / 2, w + outset, h);
      x += w;
    }
  }

  int _padding;
  bool _border;
  QList<QWidget*> _cells;
};

namespace printer_table_cells {

// A round status dot.
class Dot : public QWidget {
 public:
  Dot(const QColor& color, QWidget* parent) : QWidget(parent), _color(color) { setFixedSize(8, 8); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(_color);
    painter.drawEllipse(rect());
  }

 private:
  QColor _color;
};

// A one-line label that ends in "…" when its column is too narrow, optionally followed
// by a small icon drawn right after the shown text (a separate icon widget would stay
// where the full text would have ended, a gap away from a shortened one).
class ElidedLabel : public QLabel {
 public:
  ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), _full(text) {
    setTextFormat(Qt::PlainText);
    // Up to its full text, and down to nothing.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    setText(text);
  }
  void setTrailingIcon(const QPixmap& icon) {
    _icon = icon;
    _elide();
    updateGeometry();
  }
  // The full text's width is kept: every layout pass of the table asks each row again.
  QSize sizeHint() const override {
    if (_fullWidth < 0) _fullWidth = fontMetrics().horizontalAdvance(_full);
    return {_fullWidth + 2 + _iconRoom(), std::max(QLabel::sizeHint().height(), _iconHeight())};
  }
  QSize minimumSizeHint() const override { return {_iconRoom(), std::max(QLabel::sizeHint().height(), _iconHeight())}; }
  const QString& fullText() const { return _full; }
  // A new text in the same place; the row keeps its height (one line either way).
  void setFullText(const QString& text) {
    if (text == _full) return;
    _full = text;
    _fullWidth = -1;
    _elide();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    _elide();
  }
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) _fullWidth = -1;
    QLabel::changeEvent(event);
  }
  void paintEvent(QPaintEvent* event) override {
    if (_icon.isNull()) {
      QLabel::paintEvent(event);
      return;
    }
    QPainter painter(this);
    const int textWidth = fontMetrics().horizontalAdvance(text());
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(QRect(0, 0, textWidth, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    painter.drawPixmap(textWidth + iconGap, (height() - _iconHeight()) / 2, _icon);
  }

 private:
  static constexpr int iconGap = 6;
  int _iconRoom() const { return _icon.isNull() ? 0 : iconGap + _iconWidth(); }
  int _iconWidth() const { return qRound(_icon.width() / _icon.devicePixelRatio()); }
  int _iconHeight() const { return _icon.isNull() ? 0 : qRound(_icon.height() / _icon.devicePixelRatio()); }
  void _elide() {
    QString shown = fontMetrics().elidedText(_full, Qt::ElideRight, std::max(0, width() - _iconRoom()));
    // "Centauri…", not "Centauri …": a cut at a space keeps no space before the ellipsis.
    static const QString spaced = QStringLiteral(" \u2026");
    if (shown.size() > spaced.size() && shown.endsWith(spaced)) shown.remove(shown.size() - 2, 1);
    setText(shown);
  }

  QString _full;
  QPixmap _icon;
  mutable int _fullWidth = -1;
};

// A text that works as a button, underlined in grey whatever the text's colour.
// Underlined text that wraps onto more lines when its column is narrow, so a long
// status ("Registered to another computer") stays readable; a single word too long
// for the column ends in "…".
class UnderlinedButton : public QAbstractButton {
 public:
  UnderlinedButton(const QString& text, const QColor& color, const QFont& font, QWidget* parent)
      : QAbstractButton(parent), _color(color) {
    setText(text);
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  // Kept until the text or font changes: the table's layout passes ask every row.
  QSize sizeHint() const override {
    if (!_hint.isValid() || _hintText != text()) {
      _hintText = text();
      _hint = {fontMetrics().horizontalAdvance(_hintText) + 4, fontMetrics().height() + 4};
    }
    return _hint;
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    return static_cast<int>(_lines(width).size()) * fontMetrics().lineSpacing() + 4;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QFontMetrics metrics = fontMetrics();
    const QStringList lines = _lines(width());
    const int lineHeight = metrics.lineSpacing();
    int top = (height() - static_cast<int>(lines.size()) * lineHeight) / 2;
    for (const QString& line : lines) {
      painter.setPen(_color);
      painter.drawText(QRect(0, top, width(), lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
      const int baseline = top + (lineHeight + metrics.ascent() - metrics.descent()) / 2 + 2;
      painter.fillRect(QRect(0, baseline, metrics.horizontalAdvance(line), 1), ThemeColors::grey);
      top += lineHeight;
    }
    if (hasFocus()) {
      painter.setPen(ThemeColors::accent);
      painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
  }
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) _hint = QSize();
    QAbstractButton::changeEvent(event);
  }

 private:
  // The text broken at spaces to fit `width`.
  QStringList _lines(int width) const {
    const QFontMetrics metrics = fontMetrics();
    const int room = std::max(1, width - 2);
    QStringList lines;
    QString current;
    for (const QString& word : text().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
      const QString candidate = current.isEmpty() ? word : current + QLatin1Char(' ') + word;
      if (current.isEmpty() || metrics.horizontalAdvance(candidate) <= room) {
        current = candidate;
      } else {
        lines << metrics.elidedText(current, Qt::ElideRight, room);
        current = word;
      }
    }
    if (!current.isEmpty() || lines.isEmpty()) lines << metrics.elidedText(current, Qt::ElideRight, room);
    return lines;
  }

  QColor _color;
  mutable QSize _hint;
  mutable QString _hintText;
};

}  // namespace printer_table_cells
