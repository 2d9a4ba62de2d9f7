# nanopb for the bridge: Debian's package gives the generator but not the runtime, so the runtime
# sources come from Debian's source package of the same version, fetched once per build folder
# through a private deb-src list (the system's apt stays untouched). Every lane compiles them.
#   zel_nanopb_runtime(OUT_DIR)  -> sets ZEL_NANOPB_DIR (pb.h, pb_*.c)
#   zel_nanopb_generate(target proto options)  -> generated .pb.c/.pb.h compiled into target
find_program(ZEL_NANOPB_GENERATOR NAMES nanopb_generator nanopb_generator.py REQUIRED)

function(zel_nanopb_runtime)
    set(work ${CMAKE_BINARY_DIR}/third-party/nanopb)
    set(done ${work}/runtime/pb_encode.c)
    if(NOT EXISTS ${done})
        execute_process(COMMAND ${ZEL_NANOPB_GENERATOR} --version OUTPUT_VARIABLE version
                        OUTPUT_STRIP_TRAILING_WHITESPACE)
        string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" version "${version}")
        message(STATUS "nanopb ${version}: fetching Debian's source package for its runtime")
        file(MAKE_DIRECTORY ${work}/lists/partial ${work}/src ${work}/runtime)
        file(READ /etc/apt/sources.list.d/debian.sources sources)
        string(REGEX REPLACE "Types: deb\n" "Types: deb-src\n" sources "${sources}")
        file(WRITE ${work}/sources.sources "${sources}")
        set(apt apt-get -o Dir::Etc::SourceList=${work}/sources.sources
                -o Dir::Etc::SourceParts=/dev/null -o Dir::State::Lists=${work}/lists)
        execute_process(COMMAND ${apt} -qq update RESULT_VARIABLE rc OUTPUT_QUIET)
        if(rc EQUAL 0)
            execute_process(COMMAND ${apt} -qq source --download-only nanopb
                            WORKING_DIRECTORY ${work}/src RESULT_VARIABLE rc OUTPUT_QUIET
                            ERROR_QUIET)
        endif()
        file(GLOB archive ${work}/src/nanopb_${version}.orig.tar.*)
        if(NOT rc EQUAL 0 OR NOT archive)
            message(FATAL_ERROR "nanopb ${version}: Debian's source package could not be fetched")
        endif()
        file(ARCHIVE_EXTRACT INPUT ${archive} DESTINATION ${work}/src
             PATTERNS nanopb-${version}/pb*)
        # The top folder's files only: deeper ones are forwarding headers.
        file(GLOB files ${work}/src/nanopb-${version}/pb.h ${work}/src/nanopb-${version}/pb_common.*
             ${work}/src/nanopb-${version}/pb_encode.* ${work}/src/nanopb-${version}/pb_decode.*)
        file(COPY ${files} DESTINATION ${work}/runtime)
    endif()
    set(ZEL_NANOPB_DIR ${work}/runtime PARENT_SCOPE)
endfunction()

function(zel_nanopb_generate target proto options)
    get_filename_component(name ${proto} NAME_WE)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/generated)
    add_custom_command(OUTPUT ${out}/${name}.pb.c ${out}/${name}.pb.h
        COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
        COMMAND ${ZEL_NANOPB_GENERATOR} -q -f ${options} -D ${out} -I ${CMAKE_CURRENT_SOURCE_DIR}
                ${proto}
        DEPENDS ${proto} ${options}
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        COMMENT "Generating the nanopb code of ${name}.proto")
    target_sources(${target} PRIVATE ${out}/${name}.pb.c)
    target_include_directories(${target} PUBLIC ${out})
endfunction()
