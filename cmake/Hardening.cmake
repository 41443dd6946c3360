# The hardening Debian builds its own packages with (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all on Debian 12): position-independent
# executables, the strong stack protector, fortified libc calls where the
# compiler optimises, and relocations made read-only after they are all
# resolved at start (full RELRO). Set here rather than read from
# dpkg-buildflags so that a plain configure gets them too, with or without
# dpkg-dev. Sanitizer builds bring their own instrumentation, which
# _FORTIFY_SOURCE gets in the way of, and leave it out by default.
include(CheckPIESupported)

if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(brevano_hardening_default OFF)
else()
  set(brevano_hardening_default ON)
endif()
option(BREVANO_HARDENING "Build with Debian's hardening flags" ${brevano_hardening_default})

if(BREVANO_HARDENING)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # _FORTIFY_SOURCE needs optimisation; glibc warns and does nothing without it.
  # Undefined first, since some compilers define it of their own.
  set(brevano_optimised "$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>")
  add_compile_options("$<${brevano_optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
