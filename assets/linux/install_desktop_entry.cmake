# Writes the desktop entry with the installed executable's path in its Exec key.
set(exe "${CMAKE_INSTALL_PREFIX}/${VENTRIX_BINDIR}/ventrix_bridge")
set(arg "${exe}")
string(REPLACE "%" "%%" arg "${arg}")
# A path with characters the entry format reserves is quoted, with \ " ` $ escaped and
# then every backslash doubled (the key's own string escape).
if(exe MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" arg "${arg}")
  string(REPLACE "\"" "\\\"" arg "${arg}")
  string(REPLACE "`" "\\`" arg "${arg}")
  string(REPLACE "$" "\\$" arg "${arg}")
  set(arg "\"${arg}\"")
  string(REPLACE "\\" "\\\\" arg "${arg}")
endif()
set(VENTRIX_EXEC "${arg}")
# One staging folder per destination: a package and an install into a prefix may run
# side by side from one build.
string(MD5 stage_key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(stage "${VENTRIX_DESKTOP_STAGE_DIR}/${stage_key}/ventrix-bridge.desktop")
configure_file("${VENTRIX_DESKTOP_TEMPLATE}" "${stage}" @ONLY)
file(INSTALL "${stage}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${VENTRIX_DATADIR}/applications")
