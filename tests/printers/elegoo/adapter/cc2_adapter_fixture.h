#pragma once

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>
#include <map>

#include "printers/elegoo/elegoo_cc2_printer_adapter.h"
#include "support/elegoo_cc2_peers.h"
#include "support/fake_mjpeg_camera.h"
#include "support/job_files.h"
#include "support/test_support.h"

namespace cc2_fixture {

inline const QString serial = QStringLiteral("CC2SN0000000001");
inline const QString accessCode = QStringLiteral("cc2code1");

// A G-code file of two tools, PLA with a non-ASCII name and PETG.
inline QByteArray twoToolGcode() {
  return "; generated for a test\n"
         "; filament used [mm] = 1200.5, 300\n"
         "; filament_type = PLA Glänzend;PETG\n"
         "; filament_colour = #FF0000;#00FF00\n"
         "T0\nG1 X10 E5\nT1\nG1 X20 E5\n";
}

// The filament box: tray 0 PETG green, tray 1 empty, tray 2 the non-ASCII PLA red.
inline Json canvasInfo() {
  return Json::parse(R"({"canvas_list": [{"canvas_id": 0, "connected": 1, "tray_list": [
      {"tray_id": 0, "status": 1, "filament_type": "PETG", "filament_color": "#00FF00"},
      {"tray_id": 1, "status": 0, "filament_type": "", "filament_color": ""},
      {"tray_id": 2, "status": 1, "filament_type": "PLA Glänzend", "filament_color": "#FF0000FF"}]}]})");
}

inline PrinterConfigPtr printerConfig(const QString& address) {
  auto config = std::make_shared<PrinterConfig>();
  config->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  config->type = PrinterType::elegoo;
  config->elegooProtocol = ElegooProtocol::cc2;
  config->lanSerial = serial;
  config->ipAddress = address;
  config->accessCredential = accessCode;
  config->model = QStringLiteral("Elegoo Centauri Carbon 2");
  return config;
}

inline ElegooCc2AdapterTimings fastTimings() {
  ElegooCc2AdapterTimings t;
  t.client.mqtt.keepAlive = 1000ms;
  t.client.mqtt.connackTimeout = 500ms;
  t.client.mqtt.socketConnectTimeout = 1000ms;
  t.client.registrationWait = 1000ms;
  t.client.pingInterval = 200ms;
  t.client.pollInterval = 300ms;
  t.client.reconnectInitial = 50ms;
  t.client.reconnectMax = 400ms;
  t.client.startPrintWait = 2000ms;
  t.client.canvasWait = 1000ms;
  t.transfer.chunkAnswer = 5000ms;
  t.download.stall = 300ms;
  t.download.total = 10s;
  t.camera.connect = 1000ms;
  t.camera.head = 500ms;
  t.camera.capture = 1000ms;
  t.cameraRestartWait = 200ms;
  return t;
}

// Every peer of one printer on its address: broker and printer, upload endpoint and
// storage, camera; and a job file server beside it.
struct PrinterRig {
  explicit PrinterRig(const QString& address, const QString& filesAddress)
      : peers([&] {
          FakeCc2Printer::Options o;
          o.address = address;
          o.serial = serial;
          o.accessCode = accessCode;
          o.storageRoot = storage.path();
          o.canvasInfo = Json::parse(R"({"canvas_list": []})");
          return o;
        }()),
        upload(address, storage.path()),
        camera(address, 8080, "/?action=stream"),
        files(filesAddress) {
    upload.token = accessCode.toUtf8();
    peers.start();
    camera.frames = {QByteArray("\xFF\xD8jpeg-one\xFF\xD9", 12)};
    camera.start();
  }
  QTemporaryDir storage;
  QTemporaryDir jobs;
  Cc2PrinterPeers peers;
  FakeCc2UploadServer upload;
  FakeMjpegCamera camera;
  JobFiles files;
  FakeCc2Printer& printer() { return peers.printer; }
};

}  // namespace cc2_fixture
