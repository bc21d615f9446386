#include "calldetect/watchers.hpp"
