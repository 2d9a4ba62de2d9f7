# CPack pre-build script, after ZelStrip (a signature covers the stripped image): signs every DLL
# and program in the staging folder when a certificate is given.
include(${CMAKE_CURRENT_LIST_DIR}/ZelSign.cmake)
if(ZEL_SIGNING)
    file(GLOB_RECURSE binaries ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.dll ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.exe)
    foreach(file ${binaries})
        zel_sign(${file})
    endforeach()
endif()
