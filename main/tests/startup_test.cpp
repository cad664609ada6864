/*
 * Tests the decisions made before a window exists: what the command line asks for, whether a Qt
 * platform was chosen, and what is printed when no display can be reached. These are functions of
 * their arguments, so tables of inputs and expected results cover them without changing the
 * environment. The last test ties the version strings together and reads two of them back from the
 * application object.
 */
#include <QCoreApplication>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/startup.hpp"
#include "telvo/version.hpp"

namespace {

using Arguments = std::vector<const char*>;

int count(const Arguments& arguments) {
    return static_cast<int>(arguments.size());
}

// Options are matched whole, so "-version", "--versions" and "help" still open the window. A
// request is also found behind Qt's own options, as in "-platform offscreen --version".
TEST(StartupRequest, OnlyHelpAndVersionAreTelvosOwn) {
    const struct {
        Arguments arguments;
        StartupRequest request;
    } cases[] = {
        {{"telvo"}, StartupRequest::RunWindow},
        {{"telvo", "--version"}, StartupRequest::PrintVersion},
        {{"telvo", "--help"}, StartupRequest::PrintHelp},
        {{"telvo", "-h"}, StartupRequest::PrintHelp},
        {{"telvo", "--help", "--version"}, StartupRequest::PrintHelp},
        {{"telvo", "-platform", "offscreen", "--version"}, StartupRequest::PrintVersion},
        {{"telvo", "-style", "Fusion", "-reverse"}, StartupRequest::RunWindow},
        {{"telvo", "-version"}, StartupRequest::RunWindow},
        {{"telvo", "--versions"}, StartupRequest::RunWindow},
        {{"telvo", "help"}, StartupRequest::RunWindow},
    };
    for (const auto& c : cases)
        EXPECT_EQ(startupRequest(count(c.arguments), c.arguments.data()), c.request)
            << c.arguments.back();
}

// An empty variable counts as unset. The option is accepted with one dash or two, but
// "-platformtheme" must not match by its beginning, and "-display" names a display, not a
// platform.
TEST(PlatformChosen, ByTheVariableOrQtsOption) {
    const struct {
        const char* variable;
        Arguments arguments;
        bool chosen;
    } cases[] = {
        {nullptr, {"telvo"}, false},
        {"", {"telvo"}, false},
        {"offscreen", {"telvo"}, true},
        {nullptr, {"telvo", "-platform", "xcb"}, true},
        {nullptr, {"telvo", "--platform", "xcb"}, true},
        {nullptr, {"telvo", "-display", ":0"}, false},
        {nullptr, {"telvo", "-platformtheme", "gtk3"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platformChosen(count(c.arguments), c.arguments.data(), c.variable), c.chosen)
            << (c.variable ? c.variable : "(unset)") << " " << c.arguments.back();
}

// An empty variable is reported as not set, the same as a missing one, so the text does not end in
// a bare "DISPLAY=".
TEST(NoDisplayText, NamesBothVariables) {
    const std::string start = "telvo: cannot connect to a display (";
    const struct {
        const char* display;
        const char* waylandDisplay;
        std::string text;
    } cases[] = {
        {nullptr, nullptr, start + "DISPLAY not set, WAYLAND_DISPLAY not set)"},
        {"", "", start + "DISPLAY not set, WAYLAND_DISPLAY not set)"},
        {":1", nullptr, start + "DISPLAY=:1, WAYLAND_DISPLAY not set)"},
        {nullptr, "wayland-0", start + "DISPLAY not set, WAYLAND_DISPLAY=wayland-0)"},
        {"host:0.1", "wayland-1", start + "DISPLAY=host:0.1, WAYLAND_DISPLAY=wayland-1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(noDisplayText(c.display, c.waylandDisplay), c.text);
}

TEST(Version, OneVersionEverywhere) {
    EXPECT_EQ(versionText(), "telvo 1.5.0\n");
    EXPECT_STREQ(telvo::kAboutText, "Telvo v1.5 - Copyright (C) 2026 The Telvo developers");
    // Sets the values read back below. A new version number has to be changed in all the strings
    // of this test.
    setUpApplication();
    EXPECT_EQ(QCoreApplication::applicationVersion(), QStringLiteral("1.5.0"));
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("io.github.telvo.Telvo"));
}

}  // namespace
