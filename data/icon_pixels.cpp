// Makes the window's icon from the desktop entry's artwork, at build time:
// the SVG's shapes (rectangles with rounded corners and a stroke, circles,
// and paths of straight lines) filled at one size with 4 x 4 samples a pixel,
// written out as a table of 0xAARRGGBB pixels for the program to hand the
// window. Only what this artwork uses is read; anything else fails the build.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct point {
  double x, y;
};

struct shape {
  std::function<bool(point)> inside;
  std::uint32_t colour;  // 0xRRGGBB
};

std::string attribute(const std::string& element, const std::string& name) {
  const std::regex pattern("[\\s<]" + name + "=\"([^\"]*)\"");
  std::smatch found;
  return std::regex_search(element, found, pattern) ? found[1].str() : std::string();
}

double number(const std::string& element, const std::string& name, double otherwise = 0) {
  const std::string text = attribute(element, name);
  return text.empty() ? otherwise : std::stod(text);
}

std::uint32_t colour(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') {
    std::fprintf(stderr, "icon_pixels: a colour not #RRGGBB: %s\n", text.c_str());
    std::exit(1);
  }
  return static_cast<std::uint32_t>(std::stoul(text.substr(1), nullptr, 16));
}

bool in_rounded(point p, double x, double y, double w, double h, double r) {
  if (p.x < x || p.y < y || p.x > x + w || p.y > y + h) return false;
  r = std::max(0.0, std::min(r, std::min(w, h) / 2));
  const double cx = std::clamp(p.x, x + r, x + w - r), cy = std::clamp(p.y, y + r, y + h - r);
  return (p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy) <= r * r;
}

// A path of straight lines: M, L, H, V and Z, absolute or relative.
std::vector<std::vector<point>> polygons(const std::string& d) {
  std::vector<std::vector<point>> result;
  std::istringstream in(d);
  point at{0, 0}, start{0, 0};
  char command = 0;
  for (;;) {
    in >> std::ws;
    const int next = in.peek();
    if (next == EOF) break;
    if (std::isalpha(next) != 0) {
      command = static_cast<char>(in.get());
      if (command == 'z' || command == 'Z') {
        at = start;
        continue;
      }
    }
    const bool relative = std::islower(command) != 0;
    double a = 0, b = 0;
    switch (std::tolower(command)) {
      case 'm':
        in >> a >> b;
        at = relative ? point{at.x + a, at.y + b} : point{a, b};
        start = at;
        result.push_back({at});
        command = relative ? 'l' : 'L';
        continue;
      case 'l': in >> a >> b; at = relative ? point{at.x + a, at.y + b} : point{a, b}; break;
      case 'h': in >> a; at.x = relative ? at.x + a : a; break;
      case 'v': in >> a; at.y = relative ? at.y + a : a; break;
      default: std::fprintf(stderr, "icon_pixels: a path command it cannot draw: %c\n", command); std::exit(1);
    }
    if (!in || result.empty()) {
      std::fprintf(stderr, "icon_pixels: a path it cannot read: %s\n", d.c_str());
      std::exit(1);
    }
    result.back().push_back(at);
  }
  return result;
}

bool in_polygon(point p, const std::vector<point>& polygon) {
  bool inside = false;
  for (std::size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const point& a = polygon[i];
    const point& b = polygon[j];
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: icon_pixels ARTWORK.svg SIZE OUTPUT.h\n");
    return 2;
  }
  std::ifstream file(argv[1]);
  const std::string svg{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const int size = std::atoi(argv[2]);
  const std::regex svg_element("<svg[^>]*>");
  std::smatch root;
  if (!std::regex_search(svg, root, svg_element) || size <= 0) {
    std::fprintf(stderr, "icon_pixels: no <svg> in %s\n", argv[1]);
    return 1;
  }
  const double extent = number(root[0].str(), "width");
  std::vector<shape> shapes;
  const std::regex element("<(rect|circle|path)\\b[^>]*>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), element); it != std::sregex_iterator(); ++it) {
    const std::string e = (*it)[0].str();
    const std::string kind = (*it)[1].str();
    if (kind == "rect") {
      const double x = number(e, "x"), y = number(e, "y"), w = number(e, "width"), h = number(e, "height"),
                   r = number(e, "rx");
      if (const std::string stroke = attribute(e, "stroke"); !stroke.empty()) {
        const double half = number(e, "stroke-width", 1) / 2;
        shapes.push_back({[=](point p) {
                            return in_rounded(p, x - half, y - half, w + 2 * half, h + 2 * half, r + half);
                          },
                          colour(stroke)});
        shapes.push_back({[=](point p) {
                            return in_rounded(p, x + half, y + half, w - 2 * half, h - 2 * half, r - half);
                          },
                          colour(attribute(e, "fill"))});
      } else {
        shapes.push_back({[=](point p) { return in_rounded(p, x, y, w, h, r); }, colour(attribute(e, "fill"))});
      }
    } else if (kind == "circle") {
      const double cx = number(e, "cx"), cy = number(e, "cy"), r = number(e, "r");
      shapes.push_back(
          {[=](point p) { return (p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy) <= r * r; },
           colour(attribute(e, "fill"))});
    } else {
      const std::vector<std::vector<point>> parts = polygons(attribute(e, "d"));
      shapes.push_back({[parts](point p) {
                          return std::any_of(parts.begin(), parts.end(),
                                             [&](const std::vector<point>& part) { return in_polygon(p, part); });
                        },
                        colour(attribute(e, "fill"))});
    }
  }
  std::ofstream out(argv[3]);
  out << "// Made by data/icon_pixels.cpp from " << std::string(argv[1]).substr(std::string(argv[1]).rfind('/') + 1)
      << "; do not edit.\n#pragma once\n#include <cstdint>\nnamespace quintaravel::platform::host {\n"
      << "inline constexpr int window_icon_size = " << size << ";\n"
      << "inline constexpr std::uint32_t window_icon_pixels[" << size * size << "] = {\n";
  constexpr int samples = 4;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double red = 0, green = 0, blue = 0, alpha = 0;
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          const point p{(x + (sx + 0.5) / samples) * extent / size, (y + (sy + 0.5) / samples) * extent / size};
          // The last shape drawn over the point is what shows there.
          for (auto s = shapes.rbegin(); s != shapes.rend(); ++s) {
            if (!s->inside(p)) continue;
            red += (s->colour >> 16) & 0xFF;
            green += (s->colour >> 8) & 0xFF;
            blue += s->colour & 0xFF;
            alpha += 1;
            break;
          }
        }
      }
      std::uint32_t pixel = 0;
      if (alpha > 0) {
        const auto channel = [&](double sum) { return static_cast<std::uint32_t>(std::lround(sum / alpha)); };
        pixel = static_cast<std::uint32_t>(std::lround(alpha * 255 / (samples * samples))) << 24 |
                channel(red) << 16 | channel(green) << 8 | channel(blue);
      }
      char text[16];
      std::snprintf(text, sizeof text, "0x%08X,", pixel);
      out << text << ((x + 1) % 8 == 0 ? "\n" : "");
    }
  }
  out << "};\n}  // namespace quintaravel::platform::host\n";
  return out ? 0 : 1;
}
