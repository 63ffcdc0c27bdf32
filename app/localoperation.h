// A long operation on the database that runs inside a dialog and lets events through
// while it works (a rule import, a manual backup or restore). While one runs, the
// program must not close under it: the closing sequence would commit what the
// operation had done so far and back it up. Closing asks the running operation to stop
// instead (it then rolls back) and closes once it has ended.
//
// One thread, the user interface's: the state is static because the operation runs in
// dialogs far below the main window, and at most one runs at a time.
#pragma once

#include <functional>

class LocalOperation {
 public:
  LocalOperation();
  ~LocalOperation();
  LocalOperation(const LocalOperation&) = delete;
  LocalOperation& operator=(const LocalOperation&) = delete;

  // Whether the running operation was asked to stop.
  static bool stopRequested();
  static bool running();
  // Asks the running operation to stop; `then` runs once it has ended (at once when
  // none runs).
  static void stop(std::function<void()> then);
};
