# The Bambu printer simulator of the Bambu link tests.
target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/printers/bambu/link/bambu_printer_simulator.cpp)
