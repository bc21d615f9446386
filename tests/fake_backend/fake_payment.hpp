// fake_backend/fake_payment.hpp: the payment service's test server, on a loopback port of its own.
#pragma once

namespace mk::testing {}  // namespace mk::testing
