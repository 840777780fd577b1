# The keyring test asks the session bus whether a Secret Service answers at all.
find_package(Qt6 REQUIRED COMPONENTS DBus)
target_link_libraries(${name} PRIVATE Qt6::DBus)
