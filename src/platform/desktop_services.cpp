#include "platform/desktop_services.h"

namespace {

UrlOpener*& currentOpener() {
  static UrlOpener* opener = nullptr;
  return opener;
}

}  // namespace

UrlOpener& UrlOpener::current() {
  UrlOpener* opener = currentOpener();
  return opener ? *opener : native();
}

UrlOpener* UrlOpener::setCurrent(UrlOpener* opener) {
  UrlOpener* previous = currentOpener();
  currentOpener() = opener;
  return previous;
}
