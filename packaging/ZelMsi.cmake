# CPack pre-build script, after the binaries are final: <package>.msi from the staging folder,
# without register.cmd and unregister.cmd (the installer writes the registration itself), signed
# when a certificate is given.
include(${CMAKE_CURRENT_LIST_DIR}/ZelSign.cmake)
foreach(tool PYTHON WIXL MSIBUILD)
    if(NOT CPACK_ZEL_${tool})
        message(FATAL_ERROR "ZelMsi: no ${tool} found when configuring (scripts/setup.sh installs it)")
    endif()
endforeach()
set(msi ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi)
set(args --stage ${CPACK_TEMPORARY_INSTALL_DIRECTORY} --out ${msi} --lane ${CPACK_ZEL_LANE}
         --version ${CPACK_ZEL_MSI_VERSION} --upgrade-code ${CPACK_ZEL_UPGRADE_CODE}
         --name ${CPACK_PACKAGE_NAME} --manufacturer ${CPACK_PACKAGE_VENDOR} --exclude *.cmd
         --wixl ${CPACK_ZEL_WIXL} --msibuild ${CPACK_ZEL_MSIBUILD})
foreach(spec ${CPACK_ZEL_REGISTRY_SCRIPTS})
    list(APPEND args --rgs ${spec})
endforeach()
foreach(spec ${CPACK_ZEL_TYPELIBS})
    list(APPEND args --typelib ${spec})
endforeach()
execute_process(COMMAND ${CPACK_ZEL_PYTHON} ${CPACK_ZEL_MSI_SCRIPT} ${args} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ZelMsi: building ${msi} failed")
endif()
if(ZEL_SIGNING)
    zel_sign(${msi})
endif()
