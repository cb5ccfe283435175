# Read by cpack for each package it makes: which install components the
# package holds. The Debian package and the RPM package share the program
# and its manual page, and each has papers of its own.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_QUIPSCAN_BINARY_DIR};quipscan;program;/"
                                     "${CPACK_QUIPSCAN_BINARY_DIR};quipscan;debian;/")
elseif(CPACK_GENERATOR STREQUAL "RPM")
    set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_QUIPSCAN_BINARY_DIR};quipscan;program;/"
                                     "${CPACK_QUIPSCAN_BINARY_DIR};quipscan;rpm;/")
endif()
