#include "ui/shell/sidebar_nav.h"

#include <QPainter>
#include <QVBoxLayout>

#include "ui/shell/shell_model.h"
#include "ui/theme.h"
#include "ui/widgets/accessible_roles.h"

namespace {

class NavEntry : public QAbstractButton {
 public:
  NavEntry(const QString& label, QWidget* parent) : QAbstractButton(parent) {
    setText(label);
    setCheckable(true);
    accessible_roles::markPageTab(this);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setFixedHeight(44);
    setAttribute(Qt::WA_Hover);
  }

  QSize sizeHint() const override { return {SidebarNav::width, 44}; }

 protected:
  // A click on the selected entry still selects it; the button never unchecks itself.
  void nextCheckState() override {}

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool selected = isChecked();
    if (selected) {
      painter.fillRect(rect(), ThemeColors::raised);
      painter.fillRect(QRect(0, 0, 3, height()), ThemeColors::accent);
    } else if (underMouse()) {
      painter.fillRect(rect(), ThemeColors::alternateFill);
    }
    if (hasFocus()) {
      painter.setPen(QPen(ThemeColors::accent, 1));
      painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
    QFont font = this->font();
    font.setPixelSize(14);
    font.setWeight(selected ? QFont::DemiBold : QFont::Normal);
    painter.setFont(font);
    painter.setPen(selected ? ThemeColors::onSurface : ThemeColors::grey);
    painter.drawText(rect().adjusted(20, 0, -12, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
  }
};

}  // namespace

SidebarNav::SidebarNav(int selectedIndex, std::function<void(int)> onSelect, QWidget* parent)
    : QWidget(parent), _selectedIndex(selectedIndex), _onSelect(std::move(onSelect)) {
  setObjectName(QStringLiteral("sidebarNav"));
  setAccessibleName(QStringLiteral("Pages"));
  accessible_roles::markPageTabList(this);
  setFixedWidth(width);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 12, 0, 12);
  layout->setSpacing(2);
  for (const shell::SidebarEntry& item : shell::sidebarEntries()) {
    auto* entry = new NavEntry(item.label, this);
    entry->setObjectName(QStringLiteral("sidebarEntry%1").arg(item.index));
    const int index = item.index;
    connect(entry, &QAbstractButton::clicked, this, [this, index] {
      if (_onSelect) _onSelect(index);
    });
    layout->addWidget(entry);
    _entries << entry;
  }
  layout->addStretch(1);
  setSelectedIndex(selectedIndex);
}

void SidebarNav::setSelectedIndex(int index) {
  _selectedIndex = index;
  for (int i = 0; i < _entries.size(); ++i) {
    _entries[i]->setChecked(shell::sidebarEntries()[i].index == index);
    _entries[i]->update();
  }
}

QAbstractButton* SidebarNav::entry(int index) const {
  for (int i = 0; i < _entries.size(); ++i) {
    if (shell::sidebarEntries()[i].index == index) return _entries[i];
  }
  return nullptr;
}
