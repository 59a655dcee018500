// The tables are inline definitions in the header; this unit checks that the
// header stands on its own.
#include "data_abstraction/HeaderConstants.h"
