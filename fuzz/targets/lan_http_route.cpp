// Routing of the LAN server: request lines ("GET /mjpeg/<serial>", one per line) as
// the HTTP layer hands them over, with two cameras registered. Every request gets
// exactly one answer.
#include "halcy/lan_mjpeg_server.h"
#include "support/fuzz_support.h"

namespace {

class RecordingExchange : public LanHttpExchange {
 public:
  explicit RecordingExchange(int& answers) : _answers(answers) {}
  void respond(int status, const LanHttpHeaders&, const QByteArray& body) override {
    if (status < 100 || status > 599 || (status == 204 && !body.isEmpty())) __builtin_trap();
    ++_answers;
  }
  void respondHeadOnly(int status, const LanHttpHeaders&) override {
    if (status < 100 || status > 599) __builtin_trap();
    ++_answers;
  }
  // The viewer hung up before the stream began.
  QTcpSocket* takeOver(int, const LanHttpHeaders&) override {
    ++_answers;
    return nullptr;
  }
  void close() override { ++_answers; }

 private:
  int& _answers;
};

QCoro::Task<std::optional<QByteArray>> none() { co_return std::nullopt; }

}  // namespace

struct LanMjpegServerFeed {
  static void request(LanMjpegServer& server, const QByteArray& line) {
    const qsizetype blank = line.indexOf(' ');
    LanHttpRequest request;
    request.method = blank < 0 ? line : line.left(blank);
    request.path = blank < 0 ? QString() : QString::fromUtf8(line.mid(blank + 1));
    request.remoteAddress = QStringLiteral("192.168.1.50");
    int answers = 0;
    server._handleRequest(request, std::make_unique<RecordingExchange>(answers));
    if (answers != 1) __builtin_trap();
  }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  static LanMjpegServer* server = [] {
    LanMjpegServer::Options options;
    options.address = QHostAddress::LocalHost;
    options.interfaceAddresses = [] { return QStringList{QStringLiteral("192.168.1.10")}; };
    auto* s = new LanMjpegServer(0, options);
    s->registerFeed(QStringLiteral("01P00A000000001"), none, {QStringLiteral("HC-1"), QStringLiteral("p1s")},
                    [] { return JpegFrameStream::empty(); });
    s->registerFeed(QStringLiteral("E1 ü/x"), none, {}, [] { return JpegFrameStream::empty(); });
    s->setDiagnosticsProvider([] { return Json{{"bridge", "ok"}}; });
    return s;
  }();
  for (const QByteArray& line : fuzz::bytes(data, size).split('\n')) LanMjpegServerFeed::request(*server, line);
  fuzz::drain();
  return 0;
}
