# Fetches and unpacks one Debian source package at build time, without touching the machine's apt:
# a private sources file (the machine's own, as deb-src), private lists and caches under APT_DIR.
#   cmake -DSOURCE=name -DVERSION=debian-version -DAPT_DIR=dir -DDEST=dir -P ZelThirdPartyFetch.cmake
# The lists are brought up to date only when the version asked for is not in them, so the packages
# of one build folder share one update (under a lock: apt allows one user of a lists folder).
foreach(arg SOURCE VERSION APT_DIR DEST)
    if(NOT DEFINED ${arg})
        message(FATAL_ERROR "ZelThirdPartyFetch: ${arg} is not set")
    endif()
endforeach()

file(MAKE_DIRECTORY ${APT_DIR}/lists/partial ${APT_DIR}/cache/archives/partial ${APT_DIR}/pool)
file(LOCK ${APT_DIR}/lock.zel)

# The machine's sources with deb-src in place of deb. deb822 files and one-line lists cannot share a
# file, and SourceParts is switched off, so one format is taken: deb822 where the machine has it.
set(sources ${APT_DIR}/deb-src.sources)
file(GLOB deb822 /etc/apt/sources.list.d/*.sources)
if(deb822)
    set(text "")
    foreach(f ${deb822})
        file(READ ${f} part)
        string(REGEX REPLACE "(^|\n)Types:[^\n]*" "\\1Types: deb-src" part "${part}")
        string(APPEND text "${part}\n\n")
    endforeach()
else()
    set(sources ${APT_DIR}/deb-src.list)
    file(GLOB lists /etc/apt/sources.list /etc/apt/sources.list.d/*.list)
    set(text "")
    foreach(f ${lists})
        file(STRINGS ${f} lines REGEX "^[ \t]*deb[ \t]")
        foreach(line ${lines})
            string(REGEX REPLACE "^[ \t]*deb" "deb-src" line "${line}")
            string(APPEND text "${line}\n")
        endforeach()
    endforeach()
endif()
file(WRITE ${sources} "${text}")

set(apt apt-get -q -o Dir::Etc::SourceList=${sources} -o Dir::Etc::SourceParts=/dev/null
    -o Dir::State::Lists=${APT_DIR}/lists -o Dir::Cache=${APT_DIR}/cache
    # As root apt hands downloads to its own user, who may not enter the build folder.
    -o APT::Sandbox::User=root)

function(download result)
    execute_process(COMMAND ${apt} source --download-only --only-source ${SOURCE}=${VERSION}
                    WORKING_DIRECTORY ${APT_DIR}/pool RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE out)
    set(${result} ${rc} PARENT_SCOPE)
    set(download_log "${out}" PARENT_SCOPE)
endfunction()

download(rc)
if(NOT rc EQUAL 0)
    # A source that offers no deb-src (a vendor's repository) fails the update but not the rest:
    # only the package asked for must be found.
    execute_process(COMMAND ${apt} update OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE urc)
    if(NOT urc EQUAL 0)
        message(WARNING "apt-get update of the deb-src lists reported errors:\n${out}")
    endif()
    download(rc)
    if(NOT rc EQUAL 0)
        # The archive keeps the current version of a package only.
        message(FATAL_ERROR "cannot fetch the source package ${SOURCE}=${VERSION}; if the archive "
                            "has a newer one, upgrade the installed package to it:\n${download_log}")
    endif()
endif()

# Unpacked beside the destination and moved there, so that an interrupted unpack is never taken
# for a finished one.
string(REGEX REPLACE "^[0-9]+:" "" file_version "${VERSION}")
set(dsc ${APT_DIR}/pool/${SOURCE}_${file_version}.dsc)
set(unpack ${DEST}.unpack)
file(REMOVE_RECURSE ${unpack} ${DEST})
execute_process(COMMAND dpkg-source -x ${dsc} ${unpack} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${dsc}:\n${out}")
endif()
file(RENAME ${unpack} ${DEST})
message(STATUS "${SOURCE} ${VERSION} unpacked in ${DEST}")
