#pragma once

class QNetworkAccessManager;

// The one HTTP client manager of the process. Each manager runs an HTTP thread of its
// own, so every HTTP user shares this one. Created on first use, owned by the
// application object.
QNetworkAccessManager& sharedNetworkAccess();
