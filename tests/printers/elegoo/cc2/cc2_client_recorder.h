#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "printers/elegoo/elegoo_cc2_client.h"

// Records what a Centauri Carbon 2 client reports through its callbacks.
struct Cc2ClientRecorder {
  QList<ElegooCc2Snapshot> snapshots;
  QStringList models;
  QStringList firmware;
  QList<bool> reachable;

  ElegooCc2Client::Callbacks callbacks() {
    ElegooCc2Client::Callbacks c;
    c.onSnapshot = [this](const ElegooCc2Snapshot& s) { snapshots << s; };
    c.onModelDetected = [this](const QString& m) { models << m; };
    c.onFirmwareDetected = [this](const QString& f) { firmware << f; };
    c.onReachableChanged = [this](bool r) { reachable << r; };
    return c;
  }
};
