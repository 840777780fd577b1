// The fake PrusaLink printer as a program of its own, for tests that need it inside a
// network namespace (discovery sweeps, the manager's address checks):
//
//   fake_prusalink --address 198.18.0.2 [--port 80] [--auth apikey|digest|basic|none]
//                  [--api-key K] [--user U] [--password P] [--realm R] [--algorithm MD5]
//                  [--no-qop] [--open-info] [--serial S] [--hostname H] [--printer-type T]
//                  [--state S]
//
// It prints "fake PrusaLink listening on <address>:<port>" when ready, then one line
// per request it receives, "request <method> <target> key=<yes|no> auth=<scheme|->",
// and runs until it is stopped.
#include <QCoreApplication>
#include <cstdio>

#include "support/fake_prusalink.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  fake_prusalink::Options options;
  QString serial, hostname, printerType, state;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    const auto next = [&]() -> QString {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "missing value after %s\n", qPrintable(a));
        std::exit(2);
      }
      return args[++i];
    };
    if (a == QLatin1String("--address")) {
      options.address = QHostAddress(next());
    } else if (a == QLatin1String("--port")) {
      options.port = static_cast<quint16>(next().toUInt());
    } else if (a == QLatin1String("--auth")) {
      const QString mode = next();
      options.auth = mode == QLatin1String("digest")  ? fake_prusalink::Auth::digest
                     : mode == QLatin1String("basic") ? fake_prusalink::Auth::basicOnly
                     : mode == QLatin1String("none")  ? fake_prusalink::Auth::none
                                                      : fake_prusalink::Auth::apiKey;
    } else if (a == QLatin1String("--api-key")) {
      options.apiKey = next().toUtf8();
    } else if (a == QLatin1String("--user")) {
      options.user = next().toUtf8();
    } else if (a == QLatin1String("--password")) {
      options.password = next().toUtf8();
    } else if (a == QLatin1String("--realm")) {
      options.realm = next().toUtf8();
    } else if (a == QLatin1String("--algorithm")) {
      options.algorithm = next().toUtf8();
    } else if (a == QLatin1String("--no-qop")) {
      options.qop = false;
    } else if (a == QLatin1String("--open-info")) {
      options.openInfo = true;
    } else if (a == QLatin1String("--serial")) {
      serial = next();
    } else if (a == QLatin1String("--hostname")) {
      hostname = next();
    } else if (a == QLatin1String("--printer-type")) {
      printerType = next();
    } else if (a == QLatin1String("--state")) {
      state = next();
    } else {
      std::fprintf(stderr, "unknown argument %s\n", qPrintable(a));
      return 2;
    }
  }
  try {
    fake_prusalink::FakePrusaLink printer(options);
    printer.onRequest = [](const fake_prusalink::Request& r) {
      const QByteArray scheme = r.authorizationScheme();
      std::printf("request %s %s key=%s auth=%s\n", r.method.constData(), r.target.constData(),
                  r.hasHeader("x-api-key") ? "yes" : "no", scheme.isEmpty() ? "-" : scheme.constData());
      std::fflush(stdout);
    };
    if (!serial.isNull()) printer.info["serial"] = serial.toStdString();
    if (!hostname.isNull()) printer.info["hostname"] = hostname.toStdString();
    if (!printerType.isNull()) printer.info["printer_type"] = printerType.toStdString();
    if (!state.isNull()) printer.state = state;
    std::printf("fake PrusaLink listening on %s:%u\n", qPrintable(options.address.toString()), options.port);
    std::fflush(stdout);
    return app.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
