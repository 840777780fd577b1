#pragma once

#include <memory>

#include "halcy/lan_mjpeg_server.h"
#include "services/bridge_manager.h"

// The manager's LAN HTTP server: the camera relay, health check and diagnostics of
// LanMjpegServer behind the interface the manager and its sessions use.
class LanServerBinding : public BridgeLanServer {
 public:
  explicit LanServerBinding(quint16 port = LanMjpegServer::defaultPort, LanMjpegServerOptions options = {})
      : _server(port, std::move(options)) {}

  QCoro::Task<> start() override { return _server.start(); }
  int port() const override { return _server.boundPort(); }
  void setDiagnosticsProvider(std::function<Json()> provider) override {
    _server.setDiagnosticsProvider(std::move(provider));
  }
  QString statusSummary() const override { return _server.statusSummary(); }

  void registerFeed(const QString& serial, SnapshotFetcher snapshot, const QStringList& aliases,
                    LiveStreamOpener live) override {
    _server.registerFeed(serial, std::move(snapshot), aliases, std::move(live));
  }
  void unregisterFeed(const std::optional<QString>& serial) override { _server.unregisterFeed(serial); }
  QCoro::Task<std::optional<QString>> streamUrlFor(std::optional<QString> serial, QString printerIp) override {
    return _server.streamUrlFor(std::move(serial), std::move(printerIp));
  }

  LanMjpegServer& server() { return _server; }

 private:
  LanMjpegServer _server;
};

// The server the running bridge uses: port 18765 on every IPv4 interface.
inline std::unique_ptr<BridgeLanServer> createBridgeLanServer() { return std::make_unique<LanServerBinding>(); }
