// The printer simulator of the Bambu link tests, built into this program as well.
#include "printers/bambu/link/bambu_printer_simulator.cpp"
