#include "main.h"

int main(int argc, char** argv) { return runBridgeApplication(argc, argv); }
