#pragma once

#include <QTemporaryDir>
#include <QUuid>

#include "printers/elegoo/elegoo_printer_adapter.h"
#include "support/fake_centauri_carbon.h"
#include "support/job_files.h"
#include "support/test_support.h"

namespace cc1_fixture {

// A G-code file as a slicer writes it, with the filament length the cloud maps use.
inline QByteArray cubeGcode() {
  return "; generated for a test\n"
         "; filament used [mm] = 1500.4\n"
         "G28\nG1 X10 E5\n";
}

inline PrinterConfigPtr printerConfig(const QString& address) {
  auto config = std::make_shared<PrinterConfig>();
  config->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  config->type = PrinterType::elegoo;
  config->elegooProtocol = ElegooProtocol::cc1;
  config->lanSerial = QStringLiteral("a1b2c3d4e5f60718");
  config->ipAddress = address;
  config->model = QStringLiteral("Elegoo Centauri Carbon");
  return config;
}

inline ElegooAdapterTimings fastTimings() {
  ElegooAdapterTimings t;
  t.client.connect = 500ms;
  t.client.keepAlive = 200ms;
  t.client.idlePoll = 200ms;
  t.client.liveness = 100ms;
  t.client.silence = 1500ms;
  t.client.reconnectFirst = 100ms;
  t.client.reconnectCap = 400ms;
  t.client.reachable = 3s;
  t.transfer.chunk = 5s;
  t.transfer.availability = 1s;
  t.transfer.availabilityTry = 300ms;
  t.transfer.availabilityPause = 50ms;
  t.download.stall = 300ms;
  t.download.total = 10s;
  t.camera.connect = 1000ms;
  t.camera.head = 500ms;
  t.camera.capture = 1000ms;
  return t;
}

// The printer (control port and camera) on its address, the cloud's job files beside it.
struct PrinterRig {
  PrinterRig(const QString& address, const QString& filesAddress) : printer(address), files(filesAddress) {
    printer.camera.frames = {QByteArray("\xFF\xD8jpeg-one\xFF\xD9", 12)};
    printer.script.step = 60ms;
    printer.startWithCamera();
  }
  QTemporaryDir jobs;
  FakeCentauriCarbon printer;
  JobFiles files;
};

}  // namespace cc1_fixture
