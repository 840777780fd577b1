#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <optional>

// HTTP Digest authentication (RFC 7616) done by hand: Qt's automatic path cannot tell
// Digest from Basic and would send a password in clear to a Basic challenge.
namespace http_digest {

// One challenge of a WWW-Authenticate header: the scheme (as sent) and its
// parameters (names lower-cased, quoted values unquoted).
struct Challenge {
  QByteArray scheme;
  QMap<QByteArray, QByteArray> params;

  bool isDigest() const { return scheme.compare("digest", Qt::CaseInsensitive) == 0; }
  QByteArray param(const char* name) const { return params.value(QByteArray(name)); }
};

// Every challenge of a WWW-Authenticate value; several headers joined by ", " also
// parse ("Basic realm=\"a\", Digest realm=\"b\", nonce=\"n\"").
QList<Challenge> parseChallenges(const QByteArray& header);

// The request-digest of one request. `algorithm` is "MD5", "MD5-sess", "SHA-256" or
// "SHA-256-sess" (any case); `qop` is "auth" or empty (the RFC 2069 form).
QByteArray response(const QByteArray& algorithm, const QByteArray& username, const QByteArray& realm,
                    const QByteArray& password, const QByteArray& nonce, const QByteArray& nc,
                    const QByteArray& cnonce, const QByteArray& qop, const QByteArray& method,
                    const QByteArray& uri);

// Whether we can answer this algorithm (an absent one means MD5).
bool supportsAlgorithm(const QByteArray& algorithm);

// The Digest state of one client: the last usable challenge and its nonce count.
class Session {
 public:
  // Takes the best Digest challenge of a 401's header (SHA-256 before MD5); false when
  // none can be answered (no Digest, unknown algorithm, only qop "auth-int").
  bool accept(const QList<Challenge>& challenges);
  bool ready() const { return _challenge.has_value(); }
  void reset() {
    _challenge.reset();
    _nonce.clear();
    _nc = 0;
  }
  const QByteArray& nonce() const { return _nonce; }
  // The accepted challenge said the last nonce had merely expired ("stale=true").
  bool stale() const { return _stale; }

  // The Authorization value for one request; counts the nonce use.
  QByteArray authorization(const QByteArray& method, const QByteArray& uri, const QByteArray& username,
                           const QByteArray& password);

  // Fixed client nonce for tests; random otherwise.
  void setClientNonceForTest(QByteArray cnonce) { _fixedCnonce = std::move(cnonce); }

 private:
  std::optional<Challenge> _challenge;
  QByteArray _nonce;
  QByteArray _algorithm;
  bool _qopAuth = false;
  bool _stale = false;
  quint32 _nc = 0;
  QByteArray _fixedCnonce;
};

}  // namespace http_digest
