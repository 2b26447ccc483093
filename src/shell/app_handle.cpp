/*
 * Records show and exit requests in two atomics instead of acting on them; a negative stored
 * status reads back as none.
 */
#include "shell/app_handle.hpp"

namespace zentor::shell {

bool AppHandle::show_main_window() {
  ++show_requests_;
  return false;
}

void AppHandle::request_exit(int status) { exit_status_ = status; }

int AppHandle::main_window_show_requests() const { return show_requests_; }

std::optional<int> AppHandle::exit_requested() const {
  int status = exit_status_;
  if (status < 0) return std::nullopt;
  return status;
}

}  // namespace zentor::shell
