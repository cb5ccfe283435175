# The program is built for another system: the end-to-end tests are built
# for this machine as a project of their own and run it under a launcher,
# Wine for quipscan.exe (in a fresh Wine prefix of the build's) or the
# toolchain's emulator (qemu-user) for another processor.
include(ExternalProject)
ExternalProject_Add(quipscan_host_tests
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/e2e
    BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/host
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Debug
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)

if(WIN32)
    find_program(WINE_PROGRAM wine REQUIRED)
    set(wine_prefix ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix)
    set(launcher_environment "WINEPREFIX=${wine_prefix}" "WINEDEBUG=-all")
    add_test(NAME Wine.FreshPrefix COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/wine_prefix.sh ${WINE_PROGRAM})
    set_tests_properties(Wine.FreshPrefix PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${launcher_environment}"
                                                     TIMEOUT 300)
    # The terminal test needs a pseudo-terminal, which Wine does not make a console of.
    set(left_out "EndToEnd.TerminalGetsEachRecordAtOnce")
    set(launcher ${WINE_PROGRAM})
    set(test_name EndToEnd.UnderWine)
else()
    list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
    find_program(EMULATOR_PROGRAM ${emulator} REQUIRED)
    set(launcher_environment "")
    set(left_out "")
    set(launcher ${EMULATOR_PROGRAM})
    set(test_name EndToEnd.UnderEmulation)
endif()

add_test(NAME ${test_name} COMMAND ${CMAKE_CURRENT_BINARY_DIR}/host/quipscan_e2e_tests --gtest_filter=-${left_out})
set_tests_properties(${test_name} PROPERTIES
    ENVIRONMENT "${launcher_environment};QUIPSCAN_PROGRAM=$<TARGET_FILE:quipscan>;QUIPSCAN_LAUNCHER=${launcher}"
    TIMEOUT 1800)
if(WIN32)
    set_tests_properties(${test_name} PROPERTIES FIXTURES_REQUIRED wine)
    # Standard input as a handle of Windows' own, shared and not: the
    # threads' file objects and the fallback to standard input's handle.
    add_executable(quipscan_handles_test windows/handles_test.cpp)
    add_test(NAME Wine.InputThroughHandlesOfItsOwn
             COMMAND ${WINE_PROGRAM} $<TARGET_FILE:quipscan_handles_test> $<TARGET_FILE:quipscan>
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(Wine.InputThroughHandlesOfItsOwn PROPERTIES FIXTURES_REQUIRED wine
                         ENVIRONMENT "${launcher_environment}" PASS_REGULAR_EXPRESSION "every case passed"
                         TIMEOUT 300)
endif()
