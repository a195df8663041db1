// Older name of boundary.hpp, kept for files that still include it.
#pragma once

#include "kestrova/boundary.hpp"
