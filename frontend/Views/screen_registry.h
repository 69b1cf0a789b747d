// The screens the main window's detail column shows for the sidebar's entries. They live above the
// window shell, so the shell learns of them through its registry when the app starts.
#pragma once

namespace orvane::app {

// Fills DetailView's registry with the screens built here.
void RegisterScreens();

}  // namespace orvane::app
