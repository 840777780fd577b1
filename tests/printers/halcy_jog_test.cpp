#include "printers/halcy_jog.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/test_support.h"

namespace {

// What applyHalcyJog sends for a request; "(nothing)" when the sender is not called.
QStringList sent(const Json& request) {
  auto texts = std::make_shared<QStringList>();
  GcodeSender sender = [texts](QString text) -> QCoro::Task<> {
    texts->append(text);
    co_return;
  };
  runTask(applyHalcyJog(sender, request));
  return *texts;
}

}  // namespace

TEST(HalcyJog, TranslatesRequestsIntoGcode) {
  struct Case {
    Json request;
    QStringList gcode;
  };
  const std::vector<Case> cases = {
      {{{"command", "jog"}, {"x", 10}, {"z", "-1.5"}}, {"G91\nG0 X10.0 Y0.0 Z-1.5 F6000\nG90\n"}},
      {{{"command", "jog"}, {"x", 0.1}, {"y", " 2.50 "}, {"z", true}},
       {"G91\nG0 X0.1 Y2.5 Z0.0 F6000\nG90\n"}},
      {{{"command", "jog"}, {"x", 1e-7}, {"y", 1e21}, {"z", 123456.789}},
       {"G91\nG0 X1e-7 Y1e+21 Z123456.789 F6000\nG90\n"}},
      {{{"command", "jog"}, {"x", "abc"}, {"y", 0.000001}},
       {"G91\nG0 X0.0 Y0.000001 Z0.0 F6000\nG90\n"}},
      {{{"command", "home"}, {"axes", {"x", " ", " y "}}}, {"G28 X Y\n"}},
      {{{"command", "home"}, {"axes", {"xy"}}}, {"G28 X\n"}},
      {{{"command", "home"}}, {"G28 X Y Z\n"}},
      {{{"command", "home"}, {"axes", "xy"}}, {"G28 X Y Z\n"}},
      {{{"command", "home"}, {"axes", Json::array()}}, {"G28 \n"}},
      {{{"command", "feedrate"}, {"factor", 1.25}}, {"M220 S125\n"}},
      {{{"command", "feedrate"}, {"factor", 0.555}}, {"M220 S56\n"}},
      {{{"command", "feedrate"}, {"factor", "0.005"}}, {"M220 S1\n"}},  // half away from zero
      {{{"command", "feedrate"}, {"factor", -0.005}}, {"M220 S-1\n"}},
      {{{"command", "feedrate"}, {"factor", -0.001}}, {"M220 S0\n"}},
      {{{"command", "extrude"}, {"amount", 5}}, {"G91\nG0 E5.0 F300\nG90\n"}},
      {{{"command", "pause"}}, {}},
      {{{"command", "JOG"}}, {}},
      {Json::object(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(sent(c.request), c.gcode);
  }
}

TEST(HalcyJog, RefusesNonFiniteNumbersAndPassesSenderFailures) {
  for (const Json& request :
       {Json{{"command", "jog"}, {"x", "nan"}}, Json{{"command", "jog"}, {"y", "-Infinity"}},
        Json{{"command", "extrude"}, {"amount", "inf"}}, Json{{"command", "jog"}, {"z", "1e999"}},
        Json{{"command", "feedrate"}, {"factor", 1e307}}}) {
    SCOPED_TRACE(request.dump());
    bool called = false;
    GcodeSender sender = [&called](QString) -> QCoro::Task<> {
      called = true;
      co_return;
    };
    EXPECT_THROW(runTask(applyHalcyJog(sender, request)), BridgeException);
    EXPECT_FALSE(called);
  }

  GcodeSender failing = [](QString) -> QCoro::Task<> {
    co_await sleepFor(1ms);
    throw StateError("Printer not connected");
  };
  EXPECT_THROW(runTask(applyHalcyJog(failing, Json{{"command", "home"}})), StateError);
}
