// Resource identifiers of the ZelConnection module, shared by its .rc file and its code.
#pragma once

#define IDR_ZELCONNECTIONFACTORY 101
