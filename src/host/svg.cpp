/*
 * Turns a Plot into one SVG document, appended piece by piece to a string stream. Two lambdas map
 * data coordinates to pixels, and every later part places itself through them or the fixed
 * margins. Since SVG paints in document order, the grid comes first, then the frame, curves,
 * legend and labels, each over what went before. Labels are placed greedily: the boxes already
 * taken are kept in a list, so the order of the labels decides which gets the better place.
 */
#include "svg.h"

#include <algorithm>
#include <cmath>
#include <vector>
#include <cstdio>
#include <sstream>

namespace morvek::host {

namespace {

// The margins leave a plot area of 590 by 420 px, from (80, 70) to (670, 490); the wide right
// margin holds the legend.
constexpr double kWidth = 900, kHeight = 560;
constexpr double kLeft = 80, kRight = 230, kTop = 70, kBottom = 70;

// A label's box: its text (11 px sans-serif) centred in it. The width
// allows 7 px a character, more than any of the font's digits and most of
// its letters take.
constexpr double kLabelChar = 7, kLabelPad = 4, kLabelHeight = 15, kLabelGap = 2;
// The legend's lines, and the width its text may take (13 px: 8 px a
// character).
constexpr double kLegendLine = 22, kLegendChar = 8;

struct Box {
    double x, y, w, h;
    // Strict comparisons, so boxes that merely touch do not meet: one 15 high at y 100 leaves room
    // for another at y 115.
    bool meets(const Box& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
};

// Works byte by byte and passes other bytes through, so UTF-8 text stays intact.
std::string escape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Shortens whole thousands only: 2000 gives "2k", 1500 stays "1500", and 0 stays "0" because of
// the size test.
std::string number(double v)
{
    char buf[32];
    if (std::fabs(v) >= 1000 && std::fmod(v, 1000) == 0)
        std::snprintf(buf, sizeof buf, "%gk", v / 1000);
    else
        std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace

std::string toSvg(const Plot& p)
{
    const double w = kWidth - kLeft - kRight, h = kHeight - kTop - kBottom;
    // Needs xMin and xMax to differ, and with logX both limits and x to be positive. On a log axis
    // from 20 to 20000, x = 200 gives t = 1/3 and pixel 276.667. Values outside the range are not
    // clamped; the clip path cuts the curves there.
    auto px = [&](double x) {
        const double t = p.logX ? (std::log10(x) - std::log10(p.xMin)) / (std::log10(p.xMax) - std::log10(p.xMin))
                                : (x - p.xMin) / (p.xMax - p.xMin);
        return kLeft + t * w;
    };
    auto py = [&](double y) {
        // Values beyond the range are drawn on the edge. The subtraction from 1 below turns the
        // axis over, since SVG's y grows downwards: yMin lands at 490 and yMax at 70.
        const double c = y < p.yMin ? p.yMin : (y > p.yMax ? p.yMax : y);
        return kTop + (1 - (c - p.yMin) / (p.yMax - p.yMin)) * h;
    };

    std::ostringstream s;
    // Six significant digits, which for these coordinates is well under a pixel.
    s.precision(6);
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
      << "\" viewBox=\"0 0 " << kWidth << " " << kHeight << "\" font-family=\"sans-serif\" font-size=\"13\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << kWidth / 2 << "\" y=\"28\" text-anchor=\"middle\" font-size=\"17\" font-weight=\"bold\">"
      << escape(p.title) << "</text>\n";
    if (!p.subtitle.empty())
        s << "<text x=\"" << kWidth / 2 << "\" y=\"50\" text-anchor=\"middle\" fill=\"#444\">" << escape(p.subtitle)
          << "</text>\n";

    // Grid and tick labels.
    s << "<g stroke=\"#ddd\" stroke-width=\"1\">\n";
    for (double x : p.xTicks)
        s << "<line x1=\"" << px(x) << "\" y1=\"" << kTop << "\" x2=\"" << px(x) << "\" y2=\"" << kTop + h << "\"/>\n";
    for (double y : p.yTicks)
        s << "<line x1=\"" << kLeft << "\" y1=\"" << py(y) << "\" x2=\"" << kLeft + w << "\" y2=\"" << py(y) << "\"/>\n";
    s << "</g>\n<g fill=\"#222\">\n";
    for (double x : p.xTicks)
        s << "<text x=\"" << px(x) << "\" y=\"" << kTop + h + 18 << "\" text-anchor=\"middle\">" << number(x)
          << "</text>\n";
    for (double y : p.yTicks)
        s << "<text x=\"" << kLeft - 8 << "\" y=\"" << py(y) + 4 << "\" text-anchor=\"end\">" << number(y)
          << "</text>\n";
    s << "</g>\n"
      << "<rect x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\"" << w << "\" height=\"" << h
      << "\" fill=\"none\" stroke=\"#222\"/>\n"
      << "<text x=\"" << kLeft + w / 2 << "\" y=\"" << kHeight - 22 << "\" text-anchor=\"middle\">"
      << escape(p.xLabel) << "</text>\n"
      << "<text transform=\"translate(24," << kTop + h / 2 << ") rotate(-90)\" text-anchor=\"middle\">"
      << escape(p.yLabel) << "</text>\n";

    // The curves, clipped to the plot area, and the legend.
    s << "<clipPath id=\"area\"><rect x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\"" << w << "\" height=\""
      << h << "\"/></clipPath>\n<g clip-path=\"url(#area)\" fill=\"none\" stroke-width=\"2\">\n";
    for (const Series& c : p.series) {
        s << "<polyline stroke=\"" << c.colour << "\"" << (c.dashed ? " stroke-dasharray=\"6 4\"" : "")
          << " points=\"";
        // Each x is paired with the y of the same index, so y must hold at least as many values as
        // x.
        for (size_t i = 0; i < c.x.size(); ++i)
            s << px(c.x[i]) << "," << py(c.y[i]) << " ";
        s << "\"/>\n";
    }
    s << "</g>\n";
    // The legend, in a box of its own that no label may enter.
    double legendWidth = 0;
    // 50 px go to the line sample and its gaps; a ten-byte name makes the box 130 wide. The length
    // is in bytes, so names with multi-byte characters get a wider box than they need.
    for (const Series& c : p.series)
        legendWidth = std::max(legendWidth, 50 + kLegendChar * static_cast<double>(c.name.size()));
    const Box legend{kLeft + w + 10, kTop, legendWidth, kLegendLine * static_cast<double>(p.series.size())};
    if (!p.series.empty())
        s << "<rect class=\"legend-box\" x=\"" << legend.x << "\" y=\"" << legend.y << "\" width=\"" << legend.w
          << "\" height=\"" << legend.h << "\" fill=\"none\"/>\n";
    for (size_t i = 0; i < p.series.size(); ++i) {
        // Rows start at y = 82 and lie 22 px apart, matching the height given to the box.
        const double y = kTop + 12 + kLegendLine * static_cast<double>(i);
        s << "<line x1=\"" << kLeft + w + 16 << "\" y1=\"" << y << "\" x2=\"" << kLeft + w + 44 << "\" y2=\"" << y
          << "\" stroke=\"" << p.series[i].colour << "\" stroke-width=\"2\""
          << (p.series[i].dashed ? " stroke-dasharray=\"6 4\"" : "") << "/>\n"
          << "<text x=\"" << kLeft + w + 50 << "\" y=\"" << y + 4 << "\">" << escape(p.series[i].name) << "</text>\n";
    }
    // Labels: each just above its point, or stacked higher (then lower)
    // until its box meets no other label and the legend; kept within the
    // plot; a label moved off its point gets a leader line to it. One with
    // no room anywhere is left out, and the plot says which.
    std::vector<Box> placed = {legend};
    std::string leftOut;
    for (const Label& l : p.labels) {
        const double bw = kLabelChar * static_cast<double>(l.text.size()) + 2 * kLabelPad;
        // Shifts the label sideways to stay 1 px inside the frame. std::clamp needs its lower
        // bound not above the upper, so bw may be at most 588, which is a text of 82 bytes.
        const double cx = std::clamp(px(l.x), kLeft + bw / 2 + 1, kLeft + w - bw / 2 - 1);
        // The first choice: the box's bottom edge 6 px above the point.
        const double top0 = py(l.y) - 6 - kLabelHeight;
        bool done = false;
        // Even k tries above the point and odd k below, moving out by 17 px each time. For a point
        // at y = 200 the tops tried are 179, 206, 162, 223 and so on. Forty steps a side reach
        // past the plot's whole height.
        for (int k = 0; k < 2 * 40 && !done; ++k) {
            const double step = (kLabelHeight + kLabelGap) * (k / 2 + (k % 2 ? 1 : 0));
            const double top = k % 2 ? py(l.y) + 6 + step - kLabelHeight - kLabelGap : top0 - step;
            const Box b{cx - bw / 2, top, bw, kLabelHeight};
            // Goes on rather than stopping, as the other side of the point may still have room.
            if (b.y < kTop + 1 || b.y + b.h > kTop + h - 1)
                continue;
            bool free = true;
            for (const Box& o : placed)
                free = free && !b.meets(o);
            if (!free)
                continue;
            placed.push_back(b);
            // The leader ends at the box edge nearer the point: the top of a box below it, the
            // bottom of one above.
            if (k > 0)
                s << "<line x1=\"" << px(l.x) << "\" y1=\"" << py(l.y) << "\" x2=\"" << cx << "\" y2=\""
                  << (top > py(l.y) ? top : top + kLabelHeight) << "\" stroke=\"#999\" stroke-width=\"0.7\"/>\n";
            s << "<rect class=\"label-box\" x=\"" << b.x << "\" y=\"" << b.y << "\" width=\"" << b.w
              << "\" height=\"" << b.h << "\" fill=\"white\" fill-opacity=\"0.85\"/>\n"
              << "<text x=\"" << cx << "\" y=\"" << b.y + b.h - 4 << "\" text-anchor=\"middle\" font-size=\"11\">"
              << escape(l.text) << "</text>\n";
            done = true;
        }
        // Names the label by its first word; without a space, find() gives npos and substr() takes
        // the whole text.
        if (!done)
            leftOut += (leftOut.empty() ? "" : ", ") + l.text.substr(0, l.text.find(' '));
    }
    if (!leftOut.empty())
        s << "<text x=\"" << kLeft << "\" y=\"" << kHeight - 6 << "\" font-size=\"11\" fill=\"#444\">"
          << "no room to label: " << escape(leftOut) << "</text>\n";
    s << "</svg>\n";
    return s.str();
}

}  // namespace morvek::host
