#pragma once

namespace testing_support {

// Makes the real LAN finders refuse (failing the test) unless the calling
// thread is in a network namespace a test made. Every test program installs it.
void guardRealDiscovery();

}  // namespace testing_support
