// The key decoder and the stand-in filter over any bytes: nothing crashes or
// hangs, the output stays in proportion to the input, and once the escape
// timeout has passed both are at rest and read the next key right.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/host/terminal/key_decoder.h"
#include "platform/host/stand_in_keys.h"

namespace {

using namespace quintaravel::platform;
using namespace quintaravel::platform::host;

#define CHECK(condition)                                                 \
  do {                                                                   \
    if (!(condition)) {                                                  \
      std::fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                      \
    }                                                                    \
  } while (false)

void check_event(const key_event& event) {
  CHECK(event.scan < 0x80);  // a make code; the release is its own flag
  CHECK(!(event.release && event.produces));
}

}  // namespace

// The first byte says how the rest is cut into reads (1 to 16 bytes each),
// whether the escape timeout passes after each read, whether the text is a
// single-byte set's rather than UTF-8, and whether a cursor report is expected.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::size_t read_size = (control & 0x0F) + 1u;
  const bool timeout_between = (control & 0x10) != 0;

  key_decoder decoder;
  stand_in_keys filter;
  if ((control & 0x80) != 0) decoder.expect_cursor_report();
  if ((control & 0x20) != 0) {
    // Every byte a code, none, or code 0 (which no set types).
    std::array<std::uint8_t, 128> codes{};
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0 : i * 7);
    decoder.use_single_byte_set(codes);
  }
  decoded_input in;
  std::vector<key_event> passed;

  while (!rest.empty()) {
    const std::span<const std::uint8_t> chunk = rest.first(std::min(read_size, rest.size()));
    rest = rest.subspan(chunk.size());
    in.clear();
    decoder.feed(chunk, in);
    if (timeout_between) {
      decoder.expire(in);
      CHECK(!decoder.pending());
    }
    // What a sequence cut at the last read leaves over ends here at most: the Pause key is four events.
    CHECK(in.keys.size() <= 2 * chunk.size() + 4);
    CHECK(in.replies.size() <= chunk.size());
    for (const key_event& event : in.keys) {
      check_event(event);
      passed.clear();
      filter.filter(event, passed);
      CHECK(passed.size() <= 4);
      for (const key_event& out : passed) check_event(out);
    }
  }

  in.clear();
  decoder.expire(in);
  CHECK(in.keys.size() <= 1);
  CHECK(!decoder.pending());

  in.clear();
  decoder.feed(static_cast<std::uint8_t>('x'), in);
  CHECK(in.keys.size() == 1);
  const key_event& x = in.keys.front();
  CHECK(x.scan == 0x2D && !x.release && !x.ctrl && !x.alt);
  CHECK(x.produces && x.produces->character == 'x' && x.produces->scan == 0x2D);
  CHECK(in.replies.empty());
  CHECK(!decoder.pending());
  // An ordinary key says Ctrl and Alt are up, whatever was lost before it.
  CHECK(!decoder.held().ctrl && !decoder.held().alt);

  // The filter never swallows an ordinary key: it is that key, with or without a prefix before it.
  passed.clear();
  filter.filter(x, passed);
  CHECK(passed.size() == 1 && passed.front().scan == 0x2D && passed.front().produces == x.produces);
  CHECK(!filter.prefixed());
  return 0;
}
