# Read by cpack before it makes a package. CPack makes a .deb without
# Depends, with no more than a warning, when dpkg-shlibdeps or file is
# missing; such a package installs on a bare system and then cannot start.
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(tool dpkg-shlibdeps file)
    find_program(brevano_${tool} ${tool})
    if(NOT brevano_${tool})
      message(FATAL_ERROR "${tool} is missing, and without it the package's Depends cannot be worked out. "
                          "Install the packages dpkg-dev and file (./run --deb does), then package again.")
    endif()
  endforeach()
endif()
