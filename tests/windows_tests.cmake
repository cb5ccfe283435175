# quipscan.exe is built for Windows: the end-to-end tests are built for this
# machine as a project of their own and run the program under Wine, in a
# fresh Wine prefix of the build's.
find_program(WINE_PROGRAM wine REQUIRED)
include(ExternalProject)
ExternalProject_Add(quipscan_host_tests
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/e2e
    BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/host
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Debug
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)

set(wine_prefix ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix)
set(wine_environment "WINEPREFIX=${wine_prefix}" "WINEDEBUG=-all")
add_test(NAME Wine.FreshPrefix COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/wine_prefix.sh ${WINE_PROGRAM})
set_tests_properties(Wine.FreshPrefix PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${wine_environment}" TIMEOUT 300)

# The terminal test needs a pseudo-terminal, which Wine does not make a console of.
set(left_out "EndToEnd.TerminalGetsEachRecordAtOnce")
add_test(NAME EndToEnd.UnderWine
    COMMAND ${CMAKE_CURRENT_BINARY_DIR}/host/quipscan_e2e_tests --gtest_filter=-${left_out})
set_tests_properties(EndToEnd.UnderWine PROPERTIES
    FIXTURES_REQUIRED wine
    ENVIRONMENT "${wine_environment};QUIPSCAN_PROGRAM=$<TARGET_FILE:quipscan>;QUIPSCAN_LAUNCHER=${WINE_PROGRAM}"
    TIMEOUT 900)
