// The web views' renderer: left to WebKit where the machine has a GPU render node or the user chose,
// drawn without the DMA-BUF renderer otherwise.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shell/gtk/gtk_shell.h"
#include "testing/temp_dir.h"

namespace shell {
namespace {

constexpr const char* kVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

// The variable as this test found it, put back at its end.
class WebRenderer : public ::testing::Test {
 protected:
  WebRenderer() {
    if (const char* v = std::getenv(kVariable)) saved_ = v;
    ::unsetenv(kVariable);
  }
  ~WebRenderer() override {
    if (saved_) ::setenv(kVariable, saved_->c_str(), 1);
    else ::unsetenv(kVariable);
  }
  static std::optional<std::string> value() {
    const char* v = std::getenv(kVariable);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  }

  vtest::TempDir dri_;
  std::optional<std::string> saved_;
};

TEST_F(WebRenderer, WithoutARenderNodeTheViewsDrawWithoutTheGpuRenderer) {
  // A card without a render node, as a display-only device shows itself.
  std::ofstream(dri_.file("card0")) << "";
  EXPECT_TRUE(choose_web_renderer(dri_.path()));
  EXPECT_EQ(value(), "1");
  // A second call finds the choice made.
  EXPECT_FALSE(choose_web_renderer(dri_.path()));
  EXPECT_EQ(value(), "1");
}

TEST_F(WebRenderer, AMachineWithoutTheDeviceFolderHasNoGpuEither) {
  EXPECT_TRUE(choose_web_renderer(dri_.file("absent")));
  EXPECT_EQ(value(), "1");
}

TEST_F(WebRenderer, ARenderNodeOrTheUsersOwnChoiceLeavesItToWebKit) {
  std::ofstream(dri_.file("card0")) << "";
  std::ofstream(dri_.file("renderD128")) << "";
  EXPECT_FALSE(choose_web_renderer(dri_.path()));
  EXPECT_EQ(value(), std::nullopt);

  vtest::TempDir empty;
  ::setenv(kVariable, "0", 1);
  EXPECT_FALSE(choose_web_renderer(empty.path()));
  EXPECT_EQ(value(), "0");
}

}  // namespace
}  // namespace shell
