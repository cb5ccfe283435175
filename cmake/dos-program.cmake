# A DOS .COM program from an executable target: linked by cmake/dos-com.ld
# into one segment at offset 100h, then copied out as the flat image DOS
# loads, under the name given.
function(quipscan_dos_program target file_name)
    set(script ${PROJECT_SOURCE_DIR}/cmake/dos-com.ld)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/start_dos.cpp
                                     ${PROJECT_SOURCE_DIR}/platform/runtime_dos.cpp)
    target_link_options(${target} PRIVATE -T${script} -Wl,-Map=$<TARGET_FILE:${target}>.map)
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${script})
    add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${file_name}
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}> ${CMAKE_CURRENT_BINARY_DIR}/${file_name}
        DEPENDS ${target} VERBATIM)
    add_custom_target(${target}_com ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${file_name})
endfunction()
