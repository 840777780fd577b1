# The DNS reader is checked against ldns.
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
target_link_libraries(${name} PRIVATE PkgConfig::LDNS)
