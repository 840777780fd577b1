#include "platform/main_event_dispatcher.h"

// Qt's Core Foundation dispatcher waits on one run loop and wakes only for what is
// ready; it stays.
namespace MainEventDispatcher {

void install() {}
void attachWindowSystem() {}
bool installed() { return false; }

}  // namespace MainEventDispatcher
