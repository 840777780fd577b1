#include "printers/prusa/http_digest.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace http_digest {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return false;
  return !QByteArray("()<>@,;:\\\"/[]?={}").contains(c);
}

QCryptographicHash::Algorithm hashOf(const QByteArray& algorithm) {
  const QByteArray a = algorithm.toUpper();
  return a.startsWith("SHA-256") ? QCryptographicHash::Sha256 : QCryptographicHash::Md5;
}

QByteArray hexHash(QCryptographicHash::Algorithm hash, const QByteArray& data) {
  return QCryptographicHash::hash(data, hash).toHex();
}

// Quotes a value for a header parameter.
QByteArray quoted(const QByteArray& value) {
  QByteArray out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

QList<Challenge> parseChallenges(const QByteArray& header) {
  QList<Challenge> out;
  qsizetype i = 0;
  const qsizetype n = header.size();
  while (i < n) {
    while (i < n && (isSpace(header[i]) || header[i] == ',')) ++i;
    const qsizetype start = i;
    while (i < n && isTokenChar(header[i])) ++i;
    const QByteArray token = header.mid(start, i - start);
    if (token.isEmpty()) {
      ++i;  // a stray character: skip it rather than loop
      continue;
    }
    qsizetype j = i;
    while (j < n && isSpace(header[j])) ++j;
    if (j < n && header[j] == '=' && !out.isEmpty()) {
      // A parameter of the current challenge.
      i = j + 1;
      while (i < n && isSpace(header[i])) ++i;
      QByteArray value;
      if (i < n && header[i] == '"') {
        ++i;
        while (i < n && header[i] != '"') {
          if (header[i] == '\\' && i + 1 < n) ++i;
          value += header[i++];
        }
        ++i;  // closing quote
      } else {
        const qsizetype vs = i;
        while (i < n && header[i] != ',' && !isSpace(header[i])) ++i;
        value = header.mid(vs, i - vs);
      }
      out.last().params.insert(token.toLower(), value);
    } else {
      out.append(Challenge{token, {}});
    }
  }
  return out;
}

bool supportsAlgorithm(const QByteArray& algorithm) {
  const QByteArray a = algorithm.toUpper();
  return a.isEmpty() || a == "MD5" || a == "MD5-SESS" || a == "SHA-256" || a == "SHA-256-SESS";
}

QByteArray response(const QByteArray& algorithm, const QByteArray& username, const QByteArray& realm,
                    const QByteArray& password, const QByteArray& nonce, const QByteArray& nc,
                    const QByteArray& cnonce, const QByteArray& qop, const QByteArray& method,
                    const QByteArray& uri) {
  const auto hash = hashOf(algorithm);
  QByteArray ha1 = hexHash(hash, username + ':' + realm + ':' + password);
  if (algorithm.toUpper().endsWith("-SESS")) ha1 = hexHash(hash, ha1 + ':' + nonce + ':' + cnonce);
  const QByteArray ha2 = hexHash(hash, method + ':' + uri);
  if (qop.isEmpty()) return hexHash(hash, ha1 + ':' + nonce + ':' + ha2);
  return hexHash(hash, ha1 + ':' + nonce + ':' + nc + ':' + cnonce + ':' + qop + ':' + ha2);
}

bool Session::accept(const QList<Challenge>& challenges) {
  const Challenge* best = nullptr;
  for (const Challenge& c : challenges) {
    if (!c.isDigest() || !supportsAlgorithm(c.param("algorithm")) || c.param("nonce").isEmpty()) continue;
    const QByteArray qop = c.param("qop");
    bool auth = qop.isEmpty();
    for (const QByteArray& q : qop.split(',')) auth = auth || q.trimmed().toLower() == "auth";
    if (!auth) continue;
    const bool sha = c.param("algorithm").toUpper().startsWith("SHA-256");
    if (!best || (sha && !best->param("algorithm").toUpper().startsWith("SHA-256"))) best = &c;
  }
  if (!best) return false;
  if (best->param("nonce") != _nonce) _nc = 0;
  _challenge = *best;
  _nonce = best->param("nonce");
  _algorithm = best->param("algorithm");
  _qopAuth = !best->param("qop").isEmpty();
  _stale = best->param("stale").toLower() == "true";
  return true;
}

QByteArray Session::authorization(const QByteArray& method, const QByteArray& uri, const QByteArray& username,
                                  const QByteArray& password) {
  const QByteArray realm = _challenge->param("realm");
  const QByteArray nc = QByteArray::number(++_nc, 16).rightJustified(8, '0');
  QByteArray cnonce = _fixedCnonce;
  if (cnonce.isEmpty()) {
    const quint64 a = QRandomGenerator::system()->generate64();
    const quint64 b = QRandomGenerator::system()->generate64();
    cnonce = (QByteArray::number(a, 16) + QByteArray::number(b, 16));
  }
  const QByteArray qop = _qopAuth ? QByteArray("auth") : QByteArray();
  QByteArray header = "Digest username=" + quoted(username) + ", realm=" + quoted(realm) +
                      ", nonce=" + quoted(_nonce) + ", uri=" + quoted(uri);
  if (!_algorithm.isEmpty()) header += ", algorithm=" + _algorithm;
  header += ", response=" +
            quoted(response(_algorithm, username, realm, password, _nonce, nc, cnonce, qop, method, uri));
  if (_challenge->params.contains("opaque")) header += ", opaque=" + quoted(_challenge->param("opaque"));
  if (_qopAuth) header += ", qop=auth, nc=" + nc + ", cnonce=" + quoted(cnonce);
  return header;
}

}  // namespace http_digest
