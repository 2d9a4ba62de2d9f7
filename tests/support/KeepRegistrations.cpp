// Linked into every test program of the Windows lanes (zel_keep_registrations): made before main
// and destroyed after it, so the whole program runs between the two.
#include "tests/support/RegistrationsKept.h"

namespace {
const zeltest::RegistrationsKept g_kept;
}
