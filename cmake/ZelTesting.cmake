# zel_add_subfolders(): adds every folder below the current one that has a CMakeLists.txt, so that
# tests/, bench/ and fuzz/ take one folder per subject without a list to keep.
function(zel_add_subfolders)
    file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
    foreach(dir ${dirs})
        if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
            add_subdirectory(${dir})
        endif()
    endforeach()
endfunction()

# Test executables: one GoogleTest program per subsystem, run as one ctest test (on the Windows
# lanes one Wine process per program, not per test case).
if(WIN32)
    if(NOT TARGET gtest)
        set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
        add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
        # Its sources are not ours to keep warning-free.
        foreach(t gtest gtest_main gmock gmock_main)
            if(TARGET ${t})
                target_compile_options(${t} PRIVATE -w)
            endif()
        endforeach()
    endif()
    set(ZEL_GTEST_MAIN gtest_main)
    set(ZEL_GMOCK gmock)
else()
    find_package(GTest REQUIRED)
    set(ZEL_GTEST_MAIN GTest::gtest_main)
    set(ZEL_GMOCK GTest::gmock)
endif()

# On a Windows lane every test program shares one Wine prefix, and so one registry: programs that
# register classes would disturb each other, and many Wine processes at once slow each other into
# timeouts. They run one at a time (about a minute in all).
function(zel_wine_serial test)
    if(WIN32)
        set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK wine_prefix)
    endif()
endfunction()

# On a Windows lane a test program leaves our modules' registrations in the prefix as it found
# them, whatever it registered or removed meanwhile, so no program depends on the ones before it.
function(zel_keep_registrations target)
    if(WIN32)
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/KeepRegistrations.cpp
                                         ${PROJECT_SOURCE_DIR}/tests/support/RegistrationsKept.cpp)
    endif()
endfunction()

# zel_test_isolated(TEST [REGISTERS]): what keeps a test program apart from the others. Each gets
# a registry of its own (the native stand-in's file), so that no test sees what another test, or
# the machine's user, registered. REGISTERS: it registers the modules' own classes, which on a
# Windows lane land in the one shared prefix, so such programs run one at a time on every lane.
function(zel_test_isolated test)
    cmake_parse_arguments(ARG "REGISTERS" "" "" ${ARGN})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
                 "ZEL_REGISTRY=${CMAKE_BINARY_DIR}/test-registries/${test}")
    if(ARG_REGISTERS)
        set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK zel_iosystem_registration)
    endif()
    zel_wine_serial(${test})
endfunction()

# zel_add_test(NAME SOURCES file... [LIBS lib...] [LABELS label...] [TIMEOUT s] [REGISTERS])
function(zel_add_test name)
    cmake_parse_arguments(ARG "REGISTERS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    zel_keep_registrations(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${ZEL_GMOCK} ${ZEL_GTEST_MAIN})
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 600)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ZEL_LANE};${ARG_LABELS}")
    if(ARG_REGISTERS)
        zel_test_isolated(${name} REGISTERS)
    else()
        zel_test_isolated(${name})
    endif()
endfunction()
