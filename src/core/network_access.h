#pragma once

#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

// The one HTTP client manager of the process. Each manager runs an HTTP thread of its
// own, so every HTTP user shares this one. Created on first use, owned by the
// application object.
QNetworkAccessManager& sharedNetworkAccess();

// Frees the shared manager while the application object still exists. Freed later, as
// one of the application's children, its HTTP thread may still deliver an event after
// the application is gone, which crashes the process on its way out. Runs by itself
// when the event loop quits; programs that never run it call this before they end.
void releaseSharedNetworkAccess();

// The HTTP status of an answered request; none before the head arrived or when there
// was no answer (an error status still counts as an answer).
std::optional<int> httpStatusOf(const QNetworkReply* reply);

// Stops a reply that is still under way. What the HTTP thread already reported for it
// is delivered first (the reply's own queued events, so its `finished` may run inside
// this call); a reply that ended that way is not aborted, as a second error would make
// Qt warn. Freeing the reply stops what is left.
void abortReply(QNetworkReply* reply);
