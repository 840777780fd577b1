#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <exception>
#include <qcoro/qcorotask.h>

#include "printers/bambu/bambu_camera_io.h"

// The chamber-image stream of the Bambu printers without RTSP: JPEG frames over TLS
// on port 6000 after an 80-byte login.

// The 80-byte login packet; the access code is cut to its first 32 characters, one
// byte each.
QByteArray bambuChamberLogin(const QString& accessCode);
// The payload of the next frame; ChamberProtocolError for a frame whose header gives
// no sane size or whose payload is no JPEG.
QCoro::Task<QByteArray> readBambuChamberFrame(SocketReader& reader, std::chrono::milliseconds limit);
// What went wrong on a chamber-stream connection, in the camera's words.
CamFailure classifyBambuChamberFailure(const std::exception_ptr& error);
