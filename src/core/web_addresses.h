#pragma once

#include <QString>

// Web addresses the interface shows or opens. They are build settings, like the cloud
// server's address (see the top CMakeLists.txt).
namespace web {

// The cloud service's web site, where registered printers appear.
QString cloudWebsite();
// The web site's host name ("halcy.example"): the domain every text names.
QString cloudWebDomain();
// The maker's page of setup instructions for the cloud account.
QString setupInstructions();
// The bridge's setup guide.
QString setupGuide();

}  // namespace web
