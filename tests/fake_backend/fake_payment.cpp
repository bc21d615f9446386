#include "fake_backend/fake_payment.hpp"
