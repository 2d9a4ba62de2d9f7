# libmosquitto for a Windows lane: Debian's source of the native libmosquitto-dev's version, its
# static library target only (the DLL target links a pthreads build at a fixed C:\ path), with TLS
# against the OpenSSL built beside it and threads from the posix mingw compiler's winpthreads.
zel_debian_source(libmosquitto-dev ZEL_MOSQUITTO)

set(ssl ${ZEL_OPENSSL_PREFIX})
set(prefix ${ZEL_MOSQUITTO_PREFIX})
zel_debian_project(zel_mosquitto ZEL_MOSQUITTO
    DEPENDS zel_openssl
    CMAKE_ARGS
        -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
        -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
        -DWITH_STATIC_LIBRARIES=ON
        -DWITH_TLS=ON
        -DWITH_THREADING=ON
        -DWITH_CJSON=OFF
        -DWITH_SRV=OFF
        -DWITH_CLIENTS=OFF -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_PLUGINS=OFF
        -DWITH_LIB_CPP=OFF -DDOCUMENTATION=OFF
        # Given by path, since the toolchain's find root hides a prefix outside it; for MinGW,
        # CMake's FindOpenSSL keeps the libraries as LIB_EAY (crypto) and SSL_EAY (ssl).
        -DOPENSSL_INCLUDE_DIR=${ssl}/include
        -DLIB_EAY=${ssl}/lib/libcrypto.a
        -DSSL_EAY=${ssl}/lib/libssl.a
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target libmosquitto_static
                  -j ${ZEL_THIRDPARTY_JOBS}
    INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different <BINARY_DIR>/lib/libmosquitto_static.a
                    <INSTALL_DIR>/lib/libmosquitto_static.a
            COMMAND ${CMAKE_COMMAND} -E copy_if_different <SOURCE_DIR>/include/mosquitto.h
                    <SOURCE_DIR>/include/mqtt_protocol.h <INSTALL_DIR>/include
    BUILD_BYPRODUCTS ${prefix}/lib/libmosquitto_static.a)

zel_thirdparty_import(ZelThirdParty::Mosquitto zel_mosquitto ${prefix}/lib/libmosquitto_static.a
                      ${prefix})
# Without LIBMOSQUITTO_STATIC the header declares every call dllimport.
set_target_properties(ZelThirdParty::Mosquitto PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS LIBMOSQUITTO_STATIC
    INTERFACE_LINK_LIBRARIES "ZelThirdParty::SSL;pthread;ws2_32")
