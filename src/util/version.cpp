#include "util/version.hpp"
