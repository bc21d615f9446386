#include "calldetect/aggregator.hpp"
