// The upload pipeline's claim on a draft: one pipeline per draft at a time.
#include "upload/pipeline.hpp"

#include <gtest/gtest.h>

#include "core/inflight.hpp"
#include "support/log_capture.hpp"

namespace mk::upload {
namespace {

TEST(UploadPipeline, OnePipelinePerDraft) {
  struct Row {
    const char* name;
    bool already_claimed;
    const char* line;
  };
  const Row rows[] = {
      {"free draft", false,
       "Upload pipeline for draft d-1: sending is not available in this build, "
       "the draft stays recorded"},
      {"a pipeline holds the draft", true,
       "Upload pipeline for draft d-1 already running — duplicate start ignored"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mk::testing::LogCapture logs;
    std::optional<inflight::InflightGuard> other;
    if (row.already_claimed) other = inflight::claim("d-1");
    bool emitted = false;
    upload_and_process(nullptr, nullptr, nullptr, "d-1",
                       [&](std::string_view, const nlohmann::ordered_json&) { emitted = true; });
    EXPECT_EQ(logs.count_exact(row.line), 1u);
    EXPECT_FALSE(emitted);
    EXPECT_EQ(inflight::is_alive("d-1"), row.already_claimed) << "the pipeline let its claim go";
  }
}

}  // namespace
}  // namespace mk::upload
