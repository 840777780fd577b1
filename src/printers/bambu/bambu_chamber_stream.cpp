#include "printers/bambu/bambu_chamber_stream.h"

#include <QtEndian>
#include <algorithm>

#include "core/errors.h"

namespace {

constexpr quint32 maxFrameSize = 10000000;

}  // namespace

QByteArray bambuChamberLogin(const QString& accessCode) {
  QByteArray packet(80, '\0');
  qToLittleEndian<quint32>(0x40, packet.data());
  qToLittleEndian<quint32>(0x3000, packet.data() + 4);
  packet.replace(16, 4, QByteArray("bblp"));
  const qsizetype n = std::min<qsizetype>(accessCode.size(), 32);
  for (qsizetype i = 0; i < n; ++i) packet[48 + i] = static_cast<char>(accessCode.at(i).unicode() & 0xFF);
  return packet;
}

QCoro::Task<QByteArray> readBambuChamberFrame(SocketReader& reader, std::chrono::milliseconds limit) {
  const QByteArray header = co_await reader.read(16, limit);
  const quint32 size = qFromLittleEndian<quint32>(header.constData());
  // Checked before any of the payload is awaited: a garbage header must not make us
  // buffer up to 4 GiB.
  if (size == 0 || size > maxFrameSize) {
    throw ChamberProtocolError(QStringLiteral("frame header gave size %1").arg(size));
  }
  QByteArray payload = co_await reader.read(size, limit);
  if (payload.size() >= 2 && static_cast<quint8>(payload[0]) == 0xFF && static_cast<quint8>(payload[1]) == 0xD8) {
    co_return payload;
  }
  throw ChamberProtocolError(QStringLiteral("frame is not a JPEG"));
}

CamFailure classifyBambuChamberFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CameraTlsError& e) {
    return {QStringLiteral("TLS handshake failed"), e.message()};
  } catch (const CameraSocketError& e) {
    const QString text = e.message().toLower();
    if (text.contains(QStringLiteral("refused"))) {
      return {QStringLiteral("refused"),
              QStringLiteral("printer refused the camera connection — its single camera slot is taken (another app "
                             "such as Bambu Handy/Studio, or a connection the printer has not released yet)")};
    }
    if (text.contains(QStringLiteral("timed out"))) {
      return {QStringLiteral("no answer"),
              QStringLiteral("no response on the camera port (printer off, asleep, or unreachable from this computer)")};
    }
    return {QStringLiteral("network error"), e.message()};
  } catch (const TimeoutError&) {
    return {QStringLiteral("no image"),
            QStringLiteral("connected but no frame arrived — wrong LAN access code, camera turned off, or the printer "
                           "is not streaming")};
  } catch (const StateError& e) {
    if (e.message().contains(QStringLiteral("closed"))) {
      return {QStringLiteral("closed by printer"),
              QStringLiteral("printer closed the connection before sending a frame (often a rejected access code)")};
    }
    return {QStringLiteral("error"), e.message()};
  } catch (const ChamberProtocolError& e) {
    return {QStringLiteral("bad frame"), e.message()};
  } catch (...) {
    return {QStringLiteral("error"), describeException(error)};
  }
}
