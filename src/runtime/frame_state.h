#pragma once
// The frame's flags. The request flags and the pending hint are raised by the
// keyboard watcher, and the end request by the host, on threads of their own;
// the watcher also reads pause_active. Everything else belongs to the
// program's own thread.

#include <atomic>
#include <optional>

#include "runtime/run_time_error.h"

namespace quintaravel::runtime {

enum class end_kind { none, break_end, error };

struct end_message {
  end_kind kind = end_kind::none;
  error_number error = error_number::illegal_function_call;  // when kind is error
};

struct frame_state {
  std::atomic<bool> pending_hint{false};
  std::atomic<bool> break_request{false};
  std::atomic<bool> pause_request{false};
  std::atomic<bool> echo_request{false};
  std::atomic<bool> end_request{false};  // the host asks the program to end
  std::atomic<bool> pause_active{false};

  bool break_pending = false;
  bool printer_echo = false;
  bool input_redirected = false;
  bool output_redirected = false;
  bool software_arithmetic = false;  // told not to use the coprocessor
  end_message end;
};

}  // namespace quintaravel::runtime
