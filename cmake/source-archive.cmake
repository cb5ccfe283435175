# The sources as a commit holds them: the tracked files of the checkout's
# commit under TOP/, whatever the checkout's path and whatever else lies in
# it, each with the commit's time, so that one commit gives the same bytes
# every time:
#   cmake -DSOURCE=dir -DTOP=name -DFORMAT=tar.gz|zip -DOUTPUT=file -P source-archive.cmake
cmake_minimum_required(VERSION 3.25)
find_program(GIT_PROGRAM git REQUIRED)
execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE} rev-parse --verify --quiet HEAD
                RESULT_VARIABLE no_commit OUTPUT_QUIET)
if(no_commit)
    message(FATAL_ERROR "${SOURCE} is not a git checkout with a commit: the source archive is made of one")
endif()
file(REMOVE ${OUTPUT})
if(FORMAT STREQUAL "zip")
    execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE} archive --format=zip --prefix=${TOP}/ -o ${OUTPUT} HEAD
                    RESULTS_VARIABLE results)
elseif(FORMAT STREQUAL "tar.gz")
    # gzip with no name or time of its own in the header.
    find_program(GZIP_PROGRAM gzip REQUIRED)
    execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE} archive --format=tar --prefix=${TOP}/ HEAD
                    COMMAND ${GZIP_PROGRAM} -9n
                    OUTPUT_FILE ${OUTPUT} RESULTS_VARIABLE results)
else()
    message(FATAL_ERROR "FORMAT is tar.gz or zip")
endif()
foreach(result IN LISTS results)
    if(NOT result EQUAL 0)
        file(REMOVE ${OUTPUT})
        message(FATAL_ERROR "cannot archive the sources of ${SOURCE} into ${OUTPUT}")
    endif()
endforeach()
