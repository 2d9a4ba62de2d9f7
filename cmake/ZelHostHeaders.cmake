# Header-only libraries from Debian's packages, for both lanes. The cross compiler must never see
# the build machine's /usr/include as a whole, so on win32 only the named folders are exposed,
# through links in the build tree.
function(zel_use_host_headers target)
    if(NOT WIN32)
        return()
    endif()
    set(dir ${CMAKE_BINARY_DIR}/host-headers)
    foreach(name ${ARGN})
        if(NOT EXISTS ${dir}/${name})
            file(MAKE_DIRECTORY ${dir})
            file(CREATE_LINK /usr/include/${name} ${dir}/${name} SYMBOLIC)
        endif()
    endforeach()
    target_include_directories(${target} SYSTEM PRIVATE ${dir})
endfunction()
