#include <QCoreApplication>
#include <QPointer>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformintegration.h>

#include "platform/linux/epoll_event_dispatcher.h"
#include "platform/main_event_dispatcher.h"

namespace {

QPointer<EpollEventDispatcher>& mainDispatcher() {
  static QPointer<EpollEventDispatcher> dispatcher;
  return dispatcher;
}

}  // namespace

namespace MainEventDispatcher {

void install() {
  if (QCoreApplication::instance() || mainDispatcher()) return;
  // Created first: making a QObject is what tells Qt which thread is the main one.
  auto* dispatcher = new EpollEventDispatcher;
  mainDispatcher() = dispatcher;
  QCoreApplication::setEventDispatcher(dispatcher);
}

void attachWindowSystem() {
  EpollEventDispatcher* dispatcher = mainDispatcher();
  if (!dispatcher || QCoreApplication::eventDispatcher() != dispatcher) return;
  // The platform plugin would have made its own dispatcher for the main thread; made
  // now, it brings its window-system and display sources along, and they run from ours.
  if (QPlatformIntegration* integration = QGuiApplicationPrivate::platformIntegration()) {
    dispatcher->adoptCompanion(integration->createEventDispatcher());
  }
}

bool installed() {
  EpollEventDispatcher* dispatcher = mainDispatcher();
  return dispatcher && QCoreApplication::eventDispatcher() == dispatcher;
}

}  // namespace MainEventDispatcher
