// Line plots as SVG text: axes, grid, tick labels, legend, title.
#pragma once

#include <string>
#include <vector>

namespace morvek::host {

struct Series {
    std::string name;
    std::string colour;
    std::vector<double> x, y;
    bool dashed = false;
};

struct Label {
    double x, y;
    std::string text;
};

struct Plot {
    std::string title, subtitle, xLabel, yLabel;
    bool logX = false;
    double xMin = 0, xMax = 1, yMin = 0, yMax = 1;
    std::vector<double> xTicks, yTicks;
    std::vector<Series> series;
    std::vector<Label> labels;  // text placed at data coordinates
};

std::string toSvg(const Plot& plot);

}  // namespace morvek::host
