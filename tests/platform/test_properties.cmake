# The event dispatcher's tests put GLib sources on the default main context.
target_link_libraries(${name} PRIVATE PkgConfig::GLIB)
