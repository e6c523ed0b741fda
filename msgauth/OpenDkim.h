// OpenDKIM's C header for C++: it names C's _Bool, which C++ spells bool.
#pragma once

#define _Bool bool
extern "C" {
#include <opendkim/dkim.h>
}
#undef _Bool
