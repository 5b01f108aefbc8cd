#pragma once
// The settings window: picks the trigger mode of the echo commands. Modal on
// the calling thread; returns when the user has closed it.
void ShowSettingsWindow();
