#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "printers/cloud_print_file_resolver.h"
#include "printers/elegoo/elegoo_camera.h"
#include "printers/gcode_info.h"
#include "printers/printer_adapter.h"

// What the Centauri Carbon and the Centauri Carbon 2 adapters do alike: the
// configuration and the owner's callbacks, the log label, the MJPEG camera frame saved
// for the snapshot uploader, the saved make name, and the cloud print's walk through the
// job's files. Each model keeps its own link, commands and status maps.
class ElegooAdapterBase : public QObject, public PrinterAdapter {
  Q_OBJECT
 public:
  ~ElegooAdapterBase() override;

  // Without a LAN link the printer's state is unknown, so the cloud waits for it.
  bool cloudStatusWaitsForLan() const override { return true; }
  ReportedModelRule reportedModelRule(const QString& saved, const QString& reported) const override;
  QCoro::Task<> handleCustomCommand(QString name) override;
  QCoro::Task<std::optional<QString>> captureCameraFrame() override;

  // The printer's name in log lines: its cloud serial, "pending" until it has one.
  QString logLabel() const;
  const GcodeInfo& gcodeInfo() const { return _gcodeInfo; }

 protected:
  ElegooAdapterBase(PrinterConfigPtr config, std::function<void(const QString&)> onFirmware,
                    std::function<void(const QString&)> onModel,
                    std::function<void(const PrinterRuntimeState&)> onRuntimeState, int cameraPort,
                    const QString& cameraPath, ElegooCameraTimings cameraTimings);

  // The log label for workers that may outlive the adapter (a capture or upload in flight).
  std::function<QString()> _workerLabel();
  void _report();

  // One camera frame; a model may try to bring a stopped camera back first.
  virtual QCoro::Task<std::optional<QByteArray>> _captureFrame();

  // The job's G-code files, in the order to try them; logged, and refused with
  // `noFileMessage` when there is none.
  QList<CloudPrintFile> _printFiles(const Json& payload, const QString& noFileMessage) const;
  // Downloads, uploads and starts the files in turn until one prints. `family` names the
  // model in the "print started" line.
  QCoro::Task<> _printFirstWorkingFile(Json payload, QList<CloudPrintFile> files, QString jobDirectory,
                                       QString family);
  // Sends one file to the printer and starts it.
  virtual QCoro::Task<> _sendFile(CloudPrintFile file, Json payload, QString jobDirectory) = 0;
  // A file failed: gives the error to log and to keep as the last one, or throws to stop
  // trying the other files.
  virtual std::exception_ptr _fileFailed(const CloudPrintFile& file, std::exception_ptr failure);

  PrinterConfigPtr _config;
  std::function<void(const QString&)> _onFirmware;
  std::function<void(const QString&)> _onModel;
  std::function<void(const PrinterRuntimeState&)> _onRuntimeState;
  GcodeInfo _gcodeInfo;
  std::unique_ptr<ElegooCamera> _camera;
};
