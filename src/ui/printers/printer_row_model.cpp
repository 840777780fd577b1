#include "ui/printers/printer_row_model.h"

#include <algorithm>
#include <vector>

#include "printers/discovered_device_display.h"
#include "printers/printer_family.h"
#include "ui/theme.h"

namespace {

bool hasText(const std::optional<QString>& text) { return text && !text->isEmpty(); }

PrinterRowModel::Level levelOf(const PrinterRuntimeState& state) {
  if (!state.lanConnected) return PrinterRowModel::Level::offline;
  if (hasText(state.cloudError)) return PrinterRowModel::Level::error;
  if (state.cloudConnected && state.connection == BridgeConnectionState::online) return PrinterRowModel::Level::online;
  return PrinterRowModel::Level::attention;
}

// The text rule checks "online" before the cloud error, unlike the colour rule: a
// printer that is online and carries a cloud error reads "Online" in red.
QString statusTextOf(const PrinterRuntimeState& state, std::optional<PrinterSearchStatus> search) {
  if (!state.lanConnected) {
    if (search == PrinterSearchStatus::searching) return QStringLiteral("Searching network\u2026");
    if (search == PrinterSearchStatus::notFound) return QStringLiteral("Not found");
    return QStringLiteral("Offline");
  }
  if (state.cloudConnected && state.connection == BridgeConnectionState::online) return QStringLiteral("Online");
  if (hasText(state.cloudError)) return *state.cloudError;
  return QStringLiteral("LAN only");
}

QList<PrinterRowModel::SerialLine> serialLinesOf(const PrinterConfig& printer) {
  const QString cloud = printer.cloudSerial.value_or(QString()).trimmed();
  const QString lan = printer.lanSerial.trimmed();
  const QString shownLan = displaySerial(printer.type, lan);
  if (cloud.isEmpty()) return {{shownLan, lan, true}};
  if (cloud == lan) return {{shownLan, cloud, true}};
  return {{cloud, cloud, true}, {shownLan, lan, false}};
}

bool cameraNeedsAttention(const std::optional<CameraHealth>& health) {
  return health && health->kind != CameraIssueKind::none && health->kind != CameraIssueKind::probing;
}

}  // namespace

QColor PrinterRowModel::colorOf(Level level) {
  switch (level) {
    case Level::online:
      return ThemeColors::green;
    case Level::attention:
      return ThemeColors::amber;
    case Level::error:
      return ThemeColors::red;
    case Level::offline:
      break;
  }
  return ThemeColors::grey;
}

PrinterRowModel PrinterRowModel::from(const PrinterConfig& printer, const PrinterRuntimeState& state,
                                      std::optional<PrinterSearchStatus> search) {
  PrinterRowModel row;
  row.printer = printer;
  row.level = levelOf(state);
  row.statusColor = colorOf(row.level);
  row.statusText = statusTextOf(state, search);
  row.statusIsError = hasText(state.cloudError);
  row.statusTooltip = QStringLiteral("Click to copy IP ") + printer.ipAddress;
  row.serialLines = serialLinesOf(printer);

  if (state.lanConnected && state.developerMode == false) {
    row.serialChip = Chip{ChipKind::devMode, ThemeColors::amber, QStringLiteral("Enable Dev Mode"),
                          QStringLiteral("Developer Mode is off \u2014 this printer will refuse prints. Click for "
                                         "how to fix.")};
  }
  if (!state.lanConnected && search == PrinterSearchStatus::notFound) {
    row.chips << Chip{ChipKind::findPrinter, ThemeColors::amber, QStringLiteral("Can't find it?"),
                      QStringLiteral("Bridge can't find this printer on the network. Click for help.")};
  }
  if (state.accessCodeRejected) {
    row.chips << Chip{ChipKind::accessCode, ThemeColors::red, QStringLiteral("Update Access Code"),
                      QStringLiteral("The printer rejected the saved access code. Click to enter the current one.")};
  }
  if (state.cloudKeyRejected) {
    row.chips << Chip{ChipKind::reregister, ThemeColors::red, QStringLiteral("Re-register"),
                      QStringLiteral("Halcy Cloud has this printer registered to another computer. Click to move it "
                                     "to this one.")};
  }
  if (cameraNeedsAttention(state.cameraHealth)) {
    const bool liveviewOff = state.cameraHealth->kind == CameraIssueKind::liveviewOff;
    row.chips << Chip{ChipKind::cameraIssue, liveviewOff ? ThemeColors::amber : ThemeColors::red, QString(),
                      state.cameraHealth->message + QStringLiteral(" \u2014 click for details")};
    row.cameraHealth = state.cameraHealth;
  }

  row.modelUnset = printer.model.value_or(QString()).trimmed().isEmpty();
  row.modelText = row.modelUnset ? QStringLiteral("Set model\u2026") : displayModel(printer);
  row.modelSubtitle = ::modelSubtitle(printer);
  row.registeredText = printer.registered ? QStringLiteral("Yes") : QStringLiteral("No");
  row.lastOnlineText = formatLastOnline(state.lastReportAt);
  return row;
}

QString PrinterRowModel::formatLastOnline(const std::optional<QDateTime>& at) {
  if (!at || !at->isValid()) return QStringLiteral("\u2014");
  // Every row is worked out again on each refresh, and a local-time conversion reads
  // the zone each time; the text changes once a minute (zone offsets are whole minutes).
  static qint64 lastMinute = -1;
  static QString lastText;
  const qint64 msecs = at->toMSecsSinceEpoch();
  const qint64 minute = msecs >= 0 ? msecs / 60000 : -1;
  if (minute >= 0 && minute == lastMinute) return lastText;
  // Built by hand: Qt's "AP" puts a plain space before AM/PM, and its month names
  // follow the system's language.
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const QDateTime local = at->toLocalTime();
  const QDate date = local.date();
  const QTime time = local.time();
  const int hour12 = time.hour() % 12 == 0 ? 12 : time.hour() % 12;
  QString text = QStringLiteral("%1 %2, %3 %4:%5\u202F%6")
                     .arg(QLatin1String(months[date.month() - 1]))
                     .arg(date.day())
                     .arg(date.year())
                     .arg(hour12)
                     .arg(time.minute(), 2, 10, QLatin1Char('0'))
                     .arg(time.hour() < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
  lastMinute = minute;
  lastText = text;
  return text;
}

bool PrinterRowModel::hasChip(ChipKind kind) const {
  if (serialChip && serialChip->kind == kind) return true;
  return std::any_of(chips.cbegin(), chips.cend(), [kind](const Chip& chip) { return chip.kind == kind; });
}

bool PrinterRowModel::showsSame(const PrinterConfig& a, const PrinterRuntimeState& x,
                                std::optional<PrinterSearchStatus> search, const PrinterConfig& b,
                                const PrinterRuntimeState& y, std::optional<PrinterSearchStatus> otherSearch) {
  const bool samePrinter = a.id == b.id && a.type == b.type && a.lanSerial == b.lanSerial &&
                           a.ipAddress == b.ipAddress && a.model == b.model && a.name == b.name &&
                           a.cloudSerial == b.cloudSerial && a.registered == b.registered &&
                           a.elegooProtocol == b.elegooProtocol;
  if (!samePrinter || search != otherSearch) return false;
  const bool sameState = x.connection == y.connection && x.lanConnected == y.lanConnected &&
                         x.cloudConnected == y.cloudConnected && x.cloudError == y.cloudError &&
                         x.developerMode == y.developerMode && x.accessCodeRejected == y.accessCodeRejected &&
                         x.cloudKeyRejected == y.cloudKeyRejected && x.cameraHealth == y.cameraHealth;
  if (!sameState || x.lastReportAt.has_value() != y.lastReportAt.has_value()) return false;
  if (!x.lastReportAt) return true;
  // Local date, hour and minute: what the Last Online text shows.
  const QDateTime& t = *x.lastReportAt;
  const QDateTime& u = *y.lastReportAt;
  if (t.timeSpec() != u.timeSpec()) return false;
  const QTime tt = t.time();
  const QTime ut = u.time();
  return tt.hour() == ut.hour() && tt.minute() == ut.minute() && t.date() == u.date();
}

bool PrinterRowModel::operator==(const PrinterRowModel& other) const {
  const PrinterConfig& a = printer;
  const PrinterConfig& b = other.printer;
  const bool samePrinter = a.id == b.id && a.type == b.type && a.lanSerial == b.lanSerial &&
                           a.ipAddress == b.ipAddress && a.model == b.model && a.name == b.name &&
                           a.cloudSerial == b.cloudSerial && a.registered == b.registered &&
                           a.elegooProtocol == b.elegooProtocol;
  return samePrinter && level == other.level && statusText == other.statusText &&
         statusIsError == other.statusIsError && serialLines == other.serialLines &&
         serialChip == other.serialChip && chips == other.chips && modelText == other.modelText &&
         modelUnset == other.modelUnset && modelSubtitle == other.modelSubtitle &&
         registeredText == other.registeredText && lastOnlineText == other.lastOnlineText &&
         cameraHealth == other.cameraHealth;
}

std::vector<qsizetype> tableOrder(const QList<PrinterConfig>& printers) {
  // Each serial is lowered once, not at every comparison.
  std::vector<std::pair<QString, qsizetype>> keys;
  keys.reserve(static_cast<size_t>(printers.size()));
  for (qsizetype i = 0; i < printers.size(); ++i) keys.emplace_back(printers[i].lanSerial.toLower(), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return QString::compare(a.first, b.first, Qt::CaseSensitive) < 0;
  });
  std::vector<qsizetype> order;
  order.reserve(keys.size());
  for (const auto& key : keys) order.push_back(key.second);
  return order;
}

QList<PrinterConfig> sortedForTable(QList<PrinterConfig> printers) {
  QList<PrinterConfig> sorted;
  sorted.reserve(printers.size());
  for (const qsizetype at : tableOrder(printers)) sorted.append(std::move(printers[at]));
  return sorted;
}

PrinterSummary PrinterSummary::of(const QList<PrinterRowModel>& rows) {
  PrinterSummary summary;
  for (const PrinterRowModel& row : rows) {
    switch (row.level) {
      case PrinterRowModel::Level::online:
        ++summary.online;
        break;
      case PrinterRowModel::Level::offline:
        ++summary.offline;
        break;
      case PrinterRowModel::Level::attention:
      case PrinterRowModel::Level::error:
        ++summary.attention;
        break;
    }
  }
  return summary;
}

QList<PrinterSummary::Item> PrinterSummary::items() const {
  QList<Item> items;
  items << Item{QStringLiteral("%1 online").arg(online), ThemeColors::green};
  if (attention > 0) items << Item{QStringLiteral("%1 need attention").arg(attention), ThemeColors::amber};
  items << Item{QStringLiteral("%1 offline").arg(offline), ThemeColors::grey};
  return items;
}

std::array<int, 6> printerTableColumnWidths(int total) {
  const int shared = std::max(0, total - unbindColumnWidth);
  // Each column ends at its share's rounded boundary, so the rounding never adds up
  // to a gap or an overflow.
  static constexpr int ends[] = {3, 5, 7, 9, 11};
  std::array<int, 6> widths{};
  int start = 0;
  for (int i = 0; i < 5; ++i) {
    const int end = (shared * ends[i] + 5) / 11;
    widths[size_t(i)] = end - start;
    start = end;
  }
  widths[5] = total - shared;
  return widths;
}

const QStringList& printerTableHeaders() {
  static const QStringList headers = {QStringLiteral("Serial"),     QStringLiteral("Model"),
                                      QStringLiteral("Status (tap=IP)"), QStringLiteral("Registered"),
                                      QStringLiteral("Last Online"), QStringLiteral("Unbind")};
  return headers;
}
