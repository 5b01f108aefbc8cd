// The settings window on a screen of 144 DPI (150%), as a DPI-aware host sees
// it: every size, the places of the controls and the font grow by half; the
// window's place on the screen stays. Runs in a prefix whose LogPixels is 144
// (tests/window/run-at-dpi.sh).
#include <gtest/gtest.h>

#include "SettingsWindowDriver.h"

namespace {

TEST_F(SettingsWindow, ScalesWithTheReportedDpi) {
  ASSERT_EQ(ReportedDpi(), 144) << "this test needs a prefix whose LogPixels is 144";
  OpenSettings open(*host);
  HWND window = open.Window();
  ASSERT_NE(window, nullptr);

  RECT rect{};
  GetWindowRect(window, &rect);
  EXPECT_EQ(rect.left, 50);
  EXPECT_EQ(rect.top, 50);
  EXPECT_EQ(rect.right - rect.left, 756);
  EXPECT_EQ(rect.bottom - rect.top, 482);  // 321 * 1.5, rounded

  const RECT label = ClientRectOf(open.Label());
  EXPECT_EQ(label.left, 36);
  EXPECT_EQ(label.top, 24);
  EXPECT_EQ(label.right - label.left, 120);
  EXPECT_EQ(label.bottom - label.top, 36);

  const RECT combo = ClientRectOf(open.Combo());
  EXPECT_EQ(combo.left, 36);
  EXPECT_EQ(combo.top, 72);
  EXPECT_EQ(combo.right - combo.left, 168);
  EXPECT_EQ(combo.bottom - combo.top, 30);  // the closed box

  EXPECT_EQ(FontHeightOf(open.Label()), -18);
  EXPECT_EQ(FontHeightOf(open.Combo()), -18);

  // Still the same window to work.
  open.Pick(1);
  EXPECT_EQ(StoredTriggerMode(), kMasterOnly);
}

}  // namespace
