// Answers given as already written JSON text: what each kind of reply receives, and the record
// helper that writes a record straight to text.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/call.hpp"
#include "core/json.hpp"
#include "shell/command.hpp"

namespace mk::commands {
namespace {

struct Row {
  std::string name;
  std::optional<double> score;
  std::vector<std::int64_t> ids;
};
MK_RECORD(Row, MK_FIELD(name), MK_FIELD(score), MK_DEFAULT(ids))

struct Received {
  bool ok = false;
  std::string text;  // as the sink got it: text, or the tree dumped
  int calls = 0;
};

shell::Reply tree_reply(Received& got) {
  return shell::Reply::to_function([&got](bool ok, nlohmann::ordered_json value) {
    got.ok = ok;
    got.text = json::dump_compact(value);
    ++got.calls;
  });
}

shell::Reply text_reply(Received& got) {
  return shell::Reply::to_text_function([&got](bool ok, std::string json) {
    got.ok = ok;
    got.text = std::move(json);
    ++got.calls;
  });
}

TEST(AnswerText, EachReplyGetsTheSameValue) {
  const Row row{"z\"é", 12.0, {3, -1}};
  const std::string written = R"({"name":"z\"é","score":12.0,"ids":[3,-1]})";
  for (const bool as_text : {false, true}) {
    Received got;
    answer_record(row).send(as_text ? text_reply(got) : tree_reply(got));
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.calls, 1);
    // The tree reply parses the text once; key order and float form survive it.
    EXPECT_EQ(got.text, written) << (as_text ? "text" : "tree");
  }
}

TEST(AnswerText, TextIsHandedOverAsItIs) {
  // Not canonical on purpose: a text reply must not re-serialize it.
  const std::string text = R"({"b":1.50,"a":[ ]})";
  Received got;
  EXPECT_TRUE(text_reply(got).resolve_text(text));
  EXPECT_EQ(got.text, text);

  Received tree;
  EXPECT_TRUE(tree_reply(tree).resolve_text(text));
  EXPECT_EQ(tree.text, R"({"b":1.5,"a":[]})");
}

TEST(AnswerText, TreeValuesAndErrorsThroughATextReply) {
  Received value;
  Answer(nlohmann::ordered_json{{"z", 1}, {"a", "\xff"}}).send(text_reply(value));
  EXPECT_TRUE(value.ok);
  EXPECT_EQ(value.text, "{\"z\":1,\"a\":\"\xef\xbf\xbd\"}");

  Received refused;
  Answer(Refusal{"invalid args"}).send(text_reply(refused));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, R"("invalid args")");

  Received failed;
  Answer(AppError::internal("boom")).send(text_reply(failed));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, json::dump_compact(AppError::internal("boom").to_json()));
}

TEST(AnswerText, FirstAnswerWins) {
  Received got;
  const shell::Reply reply = text_reply(got);
  EXPECT_TRUE(reply.resolve_text("1"));
  EXPECT_FALSE(reply.resolve_text("2"));
  EXPECT_FALSE(reply.resolve(3));
  EXPECT_FALSE(reply.reject("x"));
  EXPECT_TRUE(reply.answered());
  EXPECT_EQ(got.text, "1");
  EXPECT_EQ(got.calls, 1);
}

TEST(AnswerText, HandlersAndTestsCanStillLookInside) {
  const Answer answer = answer_record(Row{"n", std::nullopt, {}});
  EXPECT_TRUE(answer.is_value());
  EXPECT_TRUE(answer.is_text());
  EXPECT_FALSE(answer.is_error());
  EXPECT_EQ(answer.value_text(), R"({"name":"n","score":null,"ids":[]})");
  EXPECT_EQ(answer.value(), json::write_record(Row{"n", std::nullopt, {}}));
  EXPECT_EQ(answer.value().begin().key(), "name");

  const Answer tree = Answer(json::write_record(Row{"n", 0.5, {1}}));
  EXPECT_FALSE(tree.is_text());
  EXPECT_EQ(tree.value_text(), R"({"name":"n","score":0.5,"ids":[1]})");
}

}  // namespace
}  // namespace mk::commands
