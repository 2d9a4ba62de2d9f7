# The licence in every installed package, and on the Windows lanes the distribution:
#   cmake --build --preset win32 --target package   (or win64)
# makes in build/<lane>/
#   ZelIOSystem-<version>-<lane>.zip          the modules, the programs, both type libraries, the
#                                             headers, the examples, the docs, the sample cell, the
#                                             licence, a Windows README, register.cmd/unregister.cmd
#   ZelIOSystem-<version>-<lane>-symbols.zip  bin/<file>.debug for each DLL and program
#   ZelIOSystem-<version>-<lane>.msi          the per-machine installer (packaging/zel_msi.py)
# The binaries are stripped of their debug sections, which move into <file>.debug, linked by name so
# that debuggers find it beside the binary. Every DLL and program carries a VERSIONINFO resource.
# With a code-signing certificate (ZEL_SIGN_CERT and ZEL_SIGN_KEY, as cache variables or in the
# environment of the packaging run; a key's password in the file ZEL_SIGN_PASSWORD_FILE names)
# every DLL, program and the MSI are signed with osslsigncode.
include(GNUInstallDirs)

if(NOT WIN32)
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
    install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR})
    return()
endif()

install(FILES LICENSE DESTINATION .)
set(ZEL_VERSION ${PROJECT_VERSION})
if(ZEL_LANE STREQUAL "win64")
    set(ZEL_BITS 64)
else()
    set(ZEL_BITS 32)
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/WindowsREADME.md ${CMAKE_BINARY_DIR}/package/README.md @ONLY
               NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/package/README.md DESTINATION .)
install(DIRECTORY docs/ DESTINATION doc)
install(DIRECTORY examples/ DESTINATION examples)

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

# Both type libraries as files of their own, for tools that import one (the automation library is
# the one .NET, VBA and Python want); resources 1 and 2 of ZelIOSystem.dll.
set(zel_typelibs "ZelIOSystem.dll=${ZEL_IOSYSTEM_IDL_DIR}/ZelIOSystem.tlb"
                 "ZelIOSystem.dll/2=${ZEL_IOSYSTEM_IDL_DIR}/ZelIOSystemExt.tlb")
install(FILES ${ZEL_IOSYSTEM_IDL_DIR}/ZelIOSystem.tlb DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZEL_IOSYSTEM_IDL_DIR}/ZelIOSystemExt.tlb DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME ZelIOSystemAutomation.tlb)

# register.cmd and unregister.cmd: each lane's regsvr32, per machine or with "user" per user.
# The 32-bit modules take the 32-bit regsvr32 (SysWOW64 on 64-bit Windows); the 64-bit ones the
# native one, also when a 32-bit cmd.exe runs the script (Sysnative).
if(ZEL_LANE STREQUAL "win32")
    set(ZEL_CMD_REGSVR32 "if exist \"%SystemRoot%\\SysWOW64\\regsvr32.exe\" set \"regsvr32=%SystemRoot%\\SysWOW64\\regsvr32.exe\"")
else()
    set(ZEL_CMD_REGSVR32 "if exist \"%SystemRoot%\\Sysnative\\regsvr32.exe\" set \"regsvr32=%SystemRoot%\\Sysnative\\regsvr32.exe\"")
endif()
foreach(action register unregister)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${action}.cmd.in ${CMAKE_BINARY_DIR}/package/${action}.cmd @ONLY
                   NEWLINE_STYLE CRLF)
    install(PROGRAMS ${CMAKE_BINARY_DIR}/package/${action}.cmd DESTINATION .)
endforeach()

# The installer's registry rows come from the modules' registry scripts and the type libraries.
set(zel_registry_scripts "")
foreach(module ZelIOSystem ZelConnection)
    get_target_property(scripts ${module} ZEL_REGISTRY_SCRIPTS)
    foreach(script ${scripts})
        list(APPEND zel_registry_scripts "${module}.dll=${script}")
    endforeach()
endforeach()

set(ZEL_SIGN_CERT "" CACHE FILEPATH "Code-signing certificate (PEM or DER) for the package; empty: unsigned")
set(ZEL_SIGN_KEY "" CACHE FILEPATH "The certificate's private key (PEM or DER), never kept in the repository")
find_program(ZEL_OSSLSIGNCODE osslsigncode)
find_program(ZEL_WIXL wixl)
find_program(ZEL_MSIBUILD msibuild)
find_package(Python3 COMPONENTS Interpreter)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ZelIOSystem)
set(CPACK_PACKAGE_VENDOR "The ZelIOSystem authors")
set(CPACK_PACKAGE_FILE_NAME ZelIOSystem-${PROJECT_VERSION}-${ZEL_LANE})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# What the scripts run by CPack between installing into its staging folder and zipping need: they
# strip the binaries and zip the symbols apart (ZelStrip), sign (ZelSignBinaries) and build the MSI
# (ZelMsi). The installed package of `cmake --install` keeps its debug sections.
set(CPACK_ZEL_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_ZEL_LANE ${ZEL_LANE})
set(CPACK_ZEL_MSI_VERSION ${PROJECT_VERSION})
set(CPACK_ZEL_SIGN_CERT ${ZEL_SIGN_CERT})
set(CPACK_ZEL_SIGN_KEY ${ZEL_SIGN_KEY})
set(CPACK_ZEL_OSSLSIGNCODE ${ZEL_OSSLSIGNCODE})
set(CPACK_ZEL_PYTHON ${Python3_EXECUTABLE})
set(CPACK_ZEL_WIXL ${ZEL_WIXL})
set(CPACK_ZEL_MSIBUILD ${ZEL_MSIBUILD})
set(CPACK_ZEL_MSI_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/zel_msi.py)
set(CPACK_ZEL_REGISTRY_SCRIPTS ${zel_registry_scripts})
set(CPACK_ZEL_TYPELIBS ${zel_typelibs})
# Fixed once per bitness, never changed: the two are separate products that install side by side,
# and a package with the same code replaces the one installed.
if(ZEL_LANE STREQUAL "win64")
    set(CPACK_ZEL_UPGRADE_CODE "{5C0E3B7A-8F2D-4E61-9B34-7A1D2C6E9F40}")
else()
    set(CPACK_ZEL_UPGRADE_CODE "{2B7D9E14-6A3C-4F85-8E02-C4F1A9B3D657}")
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/ZelStrip.cmake ${PROJECT_SOURCE_DIR}/packaging/ZelSignBinaries.cmake
                            ${PROJECT_SOURCE_DIR}/packaging/ZelMsi.cmake)
include(CPack)
