#pragma once

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

#include "printers/bambu/bambu_camera_capture.h"
#include "printers/bambu/bambu_camera_line.h"
#include "support/camera_peers.h"
#include "support/test_support.h"

// Shrunk timings, so failures and stops happen within a test's patience.
inline BambuCameraTimings fastCameraTimings() {
  BambuCameraTimings t;
  t.chamberConnect = 1500ms;
  t.chamberSnapshotRead = 700ms;
  t.chamberLiveRead = 1000ms;
  t.closeGrace = 200ms;
  t.lineMaxWait = 2000ms;
  t.watchdog = 5000ms;
  t.streamStop = 400ms;
  t.chamberRetryFirst = 100ms;
  t.chamberRetryCap = 400ms;
  t.rtspRetryFirst = 300ms;
  t.rtspRetryCap = 2000ms;
  t.rtspAfterFrames = 100ms;
  t.ffmpegGrab = 8000ms;
  t.portProbe = 1000ms;
  return t;
}

// A capture object for one fake printer, with a private frame folder.
struct CameraUnderTest {
  QTemporaryDir temp;
  int healthCalls = 0;
  std::unique_ptr<BambuCameraCapture> camera;

  CameraUnderTest(const QString& host, const QString& code, std::optional<QString> model,
                  BambuCameraTimings timings = fastCameraTimings(), BambuCameraEnvironment env = {}) {
    env.tempFolder = temp.path();
    camera = std::make_unique<BambuCameraCapture>(
        host, code, QStringLiteral("11111111-2222-4333-8444-555555555555"), std::move(model),
        [] { return QStringLiteral("VTXCAM01"); }, [this] { ++healthCalls; }, timings, std::move(env));
  }
  ~CameraUnderTest() {
    if (camera) runTask(camera->dispose());
  }

  std::optional<QString> capture() { return runTask(camera->captureFrame(), 30s); }
};

// One live-view listener that counts its frames and keeps the last one.
struct FrameCounter {
  explicit FrameCounter(std::shared_ptr<FrameListener> l) : listener(std::move(l)) {
    QObject::connect(listener.get(), &FrameListener::frame, [this](const QByteArray& f) {
      ++frames;
      last = f;
    });
  }
  std::shared_ptr<FrameListener> listener;
  int frames = 0;
  QByteArray last;
};

inline QByteArray readAndRemove(const QString& path) {
  QFile file(path);
  file.open(QIODevice::ReadOnly);
  QByteArray bytes = file.readAll();
  file.close();
  QFile::remove(path);
  return bytes;
}

// Certificate shared by the tests of one program.
inline const camera_peers::Certificate& testCertificate() {
  static QTemporaryDir folder;
  static const camera_peers::Certificate certificate = camera_peers::makeCertificate(folder.path());
  return certificate;
}

// Keeps the camera line's pause short for a test and restores it afterwards.
struct ShortLineCooldown {
  std::chrono::milliseconds saved = BambuCameraLine::cooldown;
  explicit ShortLineCooldown(std::chrono::milliseconds value = 20ms) { BambuCameraLine::cooldown = value; }
  ~ShortLineCooldown() { BambuCameraLine::cooldown = saved; }
};
