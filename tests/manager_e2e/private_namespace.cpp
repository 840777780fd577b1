#include "support/netns_lab.h"

// Before main and before any thread: the whole program lives in a network namespace of
// its own, so the real finders it runs broadcast and sweep only there.
__attribute__((constructor)) static void enterPrivateNetworkNamespace() { netns::enterPrivateNamespace(); }
