# widl names the C header of an imported IDL after it: ZelIOSystemExt_h.h would include
# <ZelIOSystem.h>, the C++ contract header's name. The first library's C header is written as
# ZelIOSystem_h.h, so the include is pointed there.
#   cmake -DHEADER=.../ZelIOSystemExt_h.h -P ZelWidlImport.cmake
file(READ ${HEADER} text)
string(FIND "${text}" "#include <ZelIOSystem.h>" at)
if(at EQUAL -1)
    message(FATAL_ERROR "${HEADER}: widl no longer writes #include <ZelIOSystem.h>")
endif()
string(REPLACE "#include <ZelIOSystem.h>" "#include \"ZelIOSystem_h.h\"" text "${text}")
file(WRITE ${HEADER} "${text}")
