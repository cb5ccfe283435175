# Zips the files of the source tarball, as the source package's ignore list
# leaves them, under TOP/:
#   cmake -DSOURCE=dir -DSTAGE=dir -DTOP=name -DOUTPUT=file.zip -P source-zip.cmake
# The same files as quipscan-VERSION.tar.gz: no build, no version control.
cmake_minimum_required(VERSION 3.25)  # GLOB_RECURSE follows no symbolic link
# The build folder, which may hold a whole Wine prefix, is not even listed.
file(GLOB top RELATIVE ${SOURCE} ${SOURCE}/* ${SOURCE}/.*)
set(files "")
foreach(entry IN LISTS top)
    if(entry STREQUAL "build" OR entry STREQUAL ".git")
        continue()
    endif()
    if(IS_DIRECTORY ${SOURCE}/${entry})
        file(GLOB_RECURSE below RELATIVE ${SOURCE} ${SOURCE}/${entry}/*)
        list(APPEND files ${below})
    else()
        list(APPEND files ${entry})
    endif()
endforeach()
set(kept "")
foreach(file IN LISTS files)
    if(NOT "/${file}" MATCHES "/build/|/\\.git/|/\\.git$|/fuzz-.*\\.log$|/crash-|/leak-|/timeout-|/oom-")
        list(APPEND kept ${file})
    endif()
endforeach()
file(REMOVE_RECURSE ${STAGE})
foreach(file IN LISTS kept)
    get_filename_component(folder ${file} DIRECTORY)
    file(COPY ${SOURCE}/${file} DESTINATION ${STAGE}/${TOP}/${folder})
endforeach()
file(REMOVE ${OUTPUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUTPUT} --format=zip ${TOP} WORKING_DIRECTORY ${STAGE}
                RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "cannot zip the sources into ${OUTPUT}")
endif()
