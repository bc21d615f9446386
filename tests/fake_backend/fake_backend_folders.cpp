// The backend test server's folders: each workspace's tree and the recordings filed in it.
#include <memory>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {

struct FakeBackend::FoldersState {};

FakeBackend::FoldersState& FakeBackend::folders_locked() const {
  if (!folders_) folders_ = std::make_shared<FoldersState>();
  return *folders_;
}

}  // namespace mk::testing
