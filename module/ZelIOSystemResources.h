// Resource identifiers of the ZelIOSystem module, shared by its .rc file and its code.
#pragma once

#define IDS_PROJNAME 100
#define IDR_ZELIOSYSTEM 101
#define IDS_ZELSIGNALSEARCH 102
#define IDR_ZELAUTOMATION 103  // the automation class's registry script
