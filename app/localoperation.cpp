/*
 * Counts live operations in file-wide state; stop() raises a flag the operation polls and stores a
 * callback, which the last destructor clears the flag for and runs.
 */
#include "localoperation.h"

#include <utility>

namespace {
int runningCount = 0;
bool stopAsked = false;
std::function<void()> afterStop;
}  // namespace

LocalOperation::LocalOperation() { runningCount++; }

LocalOperation::~LocalOperation() {
  if (--runningCount > 0) return;
  stopAsked = false;
  // Emptied before the call, so anything the callback stores in afterStop is kept.
  if (std::function<void()> then = std::exchange(afterStop, nullptr)) then();
}

bool LocalOperation::stopRequested() { return stopAsked; }

bool LocalOperation::running() { return runningCount > 0; }

void LocalOperation::stop(std::function<void()> then) {
  if (runningCount == 0) {
    if (then) then();
    return;
  }
  stopAsked = true;
  afterStop = std::move(then);
}
