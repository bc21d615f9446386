// The import upload: the shared chunk loop over a picked or extracted file.
#include "commands/order/upload_file.hpp"

namespace mk::commands::order {

Status order_upload_file(const Env&, const std::string&, const std::string&, const std::string&,
                         const std::string&) {
  return AppError::internal("order_upload_file: not built yet");
}

}  // namespace mk::commands::order
