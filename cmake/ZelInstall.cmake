# The package applications build on: `cmake --install` puts the modules, the public headers, the
# client layer, the tools and the sample cell in place, with a CMake package configuration
#   find_package(ZelIOSystem) -> ZelIOSystem::Client (the C++ client layer), ZelIOSystem::Headers
#   (the contract headers and platform libraries), ZelIOSystem::Platform, the modules
#   ZelIOSystem::Server and ZelIOSystem::Connection (loaded at run time, never linked), on Windows
#   ZelIOSystem::CHeader (the header and identifiers widl generates, for C);
#   ZelIOSystem_MODULE_DIR, ZelIOSystem_SERVER_MODULE, ZelIOSystem_CONNECTION_MODULE;
# and on Linux a pkg-config file, ZelIOSystem.pc.
# Linux: programs in bin/, the platform library (versioned SONAME) and the modules in lib/, each
# finding the others through its run path. Windows: every DLL beside the programs in bin/, where
# Windows looks first. (The Windows zip is cmake/ZelPackage.cmake's.)
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

set(zel_pkg_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ZelIOSystem)
set(zel_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/zelio)

if(WIN32)
    set(zel_module_dir ${CMAKE_INSTALL_BINDIR})
    set(ZEL_SERVER_MODULE_FILE ZelIOSystem.dll)
    set(ZEL_CONNECTION_MODULE_FILE ZelConnection.dll)
else()
    set(zel_module_dir ${CMAKE_INSTALL_LIBDIR})
    set(ZEL_SERVER_MODULE_FILE libZelIOSystem.so)
    set(ZEL_CONNECTION_MODULE_FILE libZelConnection.so)
    set_target_properties(ZelPlatform PROPERTIES VERSION ${PROJECT_VERSION}
                          SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")
    # The modules are plugins named by their registration: one unversioned file each.
    foreach(target ZelIOSystem ZelConnection)
        if(TARGET ${target})
            set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
        endif()
    endforeach()
    file(RELATIVE_PATH zel_bin_to_lib ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
         ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
    foreach(target zelio zelio-sim)
        if(TARGET ${target})
            set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${zel_bin_to_lib}")
        endif()
    endforeach()
endif()

add_library(ZelIOSystemHeaders INTERFACE)
set_target_properties(ZelIOSystemHeaders PROPERTIES EXPORT_NAME Headers)
target_include_directories(ZelIOSystemHeaders INTERFACE $<INSTALL_INTERFACE:${zel_include_dir}>
                                                         $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
target_link_libraries(ZelIOSystemHeaders INTERFACE ZelPlatform)
set_target_properties(ZelPlatform PROPERTIES EXPORT_NAME Platform)
target_include_directories(ZelIOSystemClient INTERFACE $<INSTALL_INTERFACE:${zel_include_dir}>)
set(zel_exported ZelPlatform ZelIOSystemHeaders ZelIOSystemClient)

install(FILES platform/ZelPlatform.h platform/ZelHolders.h platform/ZelUtf8.h
        DESTINATION ${zel_include_dir}/platform)
install(FILES service/types/ZelIOSystem.h service/types/ZelIOWriteWatch.h service/types/ZelSearchMethods.h
        DESTINATION ${zel_include_dir}/service/types)
install(FILES connection/ZelConnection.h connection/ZelConnectionWatch.h DESTINATION ${zel_include_dir}/connection)
install(FILES client/ZelClient.h client/ZelRecordWords.h DESTINATION ${zel_include_dir}/client)
# The automation object model's C++ header and the dual-interface base it declares them on.
install(FILES automation/ZelAutomation.h DESTINATION ${zel_include_dir}/automation)
install(FILES com/ZelDispatch.h DESTINATION ${zel_include_dir}/com)
if(WIN32 AND ZEL_IOSYSTEM_IDL_DIR)
    install(FILES ${ZEL_IOSYSTEM_IDL_DIR}/ZelIOSystem_h.h ${ZEL_IOSYSTEM_IDL_DIR}/ZelIOSystem_i.c
                  ${ZEL_IOSYSTEM_IDL_DIR}/ZelIOSystemExt_h.h ${ZEL_IOSYSTEM_IDL_DIR}/ZelIOSystemExt_i.c
            DESTINATION ${zel_include_dir})
    add_library(ZelIOSystemCHeader INTERFACE)
    set_target_properties(ZelIOSystemCHeader PROPERTIES EXPORT_NAME CHeader)
    target_include_directories(ZelIOSystemCHeader INTERFACE $<INSTALL_INTERFACE:${zel_include_dir}>)
    target_sources(ZelIOSystemCHeader INTERFACE
                   $<INSTALL_INTERFACE:${zel_include_dir}/ZelIOSystem_i.c>
                   $<INSTALL_INTERFACE:${zel_include_dir}/ZelIOSystemExt_i.c>)
    target_link_libraries(ZelIOSystemCHeader INTERFACE ZelPlatform)
    list(APPEND zel_exported ZelIOSystemCHeader)
endif()

install(TARGETS ${zel_exported} EXPORT ZelIOSystemTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(target ZelIOSystem ZelConnection)
    if(TARGET ${target})
        string(REPLACE "ZelIOSystem" "Server" name ${target})
        string(REPLACE "ZelConnection" "Connection" name ${name})
        set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
        install(TARGETS ${target} EXPORT ZelIOSystemTargets
                LIBRARY DESTINATION ${zel_module_dir} RUNTIME DESTINATION ${zel_module_dir})
    endif()
endforeach()
install(EXPORT ZelIOSystemTargets NAMESPACE ZelIOSystem:: DESTINATION ${zel_pkg_dir})

foreach(target zelio zelio-sim)
    if(TARGET ${target})
        install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()
if(EXISTS ${PROJECT_SOURCE_DIR}/simulator/cells)
    install(DIRECTORY simulator/cells/ DESTINATION ${CMAKE_INSTALL_DATADIR}/zelio/cells)
endif()

configure_package_config_file(cmake/ZelIOSystemConfig.cmake.in
    ${CMAKE_BINARY_DIR}/ZelIOSystemConfig.cmake INSTALL_DESTINATION ${zel_pkg_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZelIOSystemConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZelIOSystemConfig.cmake ${CMAKE_BINARY_DIR}/ZelIOSystemConfigVersion.cmake
        DESTINATION ${zel_pkg_dir})

if(NOT WIN32)
    file(RELATIVE_PATH zel_pc_to_prefix ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
         ${CMAKE_INSTALL_PREFIX})
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/ZelIOSystem.pc @ONLY CONTENT [[
prefix=${pcfiledir}/@zel_pc_to_prefix@
includedir=${prefix}/@zel_include_dir@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@

Name: ZelIOSystem
Description: The contract headers, the C++ client layer (header-only) and the platform library of ZelIOSystem; the modules are loaded at run time from libdir
Version: @PROJECT_VERSION@
Cflags: -I${includedir}
Libs: -L${libdir} -lZelPlatform
]])
    install(FILES ${CMAKE_BINARY_DIR}/ZelIOSystem.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
