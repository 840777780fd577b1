#include <gtest/gtest.h>

#include "core/logger.h"
#include "elegoo_adapter_families.h"
#include "printers/printer_adapter.h"

// What only the Centauri Carbon adapter does; what it shares with the Centauri Carbon 2
// runs over both families in elegoo_adapter_families_test.cpp.
namespace cc1_adapter_test {

using elegoo_families::Cc1;
using Adapter = elegoo_families::AdapterOf<Cc1>;

class Cc1AdapterTest : public elegoo_families::WithPrinter<Cc1> {
 protected:
  FakeCentauriCarbon& printer() { return rig->printer; }
};

TEST(ElegooAdapterTimings, DefaultsAreTheAdapterValues) {
  const ElegooAdapterTimings t;
  EXPECT_EQ(t.download.stall, 60s);
  EXPECT_EQ(t.download.total, 30min);
  EXPECT_EQ(t.transfer.chunk, 180s);
  EXPECT_EQ(t.client.connect, 10s);
  EXPECT_EQ(ElegooPrinterAdapter::controlPort, 3030);
  EXPECT_EQ(ElegooPrinterAdapter::cameraPort, 3031);
  EXPECT_EQ(ElegooPrinterAdapter::cameraPath, QStringLiteral("/video"));
}

TEST_F(Cc1AdapterTest, CommandsAreSent) {
  Adapter a;
  a.connect();
  LogCapture log;
  runTask(a->pause(QStringLiteral("filament")));
  runTask(a->pause(std::nullopt));
  runTask(a->resume());
  runTask(a->cancel());
  runTask(a->enableTimelapse(true));
  runTask(a->sendGcode(QStringLiteral("G28")));
  runTask(a->jogPrinter(Json::object()));
  runTask(a->handleCustomCommand(QStringLiteral("OTHER")));
  ASSERT_TRUE(waitUntil([&] { return printer().commandsOf(387).size() == 1; }));
  QList<int> sent;
  for (int cmd : printer().commands()) {
    if (cmd != 0 && cmd != 1 && cmd != 386) sent << cmd;
  }
  EXPECT_EQ(sent, (QList<int>{129, 129, 131, 130, 387}));
  EXPECT_EQ(printer().commandsOf(387)[0].data(), Json({{"Enable", 1}}));
  EXPECT_EQ(log.messages(QStringLiteral("WARN")),
            (QStringList{
                QStringLiteral("Elegoo filament pause requested — issuing a normal pause (no SDCP filament-change command)"),
                QStringLiteral("Elegoo sendGcode ignored — SDCP has no arbitrary G-code command"),
                QStringLiteral("Elegoo jogPrinter ignored — Cmd 401/402 payloads not yet verified")}));
}

TEST_F(Cc1AdapterTest, CameraAvailability) {
  // Before the printer reports, the configured model decides.
  {
    Adapter a(Cc1::deadAddress);
    EXPECT_TRUE(a->cameraAvailable());
    EXPECT_EQ(a->liveCameraStream(), nullptr);  // no live view for this model
    a.config->model = QStringLiteral("Elegoo Neptune 4 Pro");
    EXPECT_FALSE(a->cameraAvailable());
  }
  // Reported camera status 0 wins over a model with a camera.
  printer().attributes["CameraStatus"] = 0;
  Adapter a;
  a.connect();
  ASSERT_TRUE(waitUntil([&] { return a->client().cameraStatus().has_value(); }));
  EXPECT_FALSE(a->cameraAvailable());
}

}  // namespace cc1_adapter_test
