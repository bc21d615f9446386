#include "calldetect/titles.hpp"
