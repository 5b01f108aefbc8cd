// The settings window of the real Lumaret.dll, opened through the host simulator
// on a thread of its own (Setting blocks in the window's modal loop, as on a host
// thread) and driven from the test thread through its controls. Needs a display.
#include <gtest/gtest.h>
#include "SettingsWindowDriver.h"

namespace {

TEST_F(SettingsWindow, OpensWithTheLayout) {
  OpenSettings open(*host);
  HWND window = open.Window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(FindWindowW(kWindowClass, nullptr), window);
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), open.ThreadId());

  RECT rect{};
  GetWindowRect(window, &rect);
  EXPECT_EQ(rect.left, 50);
  EXPECT_EQ(rect.top, 50);
  EXPECT_EQ(rect.right - rect.left, 504);
  EXPECT_EQ(rect.bottom - rect.top, 321);
  EXPECT_EQ(GetWindowTextLengthW(window), 0);
  EXPECT_EQ(TextOf(window), L"");

  // Closable by the user: a caption with its close box.
  const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
  EXPECT_EQ(style & WS_SYSMENU, WS_SYSMENU);

  // The label and the box, nothing else.
  HWND label = open.Label();
  HWND combo = open.Combo();
  ASSERT_NE(label, nullptr);
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(DirectChildren(window), (std::vector<HWND>{label, combo}));

  EXPECT_EQ(_wcsicmp(ClassOf(label).c_str(), L"Static"), 0);
  EXPECT_EQ(TextOf(label), L"触发模式");
  const RECT labelRect = ClientRectOf(label);
  EXPECT_EQ(labelRect.left, 24);
  EXPECT_EQ(labelRect.top, 16);
  EXPECT_EQ(labelRect.right - labelRect.left, 80);
  EXPECT_EQ(labelRect.bottom - labelRect.top, 24);

  EXPECT_EQ(_wcsicmp(ClassOf(combo).c_str(), L"ComboBox"), 0);
  EXPECT_EQ(GetWindowLongPtrW(combo, GWL_STYLE) & 3, CBS_DROPDOWNLIST);  // its text cannot be edited
  const RECT comboRect = ClientRectOf(combo);
  EXPECT_EQ(comboRect.left, 24);
  EXPECT_EQ(comboRect.top, 48);
  EXPECT_EQ(comboRect.right - comboRect.left, 112);
  EXPECT_EQ(comboRect.bottom - comboRect.top, 20);  // the closed box

  ASSERT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 2);
  EXPECT_EQ(ComboItem(combo, 0), L"所有人触发");
  EXPECT_EQ(ComboItem(combo, 1), L"主人触发");
  EXPECT_EQ(Selection(combo), 0);
  EXPECT_EQ(TextOf(combo), L"所有人触发");

  // Both controls carry a font of their own, not the system font.
  EXPECT_NE(SendMessageW(label, WM_GETFONT, 0, 0), 0);
  EXPECT_EQ(SendMessageW(label, WM_GETFONT, 0, 0), SendMessageW(combo, WM_GETFONT, 0, 0));
  ASSERT_EQ(ReportedDpi(), 96);
  EXPECT_EQ(FontHeightOf(label), -12);
}

TEST_F(SettingsWindow, OpeningAndClosingTouchNoDataFile) {
  {
    OpenSettings open(*host);
    ASSERT_NE(open.Window(), nullptr);
    EXPECT_FALSE(MasterIniExists());
  }
  EXPECT_FALSE(MasterIniExists());
}

TEST_F(SettingsWindow, APickIsStoredAtOnce) {
  OpenSettings open(*host);
  ASSERT_NE(open.Window(), nullptr);

  open.Pick(1);
  EXPECT_TRUE(IsWindow(open.Window()));
  EXPECT_FALSE(open.Returned());
  EXPECT_EQ(StoredTriggerMode(), kMasterOnly);
  EXPECT_EQ(TextOf(open.Combo()), L"主人触发");

  open.Pick(0);
  EXPECT_EQ(StoredTriggerMode(), kEveryone);
  EXPECT_EQ(TextOf(open.Combo()), L"所有人触发");

  open.Pick(1);
  open.Pick(1);  // the same item again is still a pick
  EXPECT_EQ(StoredTriggerMode(), kMasterOnly);
}

TEST_F(SettingsWindow, ArrowKeysInTheBoxPickToo) {
  OpenSettings open(*host);
  ASSERT_NE(open.Window(), nullptr);
  // The box's own selection change, with its own notification.
  SendMessageW(open.Combo(), WM_KEYDOWN, VK_DOWN, 0);
  EXPECT_EQ(Selection(open.Combo()), 1);
  EXPECT_EQ(StoredTriggerMode(), kMasterOnly);
  SendMessageW(open.Combo(), WM_KEYDOWN, VK_UP, 0);
  EXPECT_EQ(Selection(open.Combo()), 0);
  EXPECT_EQ(StoredTriggerMode(), kEveryone);
}

TEST_F(SettingsWindow, OpensOnTheFirstItemWhateverIsStored) {
  StoreTriggerMode(kMasterOnly);
  for (int opening = 0; opening < 2; ++opening) {
    OpenSettings open(*host);
    ASSERT_NE(open.Window(), nullptr);
    EXPECT_EQ(Selection(open.Combo()), 0);
    EXPECT_EQ(TextOf(open.Combo()), L"所有人触发");
    EXPECT_EQ(StoredTriggerMode(), kMasterOnly);  // nothing written until a pick
  }
  EXPECT_EQ(StoredTriggerMode(), kMasterOnly);  // nor at closing

  // A picked item does not carry over into the next opening either.
  {
    OpenSettings open(*host);
    open.Pick(1);
  }
  OpenSettings open(*host);
  ASSERT_NE(open.Window(), nullptr);
  EXPECT_EQ(Selection(open.Combo()), 0);
  EXPECT_EQ(StoredTriggerMode(), kMasterOnly);
}

TEST_F(SettingsWindow, TheCloseBoxEndsSetting) {
  OpenSettings open(*host);
  HWND window = open.Window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(open.WaitReturned(300));  // modal: blocked until closed
  PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(open.WaitReturned());
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(FindWindowW(kWindowClass, nullptr), nullptr);
}

TEST_F(SettingsWindow, WmCloseAndEscapeEndSettingToo) {
  {
    OpenSettings open(*host);
    ASSERT_NE(open.Window(), nullptr);
    PostMessageW(open.Window(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(open.WaitReturned());
  }
  {
    OpenSettings open(*host);
    ASSERT_NE(open.Window(), nullptr);
    PostMessageW(open.Combo(), WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_TRUE(open.WaitReturned());
  }
}

TEST_F(SettingsWindow, IsModalToTheCallingThreadsWindow) {
  OpenSettings open(*host, true);
  ASSERT_NE(open.Window(), nullptr);
  ASSERT_NE(open.HostWindow(), nullptr);
  EXPECT_EQ(GetWindow(open.Window(), GW_OWNER), open.HostWindow());
  EXPECT_FALSE(IsWindowEnabled(open.HostWindow()));
  PostMessageW(open.Window(), WM_SYSCOMMAND, SC_CLOSE, 0);
  ASSERT_TRUE(open.WaitReturned());
  EXPECT_TRUE(open.HostWindowEnabledAfterReturn());
}

TEST_F(SettingsWindow, AQuitMessageEndsTheWindowAndIsHandedBack) {
  OpenSettings open(*host);
  ASSERT_NE(open.Window(), nullptr);
  PostThreadMessageW(open.ThreadId(), WM_QUIT, 7, 0);
  EXPECT_TRUE(open.WaitReturned());
  EXPECT_EQ(open.QuitCodeAfterReturn(), 7);
}

TEST_F(SettingsWindow, PickTakesEffectOnTheEchoCommandsWhileOpen) {
  OpenSettings open(*host);
  ASSERT_NE(open.Window(), nullptr);

  open.Pick(1);
  host->ClearCalls();
  host->GroupMessage("G1", "U5", "m1", "复读x 1");  // not the master
  Sleep(300);
  EXPECT_TRUE(host->CallsTo("发送群消息").empty());

  open.Pick(0);
  host->GroupMessage("G1", "U5", "m2", "复读x 1");
  EXPECT_TRUE(host->WaitForCalls("发送群消息", 1, kWaitMs));
}

TEST_F(SettingsWindow, TwoHostThreadsMayHoldAWindowEach) {
  auto first = std::make_unique<OpenSettings>(*host);
  ASSERT_NE(first->Window(), nullptr);
  OpenSettings second(*host);
  ASSERT_NE(second.Window(), nullptr);
  EXPECT_NE(first->Window(), second.Window());

  first.reset();  // closes the first one
  // The class stays registered while the other window lives.
  second.Pick(1);
  EXPECT_EQ(StoredTriggerMode(), kMasterOnly);
  PostMessageW(second.Window(), WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(second.WaitReturned());

  OpenSettings third(*host);
  EXPECT_NE(third.Window(), nullptr);
}

TEST_F(SettingsWindow, NoWindowClassIsLeftBehindAcrossUnloadAndReload) {
  HMODULE plugin = GetModuleHandleW(L"Lumaret.dll");
  ASSERT_NE(plugin, nullptr);
  WNDCLASSEXW info{};
  info.cbSize = sizeof info;
  {
    OpenSettings open(*host);
    ASSERT_NE(open.Window(), nullptr);
    EXPECT_TRUE(GetClassInfoExW(plugin, kWindowClass, &info));
  }
  EXPECT_FALSE(GetClassInfoExW(plugin, kWindowClass, &info));

  host->Uninit();
  host->Unload();
  ASSERT_TRUE(host->Load("Lumaret.dll"));
  ASSERT_EQ(host->Init(), 1);
  host->Enable();

  OpenSettings open(*host);
  ASSERT_NE(open.Window(), nullptr);
  open.Pick(1);
  EXPECT_EQ(StoredTriggerMode(), kMasterOnly);
}

TEST_F(SettingsWindow, BeforeEnableAPickIsLostSilently) {
  host->Uninit();
  host->Unload();
  // Remove the data folder that Enable created, then run without Enable.
  RemoveDirectoryA(DataFolder().c_str());
  ASSERT_EQ(GetFileAttributesA(DataFolder().c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(host->Load("Lumaret.dll"));
  ASSERT_EQ(host->Init(), 1);
  {
    OpenSettings open(*host);
    ASSERT_NE(open.Window(), nullptr);
    open.Pick(1);
    EXPECT_TRUE(IsWindow(open.Window()));
  }
  EXPECT_FALSE(MasterIniExists());
}

}  // namespace
