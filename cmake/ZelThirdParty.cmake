# Third-party libraries, as the same imported targets on every lane:
#   ZelThirdParty::SSL        OpenSSL's libssl (with ZelThirdParty::Crypto)
#   ZelThirdParty::Crypto     OpenSSL's libcrypto
#   ZelThirdParty::Mosquitto  libmosquitto, TLS through the OpenSSL above, threads (loop_start)
# ZEL_OPENSSL_UPSTREAM and ZEL_MOSQUITTO_UPSTREAM name the libraries' versions ("3.0.22").
# Natively they are Debian's packages (libssl-dev, libmosquitto-dev). Debian has no mingw build of
# them, so the Windows lanes build the same versions from Debian's source packages, static, once per
# build folder and at build time (cmake/ZelThirdPartyOpenSSL.cmake, ZelThirdPartyMosquitto.cmake).
if(NOT WIN32)
    find_package(OpenSSL 3.0 REQUIRED)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(ZEL_MOSQUITTO_PC REQUIRED IMPORTED_TARGET libmosquitto)
    add_library(ZelThirdParty::Crypto INTERFACE IMPORTED GLOBAL)
    target_link_libraries(ZelThirdParty::Crypto INTERFACE OpenSSL::Crypto)
    add_library(ZelThirdParty::SSL INTERFACE IMPORTED GLOBAL)
    target_link_libraries(ZelThirdParty::SSL INTERFACE OpenSSL::SSL)
    add_library(ZelThirdParty::Mosquitto INTERFACE IMPORTED GLOBAL)
    target_link_libraries(ZelThirdParty::Mosquitto INTERFACE PkgConfig::ZEL_MOSQUITTO_PC)
    set(ZEL_OPENSSL_UPSTREAM ${OPENSSL_VERSION})
    set(ZEL_MOSQUITTO_UPSTREAM ${ZEL_MOSQUITTO_PC_VERSION})
    return()
endif()

include(ExternalProject)

set(ZEL_THIRDPARTY_DIR ${CMAKE_BINARY_DIR}/thirdparty)
set(ZEL_THIRDPARTY_JOBS 8 CACHE STRING "Parallel jobs of each third-party library's own build")

# zel_debian_source(binary-package prefix): the source package and version that the machine's
# installed <binary-package> was built from, as <prefix>_SOURCE and <prefix>_VERSION (Debian's),
# <prefix>_UPSTREAM (the version without epoch and Debian revision),
# <prefix>_DIR, the library's folder in the build tree, named after the version so that an upgraded
# package is built afresh while an unchanged one is never built again, and <prefix>_PREFIX, where
# its headers and libraries are installed.
function(zel_debian_source package prefix)
    execute_process(COMMAND dpkg-query -W "-f=\${source:Package} \${source:Version}" ${package}
                    OUTPUT_VARIABLE found RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0 OR NOT found MATCHES "^([^ ]+) ([^ ]+)$")
        message(FATAL_ERROR "${package} is not installed, and the ${ZEL_LANE} lane builds its "
                            "version from source: run scripts/setup.sh")
    endif()
    set(source ${CMAKE_MATCH_1})
    set(version ${CMAKE_MATCH_2})
    string(REGEX REPLACE "[^A-Za-z0-9.]" "_" tag "${version}")
    set(dir ${ZEL_THIRDPARTY_DIR}/${source}-${tag})
    set(${prefix}_SOURCE ${source} PARENT_SCOPE)
    set(${prefix}_VERSION ${version} PARENT_SCOPE)
    string(REGEX REPLACE "^[0-9]+:|-[^-]*$" "" upstream "${version}")
    set(${prefix}_UPSTREAM ${upstream} PARENT_SCOPE)
    set(${prefix}_DIR ${dir} PARENT_SCOPE)
    set(${prefix}_PREFIX ${dir}/install PARENT_SCOPE)
    message(STATUS "${ZEL_LANE}: ${source} ${version} from Debian's source package")
endfunction()

# zel_debian_project(name prefix option...): the ExternalProject of a library whose source package
# zel_debian_source() found as <prefix>: fetched into <prefix>_DIR/source, built in build/, installed
# in <prefix>_PREFIX, each step's output kept in a log under stamp/ and shown only when the step fails.
function(zel_debian_project name prefix)
    set(dir ${${prefix}_DIR})
    ExternalProject_Add(${name}
        PREFIX ${dir}
        SOURCE_DIR ${dir}/source
        STAMP_DIR ${dir}/stamp
        TMP_DIR ${dir}/tmp
        BINARY_DIR ${dir}/build
        INSTALL_DIR ${${prefix}_PREFIX}
        DOWNLOAD_COMMAND ${CMAKE_COMMAND} -DSOURCE=${${prefix}_SOURCE} -DVERSION=${${prefix}_VERSION}
                         -DAPT_DIR=${ZEL_THIRDPARTY_DIR}/apt -DDEST=<SOURCE_DIR>
                         -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ZelThirdPartyFetch.cmake
        UPDATE_COMMAND ""
        LOG_DOWNLOAD ON LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON
        ${ARGN})
endfunction()

# zel_thirdparty_import(target project library-file prefix): a static library built by an
# ExternalProject as an imported target; the headers are in <prefix>/include.
function(zel_thirdparty_import target project file prefix)
    # An imported target's include folder must exist when CMake generates, before the build.
    file(MAKE_DIRECTORY ${prefix}/include)
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${file}
                                               INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include)
    add_dependencies(${target} ${project})
endfunction()

include(ZelThirdPartyOpenSSL)
include(ZelThirdPartyMosquitto)
