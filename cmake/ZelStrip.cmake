# CPack pre-build script: every DLL and program in the staging folder loses its debug sections,
# which move into <file>.debug; a debug link names that file in the stripped one. The .debug files
# leave the staging folder for <package>-symbols.zip, under the same folder names, so that
# unzipping it over the package puts each beside its binary.
file(GLOB_RECURSE binaries ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.dll ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.exe)
if(NOT binaries)
    message(FATAL_ERROR "ZelStrip: nothing to strip in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
set(symbols ${CPACK_TOPLEVEL_DIRECTORY}/symbols)
file(REMOVE_RECURSE ${symbols})
foreach(file ${binaries})
    get_filename_component(dir ${file} DIRECTORY)
    get_filename_component(name ${file} NAME)
    foreach(args "--only-keep-debug;${name};${name}.debug" "--strip-debug;--add-gnu-debuglink=${name}.debug;${name}")
        execute_process(COMMAND ${CPACK_ZEL_OBJCOPY} ${args} WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "ZelStrip: ${CPACK_ZEL_OBJCOPY} ${args} failed")
        endif()
    endforeach()
    file(RELATIVE_PATH rel ${CPACK_TEMPORARY_INSTALL_DIRECTORY} ${dir})
    file(MAKE_DIRECTORY ${symbols}/${CPACK_PACKAGE_FILE_NAME}/${rel})
    file(RENAME ${file}.debug ${symbols}/${CPACK_PACKAGE_FILE_NAME}/${rel}/${name}.debug)
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}-symbols.zip
                        --format=zip ${CPACK_PACKAGE_FILE_NAME}
                WORKING_DIRECTORY ${symbols} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ZelStrip: the symbols zip failed")
endif()
