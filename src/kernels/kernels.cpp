#include "kernels.h"
// Implementations land with the leaf-grouping work.
