#pragma once

// Whether the graphical application shows its windows to someone: false on the offscreen and
// minimal platforms, where a modal message box could never be answered. Needs a QGuiApplication.
bool hasDisplay();
