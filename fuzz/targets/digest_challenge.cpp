// WWW-Authenticate values from a printer's 401, as the PrusaLink Digest client takes
// them: the challenges read, the best one accepted, and the Authorization value made.
// Whatever the printer sends, that value is one header line, never carries the
// password, and answers only a Digest challenge.
#include <algorithm>

#include "printers/prusa/http_digest.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  // A header value as Qt hands it over: never a line break or a NUL in it.
  QByteArray header = fuzz::bytes(data, size);
  header.replace('\r', ' ').replace('\n', ' ').replace('\0', ' ');
  const QList<http_digest::Challenge> challenges = http_digest::parseChallenges(header);
  fuzz::require(challenges.size() <= header.size() + 1);
  for (const http_digest::Challenge& challenge : challenges) {
    fuzz::require(challenge.scheme.size() <= header.size());
    for (auto it = challenge.params.cbegin(); it != challenge.params.cend(); ++it) {
      fuzz::require(it.key() == it.key().toLower() && it.value().size() <= header.size());
    }
  }
  http_digest::Session session;
  session.setClientNonceForTest("0a4f113b");
  if (!session.accept(challenges)) return 0;
  fuzz::require(std::any_of(challenges.begin(), challenges.end(), [](const auto& c) { return c.isDigest(); }));
  const QByteArray password = "pr1v@te-Secret";
  for (int use = 0; use < 2; ++use) {
    const QByteArray value = session.authorization("GET", "/api/v1/status", "maker", password);
    fuzz::require(value.startsWith("Digest username=\"maker\", realm=\""));
    fuzz::require(!value.contains('\r') && !value.contains('\n') && !value.contains('\0'));
    fuzz::require(!value.contains(password));
    fuzz::require(value.size() <= 1024 + 2 * header.size());
  }
  return 0;
}
