// Every test binary starts from the same small environment, whatever the
// shell, desktop or service manager that ran the suite had set: a test that
// wants a TERM, a locale, a display or a sound server says so itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

extern char** environ;

namespace {

// What may pass through: where to find tools and temporary files, and the
// settings of the sanitizers, of the test runner itself and of a soak's
// attack (its count and seed).
bool passes_through(const std::string& entry) {
  for (const char* prefix : {"PATH=", "TMPDIR=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS=",
                             "LSAN_OPTIONS=", "GTEST_", "QUINTARAVEL_ATTACK_"}) {
    if (entry.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

void start_from_a_known_environment() {
  std::vector<std::pair<std::string, std::string>> kept;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!passes_through(entry)) continue;
    const auto equals = entry.find('=');
    kept.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  ::clearenv();
  for (const auto& [name, value] : kept) ::setenv(name.c_str(), value.c_str(), 1);
  if (std::getenv("PATH") == nullptr) ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", 1);
  // The locale a fresh Debian machine has; HOME a folder nobody else uses.
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("TZ", "UTC", 1);
  std::string home = (std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp");
  home += "/qv-home-XXXXXX";
  if (::mkdtemp(home.data()) != nullptr) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  start_from_a_known_environment();
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (const char* home = std::getenv("HOME")) {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  return status;
}
