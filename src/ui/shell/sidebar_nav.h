#pragma once

#include <QAbstractButton>
#include <QList>
#include <QWidget>
#include <functional>

// The shell's page list, 200 px wide: one entry per page; the selected one has an
// accent bar at its left edge, a lighter background and a bold label.
class SidebarNav : public QWidget {
  Q_OBJECT
 public:
  static constexpr int width = 200;

  SidebarNav(int selectedIndex, std::function<void(int)> onSelect, QWidget* parent = nullptr);

  int selectedIndex() const { return _selectedIndex; }
  void setSelectedIndex(int index);
  // The entry button of a page index, or null.
  QAbstractButton* entry(int index) const;

 private:
  int _selectedIndex;
  std::function<void(int)> _onSelect;
  QList<QAbstractButton*> _entries;
};
