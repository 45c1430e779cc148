// Qt's own command-line options that the launch rules let through are ones Qt
// itself takes out of the command line (one dash or two), values included:
// a QApplication on the X11 platform, made with all of them, leaves none.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/bridge/AppDelegate.h"

namespace {

// A harmless value for an option that takes one.
std::string valueFor(const std::string& name) {
  if (name == "platform") return "xcb";
  if (name == "display") return std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ":0";
  if (name == "style") return "Fusion";
  if (name == "qwindowgeometry" || name == "geometry") return "320x200+10+10";
  if (name == "qmljsdebugger") return "port:1";
  if (name == "visual") return "0";
  if (name == "platformpluginpath" || name == "stylesheet" || name == "qwindowicon" || name == "icon")
    return "/nonexistent";
  return "x";
}

TEST(QtOptions, QtTakesEveryOptionTheLaunchRulesLetThrough) {
  std::vector<std::string> words = {"qt_options_tests"};
  int n = 0;
  for (const auto& o : qtOptions()) {
    words.push_back((n++ % 2 ? "--" : "-") + std::string(o.name));
    if (o.value) words.push_back(valueFor(o.name));
  }
  for (const char* joined : {"-style=Fusion", "--stylesheet=/nonexistent", "-qmljsdebugger=port:2"})
    words.push_back(joined);
  const auto parsed = parseLaunchArguments(words);
  EXPECT_EQ(parsed.error, "");

  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());
  {
    QApplication app(argc, argv.data());
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
  }
  std::string left;
  for (int i = 1; i < argc; ++i) left += std::string(argv[i]) + " ";
  EXPECT_EQ(argc, 1) << "Qt left: " << left;
}

}  // namespace
