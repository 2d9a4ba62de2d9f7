# zel_sign(file): an Authenticode signature on a PE file or an MSI, with the certificate and key the
# builder gives (CPACK_ZEL_SIGN_CERT and CPACK_ZEL_SIGN_KEY from the cache, else ZEL_SIGN_CERT and
# ZEL_SIGN_KEY from the environment; the key's password, if any, in the file ZEL_SIGN_PASSWORD_FILE
# names). No timestamp: the signature is checked against the certificate's own validity.
# ZEL_SIGNING is true when a certificate is given.
foreach(what CERT KEY)
    if(NOT CPACK_ZEL_SIGN_${what} AND DEFINED ENV{ZEL_SIGN_${what}})
        set(CPACK_ZEL_SIGN_${what} $ENV{ZEL_SIGN_${what}})
    endif()
endforeach()
set(ZEL_SIGNING FALSE)
if(CPACK_ZEL_SIGN_CERT)
    set(ZEL_SIGNING TRUE)
    if(NOT CPACK_ZEL_SIGN_KEY)
        message(FATAL_ERROR "ZelSign: a certificate (${CPACK_ZEL_SIGN_CERT}) without a key: set ZEL_SIGN_KEY")
    endif()
    if(NOT CPACK_ZEL_OSSLSIGNCODE)
        message(FATAL_ERROR "ZelSign: no osslsigncode (scripts/setup.sh installs it)")
    endif()
endif()

function(zel_sign file)
    set(args sign -certs ${CPACK_ZEL_SIGN_CERT} -key ${CPACK_ZEL_SIGN_KEY} -h sha256
             -n "${CPACK_PACKAGE_NAME}")
    if(DEFINED ENV{ZEL_SIGN_PASSWORD_FILE})
        list(APPEND args -readpass $ENV{ZEL_SIGN_PASSWORD_FILE})
    endif()
    execute_process(COMMAND ${CPACK_ZEL_OSSLSIGNCODE} ${args} -in ${file} -out ${file}.signed
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        file(REMOVE ${file}.signed)
        message(FATAL_ERROR "ZelSign: signing ${file} failed:\n${out}")
    endif()
    file(RENAME ${file}.signed ${file})
endfunction()
