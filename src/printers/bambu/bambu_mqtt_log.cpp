#include "printers/bambu/bambu_mqtt_log.h"

#include <QSslConfiguration>
#include <QSslSocket>

bool acceptBambuSelfSignedCert(const QSslCertificate&, const QList<QSslError>&) { return true; }

void configureBambuTls(MqttClient::Options& session) {
  session.useTls = true;
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates({});
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  session.tlsConfiguration = tls;
  session.certificateDecision = &acceptBambuSelfSignedCert;
}

void wireBambuMqttCallbacks(MqttClient& session, BambuMqttLogger&) {
  configureBambuTls(session.options());
  session.options().timings.keepAlive = MqttClient::Timings{}.keepAlive;
}
