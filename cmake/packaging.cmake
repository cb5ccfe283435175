# What quipscan installs, and the packages made from it with CPack:
#   (cd build/release && cpack -G DEB)                          Debian package
#   (cd build/release && cpack -G RPM)                          RPM package
#   (cd build/windows && cpack -G ZIP)                          Windows zip
#   (cd build/dos && cpack -G ZIP)                              FreeDOS package
#   cmake --build build/release --target source_package         source tarball
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME quipscan)
set(CPACK_PACKAGE_VENDOR "the quipscan authors")
set(CPACK_PACKAGE_CONTACT "quipscan developers <quipscan@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "index maker for DOS cookie files")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# Read by cpack for each package: the components it holds, and the times.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package-components.cmake)
set(CPACK_QUIPSCAN_BINARY_DIR ${CMAKE_BINARY_DIR})
set(CPACK_QUIPSCAN_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-times.cmake)

if(QUIPSCAN_DOS)
    # A FreeDOS package, the zip DOS users install from: the package's
    # description in APPINFO, the program in BIN, its papers in DOC, every
    # name 8.3 in capitals and every text in CR LF.
    set(dos_papers ${CMAKE_CURRENT_BINARY_DIR}/papers)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS doc/QUIPSCAN.TXT doc/CHANGES.TXT LICENSE)
    function(write_dos_text source destination)
        file(READ ${source} text)
        string(REPLACE "\n" "\r\n" text "${text}")
        file(WRITE ${destination} "${text}")
    endfunction()
    file(READ doc/QUIPSCAN.TXT readme)
    string(REPLACE "@VERSION@" "${PROJECT_VERSION}" readme "${readme}")
    file(WRITE ${dos_papers}/README.IN "${readme}")
    write_dos_text(${dos_papers}/README.IN ${dos_papers}/README.TXT)
    write_dos_text(LICENSE ${dos_papers}/LICENSE.TXT)
    # The DOS user's history of QUIPSCAN.COM, in plain text.
    write_dos_text(doc/CHANGES.TXT ${dos_papers}/CHANGES.TXT)
    # The date of this version's entry in the changelog.
    file(STRINGS CHANGELOG.md release_line REGEX "^## ${PROJECT_VERSION} - ")
    if(NOT release_line MATCHES "^## [^ ]+ - ([0-9]+-[0-9]+-[0-9]+)( [0-9][0-9]:[0-9][0-9])?$")
        message(FATAL_ERROR "CHANGELOG.md has no dated entry for version ${PROJECT_VERSION}")
    endif()
    # The fields FreeDOS's package lists read. The project has no address
    # of its own, on the web or for mail: the fields that would hold one are
    # left out rather than filled with a made-up one.
    set(lsm "Begin3\n"
            "Title:          quipscan\n"
            "Version:        ${PROJECT_VERSION}\n"
            "Entered-date:   ${CMAKE_MATCH_1}\n"
            "Description:    Index maker for cookie files: writes the hash file of\n"
            "                byte offsets of the cookies, for cookie programs to seek.\n"
            "Summary:        Index maker for cookie files\n"
            "Keywords:       cookie, fortune, quotation, index, hash file\n"
            "Author:         ${CPACK_PACKAGE_VENDOR}\n"
            "Maintained-by:  ${CPACK_PACKAGE_VENDOR}\n"
            "Platforms:      DOS (80386 or later), FreeDOS, DOSBox\n"
            "Copying-policy: BSD 2-Clause\n"
            "End\n")
    string(REPLACE ";" "" lsm "${lsm}")
    file(WRITE ${dos_papers}/QUIPSCAN.IN "${lsm}")
    write_dos_text(${dos_papers}/QUIPSCAN.IN ${dos_papers}/QUIPSCAN.LSM)

    install(FILES ${dos_papers}/QUIPSCAN.LSM DESTINATION APPINFO)
    install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/QUIPSCAN.COM DESTINATION BIN)
    install(FILES ${dos_papers}/README.TXT ${dos_papers}/LICENSE.TXT ${dos_papers}/CHANGES.TXT DESTINATION DOC/QUIPSCAN)
    # The sources, as FreeDOS packages carry them: the files of the source
    # tarball, zipped, made anew at every build for the commit checked out.
    # A tree that is no git checkout (one unpacked from the tarball) has
    # no commit to make them of.
    execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} rev-parse --verify --quiet HEAD
                    RESULT_VARIABLE no_commit OUTPUT_QUIET ERROR_QUIET)
    if(no_commit)
        message(WARNING "${PROJECT_SOURCE_DIR} is not a git checkout: the FreeDOS package is made without its sources")
    else()
        add_custom_target(quipscan_sources ALL
            COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DTOP=quipscan-${PROJECT_VERSION} -DFORMAT=zip
                    -DOUTPUT=${dos_papers}/SOURCES.ZIP -P ${PROJECT_SOURCE_DIR}/cmake/source-archive.cmake
            BYPRODUCTS ${dos_papers}/SOURCES.ZIP VERBATIM)
        install(FILES ${dos_papers}/SOURCES.ZIP DESTINATION SOURCE/QUIPSCAN)
    endif()
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME QUIPSCAN)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
    set(CPACK_STRIP_FILES OFF)  # a flat .COM image has nothing to strip
    set(CPACK_ARCHIVE_FILE_EXTENSION ZIP)
elseif(WIN32)
    # The zip holds the program and its papers side by side, and the
    # notices of what the program is linked with statically: the MinGW-w64
    # runtime and winpthreads, and GCC's runtime libraries (libgcc and
    # libstdc++, under the GCC Runtime Library Exception), as the
    # toolchain's packages give them.
    set(QUIPSCAN_MINGW_NOTICES /usr/share/doc/mingw-w64-x86-64-dev/copyright /usr/share/doc/gcc-mingw-w64-base/copyright
        CACHE STRING "The licence notices of the MinGW-w64 runtime and of GCC's runtime libraries")
    set(notices ${CMAKE_CURRENT_BINARY_DIR}/NOTICES.txt)
    file(WRITE ${notices}
         "quipscan.exe is linked statically with the MinGW-w64 runtime, winpthreads and GCC's runtime\n"
         "libraries (libgcc, libstdc++). Their notices follow, as the toolchain's packages give them.\n")
    foreach(notice IN LISTS QUIPSCAN_MINGW_NOTICES)
        if(NOT EXISTS ${notice})
            message(FATAL_ERROR "${notice}: no such notice; set QUIPSCAN_MINGW_NOTICES to the toolchain's own")
        endif()
        file(READ ${notice} text)
        file(APPEND ${notices} "\n==== ${notice}\n\n${text}")
    endforeach()
    install(TARGETS quipscan RUNTIME DESTINATION .)
    install(FILES LICENSE README.md CHANGELOG.md ${notices} DESTINATION .)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME quipscan-${PROJECT_VERSION}-win64)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
    # The manual page's title line carries the version and its date, in
    # the source too: they must be this version's and its changelog date.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS doc/quipscan.1 LICENSE CHANGELOG.md)
    file(STRINGS CHANGELOG.md release_line REGEX "^## ${PROJECT_VERSION} - ")
    string(REGEX MATCH "[0-9]+-[0-9]+-[0-9]+" release_date "${release_line}")
    file(STRINGS doc/quipscan.1 title_line LIMIT_COUNT 1)
    if(NOT title_line STREQUAL ".TH QUIPSCAN 1 \"${release_date}\" \"quipscan ${PROJECT_VERSION}\" \"User Commands\"")
        message(FATAL_ERROR "doc/quipscan.1 does not start with .TH QUIPSCAN 1 \"${release_date}\" "
                            "\"quipscan ${PROJECT_VERSION}\" \"User Commands\", the version and its changelog date")
    endif()
    set(doc ${CMAKE_CURRENT_BINARY_DIR}/doc)
    configure_file(doc/quipscan.1 ${doc}/quipscan.1 COPYONLY)

    # The copyright file in Debian's machine-readable form: the licence's
    # text verbatim below its title and copyright line, each line indented
    # and each empty line " .". Read whole, not as a list, which would take
    # the licence's semicolons for separators.
    file(READ LICENSE licence_text)
    string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" licence_body "${licence_text}")
    if(licence_body STREQUAL licence_text)
        message(FATAL_ERROR "LICENSE does not start with a title and a copyright line, each followed by an empty line")
    endif()
    string(REGEX REPLACE "\n$" "" licence_body "${licence_body}")
    string(REPLACE "\n" "\n " licence_body " ${licence_body}")
    string(REGEX REPLACE "\n \n" "\n .\n" licence_body "${licence_body}")
    string(REGEX REPLACE "\n \n" "\n .\n" licence_body "${licence_body}")  # empty lines in a row
    set(licence_text "${licence_body}\n")
    file(WRITE ${doc}/copyright
         "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
         "Upstream-Name: quipscan\n"
         "\n"
         "Files: *\n"
         "Copyright: 2026 the quipscan authors\n"
         "License: BSD-2-clause\n"
         "${licence_text}")

    # The manual page and the changelog compressed as Debian wants them,
    # with no name or time stamp in the gzip header.
    find_program(GZIP_PROGRAM gzip REQUIRED)
    add_custom_command(OUTPUT ${doc}/quipscan.1.gz
        COMMAND ${GZIP_PROGRAM} -9nkf ${doc}/quipscan.1
        DEPENDS ${doc}/quipscan.1 VERBATIM)
    add_custom_command(OUTPUT ${doc}/changelog.gz
        COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUTPUT=${doc}/changelog
                "-DMAINTAINER=${CPACK_PACKAGE_CONTACT}" -P ${PROJECT_SOURCE_DIR}/cmake/package-changelog.cmake
        COMMAND ${GZIP_PROGRAM} -9nkf ${doc}/changelog
        DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/package-changelog.cmake VERBATIM)
    # The same history as the RPM spec's %changelog.
    add_custom_command(OUTPUT ${doc}/rpm-changelog
        COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUTPUT=${doc}/rpm-changelog
                "-DMAINTAINER=${CPACK_PACKAGE_CONTACT}" -DFORMAT=rpm -P ${PROJECT_SOURCE_DIR}/cmake/package-changelog.cmake
        DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/package-changelog.cmake VERBATIM)
    add_custom_target(quipscan_papers ALL DEPENDS ${doc}/quipscan.1.gz ${doc}/changelog.gz ${doc}/rpm-changelog)

    # The program and its manual page, which every package and an install
    # hold; the papers of a plain install (the licence, README and
    # changelog); and each package's own papers, which only it holds.
    install(TARGETS quipscan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
    install(FILES ${doc}/quipscan.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
    install(FILES LICENSE README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT papers)
    install(FILES ${doc}/copyright ${doc}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian
            EXCLUDE_FROM_ALL)
    # A static, position-independent program is a shared object to lintian,
    # which then asks for the dependencies a shared library must name: it
    # has none, as it loads no library at all.
    if(QUIPSCAN_LINKS_STATIC_PIE)
        install(FILES cmake/lintian-overrides RENAME quipscan DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
                COMPONENT debian EXCLUDE_FROM_ALL)
    endif()
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/quipscan COMPONENT rpm EXCLUDE_FROM_ALL)
    install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT rpm EXCLUDE_FROM_ALL)
    # Which components each package holds, chosen as cpack runs.

    # The RPM package, for Fedora, RHEL and openSUSE: rpm's own file name
    # (quipscan-VERSION-1.ARCH.rpm), the licence and papers as %license and
    # %doc, and no standard directory owned. A static program needs no
    # dynamic loader, which rpm would require for its GNU hash table, nor
    # build-id links into /usr/lib for debugging packages it has none of.
    set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
    set(CPACK_RPM_PACKAGE_RELEASE 1)
    set(CPACK_RPM_PACKAGE_LICENSE BSD-2-Clause)
    # Installed where the package says, not relocatable; a group of rpm's
    # own list rather than CPack's "unknown".
    set(CPACK_PACKAGE_RELOCATABLE OFF)
    set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
    set(CPACK_RPM_PACKAGE_GROUP Applications/Text)
    set(CPACK_RPM_PACKAGE_SUMMARY "Index maker for DOS cookie files")
    set(CPACK_RPM_CHANGELOG_FILE ${doc}/rpm-changelog)
    set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1 /usr/share/licenses)
    set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/quipscan/LICENSE"
                                "%doc /usr/share/doc/quipscan/README.md" "%doc /usr/share/doc/quipscan/CHANGELOG.md")
    # The build's time and host taken from SOURCE_DATE_EPOCH and a fixed
    # name, the files' times clamped to it: the same bytes twice.
    set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none\n%define packager ${CPACK_PACKAGE_CONTACT}\n"
                                   "%define use_source_date_epoch_as_buildtime 1\n"
                                   "%define clamp_mtime_to_source_date_epoch 1\n%define _buildhost reproducible")
    string(REPLACE ";" "" CPACK_RPM_SPEC_MORE_DEFINE "${CPACK_RPM_SPEC_MORE_DEFINE}")
    if(QUIPSCAN_LINKS_STATIC_PIE OR QUIPSCAN_LINKS_STATIC)
        string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "\n" [[%global __requires_exclude ^rtld\\\\(GNU_HASH\\\\)$]])
    endif()

    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # Below the summary, which comes first.
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "quipscan reads a cookie file of quotations separated by lines of two\n"
        "percent signs, in the DOS text convention, and writes its hash file:\n"
        "the byte offset of every cookie, so that a reader can seek straight to\n"
        "any one of them. It reads large files on every core.")
    string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
    set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
endif()

# The source tarball, quipscan-VERSION.tar.gz in the build folder:
#   cmake --build build/release --target source_package
add_custom_target(source_package
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DTOP=quipscan-${PROJECT_VERSION} -DFORMAT=tar.gz
            -DOUTPUT=${CMAKE_BINARY_DIR}/quipscan-${PROJECT_VERSION}.tar.gz
            -P ${PROJECT_SOURCE_DIR}/cmake/source-archive.cmake
    VERBATIM)
# CPack's own source package would take the working tree as it is: the
# configuration it reads says where the tarball is made instead.
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake)
include(CPack)
file(WRITE ${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake
     "message(FATAL_ERROR \"the source tarball is made with: cmake --build ${CMAKE_BINARY_DIR} --target source_package\")\n")
