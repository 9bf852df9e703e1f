/*
 * Turns the samples of a run into stacked chart panels and writes them as one picture with cairo.
 * Both plot functions go the same way: they walk the data to collect Points and the Ranges that
 * enclose them, open a Canvas tall enough for their panels, draw axes and then data, and end with
 * Canvas::finish, which tells whether the file was written. A Panel joins a rectangle of the
 * picture with two value ranges, and its px and py turn values into positions. A Range has to go
 * through padded before it enters a Panel, since px and py divide by its span.
 */
#include "plot.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace iaxphone {
namespace {

constexpr double kWidth = 960;
constexpr double kPanelHeight = 170;
// kGap has to hold the upper panel's tick numbers and x label, drawn up to 30 below its frame, and
// the title of the next panel, 8 above its own. kBottom does the same for the last panel's label.
constexpr double kLeft = 70, kRight = 30, kTop = 50, kGap = 50, kBottom = 40;

struct Color {
    double r, g, b;
};
constexpr Color kPalette[] = {{0.12, 0.47, 0.71}, {1.00, 0.50, 0.05}, {0.17, 0.63, 0.17},
                              {0.84, 0.15, 0.16}, {0.58, 0.40, 0.74}, {0.55, 0.34, 0.29}};
constexpr Color kInk{0.15, 0.15, 0.15};
constexpr Color kGrid{0.88, 0.88, 0.88};

// Colours repeat after the palette's six: series 6 is drawn like series 0.
Color color_of(size_t i) {
    return kPalette[i % std::size(kPalette)];
}

// Only the path is folded to lower case, so ext must be given in lower case. A path that is
// nothing but the extension is refused: ".png" names no picture.
bool ends_with(const std::string &path, const char *ext) {
    const size_t n = std::char_traits<char>::length(ext);
    if (path.size() <= n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(path[path.size() - n + i])) != ext[i])
            return false;
    return true;
}

using Points = std::vector<std::pair<double, double>>;

struct Range {
    double lo = 0, hi = 0;
    bool any = false;
    // The first value replaces both ends, so the initial zeros do not count: a lone 20 gives 20 to
    // 20, not 0 to 20.
    void include(double v) {
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
    }
    // From zero (or lo) to a little above the largest value, never empty.
    Range padded(bool from_zero) const {
        // Values 20 to 80 become 0 to 88 from zero and stay 20 to 80 otherwise. With no values at
        // all the result is 0 to 1, or 0 to 1.1 from zero, so an empty panel still gets axes.
        Range r = *this;
        if (!any || from_zero)
            r.lo = 0;
        if (!any)
            r.hi = 1;
        // A single value, or all values equal to zero, would leave a span of zero, by which px, py
        // and nice_step cannot work.
        if (r.hi <= r.lo)
            r.hi = r.lo + 1;
        if (from_zero)
            r.hi *= 1.1;
        return r;
    }
};

// A tick step of 1, 2 or 5 times a power of ten giving about n ticks.
double nice_step(double span, int n) {
    // The span must be above zero for the logarithm. A span of 88 with n of 4 gives raw 22 and mag
    // 10; 10 and 20 are too small, so the step is 50.
    const double raw = span / n;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (raw <= m * mag)
            return m * mag;
    // Reached when raw lies between 5 and 10 times mag: 7 gives a step of 10.
    return 10 * mag;
}

// The step, not the value, sets the decimals, so that all the numbers on one axis look alike: a
// step of 0.5 prints 1 as "1.0".
std::string tick_text(double v, double step) {
    char buf[32];
    std::snprintf(buf, sizeof buf, step >= 1 ? "%.0f" : step >= 0.1 ? "%.1f" : "%.2f", v);
    return buf;
}

// x and y are the top left corner of the frame. With x 70 and w 860, the value 5 of a range 0 to
// 10 lands at 500.
struct Panel {
    double x, y, w, h;
    Range xr, yr;
    double px(double v) const { return x + (v - xr.lo) / (xr.hi - xr.lo) * w; }
    // Cairo's y grows downwards, so the value is taken off the bottom edge: larger values stand
    // higher.
    double py(double v) const { return y + h - (v - yr.lo) / (yr.hi - yr.lo) * h; }
};

void set_color(cairo_t *cr, Color c) {
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

// align is the share of the text's width that lies left of x: 0 starts the text there, 0.5 centres
// it and 1 ends it there. y is the baseline.
void text_at(cairo_t *cr, double x, double y, const std::string &text, double align) {
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text.c_str(), &ext);
    cairo_move_to(cr, x - ext.width * align, y);
    cairo_show_text(cr, text.c_str());
}

void draw_axes(cairo_t *cr, const Panel &p, const std::string &title, const std::string &xlabel) {
    cairo_set_line_width(cr, 1);
    cairo_set_font_size(cr, 11);
    const double xs = nice_step(p.xr.hi - p.xr.lo, 10), ys = nice_step(p.yr.hi - p.yr.lo, 4);
    // Ticks sit on multiples of the step, not on the range's ends: from 3 with a step of 5 the
    // first is 5. The small allowance keeps a last tick that rounding in the repeated addition has
    // pushed just past the end.
    for (double v = std::ceil(p.yr.lo / ys) * ys; v <= p.yr.hi + 1e-9; v += ys) {
        set_color(cr, kGrid);
        cairo_move_to(cr, p.x, p.py(v));
        cairo_line_to(cr, p.x + p.w, p.py(v));
        cairo_stroke(cr);
        set_color(cr, kInk);
        text_at(cr, p.x - 6, p.py(v) + 4, tick_text(v, ys), 1.0);
    }
    for (double v = std::ceil(p.xr.lo / xs) * xs; v <= p.xr.hi + 1e-9; v += xs) {
        set_color(cr, kInk);
        cairo_move_to(cr, p.px(v), p.y + p.h);
        cairo_line_to(cr, p.px(v), p.y + p.h + 4);
        cairo_stroke(cr);
        text_at(cr, p.px(v), p.y + p.h + 16, tick_text(v, xs), 0.5);
    }
    set_color(cr, kInk);
    // The frame comes after the grid so that its dark edge covers the pale lines that end on it.
    cairo_rectangle(cr, p.x, p.y, p.w, p.h);
    cairo_stroke(cr);
    cairo_set_font_size(cr, 13);
    text_at(cr, p.x, p.y - 8, title, 0.0);
    cairo_set_font_size(cr, 11);
    text_at(cr, p.x + p.w, p.y + p.h + 30, xlabel, 1.0);
}

void draw_line(cairo_t *cr, const Panel &p, const Points &pts, Color c, bool dashed) {
    if (pts.empty())
        return;
    set_color(cr, c);
    cairo_set_line_width(cr, 1.5);
    const double dash[] = {5, 3};
    // A count of zero dashes means a solid line to cairo.
    cairo_set_dash(cr, dash, dashed ? 2 : 0, 0);
    cairo_move_to(cr, p.px(pts[0].first), p.py(pts[0].second));
    for (const auto &[x, y] : pts)
        cairo_line_to(cr, p.px(x), p.py(y));
    cairo_stroke(cr);
    // The dash pattern stays in the context after the stroke, so it is switched off again for
    // whatever is drawn next.
    cairo_set_dash(cr, dash, 0, 0);
}

void draw_points(cairo_t *cr, const Panel &p, const Points &pts, Color c) {
    set_color(cr, c);
    for (const auto &[x, y] : pts) {
        // Filling after each dot empties the path. Gathered in one path, the arcs would be joined
        // by lines and the space between them filled too.
        cairo_arc(cr, p.px(x), p.py(y), 2.5, 0, 2 * M_PI);
        cairo_fill(cr);
    }
}

// Bars from the axis up to y, each `width` wide in x units.
void draw_bars(cairo_t *cr, const Panel &p, const Points &pts, double width, Color c) {
    set_color(cr, c);
    for (const auto &[x, y] : pts) {
        // A bar gets at least 1.5 units of width, so that a narrow one on a long axis can still be
        // seen.
        double left = p.px(x), right = std::max(p.px(x + width), left + 1.5);
        // The bottom edge has the larger y, so the height is the bottom's position less the top's.
        cairo_rectangle(cr, left, p.py(y), right - left, p.py(p.yr.lo) - p.py(y));
        cairo_fill(cr);
    }
}

// Items are placed from the panel's right edge leftwards, on the line of its title. Walking them
// backwards makes them read in the order given.
void legend(cairo_t *cr, const Panel &p, const std::vector<std::pair<std::string, Color>> &items) {
    cairo_set_font_size(cr, 11);
    double x = p.x + p.w;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        cairo_text_extents_t ext;
        cairo_text_extents(cr, it->first.c_str(), &ext);
        x -= ext.width;
        set_color(cr, kInk);
        cairo_move_to(cr, x, p.y - 8);
        cairo_show_text(cr, it->first.c_str());
        set_color(cr, it->second);
        cairo_rectangle(cr, x - 14, p.y - 16, 10, 8);
        cairo_fill(cr);
        // 14 of these clear the colour box just drawn and the rest is the space before the next
        // item's text.
        x -= 28;
    }
}

// A drawing surface that becomes the file: SVG writes as it draws, PNG when
// the image is complete.
class Canvas {
  public:
    Canvas(const std::string &path, double height) : path_(path), png_(ends_with(path, ".png")) {
        // Whatever does not end in .png is drawn as SVG, so the path should have passed
        // plot_path_ok before. The PNG surface is an image in memory and touches no file until
        // finish.
        surface_ = png_ ? cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kWidth),
                                                     static_cast<int>(height))
                        : cairo_svg_surface_create(path.c_str(), kWidth, height);
        // Cairo hands back an object in an error state rather than null when creation fails.
        // Drawing on it does nothing, and finish finds the error in its status.
        cr_ = cairo_create(surface_);
        // A new image is transparent; the white ground makes the dark text readable on any viewer.
        cairo_set_source_rgb(cr_, 1, 1, 1);
        cairo_paint(cr_);
        cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                               CAIRO_FONT_WEIGHT_NORMAL);
    }
    ~Canvas() {
        // The resets below require that no cairo object is left, so these two go first, and two
        // Canvas objects must not be alive at the same time.
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
        // A picture is drawn once a run: hand back the font caches cairo
        // and fontconfig keep for the life of the process, so a leak checker
        // sees only what is ours.
        cairo_debug_reset_static_data();
        FcFini();
    }
    // A copy would destroy the same context and surface a second time.
    Canvas(const Canvas &) = delete;
    Canvas &operator=(const Canvas &) = delete;

    cairo_t *cr() const { return cr_; }

    bool finish(std::string &err) {
        // The context keeps the first error it meets, so one look after the drawing covers all the
        // calls before it.
        cairo_status_t st = cairo_status(cr_);
        cairo_surface_flush(surface_);
        if (st == CAIRO_STATUS_SUCCESS && png_)
            st = cairo_surface_write_to_png(surface_, path_.c_str());
        if (st == CAIRO_STATUS_SUCCESS) {
            // Finishing writes out the end of an SVG, so a failure to write may show only in the
            // status read after it.
            cairo_surface_finish(surface_);
            st = cairo_surface_status(surface_);
        }
        if (st != CAIRO_STATUS_SUCCESS) {
            // cairo says only that the stream failed: the system says why.
            std::string why = cairo_status_to_string(st);
            if (st == CAIRO_STATUS_WRITE_ERROR || st == CAIRO_STATUS_FILE_NOT_FOUND) {
                // Opening for append repeats the system's refusal without cutting off what the
                // file holds. When it opens after all, cairo's own words stay.
                FILE *probe = std::fopen(path_.c_str(), "ab");
                if (!probe)
                    why = std::strerror(errno);
                else
                    std::fclose(probe);
            }
            err = "cannot write the plot " + path_ + ": " + why;
            return false;
        }
        return true;
    }

  private:
    std::string path_;
    bool png_;
    cairo_surface_t *surface_ = nullptr;
    cairo_t *cr_ = nullptr;
};

// The first panel starts at 50 and the next at 270, one panel height and one gap lower.
Panel panel_at(int index, Range xr, Range yr) {
    return Panel{
        kLeft, kTop + index * (kPanelHeight + kGap), kWidth - kLeft - kRight, kPanelHeight, xr, yr};
}

// One gap fewer than panels: four panels make 50 + 680 + 150 + 40 = 920.
double height_for(int panels) {
    return kTop + panels * kPanelHeight + (panels - 1) * kGap + kBottom;
}

void title_line(cairo_t *cr, const std::string &title) {
    set_color(cr, kInk);
    cairo_set_font_size(cr, 15);
    text_at(cr, kLeft, 24, title, 0.0);
}

} // namespace

bool plot_path_ok(const std::string &path) {
    return ends_with(path, ".png") || ends_with(path, ".svg");
}

bool plot_calls(const std::string &path, const std::string &title,
                const std::vector<const EndpointReport *> &calls, std::string &err) {
    struct Series {
        Points delay, jitter, rtt_last, rtt_smoothed, lag, lost;
    };
    std::vector<Series> all;
    // The ranges are shared by all the calls, so their curves are drawn to one scale and can be
    // compared.
    Range time, delay, jitter, rtt, lost;
    for (const EndpointReport *r : calls) {
        Series s;
        for (const TimelineSample &t : r->timeline) {
            time.include(t.at_s);
            s.delay.emplace_back(t.at_s, t.delay_ms);
            s.jitter.emplace_back(t.at_s, t.jitter_ms);
            delay.include(t.delay_ms);
            jitter.include(t.jitter_ms);
            // A negative value means not measured yet. It is left out of both the points and the
            // range, and the line joins the samples on either side.
            for (auto [v, out] :
                 {std::pair{t.rtt_last_ms, &s.rtt_last},
                  std::pair{t.rtt_smoothed_ms, &s.rtt_smoothed}, std::pair{t.lag_ms, &s.lag}})
                if (v >= 0) {
                    out->emplace_back(t.at_s, v);
                    rtt.include(v);
                }
        }
        for (const LossMark &m : r->losses) {
            // Loss marks widen the time axis too, so one that falls outside the samples still lies
            // inside the panel.
            time.include(m.at_s);
            s.lost.emplace_back(m.at_s, m.frames);
            lost.include(m.frames);
        }
        all.push_back(std::move(s));
    }
    // The axis starts at the first moment seen, not at zero.
    Range xr = time.padded(false);
    Canvas canvas(path, height_for(4));
    cairo_t *cr = canvas.cr();
    title_line(cr, title);
    const char *xlabel = "seconds since the start";
    Panel p0 = panel_at(0, xr, delay.padded(true)), p1 = panel_at(1, xr, jitter.padded(true)),
          p2 = panel_at(2, xr, rtt.padded(true)), p3 = panel_at(3, xr, lost.padded(true));
    draw_axes(cr, p0, "playout delay (ms)", xlabel);
    draw_axes(cr, p1, "jitter estimate (ms)", xlabel);
    draw_axes(cr, p2, "round trip (ms)", xlabel);
    draw_axes(cr, p3, "frames lost", xlabel);
    for (size_t i = 0; i < all.size(); ++i) {
        const Series &s = all[i];
        // A call keeps its colour in all four panels.
        Color c = color_of(i);
        draw_line(cr, p0, s.delay, c, false);
        draw_line(cr, p1, s.jitter, c, false);
        draw_points(cr, p2, s.rtt_last, c);
        draw_line(cr, p2, s.rtt_smoothed, c, false);
        draw_line(cr, p2, s.lag, c, true);
        // One 400th of the axis is 2.15 units wide whatever the length of the run.
        draw_bars(cr, p3, s.lost, (xr.hi - xr.lo) / 400, c);
    }
    legend(cr, p2,
           {{"PING/PONG last (dots), smoothed (line)", kInk}, {"LAGRQ/LAGRP lag (dashed)", kInk}});
    if (calls.size() > 1)
        legend(cr, p0, {{std::to_string(calls.size()) + " calls, one colour each", kInk}});
    return canvas.finish(err);
}

bool plot_load(const std::string &path, const std::string &title,
               const std::vector<double> &setup_ms,
               const std::vector<std::pair<double, double>> &setup_over_time,
               const std::vector<std::pair<double, int>> &active, std::string &err) {
    Range setup;
    for (double v : setup_ms)
        setup.include(v);
    Range sx = setup.padded(true);
    // Aims at about 40 bins of a round width. With a longest set-up of 180 ms the axis ends at
    // 198, which gives bins of 5 ms.
    const double bin = nice_step(sx.hi - sx.lo, 40);
    // The counter beyond the rounded-up count, with the min below, keeps rounding at the upper end
    // inside the vector. For 198 and 5 that makes 41 counters, and 180 ms falls into number 36.
    std::vector<double> counts(static_cast<size_t>(std::ceil((sx.hi - sx.lo) / bin)) + 1, 0);
    for (double v : setup_ms)
        counts[std::min(counts.size() - 1, static_cast<size_t>((v - sx.lo) / bin))]++;
    Points bars;
    Range cy;
    for (size_t i = 0; i < counts.size(); ++i) {
        bars.emplace_back(sx.lo + static_cast<double>(i) * bin, counts[i]);
        cy.include(counts[i]);
    }
    Points steps;
    Range tx, ay;
    // The old level is repeated at the moment of the change so that the line climbs in steps: 1
    // call at 0 s and 3 at 2 s give the points (0, 1), (2, 1), (2, 3).
    for (size_t i = 0; i < active.size(); ++i) {
        if (i)
            steps.emplace_back(active[i].first, active[i - 1].second);
        steps.emplace_back(active[i].first, active[i].second);
        tx.include(active[i].first);
        ay.include(active[i].second);
    }
    Points setups;
    Range sy;
    for (const auto &[at, ms] : setup_over_time) {
        setups.emplace_back(at, ms);
        // Shared with the active calls, so the two lower panels have the same time axis and can be
        // read one above the other.
        tx.include(at);
        sy.include(ms);
    }
    Canvas canvas(path, height_for(3));
    cairo_t *cr = canvas.cr();
    title_line(cr, title);
    Panel p0 = panel_at(0, sx, cy.padded(true)),
          p1 = panel_at(1, tx.padded(false), ay.padded(true)),
          p2 = panel_at(2, tx.padded(false), sy.padded(true));
    draw_axes(cr, p0,
              "set-up time, NEW to ANSWER (calls per bin of " + tick_text(bin, bin) + " ms)", "ms");
    // The bars start at the left edge of their bin, and a tenth of the bin stays free between
    // neighbours.
    draw_bars(cr, p0, bars, bin * 0.9, color_of(0));
    draw_axes(cr, p1, "calls active", "seconds since the start");
    draw_line(cr, p1, steps, color_of(1), false);
    draw_axes(cr, p2, "set-up time of each call, NEW to ANSWER, by when it was answered (ms)",
              "seconds since the start");
    draw_points(cr, p2, setups, color_of(2));
    return canvas.finish(err);
}

} // namespace iaxphone
