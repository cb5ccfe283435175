# Read by cpack for each package it makes: which install components the
# package holds. The Debian package and the RPM package share the program
# and its manual page, and each has papers of its own.
#
# Every time in a package is the commit's, so that a package made twice
# from one commit is the same bytes: SOURCE_DATE_EPOCH, when the caller has
# not set it, is the time of the commit checked out.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND DEFINED CPACK_QUIPSCAN_SOURCE_DIR)
    execute_process(COMMAND git -C ${CPACK_QUIPSCAN_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE no_commit
                    ERROR_QUIET)
    if(NOT no_commit AND commit_time MATCHES "^[0-9]+$")
        set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
    endif()
endif()
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_QUIPSCAN_BINARY_DIR};quipscan;program;/"
                                     "${CPACK_QUIPSCAN_BINARY_DIR};quipscan;debian;/")
elseif(CPACK_GENERATOR STREQUAL "RPM")
    set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_QUIPSCAN_BINARY_DIR};quipscan;program;/"
                                     "${CPACK_QUIPSCAN_BINARY_DIR};quipscan;rpm;/")
endif()
