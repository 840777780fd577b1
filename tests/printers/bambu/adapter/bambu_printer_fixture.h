#pragma once

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

#include <memory>

#include "printers/bambu/bambu_printer_adapter.h"
#include "printers/bambu/link/bambu_printer_simulator.h"
#include "printers/bambu/zip_fixture.h"
#include "support/ftps_peer.h"
#include "support/mqtt_peers.h"
#include "support/test_support.h"

// A Bambu printer on loopback: mosquitto on 127.0.4.40:8883 with the printer
// simulator as a client, and the SD card as an FTPS peer on 127.0.4.40:990. Cloud job
// files are served over HTTP from 127.0.4.41; 127.0.4.42 takes scripted brokers and
// 127.0.4.43 has nobody listening.
namespace bambu_fixture {

inline const QString printerAddress = QStringLiteral("127.0.4.40");
inline const QString filesAddress = QStringLiteral("127.0.4.41");
inline const QString scriptedAddress = QStringLiteral("127.0.4.42");
inline const QString nobodyAddress = QStringLiteral("127.0.4.43");
inline const QString serial = QStringLiteral("01P00C424242424");
inline const QString accessCode = QStringLiteral("12345678");

// Serves `body` for every path except those starting "/missing" (404); counts requests.
// With `stall` set it sends the headers and a first byte, then nothing.
class JobFileServer : public QObject {
 public:
  explicit JobFileServer(QByteArray body, bool stall = false) : _body(std::move(body)), _stall(stall) {
    QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          const QByteArray request = socket->readAll();
          if (!request.contains("\r\n\r\n")) return;
          ++requests;
          if (request.startsWith("GET /missing")) {
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            return;
          }
          socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(_body.size()) +
                        "\r\nConnection: close\r\n\r\n");
          if (_stall) {
            socket->write(_body.left(1));
            return;
          }
          socket->write(_body);
          socket->disconnectFromHost();
        });
      }
    });
    if (!_server.listen(QHostAddress(filesAddress), 0)) throw BridgeException(_server.errorString());
  }
  QString url(const QString& path) const {
    return QStringLiteral("http://%1:%2%3").arg(filesAddress).arg(_server.serverPort()).arg(path);
  }
  int requests = 0;

 private:
  QTcpServer _server;
  QByteArray _body;
  bool _stall;
};

// A sliced project whose first plate uses filament slots 1 and 3.
inline QByteArray slicedProject(const QTemporaryDir& dir) {
  const QString path = dir.filePath(QStringLiteral("project.3mf"));
  writeZip(path, {{QStringLiteral("Metadata/slice_info.config"),
                   "<config><plate><metadata key=\"index\" value=\"1\"/>"
                   "<filament id=\"1\" type=\"PLA\"/><filament id=\"3\" type=\"PETG\"/></plate></config>"},
                  {QStringLiteral("Metadata/plate_1.gcode"), QByteArray(50000, ';')}});
  QFile file(path);
  file.open(QIODevice::ReadOnly);
  return file.readAll();
}

// The cloud's print message for `slicedProject`: its two slots mapped onto AMS trays,
// the job file address under `key` ("threemfFile" or "gcodeFile").
inline Json printPayload(const QString& url, const char* key = "threemfFile",
                         const QString& jobId = QStringLiteral("job-1")) {
  Json payload = Json::parse(R"({"jobId": "", "jobName": "Benchy",
                                  "ams": [{"ams_id": 0, "id": 2}, {"ams_id": 1, "id": 0}]})");
  payload["jobId"] = json::str(jobId);
  payload[key] = json::str(url);
  return payload;
}

inline PrinterConfigPtr printerConfig(const QString& model = QStringLiteral("X1C"),
                                      const QString& address = printerAddress) {
  auto config = std::make_shared<PrinterConfig>();
  config->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  config->type = PrinterType::bambu;
  config->lanSerial = serial;
  config->ipAddress = address;
  config->accessCredential = accessCode;
  config->model = model;
  return config;
}

inline BambuPrinterSimulator::Options simulatorOptions(const QString& storageRoot = {}, bool developerMode = true) {
  BambuPrinterSimulator::Options o;
  o.brokerHost = printerAddress;
  o.serial = serial;
  o.password = accessCode;
  o.reportsFun = true;
  o.developerMode = developerMode;
  o.storageRoot = storageRoot;
  return o;
}

// Upload helpers as on this system; no ffmpeg search for the camera.
inline BambuCameraEnvironment quietCamera(const QTemporaryDir& dir) {
  BambuCameraEnvironment environment;
  environment.executableDir = dir.path();
  environment.shells = {};
  return environment;
}

// The printer's SD card on its own address, answering to its access code.
inline FtpsPrinterPeer::Options sdCard() {
  FtpsPrinterPeer::Options o;
  o.address = printerAddress;
  o.accessCode = accessCode;
  return o;
}

// Tests of one suite share a broker, started before the first and stopped after the last.
class BrokerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    _broker = new MosquittoBroker({printerAddress, 8883, true, QStringLiteral("bblp"), accessCode});
    _broker->start();
  }
  static void TearDownTestSuite() {
    delete _broker;
    _broker = nullptr;
  }
  // Transfers use the helper programs found on this system.
  void SetUp() override { BambuFtpClient::setTools({}); }

 private:
  static inline MosquittoBroker* _broker = nullptr;
};

}  // namespace bambu_fixture
