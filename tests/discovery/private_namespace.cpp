#include "support/netns_lab.h"

// Before main and before any thread: the whole discovery test program lives in a
// network namespace of its own, so nothing it sends can reach a real network.
__attribute__((constructor)) static void enterPrivateNetworkNamespace() { netns::enterPrivateNamespace(); }
