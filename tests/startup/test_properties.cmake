# The launcher tests run the real executable.
add_dependencies(${name} ventrix_bridge)
target_compile_definitions(${name} PRIVATE VENTRIX_EXECUTABLE="$<TARGET_FILE:ventrix_bridge>")
# ... and install it into a staging prefix.
target_compile_definitions(${name} PRIVATE VENTRIX_CMAKE="${CMAKE_COMMAND}")
