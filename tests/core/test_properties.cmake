# The version test runs the build's own reader of the package description.
target_compile_definitions(${name} PRIVATE VENTRIX_CMAKE="${CMAKE_COMMAND}")
