#include "platform/local_network.h"

bool looksLikeLocalNetworkDenied(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const SocketError& socketError) {
    if (socketError.osErrorCode() == localNetworkDeniedErrno) return true;
    return QString::fromUtf8(socketError.what()).contains(QLatin1String("errno = 65"));
  } catch (const std::exception& other) {
    return QString::fromUtf8(other.what()).contains(QLatin1String("errno = 65"));
  } catch (...) {
  }
  return false;
}
