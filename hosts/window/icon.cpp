/*
 * Draws the host icons in code instead of loading picture files. icon_load maps the number to a
 * colour, mark and outline, then draw samples each pixel through shape_at and mark_at and averages
 * the results into 32-bit ARGB. Finished images are kept in a map under a lock, so a resource is
 * drawn again only if creating its image failed.
 */
#include "hosts/window/icon.h"

#include <cmath>
#include <map>
#include <mutex>
#include <vector>

namespace {

constexpr int size = 32;

enum class Mark { globe, run, stop };

struct Style {
    uint32_t fill;  // 0xRRGGBB
    Mark mark;
    bool round;     // circle (the core's icons) or rounded square (the CGI module's)
};

// Leaves *out untouched for an unknown number, so the result must be tested before the style is
// used.
bool style_of(int32_t resource, Style* out)
{
    switch (resource) {
    case 2: *out = {0x2f6fd0, Mark::globe, true}; return true;
    case 3: *out = {0x2e9e40, Mark::run, true}; return true;
    case 4: *out = {0xc83228, Mark::stop, true}; return true;
    case 10: *out = {0x7a4fc0, Mark::globe, false}; return true;
    case 11: *out = {0x2e9e40, Mark::run, false}; return true;
    case 12: *out = {0xc83228, Mark::stop, false}; return true;
    default: return false;
    }
}

// 0 outside the shape, 1 on its rim, 2 inside.
int shape_at(const Style& s, double x, double y)
{
    double cx = x - size / 2.0, cy = y - size / 2.0;
    double d;
    if (s.round) {
        d = std::sqrt(cx * cx + cy * cy);
    } else {
        // Distance measure of a square with rounded corners, scaled so that the circle's limits
        // fit it too. At (13, 0) from the centre d is 9 + 4 = 13, on the rim; at (13, 13) it is 9
        // + 5.66 = 14.66, outside, which rounds the corner.
        double ax = std::fabs(cx) - 9, ay = std::fabs(cy) - 9;
        double ox = ax > 0 ? ax : 0, oy = ay > 0 ? ay : 0;
        d = 9 + std::sqrt(ox * ox + oy * oy) + std::fmin(std::fmax(ax, ay), 0.0);
    }
    if (d > 14.5)
        return 0;
    return d > 12.5 ? 1 : 2;
}

bool mark_at(Mark m, double x, double y)
{
    double cx = x - size / 2.0, cy = y - size / 2.0;
    switch (m) {
    case Mark::globe:
        return std::fabs(cy) < 1 || std::fabs(cx) < 1 ||
               std::fabs(std::sqrt(cx * cx * 4 + cy * cy) - 12) < 1.2;
    case Mark::run:
        // A triangle pointing right: its half height is 6.96 at the left edge (cx = -5) and
        // shrinks to 0 at cx = 7.
        return cx > -5 && cx < 7 && std::fabs(cy) < (7 - cx) * 0.58;
    case Mark::stop:
        return std::fabs(cx) < 5.5 && std::fabs(cy) < 5.5;
    }
    return false;
}

uint32_t darker(uint32_t rgb)
{
    // Multiplying before dividing keeps the precision: 47 becomes 141 / 5 = 28, where 47 / 5 * 3
    // would give 27.
    uint32_t r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    return ((r * 3 / 5) << 16) | ((g * 3 / 5) << 8) | (b * 3 / 5);
}

std::vector<uint32_t> draw(const Style& s)
{
    std::vector<uint32_t> px(size * size);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // 4 x 4 samples per pixel smooth the edges.
            double r = 0, g = 0, b = 0;
            int covered = 0;
            for (int sy = 0; sy < 4; ++sy) {
                for (int sx = 0; sx < 4; ++sx) {
                    double fx = x + (sx + 0.5) / 4, fy = y + (sy + 0.5) / 4;
                    int at = shape_at(s, fx, fy);
                    if (at == 0)
                        continue;
                    // The rim wins over the mark, so a mark can never break the outline.
                    uint32_t c = at == 1 ? darker(s.fill) : mark_at(s.mark, fx, fy) ? 0xffffff : s.fill;
                    r += (c >> 16) & 0xff;
                    g += (c >> 8) & 0xff;
                    b += c & 0xff;
                    ++covered;
                }
            }
            if (covered == 0)
                continue;
            // Coverage becomes the alpha: 8 of 16 samples give 127, all 16 give 255. The colour is
            // averaged over the covered samples alone, so edge pixels fade without turning dark.
            uint32_t a = uint32_t(covered * 255 / 16);
            px[size_t(y * size + x)] = (a << 24) | (uint32_t(r / covered) << 16) |
                                       (uint32_t(g / covered) << 8) | uint32_t(b / covered);
        }
    }
    return px;
}

} // namespace

ShellImage icon_load(int32_t resource)
{
    static std::mutex lock;
    static std::map<int32_t, ShellImage> loaded;
    Style s;
    if (!style_of(resource, &s))
        return 0;
    // Held while drawing too, so two threads asking for the same new resource cannot both create
    // it.
    std::lock_guard<std::mutex> g(lock);
    auto it = loaded.find(resource);
    if (it != loaded.end())
        return it->second;
    std::vector<uint32_t> px = draw(s);
    ShellImage image = shell_image_create(size, size, px.data());
    if (image)
        loaded.emplace(resource, image);
    return image;
}
