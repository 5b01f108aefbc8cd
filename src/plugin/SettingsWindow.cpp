#include "plugin/SettingsWindow.h"

void ShowSettingsWindow() {}
