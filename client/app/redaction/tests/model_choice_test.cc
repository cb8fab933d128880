/*
 * Exercises choosing a privacy detection model and reporting whether it can run, against a real
 * database in a temporary directory. Selection writes a preference and readiness reads it back, so
 * both meet in the stored settings. The catalogue, the installed files and the runtime are
 * replaced by callbacks that a test can swap or steer midway, which lets one test walk through the
 * readiness states in turn.
 */
#include "redaction/model_choice.h"

#include <gtest/gtest.h>

#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace/settings_route.h"

namespace redaction {
namespace {

using core::json::Value;
using vtest::json;

class ModelChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn);
    conn_ = std::move(*conn);
    ASSERT_TRUE(storage::ensure_core_schema(conn_));
    // Two kinds of refusal are kept apart: "embed" is known but of the wrong kind and gives false,
    // while an unlisted id gives an error. "missing" passes here so that the next callback can
    // fail it.
    services_.is_answer_model = [this](std::string_view id) -> core::Result<bool> {
      if (id == "embed") return false;
      if (id != "answer" && id != "missing") return core::fail("Unknown local Ask AI model");
      return true;
    };
    services_.resolve_installed = [](std::string_view id) -> core::Status {
      if (id == "missing") return core::fail("Model file is missing");
      return {};
    };
    // Reads the flag at call time, so a test can change runtime_ after SetUp.
    services_.runtime_installed = [this]() -> core::Result<bool> { return runtime_; };
  }
  Value readiness() { return privacy_model_readiness(conn_, services_).value(); }
  Value stored_model() { return workspace::read_preferences(conn_)["redaction_model"]; }

  // Declared before the connection, because members are destroyed in reverse order and the
  // database must close before its directory goes.
  vtest::TempDir dir_;
  storage::Connection conn_;
  ModelChoiceServices services_;
  bool runtime_ = false;
};

TEST_F(ModelChoice, SelectionChecks) {
  EXPECT_EQ(select_privacy_model(conn_, services_, json(R"({"model":"embed"})")).error().message,
            "Choose an application-managed answer model");
  // The catalogue's own error text is passed on, but the "missing" case below replaces the
  // callback's text with advice to install the model.
  EXPECT_EQ(select_privacy_model(conn_, services_, json(R"({"model":"nope"})")).error().message,
            "Unknown local Ask AI model");
  EXPECT_EQ(select_privacy_model(conn_, services_, json(R"({"model":"missing"})")).error().message,
            "Install and verify this model in Local AI settings first");
  // Three refusals in a row must not have written a preference.
  EXPECT_TRUE(stored_model().is_null());
  // Spaces around the id are trimmed before it is looked up and stored.
  EXPECT_EQ(select_privacy_model(conn_, services_, json(R"({"model":" answer "})")).value(),
            json(R"({"ok":true,"selected":"answer"})"));
  EXPECT_EQ(stored_model(), "answer");
  EXPECT_EQ(select_privacy_model(conn_, services_, json(R"({"model":"embed"})")).error().message,
            "Choose an application-managed answer model");
  EXPECT_EQ(stored_model(), "answer");  // a refused selection leaves the preference
  // Leaving out the model is a valid request for no selection, not an error.
  EXPECT_EQ(select_privacy_model(conn_, services_, json(R"({})")).value(), json(R"({"ok":true,"selected":null})"));
}

TEST_F(ModelChoice, ReadinessReasons) {
  Value none = readiness();
  EXPECT_TRUE(none["selected"].is_null());
  EXPECT_EQ(none["reason"], "No privacy detection model is selected. Rules and manual review only.");
  EXPECT_EQ(none["runtime_ready"], false);
  ASSERT_TRUE(select_privacy_model(conn_, services_, json(R"({"model":"answer"})")));
  // The weights resolve but runtime_ is still false, so the reason moves on to the runtime.
  Value no_runtime = readiness();
  EXPECT_EQ(no_runtime["weights_ready"], true);
  EXPECT_EQ(no_runtime["ready"], false);
  EXPECT_EQ(no_runtime["reason"], "The managed local runtime is not prepared. Prepare the detection model to install it.");
  runtime_ = true;
  EXPECT_EQ(readiness(), json(R"({"selected":"answer","weights_ready":true,"runtime_ready":true,"ready":true,"reason":""})"));
  // A selection that no longer resolves: the catalogue's text, and the id still echoed.
  services_.resolve_installed = [](std::string_view) -> core::Status { return core::fail("Model file is missing"); };
  runtime_ = false;
  // Weights and runtime both fail now, and the weights' reason is the one reported.
  Value missing = readiness();
  EXPECT_EQ(missing["selected"], "answer");
  EXPECT_EQ(missing["reason"], "Model file is missing");
  services_.is_answer_model = [](std::string_view) -> core::Result<bool> { return false; };
  // The kind of model is judged first: its reason wins although the file and the runtime are still
  // unavailable.
  EXPECT_EQ(readiness()["reason"], "The selected privacy model is not an application-managed answer model.");
}

}  // namespace
}  // namespace redaction
