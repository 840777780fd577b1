#include <gtest/gtest.h>

#include "printers/bambu/bambu_dev_mode.h"
#include "support/test_support.h"

namespace {

Json jsonOf(const std::string& text) { return Json::parse(text); }

// A full report: more than 30 keys in "print", an external spool, no "fun".
Json fullReport(bool withFun = false) {
  Json print = Json::object();
  for (int i = 0; i < 30; ++i) print[std::string("k").append(std::to_string(i))] = i;
  print["vt_tray"] = Json{{"tray_type", "PLA"}, {"tray_color", "FF0000FF"}, {"setting_id", ""}};
  if (withFun) print["fun"] = "0";
  return Json{{"print", print}};
}

using SteadyClock = std::chrono::steady_clock;

}  // namespace

TEST(BambuDevMode, TimingsAreTheDetectorValues) {
  const BambuDevModeDetector::Timings t;
  EXPECT_EQ(t.probeDelay, std::chrono::seconds(5));
  EXPECT_EQ(t.probeTimeout, std::chrono::seconds(10));
}

TEST(BambuDevMode, FunBitAndHmsFindings) {
  struct Case {
    const char* report;
    std::optional<bool> mode;
    const char* reason;
  } cases[] = {
      {R"({"print": {"fun": "20000000"}})", false, "fun=0x20000000"},
      {R"({"print": {"fun": "2000000"}})", true, "fun=0x2000000"},
      {R"({"fun": 536870912, "print": {"fun": "0"}})", false, "fun=0x20000000"},  // top level first
      {R"({"print": {"fun": 0}})", true, "fun=0x0"},
      {R"({"print": {"fun": "zz"}})", std::nullopt, ""},
      {R"({"print": {"fun": "0", "hms": [{"attr": 83887360, "code": 65543}]}})", false,
       "HMS 0500050000010007 (MQTT command verification failed)"},
      {R"({"print": {"hms": [{"attr": "83887360", "code": 65543.9}]}})", false,
       "HMS 0500050000010007 (MQTT command verification failed)"},
      {R"({"print": {"hms": [{"attr": 83887360}, {"code": 65543}]}})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    BambuDevModeDetector d;
    d.reset();
    d.onReport(jsonOf(c.report));
    EXPECT_EQ(d.developerMode, c.mode) << c.report;
    EXPECT_EQ(d.reason, QString::fromUtf8(c.reason)) << c.report;
  }
}

TEST(BambuDevMode, HmsFailureHoldsUntilItClears) {
  BambuDevModeDetector d;
  EXPECT_TRUE(d.onReport(jsonOf(R"({"print": {"hms": [{"attr": 83887360, "code": 65543}]}})")));
  EXPECT_EQ(d.developerMode, false);
  // While the failure stands, neither the fun bit nor an accepted probe turns it on.
  EXPECT_FALSE(d.onReport(jsonOf(R"({"print": {"fun": "0"}})")));
  EXPECT_EQ(d.developerMode, false);
  d.buildProbe(QStringLiteral("1005"), Json::object(), SteadyClock::now());
  EXPECT_FALSE(d.onReport(jsonOf(R"({"print": {"sequence_id": "1005", "result": "success"}})")));
  EXPECT_EQ(d.developerMode, false);
  // The list without the entry: unknown, and a new probe cycle may start.
  EXPECT_TRUE(d.onReport(jsonOf(R"({"print": {"hms": []}})")));
  EXPECT_EQ(d.developerMode, std::nullopt);
  EXPECT_EQ(d.reason, QStringLiteral("HMS 0500050000010007 cleared — re-checking"));
  EXPECT_FALSE(d.probeSent());
  EXPECT_TRUE(d.shouldProbe(fullReport()));
}

TEST(BambuDevMode, ProbeAnswersAndRefusals) {
  BambuDevModeDetector d;
  EXPECT_TRUE(d.shouldProbe(fullReport()));
  EXPECT_FALSE(d.shouldProbe(fullReport(/*withFun=*/true)));
  Json small = fullReport();
  small["print"].erase("k0");  // 30 keys: not a full report
  EXPECT_FALSE(d.shouldProbe(small));

  const Json probe = d.buildProbe(QStringLiteral("1003"), fullReport()["print"]["vt_tray"], SteadyClock::now());
  EXPECT_EQ(probe.dump(),
            R"({"print":{"command":"ams_filament_setting","ams_id":255,"tray_id":0,"slot_id":0,"tray_info_idx":"",)"
            R"("tray_type":"PLA","tray_sub_brands":"","tray_color":"FF0000FF","nozzle_temp_min":0,)"
            R"("nozzle_temp_max":0,"sequence_id":"1003"}})");
  const Json withSetting =
      d.buildProbe(QStringLiteral("7"), jsonOf(R"({"setting_id": 12, "nozzle_temp_min": 190})"), SteadyClock::now());
  EXPECT_EQ(withSetting["print"]["setting_id"], "12");
  EXPECT_EQ(withSetting["print"]["nozzle_temp_min"], 190);
  EXPECT_FALSE(d.shouldProbe(fullReport()));  // one probe at a time

  // An answer to another id does not settle the probe.
  d.onReport(jsonOf(R"({"print": {"sequence_id": "1", "result": "success"}})"));
  EXPECT_EQ(d.developerMode, std::nullopt);
  EXPECT_TRUE(d.onReport(jsonOf(R"({"print": {"sequence_id": "7", "result": "SUCCESS"}})")));
  EXPECT_EQ(d.developerMode, true);
  EXPECT_EQ(d.reason, QStringLiteral("probe accepted"));

  // Any command refused with "verify failed", in any case, sets off.
  EXPECT_TRUE(d.onReport(
      jsonOf(R"J({"print": {"command": "project_file", "result": "FAILED", "reason": "Verify Failed (0x1)"}})J")));
  EXPECT_EQ(d.developerMode, false);
  EXPECT_EQ(d.reason, QStringLiteral("project_file refused: Verify Failed (0x1)"));
  d.reset();
  d.buildProbe(QStringLiteral("9"), Json::object(), SteadyClock::now());
  d.onReport(jsonOf(R"({"print": {"sequence_id": "9", "result": "failed", "reason": "verify failed"}})"));
  EXPECT_EQ(d.reason, QStringLiteral("probe refused: verify failed"));
}

TEST(BambuDevMode, InconclusiveAnswersAndLostProbes) {
  BambuDevModeDetector d;
  d.onReport(jsonOf(R"({"print": {"fun": "0"}})"));
  ASSERT_EQ(d.developerMode, true);
  d.recheck();
  EXPECT_TRUE(d.shouldProbe(fullReport()));
  d.buildProbe(QStringLiteral("11"), Json::object(), SteadyClock::now());
  EXPECT_TRUE(d.onReport(jsonOf(R"({"print": {"sequence_id": "11", "result": "running"}})")));
  EXPECT_EQ(d.developerMode, std::nullopt);
  EXPECT_EQ(d.reason, QStringLiteral("probe inconclusive (result=\"running\")"));
  EXPECT_FALSE(d.rechecking());

  // Already unknown: stays unknown with its earlier reason.
  d.buildProbe(QStringLiteral("12"), Json::object(), SteadyClock::now());
  EXPECT_FALSE(d.onReport(jsonOf(R"({"print": {"sequence_id": "12", "result": ""}})")));
  EXPECT_EQ(d.reason, QStringLiteral("probe inconclusive (result=\"running\")"));

  // Two unanswered probes end the cycle.
  d.reset();
  const auto start = SteadyClock::now();
  d.buildProbe(QStringLiteral("20"), Json::object(), start);
  d.checkProbeTimeout(start + std::chrono::seconds(9));
  EXPECT_TRUE(d.probeSent());
  d.checkProbeTimeout(start + std::chrono::seconds(10));
  EXPECT_FALSE(d.probeSent());
  EXPECT_TRUE(d.shouldProbe(fullReport()));
  d.buildProbe(QStringLiteral("21"), Json::object(), start);
  d.checkProbeTimeout(start + std::chrono::seconds(10));
  EXPECT_EQ(d.probeTimeouts(), 2);
  EXPECT_FALSE(d.shouldProbe(fullReport()));
  EXPECT_EQ(d.developerMode, std::nullopt);
  d.reset();
  EXPECT_TRUE(d.shouldProbe(fullReport()));
}
