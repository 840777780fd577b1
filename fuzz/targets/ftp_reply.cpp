// FTP replies as the printer's FTPS server sends them on the control connection: one
// reply after another (single and multi-line, bare CR or LF, cut short) until the
// input ends, and the data port of each as a PASV reply.
#include "printers/bambu/bambu_ftps_native.h"
#include "support/fuzz_support.h"

struct BambuFtpsNativeFeed {
  static QList<FtpReply> replies(BambuFtpsNative& client, const QByteArray& bytes) {
    client._input = bytes;
    client._inputEnded = true;
    QList<FtpReply> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
      try {
        out.append(fuzz::run(client._readReply(deadline, QStringLiteral("no FTP reply"))));
      } catch (const FtpFormatError&) {
        continue;  // the next line may still be a reply
      } catch (const FtpConnectionError&) {
        return out;  // nothing left
      }
    }
  }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  BambuFtpsNative client(QStringLiteral("127.0.0.1"), QStringLiteral("12345678"), 990, std::chrono::seconds(1));
  for (const FtpReply& reply : BambuFtpsNativeFeed::replies(client, fuzz::bytes(data, size))) {
    if (reply.code < 0 || reply.code > 999) __builtin_trap();
    try {
      const int port = BambuFtpsNative::parsePasvPort(reply.text);
      if (port < 0 || port > 65535) __builtin_trap();
    } catch (const FtpFormatError&) {
    }
  }
  fuzz::drain();
  return 0;
}
