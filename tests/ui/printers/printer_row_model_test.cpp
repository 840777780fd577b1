#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "ui/theme.h"
#include "ui/printers/printer_row_model.h"

namespace {

using Level = PrinterRowModel::Level;
using Kind = PrinterRowModel::ChipKind;
using Line = PrinterRowModel::SerialLine;
using Search = std::optional<PrinterSearchStatus>;

PrinterConfig bambu(const QString& lan = QStringLiteral("01P00A000000001")) {
  PrinterConfig config;
  config.id = QStringLiteral("id-") + lan;
  config.lanSerial = lan;
  config.ipAddress = QStringLiteral("192.168.1.40");
  return config;
}

PrinterRuntimeState lan(BridgeConnectionState connection = BridgeConnectionState::lanOnly, bool cloud = false) {
  PrinterRuntimeState state;
  state.lanConnected = true;
  state.connection = connection;
  state.cloudConnected = cloud;
  return state;
}

PrinterRuntimeState withError(PrinterRuntimeState state, const QString& error) {
  state.cloudError = error;
  return state;
}

}  // namespace

TEST(PrinterRowModel, StatusColourAndTextFollowTheirOwnRuleOrders) {
  const PrinterRuntimeState online = lan(BridgeConnectionState::online, true);
  const PrinterRuntimeState offline;
  struct Case {
    const char* name;
    PrinterRuntimeState state;
    Search search;
    Level level;
    QString text;
    bool error;
  };
  const QString registeredElsewhere = QStringLiteral("Registered to another computer");
  const Case cases[] = {
      {"no state at all", offline, std::nullopt, Level::offline, "Offline", false},
      {"searching", offline, PrinterSearchStatus::searching, Level::offline, "Searching network\u2026", false},
      {"not found", offline, PrinterSearchStatus::notFound, Level::offline, "Not found", false},
      {"online", online, std::nullopt, Level::online, "Online", false},
      {"online wins the text, the error the colour", withError(online, registeredElsewhere), std::nullopt,
       Level::error, "Online", true},
      {"lan only", lan(), std::nullopt, Level::attention, "LAN only", false},
      {"cloud up but printer link not online", lan(BridgeConnectionState::lanOnly, true), std::nullopt,
       Level::attention, "LAN only", false},
      {"cloud error shown as the status", withError(lan(), registeredElsewhere), std::nullopt, Level::error,
       registeredElsewhere, true},
      {"an empty error text is no error", withError(lan(), QString()), std::nullopt, Level::attention, "LAN only",
       false},
      {"off the LAN the search text stays, in the error style", withError(offline, QStringLiteral("Cloud down")),
       PrinterSearchStatus::searching, Level::offline, "Searching network\u2026", true},
      {"a search status does not change a LAN-connected row", online, PrinterSearchStatus::notFound, Level::online,
       "Online", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrinterRowModel row = PrinterRowModel::from(bambu(), c.state, c.search);
    EXPECT_EQ(row.level, c.level);
    EXPECT_EQ(row.statusColor, PrinterRowModel::colorOf(c.level));
    EXPECT_EQ(row.statusText, c.text);
    EXPECT_EQ(row.statusIsError, c.error);
  }
  EXPECT_EQ(PrinterRowModel::colorOf(Level::online), QColor(0x3DDC97));
  EXPECT_EQ(PrinterRowModel::colorOf(Level::attention), QColor(0xE89B3C));
  EXPECT_EQ(PrinterRowModel::colorOf(Level::error), QColor(0xE85D5D));
  EXPECT_EQ(PrinterRowModel::colorOf(Level::offline), QColor(0x9A9A9A));
}

TEST(PrinterRowModel, ChipsAppearOnlyForTheirConditionsAndInOrder) {
  auto camera = [](CameraIssueKind kind) {
    PrinterRuntimeState state = lan();
    state.cameraHealth = CameraHealth{kind, QStringLiteral("Camera stream failed"), {}, {}};
    return state;
  };
  auto dev = [](std::optional<bool> flag, bool onLan) {
    PrinterRuntimeState state = onLan ? lan() : PrinterRuntimeState{};
    state.developerMode = flag;
    return state;
  };
  PrinterRuntimeState everything;
  everything.accessCodeRejected = true;
  everything.cloudKeyRejected = true;
  everything.developerMode = false;
  everything.cameraHealth = CameraHealth{CameraIssueKind::liveviewOff, QStringLiteral("LiveView is off"), {}, {}};

  struct Case {
    const char* name;
    PrinterRuntimeState state;
    Search search;
    bool devChip;
    QList<Kind> chips;
  };
  const Case cases[] = {
      {"nothing to fix", lan(), std::nullopt, false, {}},
      {"developer mode off on the LAN", dev(false, true), std::nullopt, true, {}},
      {"developer mode never reported", dev(std::nullopt, true), std::nullopt, false, {}},
      {"developer mode on", dev(true, true), std::nullopt, false, {}},
      {"developer mode off but not on the LAN", dev(false, false), std::nullopt, false, {}},
      {"not found off the LAN", PrinterRuntimeState{}, PrinterSearchStatus::notFound, false, {Kind::findPrinter}},
      {"still searching", PrinterRuntimeState{}, PrinterSearchStatus::searching, false, {}},
      {"not found but on the LAN", lan(), PrinterSearchStatus::notFound, false, {}},
      {"camera probing", camera(CameraIssueKind::probing), std::nullopt, false, {}},
      {"camera fine", camera(CameraIssueKind::none), std::nullopt, false, {}},
      {"camera failing", camera(CameraIssueKind::captureFailed), std::nullopt, false, {Kind::cameraIssue}},
      {"all off the LAN, in order", everything, PrinterSearchStatus::notFound, false,
       {Kind::findPrinter, Kind::accessCode, Kind::reregister, Kind::cameraIssue}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrinterRowModel row = PrinterRowModel::from(bambu(), c.state, c.search);
    EXPECT_EQ(row.serialChip.has_value(), c.devChip);
    QList<Kind> kinds;
    for (const auto& chip : row.chips) kinds << chip.kind;
    EXPECT_EQ(kinds, c.chips);
  }
}

TEST(PrinterRowModel, ChipLooksAndTexts) {
  PrinterRuntimeState state = lan();
  state.developerMode = false;
  state.accessCodeRejected = true;
  state.cloudKeyRejected = true;
  state.cameraHealth = CameraHealth{CameraIssueKind::liveviewOff, QStringLiteral("LiveView is off"), {}, {}};
  const PrinterRowModel row = PrinterRowModel::from(bambu(), state, std::nullopt);
  ASSERT_TRUE(row.serialChip);
  EXPECT_EQ(*row.serialChip,
            (PrinterRowModel::Chip{Kind::devMode, ThemeColors::amber, "Enable Dev Mode",
                                   "Developer Mode is off \u2014 this printer will refuse prints. Click for how to "
                                   "fix."}));
  const QList<PrinterRowModel::Chip> expected = {
      {Kind::accessCode, ThemeColors::red, "Update Access Code",
       "The printer rejected the saved access code. Click to enter the current one."},
      {Kind::reregister, ThemeColors::red, "Re-register",
       "Halcy Cloud has this printer registered to another computer. Click to move it to this one."},
      {Kind::cameraIssue, ThemeColors::amber, "", "LiveView is off \u2014 click for details"},
  };
  EXPECT_EQ(row.chips, expected);

  PrinterRuntimeState notFound;
  const PrinterRowModel lost = PrinterRowModel::from(bambu(), notFound, PrinterSearchStatus::notFound);
  ASSERT_EQ(lost.chips.size(), 1);
  EXPECT_EQ(lost.chips[0], (PrinterRowModel::Chip{Kind::findPrinter, ThemeColors::amber, "Can't find it?",
                                                  "Bridge can't find this printer on the network. Click for help."}));

  state.cameraHealth->kind = CameraIssueKind::missingAccessCode;
  EXPECT_EQ(PrinterRowModel::from(bambu(), state, std::nullopt).chips.last().color, ThemeColors::red);
}

TEST(PrinterRowModel, SerialLinesShowShortElegooSerialsButCopyTheFullOnes) {
  auto printer = [](PrinterType type, const QString& lanSerial, std::optional<QString> cloud) {
    PrinterConfig config = bambu(lanSerial);
    config.type = type;
    config.cloudSerial = cloud;
    return config;
  };
  const QString elegoo = QStringLiteral("E1A2B3C40000000000");
  struct Case {
    const char* name;
    PrinterConfig printer;
    QList<Line> lines;
  };
  const Case cases[] = {
      {"no cloud serial yet", printer(PrinterType::bambu, "01P00A1", std::nullopt), {{"01P00A1", "01P00A1", true}}},
      {"blank cloud serial", printer(PrinterType::bambu, "01P00A1", QStringLiteral("  ")),
       {{"01P00A1", "01P00A1", true}}},
      {"cloud serial differs", printer(PrinterType::bambu, "01P00A1", QStringLiteral("HC-7781")),
       {{"HC-7781", "HC-7781", true}, {"01P00A1", "01P00A1", false}}},
      {"equal serials give one line", printer(PrinterType::prusa, "PX-1", QStringLiteral("PX-1")),
       {{"PX-1", "PX-1", true}}},
      {"elegoo, equal serials", printer(PrinterType::elegoo, elegoo, elegoo), {{"E1A2B3C4", elegoo, true}}},
      {"elegoo, cloud serial differs", printer(PrinterType::elegoo, elegoo, QStringLiteral("HC-9")),
       {{"HC-9", "HC-9", true}, {"E1A2B3C4", elegoo, false}}},
      {"elegoo without cloud serial", printer(PrinterType::elegoo, elegoo, std::nullopt), {{"E1A2B3C4", elegoo, true}}},
      {"zeros kept for other families", printer(PrinterType::qidi, "Q10000", std::nullopt),
       {{"Q10000", "Q10000", true}}},
      {"serials are trimmed", printer(PrinterType::bambu, " 01P00A1 ", QStringLiteral(" 01P00A1")),
       {{"01P00A1", "01P00A1", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrinterRowModel::from(c.printer, {}, std::nullopt).serialLines, c.lines);
  }
}

TEST(PrinterRowModel, ModelCellRegisteredAndTooltip) {
  struct Case {
    const char* name;
    std::optional<QString> model;
    std::optional<QString> name_;
    QString text;
    bool unset;
    std::optional<QString> subtitle;
  };
  const Case cases[] = {
      {"no model", std::nullopt, std::nullopt, "Set model\u2026", true, std::nullopt},
      {"blank model", QStringLiteral("   "), std::nullopt, "Set model\u2026", true, std::nullopt},
      {"model code", QStringLiteral("N2S"), std::nullopt, "Bambu A1", false, std::nullopt},
      {"make name", QStringLiteral("Bambu X1C"), QStringLiteral("Garage X1"), "Bambu X1C", false,
       QStringLiteral("Garage X1")},
      {"name equal to the model adds nothing", QStringLiteral("Bambu P1S"), QStringLiteral("bambu p1s"), "Bambu P1S",
       false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterConfig config = bambu();
    config.model = c.model;
    config.name = c.name_;
    const PrinterRowModel row = PrinterRowModel::from(config, {}, std::nullopt);
    EXPECT_EQ(row.modelText, c.text);
    EXPECT_EQ(row.modelUnset, c.unset);
    EXPECT_EQ(row.modelSubtitle, c.subtitle);
  }
  PrinterConfig config = bambu();
  EXPECT_EQ(PrinterRowModel::from(config, {}, std::nullopt).registeredText, "No");
  config.registered = true;
  const PrinterRowModel row = PrinterRowModel::from(config, {}, std::nullopt);
  EXPECT_EQ(row.registeredText, "Yes");
  EXPECT_EQ(row.statusTooltip, "Click to copy IP 192.168.1.40");
}

TEST(PrinterRowModel, LastOnlineIsUsEnglishWithANarrowSpaceBeforeTheMeridiem) {
  auto local = [](int y, int mo, int d, int h, int mi) {
    return std::optional<QDateTime>(QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::LocalTime));
  };
  struct Case {
    std::optional<QDateTime> at;
    QString text;
  };
  const Case cases[] = {
      {local(2026, 12, 15, 11, 35), "Dec 15, 2026 11:35\u202FAM"},
      {local(2026, 1, 5, 0, 7), "Jan 5, 2026 12:07\u202FAM"},
      {local(2026, 7, 4, 12, 0), "Jul 4, 2026 12:00\u202FPM"},
      {local(2025, 3, 31, 23, 59), "Mar 31, 2025 11:59\u202FPM"},
      {std::nullopt, "\u2014"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrinterRowModel::formatLastOnline(c.at), c.text);
  }
  // A UTC report time is shown in local time.
  const QDateTime utc(QDate(2026, 12, 15), QTime(16, 35), Qt::UTC);
  EXPECT_EQ(PrinterRowModel::formatLastOnline(utc), PrinterRowModel::formatLastOnline(utc.toLocalTime()));
  PrinterRuntimeState state;
  state.lastReportAt = local(2026, 12, 15, 11, 35);
  EXPECT_EQ(PrinterRowModel::from(bambu(), state, std::nullopt).lastOnlineText, "Dec 15, 2026 11:35\u202FAM");
}

TEST(PrinterRowModel, RowsSortByLowerCasedSerialInCodeUnitOrder) {
  QList<PrinterConfig> printers;
  for (const char* serial : {"b1", "_x", "A2", "\u00E9t", "f", "a2"}) printers << bambu(QString::fromUtf8(serial));
  printers[5].id = QStringLiteral("second a2");
  QStringList order;
  QStringList ids;
  for (const PrinterConfig& p : sortedForTable(printers)) {
    order << p.lanSerial;
    ids << p.id;
  }
  // Lower-casing puts "_" before the letters; "é" sorts after "f" (no locale rules);
  // equal keys keep their configured order.
  EXPECT_EQ(order, (QStringList{"_x", "A2", "a2", "b1", "f", QString::fromUtf8("\u00E9t")}));
  EXPECT_EQ(ids[1], "id-A2");
  EXPECT_EQ(ids[2], "second a2");
}

TEST(PrinterSummary, CountsByColourAndHidesAnEmptyAttentionItem) {
  const PrinterRuntimeState online = lan(BridgeConnectionState::online, true);
  auto rows = [](const QList<PrinterRuntimeState>& states) {
    QList<PrinterRowModel> list;
    for (const auto& state : states) list << PrinterRowModel::from(bambu(), state, std::nullopt);
    return list;
  };
  using Item = PrinterSummary::Item;
  struct Case {
    const char* name;
    QList<PrinterRuntimeState> states;
    QList<Item> items;
  };
  const Case cases[] = {
      {"all online", {online, online}, {{"2 online", ThemeColors::green}, {"0 offline", ThemeColors::grey}}},
      {"no printers", {}, {{"0 online", ThemeColors::green}, {"0 offline", ThemeColors::grey}}},
      {"errors and lan-only need attention",
       {online, lan(), withError(online, "Registered to another computer"), PrinterRuntimeState{}},
       {{"1 online", ThemeColors::green}, {"2 need attention", ThemeColors::amber}, {"1 offline", ThemeColors::grey}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrinterSummary::of(rows(c.states)).items(), c.items);
  }
}

TEST(PrinterTableColumns, ThreeTwoTwoTwoTwoSharesAndAFixedUnbindColumn) {
  for (int total : {0, 30, 48, 600, 731, 1000, 1443}) {
    SCOPED_TRACE(total);
    const auto widths = printerTableColumnWidths(total);
    EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), 0), total);
    for (int w : widths) EXPECT_GE(w, 0);
    if (total < unbindColumnWidth) continue;
    EXPECT_EQ(widths[5], unbindColumnWidth);
    const double share = (total - unbindColumnWidth) / 11.0;
    EXPECT_NEAR(widths[0], 3 * share, 1.0);
    for (int i = 1; i < 5; ++i) EXPECT_NEAR(widths[size_t(i)], 2 * share, 1.0);
  }
  EXPECT_EQ(printerTableHeaders(),
            (QStringList{"Serial", "Model", "Status (tap=IP)", "Registered", "Last Online", "Unbind"}));
}

// The table reuses a row when `showsSame` says so: it must say so exactly when `from`
// would give the same row, and it must for everything a report changes that no row shows.
TEST(PrinterRowModel, ShowsSameAgreesWithTheRowsItWouldMake) {
  PrinterRuntimeState base = lan(BridgeConnectionState::online, true);
  base.lastReportAt = QDateTime(QDate(2026, 12, 15), QTime(11, 35, 10), Qt::LocalTime);
  base.nozzleTemp = 200.4;
  base.developerMode = true;
  const PrinterConfig printer = bambu();
  using Change = std::function<void(PrinterConfig&, PrinterRuntimeState&, Search&)>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"temperatures, progress and job", [](PrinterConfig&, PrinterRuntimeState& s, Search&) {
         s.nozzleTemp = 203.0;
         s.bedTemp = 60;
         s.progressDetail = QStringLiteral("42%");
         s.halcyStatusCode = CloudStatus::printing;
         s.gcodeState = QStringLiteral("RUNNING");
         s.printSeconds = 120;
       }},
      {"a report later in the same minute",
       [](PrinterConfig&, PrinterRuntimeState& s, Search&) { s.lastReportAt = s.lastReportAt->addSecs(40); }},
      {"the next minute", [](PrinterConfig&, PrinterRuntimeState& s, Search&) { s.lastReportAt = s.lastReportAt->addSecs(60); }},
      {"no report time", [](PrinterConfig&, PrinterRuntimeState& s, Search&) { s.lastReportAt.reset(); }},
      {"off the LAN", [](PrinterConfig&, PrinterRuntimeState& s, Search&) { s.lanConnected = false; }},
      {"cloud link down", [](PrinterConfig&, PrinterRuntimeState& s, Search&) { s.cloudConnected = false; }},
      {"connection state", [](PrinterConfig&, PrinterRuntimeState& s, Search&) { s.connection = BridgeConnectionState::lanOnly; }},
      {"cloud error", [](PrinterConfig&, PrinterRuntimeState& s, Search&) { s.cloudError = QStringLiteral("down"); }},
      {"developer mode off", [](PrinterConfig&, PrinterRuntimeState& s, Search&) { s.developerMode = false; }},
      {"access code rejected", [](PrinterConfig&, PrinterRuntimeState& s, Search&) { s.accessCodeRejected = true; }},
      {"cloud key rejected", [](PrinterConfig&, PrinterRuntimeState& s, Search&) { s.cloudKeyRejected = true; }},
      {"camera issue", [](PrinterConfig&, PrinterRuntimeState& s, Search&) {
         s.cameraHealth = CameraHealth{CameraIssueKind::captureFailed, QStringLiteral("No frame"), {}, {}};
       }},
      {"search status", [](PrinterConfig&, PrinterRuntimeState& s, Search& search) {
         s.lanConnected = false;
         search = PrinterSearchStatus::notFound;
       }},
      {"model", [](PrinterConfig& p, PrinterRuntimeState&, Search&) { p.model = QStringLiteral("X1C"); }},
      {"address", [](PrinterConfig& p, PrinterRuntimeState&, Search&) { p.ipAddress = QStringLiteral("192.168.1.41"); }},
      {"cloud serial", [](PrinterConfig& p, PrinterRuntimeState&, Search&) { p.cloudSerial = QStringLiteral("BMBU1"); }},
      {"registered", [](PrinterConfig& p, PrinterRuntimeState&, Search&) { p.registered = true; }},
  };
  for (const auto& [what, change] : changes) {
    PrinterConfig otherPrinter = printer;
    PrinterRuntimeState other = base;
    Search search;
    change(otherPrinter, other, search);
    const bool sameRow = PrinterRowModel::from(printer, base, std::nullopt) == PrinterRowModel::from(otherPrinter, other, search);
    EXPECT_EQ(PrinterRowModel::showsSame(printer, base, std::nullopt, otherPrinter, other, search), sameRow) << what;
  }
  EXPECT_TRUE(PrinterRowModel::showsSame(printer, base, std::nullopt, printer, base, std::nullopt));
}
