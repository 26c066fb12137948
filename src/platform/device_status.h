#pragma once
// How a write to a device ended.

#include <cstdint>
#include <optional>

namespace quintaravel::platform {

// DOS critical error codes the frame turns into run-time errors.
enum class critical_error : std::uint8_t {
  write_protected = 0,
  unknown_unit = 1,
  not_ready = 2,
  unknown_media = 7,
  out_of_paper = 9,
  write_fault = 10,
  general_failure = 12,
};

struct device_status {
  bool ok = true;
  // Set when the failure came as a critical error rather than a short write.
  std::optional<critical_error> critical;
  bool disk = false;          // the failing device is taken as a disk
  bool sharing_violation = false;

  static device_status success() { return {}; }
  static device_status failure() {
    device_status status;
    status.ok = false;
    return status;
  }
  static device_status failure(critical_error code, bool disk = false) {
    device_status status = failure();
    status.critical = code;
    status.disk = disk;
    return status;
  }
};

}  // namespace quintaravel::platform
