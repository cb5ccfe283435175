# Run by cpack once the files of a package are staged, before it packs
# them: every file and folder takes the time SOURCE_DATE_EPOCH gives (the
# commit's, cmake/package-components.cmake), so that a zip made twice from
# one commit is the same bytes.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND DEFINED CPACK_TEMPORARY_INSTALL_DIRECTORY)
    file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
    list(SORT staged)
    if(staged)
        execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${staged} RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "cannot set the staged files' times to SOURCE_DATE_EPOCH")
        endif()
    endif()
endif()
