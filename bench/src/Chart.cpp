/*
 * Turns the results of a benchmark run into the text of one SVG picture, with a heading over a
 * two-by-two grid of panels. SvgChart first gathers the figures into SPanel values, where a point
 * pairs a category index with a value, and then hands each panel to Draw with the offset of its
 * corner. Draw works out the value axis from the points alone, so a goal line widens the range
 * just as a measured series does. The panels share nothing but the output stream, and the order of
 * the Draw calls does not affect the layout.
 */
#include "Chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

namespace Tarnweld::Bench {

namespace {

// A panel keeps 520 - 70 - 20 = 430 by 330 - 40 - 95 = 195 units for the plot itself.
constexpr double kPanelWidth = 520;
constexpr double kPanelHeight = 330;
constexpr double kLeft = 70;  // room for the value axis inside a panel
constexpr double kRight = 20;
constexpr double kTop = 40;
constexpr double kBottom = 95;  // the category axis and the legend

struct SSeries {
    std::string label;
    std::string colour;
    std::vector<std::pair<std::size_t, double>> points;  // category index, value
    // A dashed series is drawn without point markers; the goal lines use this.
    bool dashed = false;
};

struct SPanel {
    std::string title;
    std::string axis;  // what the values are
    std::vector<std::string> categories;
    std::vector<SSeries> series;
    // Chooses whole decades for the value axis instead of a linear scale from zero.
    bool logarithmic = false;
};

// Formats a tick or a rate compactly: 1000 gives "1000", 0.25 gives "0.25" and 1000000 gives
// "1e+06". Zero is kept out of the exponent branch, where it would print as "0e+00".
std::string Number(double value)
{
    char text[32];
    if (value != 0 && (std::fabs(value) >= 1e6 || std::fabs(value) < 0.01)) {
        // Very large and very small values get one significant digit, which is exact for the
        // powers of ten on a logarithmic axis.
        std::snprintf(text, sizeof text, "%.0e", value);
    } else if (std::fabs(value - std::round(value)) < 1e-9) {
        // The tolerance lets a tick that repeated addition left just beside a whole number still
        // print as that number.
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        std::snprintf(text, sizeof text, "%.2g", value);
    }
    return text;
}

// Makes text fit for element content. Quotes stay as they are, so the result must not be placed
// inside an attribute value. Each source character is looked at once, so the ampersands added here
// are not escaped again.
std::string Escape(const std::string& text)
{
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '&':
            escaped += "&amp;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// A round upper bound for a linear axis and its step.
std::pair<double, double> LinearScale(double highest)
{
    // The logarithm below needs a positive value, so an empty or all-zero panel gets an axis from
    // 0 to 1.
    if (highest <= 0) {
        return {1, 0.25};
    }
    // The power of ten at or below the value: 37 gives 10.
    const double magnitude = std::pow(10.0, std::floor(std::log10(highest)));
    // The finest step that needs at most six intervals wins. For 37 the steps 1, 2, 2.5 and 5 need
    // 37, 19, 15 and 8 intervals, then 10 needs 4, so the result is a top of 40 with step 10.
    for (const double step : {0.1, 0.2, 0.25, 0.5, 1.0, 2.0}) {
        const double top = std::ceil(highest / (step * magnitude)) * step * magnitude;
        if (top / (step * magnitude) <= 6) {
            return {top, step * magnitude};
        }
    }
    return {highest, highest / 4};
}

// Appends one panel whose upper left corner is at x0, y0. The range of the values must be known
// before anything is placed, because yOf depends on it.
void Draw(std::ostringstream& svg, double x0, double y0, const SPanel& panel)
{
    const double width = kPanelWidth - kLeft - kRight;
    const double height = kPanelHeight - kTop - kBottom;
    const double left = x0 + kLeft;
    const double top = y0 + kTop;
    svg << "<text x=\"" << x0 + kPanelWidth / 2 << "\" y=\"" << y0 + 20
        << "\" text-anchor=\"middle\" font-weight=\"bold\">" << Escape(panel.title) << "</text>\n";
    svg << "<text x=\"" << x0 + 14 << "\" y=\"" << top + height / 2
        << "\" text-anchor=\"middle\" transform=\"rotate(-90 " << x0 + 14 << " " << top + height / 2 << ")\">"
        << Escape(panel.axis) << "</text>\n";

    // Only positive values count for the lower end, since zero has no logarithm; 1e300 surviving
    // the loop means there was none.
    double lowest = 1e300;
    double highest = 0;
    for (const auto& series : panel.series) {
        for (const auto& point : series.points) {
            if (point.second > 0) {
                lowest = std::min(lowest, point.second);
            }
            highest = std::max(highest, point.second);
        }
    }
    std::vector<double> ticks;
    double axisLow = 0;
    double axisHigh = 1;
    if (panel.logarithmic) {
        // The range widens to whole decades: values from 300 to 45000 give exponents 2 to 5 and
        // ticks from 100 to 100000.
        axisLow = lowest < 1e300 ? std::floor(std::log10(lowest)) : 0;
        axisHigh = highest > 0 ? std::ceil(std::log10(highest)) : 1;
        // When all values equal one power of ten both ends coincide, for example 3 and 3 for 1000,
        // and yOf would divide by zero.
        if (axisHigh <= axisLow) {
            axisHigh = axisLow + 1;
        }
        for (double decade = axisLow; decade <= axisHigh + 1e-9; ++decade) {
            ticks.push_back(std::pow(10.0, decade));
        }
    } else {
        const auto [scaleTop, step] = LinearScale(highest);
        axisHigh = scaleTop;
        // The half step of slack keeps the top tick when the sum of the steps lands slightly above
        // scaleTop.
        for (double tick = 0; tick <= scaleTop + step / 2; tick += step) {
            ticks.push_back(tick);
        }
    }
    // Maps a value to a height on the picture. SVG counts y downwards, hence the 1 - fraction: on
    // an axis up to 40, the value 30 lies at a quarter of the height below the top. The clamp
    // keeps every point inside the frame.
    const auto yOf = [&](double value) {
        double fraction = 0;
        if (panel.logarithmic) {
            // A value without a logarithm goes to the bottom edge.
            fraction = value > 0 ? (std::log10(value) - axisLow) / (axisHigh - axisLow) : 0;
        } else {
            fraction = value / axisHigh;
        }
        return top + height * (1 - std::clamp(fraction, 0.0, 1.0));
    };
    // At least one slot, so that xOf does not divide by zero for a panel without categories.
    const std::size_t categories = std::max<std::size_t>(panel.categories.size(), 1);
    // The centre of a category's slot. Slots are equally wide whatever numbers their labels show:
    // with four categories in 430 units, index 0 lies 53.75 from the left edge.
    const auto xOf = [&](std::size_t index) {
        return left + width * (static_cast<double>(index) + 0.5) / static_cast<double>(categories);
    };

    svg << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << width << "\" height=\"" << height
        << "\" fill=\"none\" stroke=\"#888\"/>\n";
    for (const double tick : ticks) {
        const double y = yOf(tick);
        svg << "<line x1=\"" << left << "\" y1=\"" << y << "\" x2=\"" << left + width << "\" y2=\"" << y
            << "\" stroke=\"#ddd\"/>\n";
        svg << "<text x=\"" << left - 6 << "\" y=\"" << y + 4 << "\" text-anchor=\"end\">" << Number(tick)
            << "</text>\n";
    }
    for (std::size_t index = 0; index < panel.categories.size(); ++index) {
        svg << "<text x=\"" << xOf(index) << "\" y=\"" << top + height + 18 << "\" text-anchor=\"middle\">"
            << Escape(panel.categories[index]) << "</text>\n";
    }
    svg << "<text x=\"" << left + width / 2 << "\" y=\"" << top + height + 36
        << "\" text-anchor=\"middle\">devices</text>\n";

    // Legend entries flow from left to right below the axis caption. With 95 units under the plot,
    // rows at 56, 72 and 88 fit; a fourth would leave the panel.
    double legendX = left;
    double legendY = top + height + 56;
    for (const auto& series : panel.series) {
        std::ostringstream points;
        for (const auto& point : series.points) {
            points << xOf(point.first) << "," << yOf(point.second) << " ";
        }
        svg << "<polyline fill=\"none\" stroke=\"" << series.colour << "\" stroke-width=\"2\""
            << (series.dashed ? " stroke-dasharray=\"6 4\"" : "") << " points=\"" << points.str() << "\"/>\n";
        if (!series.dashed) {
            for (const auto& point : series.points) {
                svg << "<circle cx=\"" << xOf(point.first) << "\" cy=\"" << yOf(point.second) << "\" r=\"3.5\" fill=\""
                    << series.colour << "\"/>\n";
            }
        }
        // The text width can't be measured here, so seven units per byte of the label are assumed,
        // after 22 for the line sample and its gap and 4 to spare: "hub" takes 47.
        const double entryWidth = 26 + 7.0 * static_cast<double>(series.label.size());
        if (legendX + entryWidth > left + width) {
            legendX = left;
            legendY += 16;
        }
        svg << "<line x1=\"" << legendX << "\" y1=\"" << legendY - 4 << "\" x2=\"" << legendX + 18 << "\" y2=\""
            << legendY - 4 << "\" stroke=\"" << series.colour << "\" stroke-width=\"2\""
            << (series.dashed ? " stroke-dasharray=\"6 4\"" : "") << "/>\n";
        svg << "<text x=\"" << legendX + 22 << "\" y=\"" << legendY << "\">" << Escape(series.label) << "</text>\n";
        legendX += entryWidth + 12;
    }
}

// Used modulo 4, so a fifth path would repeat the first colour. The length must match that modulus
// in SvgChart.
const char* const kColours[] = {"#d62728", "#1f77b4", "#7f7f7f", "#2ca02c"};

}  // namespace

// Builds all four panels before writing any output. The upper two compare the paths over device
// counts, the lower two show the footprint against registered devices.
std::string SvgChart(const SResults& results)
{
    // The union of the device counts of both kinds of run, so that the two upper panels have the
    // same categories even if a path skipped a count.
    std::vector<unsigned> devices;
    for (const auto& path : results.paths) {
        for (const auto& run : path.sustained) {
            devices.push_back(run.devices);
        }
        for (const auto& run : path.steady) {
            devices.push_back(run.devices);
        }
    }
    // std::unique removes only neighbouring duplicates, so the sort must come first: 100, 1, 10, 1
    // becomes 1, 10, 100.
    std::sort(devices.begin(), devices.end());
    devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
    std::vector<std::string> deviceLabels;
    for (const unsigned count : devices) {
        deviceLabels.push_back(std::to_string(count));
    }
    // The search succeeds for the runs below, as each of their counts was collected above.
    const auto indexOf = [&](unsigned count) {
        return static_cast<std::size_t>(std::find(devices.begin(), devices.end(), count) - devices.begin());
    };

    SPanel rate{"Sustained report rate, zero loss", "reports/s", deviceLabels, {}, true};
    SPanel latency{
        "p99 report -> event at a steady " + Number(results.steadyRate) + "/s", "microseconds", deviceLabels, {}, true};
    // Advances once per path, so a path has the same colour in both panels.
    std::size_t colour = 0;
    for (const auto& path : results.paths) {
        SSeries rates{path.label, kColours[colour % 4], {}, false};
        for (const auto& run : path.sustained) {
            // A run without a positive rate leaves no point, and the line joins its neighbours
            // directly.
            if (run.rate > 0) {
                rates.points.emplace_back(indexOf(run.devices), run.rate);
            }
        }
        SSeries p99{path.label, kColours[colour % 4], {}, false};
        for (const auto& run : path.steady) {
            // Without samples there is no percentile to show.
            if (run.latency.samples > 0) {
                p99.points.emplace_back(indexOf(run.devices), run.latency.p99Us);
            }
        }
        rate.series.push_back(std::move(rates));
        latency.series.push_back(std::move(p99));
        ++colour;
    }
    // With no devices, size() - 1 would wrap around to a huge index. The goal is 1000 because this
    // axis is in microseconds.
    if (!devices.empty()) {
        latency.series.push_back(SSeries{"goal 1 ms", "#000", {{0, 1000.0}, {devices.size() - 1, 1000.0}}, true});
    }

    std::vector<std::string> registered;
    SSeries threads{"hub", kColours[0], {}, false};
    SSeries memory{"hub", kColours[0], {}, false};
    SSeries threadGoal{"goal: fixed", "#000", {}, true};
    SSeries memoryGoal{"goal 4 MB + 20 KB per device", "#000", {}, true};
    // The index itself is the category here, so footprint entries appear in their given order,
    // neither sorted nor merged.
    for (std::size_t index = 0; index < results.footprint.size(); ++index) {
        const auto& point = results.footprint[index];
        registered.push_back(std::to_string(point.registered));
        threads.points.emplace_back(index, static_cast<double>(point.threads));
        // The goal is a flat line at the thread count of the first entry: threads should not grow
        // with devices.
        threadGoal.points.emplace_back(index, static_cast<double>(results.footprint.front().threads));
        memory.points.emplace_back(index, static_cast<double>(point.anonymousKb) / 1024.0);
        // In MB like the measured series: 1000 registered devices allow 4 + 20000 / 1024, about
        // 23.5.
        memoryGoal.points.emplace_back(index, 4.0 + 20.0 * point.registered / 1024.0);
    }
    SPanel threadPanel{"Hub threads, idle", "threads", registered, {threads, threadGoal}, false};
    SPanel memoryPanel{"Hub private anonymous memory, idle", "MB", registered, {memory, memoryGoal}, false};

    std::ostringstream svg;
    const double width = 2 * kPanelWidth;
    // The extra 40 units hold the heading, which is why the panels below start at y 40.
    const double height = 2 * kPanelHeight + 40;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << " " << height << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    char heading[256];
    // snprintf cuts an overlong heading to the buffer and still terminates it.
    std::snprintf(heading, sizeof heading,
                  "Tarnweld hub benchmark%s, %u CPUs, load average %.2f before, %.2f after, nice %d",
                  results.smoke ? " (smoke run: figures mean nothing)" : "", results.cpus, results.loadBefore,
                  results.loadAfter, results.nice);
    svg << "<text x=\"" << width / 2 << "\" y=\"24\" text-anchor=\"middle\" font-size=\"15\">" << Escape(heading)
        << "</text>\n";
    Draw(svg, 0, 40, rate);
    Draw(svg, kPanelWidth, 40, latency);
    Draw(svg, 0, 40 + kPanelHeight, threadPanel);
    Draw(svg, kPanelWidth, 40 + kPanelHeight, memoryPanel);
    svg << "</svg>\n";
    return svg.str();
}

}  // namespace Tarnweld::Bench
