# OpenSSL for a Windows lane: Debian's source of the native libssl-dev's version, built static with
# the lane's mingw compiler, libraries and headers only (no programs, no manuals, no tests).
zel_debian_source(libssl-dev ZEL_OPENSSL)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(target mingw64)
else()
    # OpenSSL's i686 assembler output does not assemble with mingw's binutils: plain C there.
    set(target mingw no-asm)
endif()
# Its Configure runs the compiler it is given as a command, so the launcher goes in front.
set(cc ${CMAKE_C_COMPILER_LAUNCHER} ${CMAKE_C_COMPILER})
list(JOIN cc " " cc)

set(prefix ${ZEL_OPENSSL_PREFIX})
zel_debian_project(zel_openssl ZEL_OPENSSL
    CONFIGURE_COMMAND perl <SOURCE_DIR>/Configure ${target} no-shared no-tests
                      --prefix=<INSTALL_DIR> --libdir=lib
                      "CC=${cc}" "AR=${CMAKE_AR}" "RANLIB=${CMAKE_RANLIB}" "RC=${CMAKE_RC_COMPILER}"
    BUILD_COMMAND make -j${ZEL_THIRDPARTY_JOBS} build_libs
    INSTALL_COMMAND make install_dev
    BUILD_BYPRODUCTS ${prefix}/lib/libcrypto.a ${prefix}/lib/libssl.a)

zel_thirdparty_import(ZelThirdParty::Crypto zel_openssl ${prefix}/lib/libcrypto.a ${prefix})
# What libcrypto calls of Windows: sockets, the certificate store, the random source (BCrypt), the
# fatal-error message box and event log.
set_target_properties(ZelThirdParty::Crypto PROPERTIES
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;gdi32;user32;advapi32")
zel_thirdparty_import(ZelThirdParty::SSL zel_openssl ${prefix}/lib/libssl.a ${prefix})
set_target_properties(ZelThirdParty::SSL PROPERTIES INTERFACE_LINK_LIBRARIES ZelThirdParty::Crypto)
