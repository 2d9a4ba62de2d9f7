# The package applications build on: `cmake --install` puts the modules, the public headers, the
# tools and the sample cell in place, with a CMake package configuration:
#   find_package(ZelIOSystem) -> ZelIOSystem::Headers (include path and platform libraries),
#   ZelIOSystem_MODULE_DIR, ZelIOSystem_SERVER_MODULE, ZelIOSystem_CONNECTION_MODULE.
# Programs and modules go side by side into bin/, so that the tools find the modules beside
# themselves, as on Windows.
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

set(zel_pkg_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ZelIOSystem)
set(zel_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/zelio)

add_library(ZelIOSystemHeaders INTERFACE)
set_target_properties(ZelIOSystemHeaders PROPERTIES EXPORT_NAME Headers)
target_include_directories(ZelIOSystemHeaders INTERFACE $<INSTALL_INTERFACE:${zel_include_dir}>
                                                         $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
target_link_libraries(ZelIOSystemHeaders INTERFACE ZelPlatform)
set_target_properties(ZelPlatform PROPERTIES EXPORT_NAME Platform)

install(FILES platform/ZelPlatform.h DESTINATION ${zel_include_dir}/platform)
install(FILES service/types/ZelIOSystem.h DESTINATION ${zel_include_dir}/service/types)
install(FILES connection/ZelConnection.h DESTINATION ${zel_include_dir}/connection)

install(TARGETS ZelPlatform ZelIOSystemHeaders EXPORT ZelIOSystemTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT ZelIOSystemTargets NAMESPACE ZelIOSystem:: DESTINATION ${zel_pkg_dir})

foreach(target ZelIOSystem ZelConnection zelio zelio-sim)
    if(TARGET ${target})
        install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR}
                                  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()
if(EXISTS ${PROJECT_SOURCE_DIR}/simulator/cells)
    install(DIRECTORY simulator/cells/ DESTINATION ${CMAKE_INSTALL_DATADIR}/zelio/cells)
endif()

if(WIN32)
    set(ZEL_SERVER_MODULE_FILE ZelIOSystem.dll)
    set(ZEL_CONNECTION_MODULE_FILE ZelConnection.dll)
else()
    set(ZEL_SERVER_MODULE_FILE libZelIOSystem.so)
    set(ZEL_CONNECTION_MODULE_FILE libZelConnection.so)
endif()
configure_package_config_file(cmake/ZelIOSystemConfig.cmake.in
    ${CMAKE_BINARY_DIR}/ZelIOSystemConfig.cmake INSTALL_DESTINATION ${zel_pkg_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZelIOSystemConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZelIOSystemConfig.cmake ${CMAKE_BINARY_DIR}/ZelIOSystemConfigVersion.cmake
        DESTINATION ${zel_pkg_dir})
