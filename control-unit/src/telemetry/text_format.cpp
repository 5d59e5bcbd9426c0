/*
 * Renders family snapshots as Prometheus text. Each family gets a HELP line, then a TYPE line,
 * then one line per sample: its name, an optional brace-enclosed label block and the value. Help
 * text escapes backslash and newline, and label values also escape double quotes.
 */
#include "telemetry/text_format.hpp"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

namespace vantaro::control_unit {

namespace {

// E.g. a label value `a"b\` is written as `a\"b\\`, and a newline in either kind of text becomes
// the two characters `\n`.
void append_escaped(std::string& out, const std::string& text, bool escape_quote) {
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && escape_quote) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

// Shortest text that reads back as the same double; non-finite values as Prometheus spells them.
void append_value(std::string& out, double value) {
    // NaN is tested first, because it is neither finite nor infinite.
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        // fmt's "{}" for a double gives the shortest text that parses back to the same double,
        // e.g. 0.5 is written as "0.5".
        fmt::format_to(std::back_inserter(out), "{}", value);
    }
}

// Every type other than `COUNTER` is printed as "gauge".
const char* type_name(MetricType type) {
    return type == MetricType::COUNTER ? "counter" : "gauge";
}

}  // namespace

// Families are written in the order given, and a family with no samples still gets its HELP and
// TYPE lines. Names and label names are written unescaped.
std::string serialize_metrics_text(const std::vector<MetricFamilySnapshot>& families) {
    std::string out;
    for (const auto& family : families) {
        out += "# HELP ";
        out += family.name;
        out += ' ';
        append_escaped(out, family.help, false);
        out += "\n# TYPE ";
        out += family.name;
        out += ' ';
        out += type_name(family.type);
        out += '\n';
        for (const auto& sample : family.samples) {
            out += family.name;
            if (!sample.labels.empty()) {
                // The separator starts as '{', so the first label opens the block and each later
                // label is preceded by a comma, e.g. `{a="1",b="2"}`.
                char separator = '{';
                for (const auto& [label, value] : sample.labels) {
                    out += separator;
                    out += label;
                    out += "=\"";
                    append_escaped(out, value, true);
                    out += '"';
                    separator = ',';
                }
                out += '}';
            }
            out += ' ';
            append_value(out, sample.value);
            out += '\n';
        }
    }
    return out;
}

}  // namespace vantaro::control_unit
