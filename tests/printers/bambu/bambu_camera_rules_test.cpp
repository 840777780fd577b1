#include <gtest/gtest.h>

#include "core/frame_broadcast.h"
#include "printers/bambu/bambu_camera_io.h"
#include "printers/bambu/bambu_camera_model.h"
#include "printers/bambu/bambu_rtsp_tls_proxy.h"
#include "support/test_support.h"

TEST(BambuCameraModel, TransportByModel) {
  struct Row {
    std::optional<QString> model;
    bool rtsp;
  };
  const std::vector<Row> rows = {
      {QStringLiteral("X1C"), true},     {QStringLiteral("H2D"), true},  {QStringLiteral("BL-P001"), true},
      {QStringLiteral("p2s"), true},     {QStringLiteral(" n7 "), true}, {QStringLiteral("x-1_e"), true},
      {QStringLiteral("Bambu Lab X1 Carbon"), true},
      {QStringLiteral("P1S"), false},    {QStringLiteral("N2S"), false}, {QStringLiteral("C11"), false},
      {QString(), false},                {std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model.value_or(QStringLiteral("<none>")).toStdString());
    EXPECT_EQ(BambuCameraModel::supportsRtsp(row.model), row.rtsp);
    EXPECT_EQ(BambuCameraModel::cameraPort(row.model), row.rtsp ? 322 : 6000);
    EXPECT_EQ(BambuCameraModel::isChamberImageModel(row.model), !row.rtsp);
  }
}

TEST(MjpegStreamParser, SplitsJoinsAndBoundsFrames) {
  const QByteArray a = QByteArray("\xFF\xD8", 2) + "aaaa" + QByteArray("\xFF\xD9", 2);
  const QByteArray b = QByteArray("\xFF\xD8", 2) + "bb" + QByteArray("\xFF\xD9", 2);
  MjpegStreamParser parser;
  EXPECT_EQ(parser.addChunk(QByteArray("junk") + a + b), (QList<QByteArray>{a, b}));

  // One image over three chunks comes out with the third.
  EXPECT_TRUE(parser.addChunk(a.left(3)).isEmpty());
  EXPECT_TRUE(parser.addChunk(a.mid(3, 3)).isEmpty());
  EXPECT_EQ(parser.addChunk(a.mid(6)), QList<QByteArray>{a});

  // The smallest image, and a chunk that ends right after a start marker.
  EXPECT_EQ(parser.addChunk(QByteArray("\xFF\xD8\xFF\xD9", 4)), QList<QByteArray>{QByteArray("\xFF\xD8\xFF\xD9", 4)});
  EXPECT_TRUE(parser.addChunk(QByteArray("\xFF\xD8", 2)).isEmpty());
  EXPECT_EQ(parser.buffered(), 2);

  // More than 8 MiB without an end marker is dropped.
  EXPECT_TRUE(parser.addChunk(QByteArray(MjpegStreamParser::cap, 'x')).isEmpty());
  EXPECT_EQ(parser.buffered(), 0);
  EXPECT_EQ(parser.addChunk(b), QList<QByteArray>{b});
}

TEST(RtspProxyRewrite, OnlyTheRequestLineForTheProxyAddressChanges) {
  const QString host = QStringLiteral("192.168.1.50");
  auto rewrite = [&](const QByteArray& in) { return BambuRtspTlsProxy::rewriteRtspRequestUrl(in, 40123, host, 322); };
  EXPECT_EQ(rewrite("DESCRIBE rtsp://bblp@127.0.0.1:40123/streaming/live/1 RTSP/1.0\r\nCSeq: 2\r\n\r\n"),
            QByteArray("DESCRIBE rtsps://bblp@192.168.1.50:322/streaming/live/1 RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
  EXPECT_EQ(rewrite("OPTIONS rtsp://127.0.0.1:40123/streaming/live/1 RTSP/1.0\r\n\r\n"),
            QByteArray("OPTIONS rtsps://192.168.1.50:322/streaming/live/1 RTSP/1.0\r\n\r\n"));
  // Bytes before the request line and the headers after it pass unchanged.
  EXPECT_EQ(rewrite("$\x00\x01junk\nPLAY rtsp://127.0.0.1:40123/s RTSP/1.0\r\nX: rtsp://127.0.0.1:40123\r\n"),
            QByteArray("$\x00\x01junk\nPLAY rtsps://192.168.1.50:322/s RTSP/1.0\r\nX: rtsp://127.0.0.1:40123\r\n"));
  for (const QByteArray& same :
       {QByteArray("OPTIONS rtsp://127.0.0.1:40124/s RTSP/1.0\r\n"), QByteArray("OPTIONS rtsp://127.0.0.1:401234/s RTSP/1.0\r\n"),
        QByteArray("no request line here"), QByteArray(" RTSP/1.0"), QByteArray("GET / HTTP/1.1\r\n")}) {
    EXPECT_EQ(rewrite(same), same) << same.toStdString();
  }
}

TEST(RtspProxy, StartTwiceGivesTheSamePort) {
  BambuRtspTlsProxy proxy(QStringLiteral("127.0.2.99"), 322);
  const int port = runTask(proxy.start());
  EXPECT_GT(port, 0);
  EXPECT_EQ(runTask(proxy.start()), port);
  runTask(proxy.stop());
}

TEST(FrameBroadcast, TellsFirstAndLastListenerAndDeliversToThoseListening) {
  int listens = 0, cancels = 0;
  FrameBroadcast broadcast([&] { ++listens; }, [&] { ++cancels; });
  auto a = broadcast.listen();
  auto b = broadcast.listen();
  EXPECT_EQ(listens, 1);
  QList<QByteArray> gotA, gotB;
  QObject::connect(a.get(), &FrameListener::frame, [&](const QByteArray& f) { gotA << f; });
  QObject::connect(b.get(), &FrameListener::frame, [&](const QByteArray& f) {
    gotB << f;
    b.reset();  // leaving from inside a delivery is fine
  });
  broadcast.add("1");
  broadcast.add("2");
  EXPECT_EQ(gotA, (QList<QByteArray>{"1", "2"}));
  EXPECT_EQ(gotB, QList<QByteArray>{"1"});
  EXPECT_EQ(cancels, 0);
  bool ended = false;
  QObject::connect(a.get(), &FrameListener::finished, [&] { ended = true; });
  a.reset();
  EXPECT_EQ(cancels, 1);
  auto c = broadcast.listen();
  EXPECT_EQ(listens, 2);
  QObject::connect(c.get(), &FrameListener::finished, [&] { ended = true; });
  broadcast.close();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(c->isEnded());
  EXPECT_TRUE(broadcast.listen()->isEnded());
  spin(10ms);
}
