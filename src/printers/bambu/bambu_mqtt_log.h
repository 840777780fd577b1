#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslError>

#include "printers/mqtt_client.h"

// Stands for the session's connection notifications, which stay silent: the link
// and the probe report their own state.
class BambuMqttLogger {};

// Bambu printers present self-signed certificates with no common root, so the LAN
// link accepts whatever the printer presents (that is what the printer speaks).
bool acceptBambuSelfSignedCert(const QSslCertificate& peer, const QList<QSslError>& errors);

// TLS on, no trusted certificates, every certificate accepted.
void configureBambuTls(MqttClient::Options& session);

// TLS as above and the 30 s keep-alive. Our client never reconnects by itself and its
// notifications reach only those who listen, so nothing else needs wiring.
void wireBambuMqttCallbacks(MqttClient& session, BambuMqttLogger& logger);
