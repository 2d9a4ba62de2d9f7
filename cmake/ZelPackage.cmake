# The licence in every installed package, and on the Windows lanes the distribution:
#   cmake --build --preset win32 --target package   (or win64)
# makes build/<lane>/ZelIOSystem-<version>-<lane>.zip with the modules, the programs, the C++ and
# C headers, the type library, the docs, the sample cell, the licence and register.cmd /
# unregister.cmd. Its DLLs and programs are stripped of debug sections; the debug information of
# each stays beside it in <file>.debug, linked by name so debuggers find it. Every DLL and program
# carries a VERSIONINFO resource.
include(GNUInstallDirs)

if(NOT WIN32)
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
    return()
endif()

install(FILES LICENSE README.md DESTINATION .)
install(DIRECTORY docs/ DESTINATION doc)

# zel_version_resource(target description): the VERSIONINFO of the target's file.
function(zel_version_resource target description)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        set(ZEL_VERSION_FILETYPE VFT_APP)
        set(ZEL_VERSION_FILE ${target}.exe)
    else()
        set(ZEL_VERSION_FILETYPE VFT_DLL)
        set(ZEL_VERSION_FILE ${target}.dll)
    endif()
    set(ZEL_VERSION_NAME ${target})
    set(ZEL_VERSION_DESCRIPTION "${description}")
    set(rc ${CMAKE_BINARY_DIR}/version/${target}.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/ZelVersion.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
endfunction()

set(zel_described
    ZelIOSystem "ZelIOSystem IO system server (${ZEL_LANE})"
    ZelConnection "ZelIOSystem connection component (${ZEL_LANE})"
    zelio "ZelIOSystem command-line tool (${ZEL_LANE})"
    zelio-sim "ZelIOSystem virtual controller (${ZEL_LANE})")
while(zel_described)
    list(POP_FRONT zel_described target description)
    if(TARGET ${target})
        zel_version_resource(${target} "${description}")
    endif()
endwhile()

# The C header and identifiers widl writes, and the type library as a file of its own.
install(FILES ${ZEL_IOSYSTEM_IDL_DIR}/ZelIOSystem_h.h ${ZEL_IOSYSTEM_IDL_DIR}/ZelIOSystem_i.c
              ${ZEL_IOSYSTEM_IDL_DIR}/ZelIOSystemExt_h.h ${ZEL_IOSYSTEM_IDL_DIR}/ZelIOSystemExt_i.c
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelio)
install(FILES ${ZEL_IOSYSTEM_IDL_DIR}/ZelIOSystem.tlb DESTINATION ${CMAKE_INSTALL_BINDIR})

# register.cmd and unregister.cmd: each lane's regsvr32, per machine or with "user" per user.
# The 32-bit modules take the 32-bit regsvr32 (SysWOW64 on 64-bit Windows); the 64-bit ones the
# native one, also when a 32-bit cmd.exe runs the script (Sysnative).
if(ZEL_LANE STREQUAL "win32")
    set(ZEL_CMD_REGSVR32 "if exist \"%SystemRoot%\\SysWOW64\\regsvr32.exe\" set \"regsvr32=%SystemRoot%\\SysWOW64\\regsvr32.exe\"")
else()
    set(ZEL_CMD_REGSVR32 "if exist \"%SystemRoot%\\Sysnative\\regsvr32.exe\" set \"regsvr32=%SystemRoot%\\Sysnative\\regsvr32.exe\"")
endif()
foreach(action register unregister)
    set(ZEL_CMD_NAME ${action}.cmd)
    if(action STREQUAL "register")
        set(ZEL_CMD_SWITCH "")
        set(ZEL_CMD_MODULES "ZelConnection.dll ZelIOSystem.dll")
        set(ZEL_CMD_DONE "ZelIOSystem registered.")
    else()
        set(ZEL_CMD_SWITCH "/u")
        set(ZEL_CMD_MODULES "ZelIOSystem.dll ZelConnection.dll")
        set(ZEL_CMD_DONE "ZelIOSystem unregistered.")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/register.cmd.in ${CMAKE_BINARY_DIR}/package/${action}.cmd @ONLY
                   NEWLINE_STYLE CRLF)
    install(PROGRAMS ${CMAKE_BINARY_DIR}/package/${action}.cmd DESTINATION .)
endforeach()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ZelIOSystem)
set(CPACK_PACKAGE_VENDOR "The ZelIOSystem authors")
set(CPACK_PACKAGE_FILE_NAME ZelIOSystem-${PROJECT_VERSION}-${ZEL_LANE})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Stripped in the staging folder, after installing and before zipping: the installed package of
# `cmake --install` keeps its debug sections.
set(CPACK_ZEL_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/ZelStrip.cmake)
include(CPack)
