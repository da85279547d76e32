#pragma once
// A real X display for tray tests: Xvfb with the trayer system tray, a connection the test looks
// through, and the look-ups the tests make on it (windows by name, the docked icon, the icon's
// ring colour) and xdotool for clicks and keys.
#include "common/child.h"
#include "common/tempdir.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

class X11TrayDisplay : public ::testing::Test {
protected:
    TempDir dir;
    Child xvfb;
    Child tray;
    std::string display_name;
    Display* display = nullptr;

    // Skips the test when Xvfb, trayer or xdotool is missing.
    void SetUp() override;
    void TearDown() override;

    // The test's environment with DISPLAY set to the test's display and no headless shell.
    std::vector<std::string> env();
    Window tray_owner();
    void start_tray();
    void stop_tray();
    // Every window whose name begins with `prefix`, anywhere in the tree.
    std::vector<Window> find(const std::string& prefix);
    // The icon window named `name` while a tray holds it on screen; None otherwise.
    Window docked_icon(const std::string& name);
    Window wait_docked(const std::string& name);
    // The colour of the icon's filled ring, below its mark: 0xRRGGBB.
    uint32_t ring_colour(Window w);
    // Runs xdotool with `args` on the test's display; true when it succeeded.
    bool xdotool(std::vector<std::string> args);
};

bool x11tray_greenish(uint32_t c);
bool x11tray_reddish(uint32_t c);
