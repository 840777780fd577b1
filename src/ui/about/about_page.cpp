#include "ui/about/about_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/async.h"
#include "core/config.h"
#include "core/models.h"
#include "core/web_addresses.h"
#include "services/desktop_agent.h"
#include "ui/theme.h"
#include "ui/widgets/accessible_roles.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/product_logo.h"
#include "ui/widgets/row_button.h"

namespace {

// The three cards share one look: a dark surface, a thin border, rounded corners and
// an optional title.
QFrame* card(const QString& title, QWidget* content) {
  auto* frame = new QFrame;
  frame->setObjectName(QStringLiteral("aboutCard"));
  frame->setStyleSheet(ThemeStyles::card(QStringLiteral("aboutCard")));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(20, 18, 20, 18);
  layout->setSpacing(10);
  if (!title.isEmpty()) {
    auto* heading = new QLabel(title, frame);
    heading->setStyleSheet(ThemeStyles::text({.size = 15, .weight = 600, .colour = ThemeColors::onSurface}));
    layout->addWidget(heading);
  }
  layout->addWidget(content);
  return frame;
}

// A question that opens and closes its answer below it.
class FaqItem : public QWidget {
 public:
  FaqItem(const AboutPage::Faq& faq, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    question = new RowButton(faq.question, this);
    question->setCheckable(true);
    accessible_roles::markDisclosure(question);
    auto* text = new QLabel(faq.question, question);
    text->setStyleSheet(ThemeStyles::text({.size = 14, .weight = 600, .colour = ThemeColors::onSurface}));
    chevron = new QLabel(question);
    question->addPart(text, 1);
    question->addPart(chevron);
    showChevron(false);
    answer = new QLabel(QStringLiteral("<p style=\"line-height: 140%;\">%1</p>").arg(faq.answer.toHtmlEscaped()),
                        this);
    answer->setTextFormat(Qt::RichText);
    answer->setWordWrap(true);
    answer->setTextInteractionFlags(Qt::TextSelectableByMouse);
    answer->setAccessibleName(faq.answer);
    answer->setStyleSheet(ThemeStyles::text({.size = 14, .colour = ThemeColors::grey}));
    answer->hide();
    layout->addWidget(question);
    // The room around the answer is the layout's: a label with padding of its own works
    // out its height for a narrower width, and a long answer gets a blank line's room.
    // A closed item keeps no room (the margins would count with the answer hidden).
    auto* answerRow = new QHBoxLayout;
    answerRow->setContentsMargins(6, 0, 6, 0);
    answerRow->addWidget(answer);
    layout->addLayout(answerRow);
    connect(question, &QAbstractButton::toggled, this, [this, answerRow](bool open) {
      answerRow->setContentsMargins(6, 0, 6, open ? 10 : 0);
      answer->setVisible(open);
      showChevron(open);
    });
  }

  void showChevron(bool open) {
    chevron->setPixmap(iconPixmap(open ? IconKind::chevronUp : IconKind::chevronDown, ThemeColors::grey, 18));
  }

  RowButton* question = nullptr;
  QLabel* chevron = nullptr;
  QLabel* answer = nullptr;
};

RowButton* linkRow(IconKind icon, const QString& label, const QString& url, QWidget* parent) {
  auto* row = new RowButton(label, parent);
  row->row()->setContentsMargins(6, 8, 6, 8);
  auto* lead = new QLabel(row);
  lead->setPixmap(iconPixmap(icon, ThemeColors::accent, 20));
  auto* text = new QLabel(label, row);
  text->setStyleSheet(ThemeStyles::text({.size = 14, .colour = ThemeColors::accent}));
  auto* trail = new QLabel(row);
  trail->setPixmap(iconPixmap(IconKind::openInNew, ThemeColors::grey, 18));
  row->addPart(lead);
  row->addPart(text, 1);
  row->addPart(trail);
  QObject::connect(row, &QAbstractButton::clicked, row, [url] { runDetached(openUrl(url)); });
  return row;
}

}  // namespace

QList<AboutPage::Faq> AboutPage::questions(bool closeKeepsRunning, const QString& cloudServer) {
  return {
      {QStringLiteral("How do I connect a Bambu Lab printer?"),
       QStringLiteral("On the printer, enable LAN Mode and Developer Mode, then use the 8-digit LAN access code from "
                      "Settings \u2192 WLAN \u2192 LAN.")},
      {QStringLiteral("How do I connect a Prusa printer?"),
       QStringLiteral("Enable PrusaLink on the printer (Connect \u2192 Settings). The username is listed first \u2014 "
                      "usually \"maker\" on MK4, MK4S, XL and CORE One \u2014 with the password beneath it. Older "
                      "Mini/MK3 may show an API key instead. Note that MK4 and MK4S report the same firmware ID, so "
                      "confirm the model when adding the printer.")},
      {QStringLiteral("Do my printers and this computer need the same network?"),
       QStringLiteral("Yes. This computer must stay on the same local network as your printers for the bridge to "
                      "reach them.")},
      {QStringLiteral("Where does the cloud connection go?"),
       QStringLiteral("The bridge connects to Halcy Cloud at ") + cloudServer + QStringLiteral(".")},
      {QStringLiteral("What happens when I close the window?"),
       closeKeepsRunning
           ? QStringLiteral("It minimizes to the system tray and the bridges keep running in the background.")
           : QStringLiteral("Ventrix Bridge quits and the bridges stop, because this desktop has no system tray to "
                            "keep it in.")},
      {QStringLiteral("How do I send logs to support?"),
       QStringLiteral("Open Tools \u2192 Diagnostics and click \"Save logs (.zip)\", then email the saved file to "
                      "support.")},
  };
}

AboutPage::AboutPage(bool closeKeepsRunning, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("aboutPage"));
  const ThemeData theme = AppTheme::dark();

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setAccessibleName(QStringLiteral("About / FAQ"));
  scroll->setWidgetResizable(true);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);
  auto* body = new QWidget;
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(32, 28, 32, 28);
  layout->setSpacing(16);
  scroll->setWidget(body);

  auto* title = new QLabel(QStringLiteral("About / FAQ"), body);
  title->setStyleSheet(ThemeStyles::pageTitle());
  layout->addWidget(title);

  // Header card.
  auto* header = new QWidget;
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(0, 0, 0, 0);
  headerRow->setSpacing(18);
  headerRow->addWidget(productLogo(28, header), 0, Qt::AlignVCenter);
  auto* facts = new QVBoxLayout;
  facts->setSpacing(4);
  auto* name = new QLabel(QStringLiteral("Ventrix Bridge"), header);
  QFont nameFont = theme.titleMedium.font;
  nameFont.setWeight(QFont::Bold);
  name->setFont(nameFont);
  auto* version = new QLabel(QStringLiteral("Version ") + AppConfig::version, header);
  version->setObjectName(QStringLiteral("aboutVersion"));
  version->setStyleSheet(ThemeStyles::secondary(12));
  auto* summary =
      new QLabel(QStringLiteral("Desktop LAN agent that connects your Bambu Lab and Prusa printers to Halcy Cloud."),
                 header);
  summary->setWordWrap(true);
  facts->addWidget(name);
  facts->addWidget(version);
  facts->addWidget(summary);
  headerRow->addLayout(facts, 1);
  layout->addWidget(card(QString(), header));

  // Questions.
  auto* faqList = new QWidget;
  auto* faqLayout = new QVBoxLayout(faqList);
  faqLayout->setContentsMargins(0, 0, 0, 0);
  faqLayout->setSpacing(0);
  for (const Faq& faq : questions(closeKeepsRunning, Credentials{}.statusServer)) {
    auto* item = new FaqItem(faq, faqList);
    faqLayout->addWidget(item);
    _questions << item->question;
    _answers << item->answer;
  }
  layout->addWidget(card(QStringLiteral("Frequently asked questions"), faqList));

  // Resources.
  auto* links = new QWidget;
  auto* linkLayout = new QVBoxLayout(links);
  linkLayout->setContentsMargins(0, 0, 0, 0);
  linkLayout->setSpacing(2);
  RowButton* site = linkRow(IconKind::globe, QStringLiteral("Halcy Cloud (%1)").arg(web::cloudWebDomain()),
                              web::cloudWebsite(), links);
  site->setObjectName(QStringLiteral("cloudWebsiteLink"));
  RowButton* guide = linkRow(IconKind::book, QStringLiteral("Bridge setup guide"), web::setupGuide(), links);
  guide->setObjectName(QStringLiteral("setupGuideLink"));
  linkLayout->addWidget(site);
  linkLayout->addWidget(guide);
  layout->addWidget(card(QStringLiteral("Resources"), links));
  layout->addStretch(1);
}
