# Release builds (the package's) carry no path of the machine that built them:
# __FILE__ and debug information name files relative to the sources or the
# build folder, so that builds of the same sources in different folders give
# the same bytes. Other builds keep full paths, for the debugger.
# GCC tries the last map given first: the build folder, which may lie inside
# the sources, comes after them.
add_compile_options("$<$<CONFIG:Release>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=;-ffile-prefix-map=${PROJECT_BINARY_DIR}/=>")
